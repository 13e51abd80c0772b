#pragma once

#include "sockets/sockets.h"

// The server's side of the test conversation: a command loop with a string echo test, a buffer
// echo test and the closing "Done" exchange. Stateless, so every copy behaves alike.
class ClientHandler {
  public:
    void operator()(Sockets::Socket&& socket);
    bool testStringHandling(Sockets::Socket& socket);
    bool testBufferHandling(Sockets::Socket& socket);
};
