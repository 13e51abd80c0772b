#pragma once

/// @file
/// A blocking connection seen as an AsyncConnection, so that a conversation written as a
/// coroutine runs on a thread of its own too: each operation makes the blocking call at once and
/// is awaited ready, with no coroutine frame of its own; runHere runs such a coroutine to its end
/// on the calling thread.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "sockets/connection.h"
#include "sockets/event/async_connection.h"
#include "sockets/event/task.h"

namespace Sockets::Async {

/// An awaitable ready at once that gives the value it holds.
template <typename T>
struct Ready {
    /// What the await gives.
    T value;
    /// Always ready: the awaiting coroutine goes on at once.
    bool await_ready() const noexcept { return true; }
    /// Never called, the await being ready.
    void await_suspend(std::coroutine_handle<> /*never*/) const noexcept {}
    /// The value, moved out.
    T await_resume() { return std::move(value); }
};

/// A blocking connection (Socket, TlsSocket, ...) as an AsyncConnection: each operation makes the
/// blocking call of the same name before it is awaited, and gives its result when it is; the
/// other calls go straight to the connection, which the caller keeps alive.
template <Sockets::Connection C>
class Blocking : public Detail::TruncatedOf<C> {
  public:
    /// The deadlines' clock, the blocking connection's.
    using TimePoint = std::chrono::steady_clock::time_point;

    /// getLastResult() after a recvString whose message was longer than its bound.
    static constexpr int tooLong = C::tooLong;

    /// Sees blocking, which must outlive this, as an AsyncConnection.
    explicit Blocking(C& blocking) : conn(&blocking) {}

    /// The connection's recvString, with its bound unless maxLength is the largest size.
    Ready<std::string> recvString(char terminator,
                                  std::size_t maxLength = std::numeric_limits<std::size_t>::max()) {
        if (maxLength == std::numeric_limits<std::size_t>::max()) {
            return {conn->recvString(terminator)};
        }
        return {conn->recvString(terminator, maxLength)};
    }
    /// The connection's recvSome.
    Ready<int> recvSome(std::size_t bytes, char* buffer) { return {conn->recvSome(bytes, buffer)}; }
    /// The connection's recvBuffer.
    Ready<bool> recvBuffer(std::size_t bytes, char* buffer) {
        return {conn->recvBuffer(bytes, buffer)};
    }
    /// The connection's sendString.
    Ready<bool> sendString(const std::string& str, char terminator) {
        return {conn->sendString(str, terminator)};
    }
    /// The connection's sendBuffer.
    Ready<bool> sendBuffer(std::size_t bytes, const char* data) {
        return {conn->sendBuffer(bytes, data)};
    }

    /// The connection's getLastResult().
    int getLastResult() const { return conn->getLastResult(); }
    /// The connection's validState().
    bool validState() const { return conn->validState(); }
    /// The connection's setReceiveDeadline.
    bool setReceiveDeadline(TimePoint deadline) { return conn->setReceiveDeadline(deadline); }
    /// The connection's setSendDeadline.
    bool setSendDeadline(TimePoint deadline) { return conn->setSendDeadline(deadline); }
    /// The connection's setNoDelay.
    bool setNoDelay(bool on) { return conn->setNoDelay(on); }
    /// The connection's setKeepAlive with the probes' times.
    bool setKeepAlive(bool on, std::chrono::seconds idle, std::chrono::seconds interval,
                      int count) {
        return conn->setKeepAlive(on, idle, interval, count);
    }
    /// The connection's shutDown().
    bool shutDown() { return conn->shutDown(); }
    /// The connection's close().
    void close() { conn->close(); }

    /// The blocking connection, for what the awaited operations leave out.
    C& connection() { return *conn; }

  private:
    C* conn;
};

/// Runs task to its end on the calling thread and gives its result (or throws its exception).
/// Every await of the task must be ready at once, as Blocking's are: a task that waits for
/// something else (an event loop's readiness, say) has no thread to resume it, and ends the
/// program with a message rather than hang.
template <typename T>
T runHere(Task<T> task) {
    const bool waiting = task.await_suspend(std::noop_coroutine());
    if (waiting || !task.done()) {
        // The message is all that can be done before the end; a failed write changes nothing.
        (void)std::fputs(
            "runHere: the task waited for something that was not ready; only awaits that are "
            "ready at once can run on the calling thread\n",
            stderr);
        std::terminate();
    }
    return task.await_resume();
}

}  // namespace Sockets::Async
