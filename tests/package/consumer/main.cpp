// Starts a listener of its own on a free port, connects to it and has one string echoed.
#include <cstdint>
#include <iostream>
#include <string>

#include "logging/logger.h"
#include "sockets/sockets.h"

namespace {

struct Echo {
    void operator()(Sockets::Socket&& socket) { socket.sendString(socket.recvString('\0'), '\0'); }
};

bool echoOnce(const std::string& message) {
    Sockets::SocketSystem system;
    Echo echo;
    Sockets::SocketListener listener(0, Sockets::IP4);
    if (!listener.start(echo)) {
        return false;
    }
    const Sockets::TcpPort tcpPort = listener.localPort();
    Sockets::SocketConnecter connecter;
    // The library swaps the bytes of the port number it is given.
    if (!connecter.connectToServer("127.0.0.1", Sockets::portNumberFor(tcpPort))) {
        return false;
    }
    if (!connecter.sendString(message, '\0')) {
        return false;
    }
    const std::string reply = connecter.recvString('\0');
    logWrite("\n  consumer rcvd: " + reply);
    return reply == message;
}

}  // namespace

int main() {
    logAttach(&std::cout);
    logStart();
    logTitle("Sockets package consumer", '=');
    logWrite("\n  consumer: __cplusplus " + std::to_string(__cplusplus));
    const bool echoed = echoOnce("Hello from a consumer");
    logWrite(echoed ? "\n  consumer: echo matched" : "\n  consumer: echo did not match");
    return echoed ? 0 : 1;
}
