// A line-echo server over TLS: the certificate chain and key come from PEM files, and every
// connection is served, after its handshake, by the same kind of lambda a plain server uses.
// Runs until a line, or the end of input, arrives on standard input.
//
//     tls_echo_server CHAIN KEY      prints "tls_echo_server listening on TCP port N"
#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>

#include "examples/line_echo.h"
#include "logging/logger.h"
#include "sockets/sockets.h"
#include "sockets/tls.h"

namespace {
constexpr std::size_t longestLine = 4096;
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tls_echo_server CHAIN KEY\n";
        return 2;
    }
    logAttach(&std::cerr);
    logStart();
    Sockets::SocketSystem system;
    const Sockets::TlsServerContext context =
        Sockets::TlsServerContext::fromFiles(argv[1], argv[2]);
    if (!context.valid()) {
        return 1;  // the reason is logged
    }
    Sockets::TlsListener listener(Sockets::TcpPort{0}, Sockets::IP4, context);
    const bool started = listener.start([](Sockets::TlsSocket&& client) {
        const std::size_t lines = echoLines(client, longestLine);
        logWrite("\n  tls_echo_server: echoed " + toString(lines) + " lines to " +
                 client.peerAddress() + " over " + client.protocolVersion());
    });
    if (!started) {
        return 1;
    }
    std::cout << "tls_echo_server listening on TCP port " << listener.localPort().number()
              << std::endl;
    std::string line;
    std::getline(std::cin, line);
    // Connections still open get a second to end before the process does.
    listener.drain(std::chrono::seconds(1));
    return 0;
}
