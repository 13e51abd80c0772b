#pragma once

/// @file
/// A connection's time limits (idle, message, send) over any AsyncConnection, so that a handler
/// written once is held to them in either serving mode.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

#include "logging/display.h"
#include "sockets/basics.h"
#include "sockets/event/async_connection.h"
#include "sockets/event/task.h"
#include "sockets/events.h"
#include "sockets/limits.h"
#include "sockets/lines.h"

namespace Sockets::Async {

/// An AsyncConnection over another that holds it to a ConnectionLimits: the idle limit runs
/// while a receive waits for a message's first byte, the message limit from there to its last
/// byte, and the send limit over each send. A limit that runs out logs its line
/// ("\n  server idle limit of 5 s reached"), is counted for the serving listener (countLimit),
/// and the connection reads as closed from then on: receives give what a closed connection gives
/// (recvString the empty string with getLastResult() 0, recvSome 0, recvBuffer false) without
/// reading, while validState() stays as the connection's. The construction turns keep-alive and
/// no-delay on as the limits ask. With neither an idle nor a message limit, receives go
/// straight to the connection; recvSome, which sees no messages, waits under the idle limit.
/// With either, the limits own the receive deadline.
template <AsyncConnection C>
class Limited : public Detail::TruncatedOf<C> {
  public:
    /// The deadlines' clock.
    using TimePoint = std::chrono::steady_clock::time_point;

    /// getLastResult() after a recvString whose message was longer than its bound.
    static constexpr int tooLong = C::tooLong;

    /// Holds connection, which must outlive this, to limits.
    Limited(C& connection, const ConnectionLimits& held) : conn(&connection), limits(held) {
        if (limits.keepAlive) {
            conn->setKeepAlive(true, ConnectionLimits::keepAliveIdle,
                               ConnectionLimits::keepAliveInterval,
                               ConnectionLimits::keepAliveCount);
        }
        if (limits.noDelay) {
            conn->setNoDelay(true);
        }
    }

    /// One message, its first byte within the idle limit and the rest within the message
    /// limit; the empty string when either runs out, or when the connection gave a cut stream.
    Task<std::string> recvString(char terminator,
                                 std::size_t maxLength = std::numeric_limits<std::size_t>::max()) {
        if (!passed && !timesMessages()) {
            return untimedString(terminator, maxLength);
        }
        return timedString(terminator, maxLength);
    }

    /// The connection's recvSome, waiting within the idle limit.
    Task<int> recvSome(std::size_t bytes, char* buffer) {
        if (passed) {
            co_return 0;
        }
        if (timesMessages()) {
            conn->setReceiveDeadline(after(limits.idle));
        }
        const int received = co_await conn->recvSome(bytes, buffer);
        if (received == socketError) {
            ranOut(Limit::idle, limits.idle);
        }
        co_return received;
    }

    /// Exactly `bytes` bytes, the first within the idle limit and the rest within the message
    /// limit.
    Task<bool> recvBuffer(std::size_t bytes, char* buffer) {
        if (passed) {
            co_return false;
        }
        if (!timesMessages() || bytes == 0) {
            const bool whole = co_await conn->recvBuffer(bytes, buffer);
            co_return whole;
        }
        const bool begun = firstByteEnded(co_await firstByte(buffer[0]));
        if (!begun) {
            co_return false;
        }
        const bool rest = co_await conn->recvBuffer(bytes - 1, buffer + 1);
        if (!rest) {
            ranOut(Limit::message, limits.message);
        }
        co_return rest;
    }

    /// The connection's sendString within the send limit.
    Task<bool> sendString(const std::string& str, char terminator) {
        startSend();
        const bool sent = co_await conn->sendString(str, terminator);
        co_return sendEnded(sent);
    }

    /// The connection's sendBuffer within the send limit.
    Task<bool> sendBuffer(std::size_t bytes, const char* data) {
        startSend();
        const bool sent = co_await conn->sendBuffer(bytes, data);
        co_return sendEnded(sent);
    }

    /// The outcome of the last recvString, as the connection's (0 once a limit has passed).
    int getLastResult() const { return lastResult; }
    /// The connection's validState(), whatever the limits.
    bool validState() const { return conn->validState(); }
    /// The connection's receive deadline, until a limit in force sets it again.
    void setReceiveDeadline(TimePoint deadline) { conn->setReceiveDeadline(deadline); }
    /// The connection's send deadline, until the send limit sets it again.
    void setSendDeadline(TimePoint deadline) { conn->setSendDeadline(deadline); }
    /// The connection's setNoDelay.
    void setNoDelay(bool on) { conn->setNoDelay(on); }
    /// The connection's setKeepAlive with the probes' times.
    void setKeepAlive(bool on, std::chrono::seconds idle, std::chrono::seconds interval,
                      int count) {
        conn->setKeepAlive(on, idle, interval, count);
    }
    /// The connection's shutDown().
    void shutDown() { conn->shutDown(); }
    /// The connection's close().
    void close() { conn->close(); }

    /// Whether a limit has run out, so that the connection reads as closed.
    bool limitPassed() const { return passed; }
    /// The connection under the limits.
    C& connection() { return *conn; }

  private:
    // The deadline a limit sets from now; none for a limit of 0.
    static TimePoint after(std::chrono::seconds limit) {
        return limit.count() == 0 ? TimePoint::max() : std::chrono::steady_clock::now() + limit;
    }

    bool timesMessages() const { return limits.idle.count() != 0 || limits.message.count() != 0; }

    // Whether the last receive met a stream cut without its orderly end (TLS without its
    // close-notify): a closed connection, whatever part of a message came before it.
    bool cutShort() const {
        if constexpr (Detail::HasTruncated<C>) {
            return lastResult == C::truncated;
        } else {
            return false;
        }
    }

    // recvString without limits: the connection's own.
    Task<std::string> untimedString(char terminator, std::size_t maxLength) {
        std::string whole = co_await conn->recvString(terminator, maxLength);
        lastResult = conn->getLastResult();
        co_return whole;
    }

    // recvString under the limits. Its frame lives while a connection waits for a message, so
    // what only the rest of a message needs is in restOfString's frame, made once the first
    // byte is there.
    Task<std::string> timedString(char terminator, std::size_t maxLength) {
        if (passed) {
            lastResult = 0;
            co_return std::string();
        }
        char first = terminator;
        const bool begun = firstByteEnded(co_await firstByte(first));
        if (!begun) {
            co_return std::string();
        }
        if (first == terminator) {
            lastResult = 1;
            co_return std::string();
        }
        if (maxLength == 0) {
            lastResult = tooLong;
            co_return std::string();
        }
        co_return co_await restOfString(first, terminator, maxLength);
    }

    // The message after its first byte, within the message limit.
    Task<std::string> restOfString(char first, char terminator, std::size_t maxLength) {
        const std::size_t restLength =
            maxLength == std::numeric_limits<std::size_t>::max() ? maxLength : maxLength - 1;
        std::string text = co_await conn->recvString(terminator, restLength);
        lastResult = conn->getLastResult();
        if (cutShort()) {
            co_return std::string();
        }
        if (lastResult == socketError && ranOut(Limit::message, limits.message)) {
            co_return std::string();
        }
        if (lastResult != tooLong) {
            text.insert(text.begin(), first);
        }
        co_return text;
    }

    // Receives a message's first byte within the idle limit; firstByteEnded takes the count.
    // Awaited straight from the caller's frame: a connection waits here between messages, and
    // a frame of its own would be held all that time.
    auto firstByte(char& byte) {
        conn->setReceiveDeadline(after(limits.idle));
        return conn->recvSome(1, &byte);
    }

    // After firstByte: with the byte there, sets the message limit for the rest of the message
    // and gives true. False when the connection closed or failed first, or the idle limit
    // passed; getLastResult() then says which, as after a recvString.
    bool firstByteEnded(int received) {
        if (received == 1) {
            conn->setReceiveDeadline(after(limits.message));
            return true;
        }
        lastResult = received < 0 ? socketError : 0;
        if (received == socketError) {
            ranOut(Limit::idle, limits.idle);
        }
        return false;
    }

    void startSend() {
        if (limits.send.count() != 0) {
            conn->setSendDeadline(after(limits.send));
        }
    }

    bool sendEnded(bool sent) {
        if (!sent) {
            ranOut(Limit::send, limits.send);
        }
        return sent;
    }

    // After a failed call: whether it failed because `limit` (not 0) ran out, which is then
    // logged and counted, and the connection reads as closed from now on.
    bool ranOut(Limit which, std::chrono::seconds limit) {
        if (limit.count() == 0 || !isTimeout(lastError())) {
            return false;
        }
        countLimit(which);
        const Line& line = which == Limit::idle      ? Lines::idleLimitReached
                           : which == Limit::message ? Lines::messageLimitReached
                                                     : Lines::sendLimitReached;
        report(line, {toString(static_cast<std::size_t>(limit.count())), ""});
        passed = true;
        return true;
    }

    C* conn;
    ConnectionLimits limits;
    int lastResult = 0;
    bool passed = false;
};

}  // namespace Sockets::Async
