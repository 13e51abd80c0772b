// Connects to HOST on TCP port PORT with a connect deadline of TIMEOUT milliseconds, and says
// whether it connected and how long the call took:
//
//     connect_deadline HOST PORT TIMEOUT      prints "connected to PEER in N ms" or "not
//                                             connected in N ms"; exits 0 when connected, 1
//                                             when not. A TIMEOUT of 0 is no limit.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "logging/logger.h"
#include "sockets/sockets.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: connect_deadline HOST PORT TIMEOUT\n";
        return 2;
    }
    const std::string host = argv[1];
    const auto tcpPort = static_cast<std::uint16_t>(std::stoul(argv[2]));
    const std::chrono::milliseconds timeout(std::stoul(argv[3]));

    logAttach(&std::cerr);
    logStart();
    Sockets::SocketSystem system;
    Sockets::SocketConnecter connecter;
    const auto started = std::chrono::steady_clock::now();
    const bool connected =
        connecter.connectToServer(host, Sockets::portNumberFor(tcpPort), timeout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::cout << (connected ? "connected to " + connecter.peerAddress() : "not connected") << " in "
              << took.count() << " ms" << std::endl;
    return connected ? 0 : 1;
}
