// Sends lines to line_echo_server and prints each echo.
//
//     line_echo_client PORT [LINE...]     without lines it sends one greeting
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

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
    bool allEchoed = true;
    for (const std::string& line : lines) {
        server.sendString(line, '\n');
        const std::string echo = server.recvString('\n', line.size());
        std::cout << "echo: " << echo << std::endl;
        allEchoed = allEchoed && server.getLastResult() == 1 && echo == line;
    }
    // Done: the server sees the end of the stream and closes its side too.
    server.shutDownSend();
    server.recvString('\n', 0);
    const bool closed = server.getLastResult() == 0;
    std::cout << (allEchoed && closed ? "all lines echoed" : "echo failed") << std::endl;
    return allEchoed && closed ? 0 : 1;
}
