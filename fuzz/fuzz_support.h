#pragma once

// Shared by the fuzz targets: a loopback listener that hands out connected pairs, and the check
// that turns a mismatch into a crash libFuzzer records.

#include <cstdlib>
#include <iostream>
#include <utility>

#include "sockets/sockets.h"
#include "tests/support/raw_peer.h"

namespace Fuzz {

// Reports a broken expectation and aborts, so the fuzzer saves the input.
inline void expect(bool ok, const char* what) {
    if (!ok) {
        std::cerr << "fuzz check failed: " << what << std::endl;
        std::abort();
    }
}

// One listening socket on 127.0.0.1, kept for the whole run; every input gets a fresh connection.
// The global logger is never started here, so the library's messages are dropped.
//
// The targets write their input from the accepted end and close it first: the end that closes
// first keeps the connection in TIME_WAIT, and on the accepted end that entry stays with the
// listening port instead of taking up one of the ephemeral ports that other programs bind.
class LoopbackPairs {
  public:
    LoopbackPairs() : listener(0, Sockets::IP4), tcpPort(startListening(listener)) {}

    // A connected pair: first the connecting end, then the accepted one.
    std::pair<Sockets::Socket, Sockets::Socket> connect() {
        Sockets::Socket client = TestSupport::rawConnect("127.0.0.1", tcpPort);
        expect(client.validState(), "connect to the loopback listener failed");
        Sockets::Socket server = listener.accept();
        expect(server.validState(), "accept on the loopback listener failed");
        return {std::move(client), std::move(server)};
    }

  private:
    // Binds and listens (no listen thread: connect() accepts itself); returns the TCP port.
    static std::uint16_t startListening(Sockets::SocketListener& socket) {
        expect(socket.bind() && socket.listen(), "loopback listener could not be set up");
        const std::uint16_t port = socket.localPort().number();
        expect(port != 0, "loopback listener has no port");
        return port;
    }

    // Started before the listener and ended after it, as every program of the library does.
    Sockets::SocketSystem system;
    Sockets::SocketListener listener;
    std::uint16_t tcpPort;
};

}  // namespace Fuzz
