// Sends lines to tls_echo_server over TLS and prints each echo. It trusts only the CA
// certificates of the PEM file it is given and checks the server's certificate for localhost.
//
//     tls_echo_client CA PORT [LINE...]     without lines it sends one greeting
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "examples/line_echo.h"
#include "logging/logger.h"
#include "sockets/sockets.h"
#include "sockets/tls.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: tls_echo_client CA PORT [LINE...]\n";
        return 2;
    }
    const auto tcpPort = static_cast<std::uint16_t>(std::stoul(argv[2]));
    std::vector<std::string> lines(argv + 3, argv + argc);
    if (lines.empty()) {
        lines.emplace_back("hello, encrypted line echo");
    }

    logAttach(&std::cerr);
    logStart();
    Sockets::SocketSystem system;
    Sockets::TlsConnecter server(Sockets::TlsClientContext::trustingCaFile(argv[1]));
    if (!server.connectToServer("localhost", Sockets::TcpPort{tcpPort})) {
        std::cout << "not connected: " << server.tlsErrorText() << std::endl;
        return 1;
    }
    return exchangeLines(server, lines) ? 0 : 1;
}
