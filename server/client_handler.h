#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <type_traits>

#include "sockets/limits.h"
#include "sockets/sockets.h"

// The time limits a ClientHandler holds a connection to, as the library applies them.
using ConnectionLimits = Sockets::ConnectionLimits;

// The server's side of the test conversation: a command loop with a string echo test, a buffer
// echo test and the closing "Done" exchange. Every copy behaves alike: each connection's run
// starts from the same state.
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

    // The conversation over one connection of any kind, plain or TLS, which it closes at the end.
    template <Sockets::Connection C>
    requires(!std::is_lvalue_reference_v<C>) void operator()(C&& socket);
    template <Sockets::Connection C>
    bool testStringHandling(C& socket);
    template <Sockets::Connection C>
    bool testBufferHandling(C& socket);

  private:
    template <typename Connection>
    std::string receiveMessage(Connection& socket);
    template <typename Connection>
    bool receiveBuffer(Connection& socket, char* buffer, std::size_t bytes);
    template <typename Connection>
    bool firstByte(Connection& socket, char& byte);
    // sendString with the conversation's terminator, and sendBuffer, each within the send limit.
    template <typename Connection>
    bool sendString(Connection& socket, const std::string& str);
    template <typename Connection>
    bool sendBuffer(Connection& socket, const char* data, std::size_t bytes);
    template <typename Connection>
    void startSend(Connection& socket) const;
    bool sendEnded(bool sent);
    void limitPassed(Sockets::Limit which, std::chrono::seconds limit);

    ConnectionLimits limits;
    // Set once the connection counts as closed: its framing is lost or a time limit ran out. Only
    // the current run uses it; the call operator clears it.
    bool lost = false;
};

// The templates' definitions.
#include "server/client_handler_serve.h"  // IWYU pragma: export
