// Sends requests to request_reply_server one after another, checks each reply, and prints the
// round-trip times. No-delay makes each request leave at once; a reply that takes longer than a
// second ends the run (a receive time-out).
//
//     request_reply_client PORT [COUNT]     COUNT defaults to 1000
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "sockets/sockets.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: request_reply_client PORT [COUNT]\n";
        return 2;
    }
    const auto tcpPort = static_cast<std::uint16_t>(std::stoul(argv[1]));
    const std::size_t count = argc == 3 ? std::stoul(argv[2]) : 1000;
    if (count == 0) {
        std::cerr << "COUNT must be at least 1\n";
        return 2;
    }

    logAttach(&std::cerr);
    logStart();
    Sockets::SocketSystem system;
    Sockets::SocketConnecter server;
    if (!server.connectToServer("localhost", Sockets::TcpPort{tcpPort}) ||
        !server.setNoDelay(true) || !server.setReceiveTimeout(std::chrono::seconds(1))) {
        return 1;
    }
    std::vector<double> microseconds;
    for (std::size_t i = 1; i <= count; ++i) {
        const std::string request = "request #" + std::to_string(i);
        const auto sent = std::chrono::steady_clock::now();
        server.sendString(request, '\0');
        const std::string reply = server.recvString('\0', request.size());
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - sent;
        if (server.getLastResult() != 1 || reply != std::string(request.rbegin(), request.rend())) {
            const bool late = Sockets::isTimeout(Sockets::lastError());
            std::cout << "request " << i << ": " << (late ? "no reply within 1 s" : "bad reply")
                      << std::endl;
            return 1;
        }
        microseconds.push_back(took.count());
    }
    std::sort(microseconds.begin(), microseconds.end());
    std::cout << count << " replies checked; round trip median "
              << microseconds[microseconds.size() / 2] << " us, slowest " << microseconds.back()
              << " us" << std::endl;
    return 0;
}
