// Reads a stream of small messages through a SocketReader, which receives in large blocks and
// hands the messages out one by one. The program serves the stream itself: a listener on a port
// of the system's choosing (it says which) sends each client COUNT numbered messages, and the
// program then connects to it and reads them all.
//
//     message_stream [COUNT]     COUNT defaults to 100000
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "logging/logger.h"
#include "sockets/sockets.h"

int main(int argc, char** argv) {
    const unsigned long count = argc > 1 ? std::stoul(argv[1]) : 100000;
    logAttach(&std::cerr);
    logStart();
    Sockets::SocketSystem system;

    Sockets::SocketListener listener(Sockets::TcpPort{0}, Sockets::IP4);
    const bool started = listener.start([count](Sockets::Socket&& client) {
        for (unsigned long i = 1; i <= count; ++i) {
            if (!client.sendString("message #" + std::to_string(i), '\n')) {
                return;
            }
        }
    });
    if (!started) {
        return 1;
    }
    std::cout << "message_stream listening on TCP port " << listener.localPort().number()
              << std::endl;

    Sockets::SocketConnecter connecter;
    if (!connecter.connectToServer("localhost", listener.localPort())) {
        return 1;
    }
    Sockets::SocketReader reader(connecter);
    const auto began = std::chrono::steady_clock::now();
    unsigned long received = 0;
    bool inOrder = true;
    // A message longer than 64 bytes is none of ours: the reader says tooLong and the loop ends.
    for (std::string message = reader.recvString('\n', 64); reader.getLastResult() == 1;
         message = reader.recvString('\n', 64)) {
        ++received;
        inOrder = inOrder && message == "message #" + std::to_string(received);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;

    std::cout << "received " << received << " messages" << (inOrder ? " in order" : " OUT OF ORDER")
              << " in " << took.count() * 1000 << " ms ("
              << static_cast<unsigned long>(static_cast<double>(received) / took.count())
              << " messages/s)" << std::endl;
    return received == count && inOrder && reader.getLastResult() == 0 ? 0 : 1;
}
