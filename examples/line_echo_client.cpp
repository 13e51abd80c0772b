// Sends lines to line_echo_server and prints each echo.
//
//     line_echo_client PORT [LINE...]     without lines it sends one greeting
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "examples/line_echo.h"
#include "logging/logger.h"
#include "sockets/sockets.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: line_echo_client PORT [LINE...]\n";
        return 2;
    }
    const auto tcpPort = static_cast<std::uint16_t>(std::stoul(argv[1]));
    std::vector<std::string> lines(argv + 2, argv + argc);
    if (lines.empty()) {
        lines.emplace_back("hello, line echo");
    }

    logAttach(&std::cerr);
    logStart();
    Sockets::SocketSystem system;
    Sockets::SocketConnecter server;
    // The library swaps the two bytes of the port number it is given.
    if (!server.connectToServer("localhost", Sockets::TcpPort{tcpPort})) {
        return 1;
    }
    return exchangeLines(server, lines) ? 0 : 1;
}
