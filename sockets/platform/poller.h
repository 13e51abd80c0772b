#pragma once

/// @file
/// The readiness poller of the socket layer: one object that watches many sockets and tells which
/// of them can receive or send without blocking, for a loop that serves many connections on one
/// thread. One implementation per system: epoll on Linux, poll on the portable POSIX path, WSAPoll
/// on Windows. Readiness is level-triggered on every system: a socket is reported by each wait
/// for as long as it is ready for what it is watched for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "sockets/platform/platform.h"

namespace Sockets::Platform {

/// Readiness, as a set of bits: what a poller watches a socket for, and what a wait reports.
using Readiness = unsigned;
/// A receive can go on: data, the end of the peer's stream, or an error is waiting.
inline constexpr Readiness pollReceive = 1;
/// A send can go on: there is room in the system's buffer, or an error is waiting.
inline constexpr Readiness pollSend = 2;
/// Reported only: the connection is closed in both directions (the peer reset it, or each end
/// shut its sending down). Reported whatever the socket is watched for.
inline constexpr Readiness pollHangUp = 4;
/// Reported only: an error is waiting on the socket (a connect that failed, a reset); the next
/// receive or send fails with it. Reported whatever the socket is watched for.
inline constexpr Readiness pollError = 8;

/// One ready socket, as a wait reports it.
struct PollEvent {
    /// The token the socket was added with (or last modified with).
    std::uint64_t token;
    /// What it is ready for: pollReceive and pollSend as watched, pollHangUp and pollError always.
    /// With pollHangUp or pollError both pollReceive and pollSend are reported, since neither a
    /// receive nor a send would block then.
    Readiness ready;
};

/// Watches sockets for readiness. Adding, modifying, removing and waiting belong to one thread,
/// the loop's; wake alone may be called from any thread, at any time while the poller lives.
class Poller {
  public:
    /// The token the poller keeps for its own wake; no socket is added with it.
    static constexpr std::uint64_t reservedToken = ~std::uint64_t{0};

    /// A poller watching nothing; the socket layer must be started (SocketSystem). On failure (no
    /// descriptors left, say) valid() is false and lastError() holds the reason.
    Poller();
    /// Releases what the system gave the poller; the sockets watched are left open.
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    /// Whether the system gave the poller what it needs; every other call fails on one that is not.
    bool valid() const;

    /// Starts watching s for interest (pollReceive, pollSend, both, or 0 for errors and hang-ups
    /// alone), to be reported with token (any value but reservedToken). The socket's blocking mode
    /// is left as it is: a loop that must never block makes its sockets non-blocking itself. 0, or
    /// socketError with the reason in lastError(): the system's own for a handle it cannot watch
    /// (EBADF for one not open, WSAENOTSOCK on Windows), EEXIST (WSAEINVAL) for one watched
    /// already, EINVAL (WSAEINVAL) for reservedToken.
    int add(SocketHandle s, Readiness interest, std::uint64_t token);
    /// Changes what a watched socket is watched for, and its token. 0 or socketError: ENOENT
    /// (WSAENOTSOCK on Windows) for a socket not watched, EINVAL (WSAEINVAL) for reservedToken.
    int modify(SocketHandle s, Readiness interest, std::uint64_t token);
    /// Stops watching s; a socket is removed before it is closed. 0 or socketError: ENOENT
    /// (WSAENOTSOCK) for a socket not watched.
    int remove(SocketHandle s);

    /// Waits up to `milliseconds` (negative: no limit; 0: looks without waiting) until a watched
    /// socket is ready or the poller is woken, and fills events with the ready sockets, at most
    /// events.size() of them (the others are reported by the next wait). The count filled: 0 once
    /// the time has passed or after a wake with nothing ready; socketError on a failure of the
    /// system. A wait interrupted by a signal goes on for what is left.
    int wait(std::span<PollEvent> events, std::int64_t milliseconds);

    /// Ends the wait under way, or the next one if none is: that wait returns at once, with what is
    /// ready then. Wakes before a wait count as one. Safe from any thread; 0 or socketError.
    int wake();

  private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace Sockets::Platform
