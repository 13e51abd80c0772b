#pragma once

#include <cstddef>

#include "sockets/sockets.h"

// The server's side of the test conversation: a command loop with a string echo test, a buffer
// echo test and the closing "Done" exchange. Stateless, so every copy behaves alike.
class ClientHandler {
  public:
    // The longest string message the handler takes: far above any message of the conversation,
    // and small enough that a thousand connections at the bound hold well under 1 GiB. A longer
    // one is logged and ends the conversation as a closed connection does.
    static constexpr std::size_t maxMessageLength = std::size_t{64} * 1024;

    void operator()(Sockets::Socket&& socket);
    bool testStringHandling(Sockets::Socket& socket);
    bool testBufferHandling(Sockets::Socket& socket);
};
