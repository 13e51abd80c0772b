// A line-echo server for many clients: every connection is served on a thread of its own by a
// copy of a lambda, which sends each line back until the client closes. Runs until a line, or
// the end of input, arrives on standard input.
//
//     line_echo_server        prints "line_echo_server listening on TCP port N"
#include <cstddef>
#include <iostream>
#include <string>

#include "examples/line_echo.h"
#include "logging/logger.h"
#include "sockets/sockets.h"

namespace {
// Longer lines are refused: the connection is closed.
constexpr std::size_t longestLine = 4096;
}  // namespace

int main() {
    logAttach(&std::cerr);  // the library's own messages, and the server's notes
    logStart();
    Sockets::SocketSystem system;
    Sockets::SocketListener listener(Sockets::TcpPort{0}, Sockets::IP4);
    const bool started = listener.start([](Sockets::Socket&& client) {
        const std::string peer = client.peerAddress();
        const std::size_t lines = echoLines(client, longestLine);
        if (client.getLastResult() == Sockets::Socket::tooLong) {
            logWrite("\n  line_echo_server: " + peer + " sent a line that was too long");
        }
        logWrite("\n  line_echo_server: echoed " + toString(lines) + " lines to " + peer);
    });
    if (!started) {
        return 1;
    }
    std::cout << "line_echo_server listening on TCP port " << listener.localPort().number()
              << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
}
