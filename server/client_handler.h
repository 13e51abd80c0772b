#pragma once

#include <cstddef>
#include <type_traits>

#include "sockets/event/async_connection.h"
#include "sockets/event/blocking.h"
#include "sockets/event/task.h"
#include "sockets/limits.h"
#include "sockets/sockets.h"

// The time limits a ClientHandler holds a connection to, as the library applies them.
using ConnectionLimits = Sockets::ConnectionLimits;

// The server's side of the test conversation: a command loop with a string echo test, a buffer
// echo test and the closing "Done" exchange. Written once as a coroutine over any awaited
// connection, it runs in an event loop and, through Blocking, on a connection's own thread.
// Every copy behaves alike: each conversation starts from the same state.
class ClientHandler {
  public:
    // The longest string message the handler takes: far above any message of the conversation,
    // and small enough that a thousand connections at the bound hold well under 1 GiB. A longer
    // one is logged and ends the conversation as a closed connection does.
    static constexpr std::size_t maxMessageLength = std::size_t{64} * 1024;

    // No time limits: every receive and send waits as long as the peer takes.
    ClientHandler() = default;
    // A limit that runs out costs one logged line saying which, and the connection is then
    // handled as a closed one.
    explicit ClientHandler(ConnectionLimits connectionLimits) : limits(connectionLimits) {}

    // The whole conversation over one connection, held to the handler's limits, which it shuts
    // down and closes at the end. The handler must outlive the task's start; the connection, its
    // end.
    template <Sockets::Async::AsyncConnection C>
    Sockets::Async::Task<void> converse(C& connection) const;

    // The conversation over one blocking connection of any kind, plain or TLS, on the calling
    // thread.
    template <Sockets::Connection C>
    requires(!std::is_lvalue_reference_v<C>) void operator()(C&& socket) const {
        Sockets::Async::Blocking<C> blocking(socket);
        Sockets::Async::runHere(converse(blocking));
    }

  private:
    ConnectionLimits limits;
};

// The templates' definitions.
#include "server/client_handler_serve.h"  // IWYU pragma: export
