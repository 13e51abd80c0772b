#pragma once

/// @file
/// What a conversation written once is written against: a connection whose receives and sends
/// are awaited. A LoopSocket waits in its event loop; a blocking connection seen through
/// Blocking gives awaits that are ready at once; Limited puts time limits over either.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <string>

namespace Sockets::Async {

/// What `co_await` takes and gives a T: an awaitable whose await_resume gives something a T is
/// made from (a Task<T>, or an awaitable ready at once).
template <typename A, typename T>
concept AwaitableOf = requires(A awaitable) {
    { awaitable.await_ready() } -> std::convertible_to<bool>;
    { awaitable.await_resume() } -> std::convertible_to<T>;
};

namespace Detail {

// A connection's `truncated`, where it has one.
template <typename C>
concept HasTruncated = requires {
    C::truncated;
};
template <typename C>
struct TruncatedOf {};
/// A connection's `truncated`, given on by a connection over it.
template <HasTruncated C>
struct TruncatedOf<C> {
    /// getLastResult() after a receive that met a stream cut without its orderly end.
    static constexpr int truncated = C::truncated;
};

}  // namespace Detail

/// A connected stream whose receives and sends are awaited, with the results of the blocking
/// calls of the same names: `co_await c.recvString(terminator, maxLength)` the message (what had
/// arrived after a close or an error), with getLastResult() 1, 0, socketError or tooLong;
/// `co_await c.recvSome(bytes, buffer)` the count, 0 at the end, or socketError;
/// `co_await c.recvBuffer(bytes, buffer)` and the sends true or false. The deadlines bound every
/// later receive or send; a time that runs out fails the operation with isTimeout(lastError())
/// true. No-delay, keep-alive, shutDown and close are plain calls. A connection that can tell a
/// cut stream from an orderly end (TLS) has a static `truncated` beside `tooLong`.
template <typename C>
concept AsyncConnection = requires(C& connection, const C& held, std::size_t bytes, char* buffer,
                                   const char* data, const std::string& text, char terminator,
                                   bool on, std::chrono::seconds seconds, int count,
                                   std::chrono::steady_clock::time_point when) {
    { connection.recvString(terminator, bytes) } -> AwaitableOf<std::string>;
    { connection.recvSome(bytes, buffer) } -> AwaitableOf<int>;
    { connection.recvBuffer(bytes, buffer) } -> AwaitableOf<bool>;
    { connection.sendString(text, terminator) } -> AwaitableOf<bool>;
    { connection.sendBuffer(bytes, data) } -> AwaitableOf<bool>;
    { held.getLastResult() } -> std::same_as<int>;
    { held.validState() } -> std::same_as<bool>;
    connection.setReceiveDeadline(when);
    connection.setSendDeadline(when);
    connection.setNoDelay(on);
    connection.setKeepAlive(on, seconds, seconds, count);
    connection.shutDown();
    connection.close();
    { C::tooLong } -> std::convertible_to<int>;
};

}  // namespace Sockets::Async
