#pragma once

/// @file
/// The time limits a server holds each connection to, so that a peer that sends nothing,
/// trickles or never reads costs a bounded time: Limited applies them to any AsyncConnection.

#include "logging/requires_cxx20.h"

#include <chrono>

namespace Sockets {

/// The time limits of one connection; 0 sets none, and every receive and send then waits as long
/// as the peer takes.
struct ConnectionLimits {
    /// How long a wait for a message to begin may take.
    std::chrono::seconds idle{0};
    /// How long one message may take from its first byte to its last.
    std::chrono::seconds message{0};
    /// How long one send may wait for a peer that does not read.
    std::chrono::seconds send{0};
    /// Keep-alive probes on the connection, so that a peer that vanished is found: after a
    /// minute of silence, six of them ten seconds apart, about two minutes after it last spoke.
    bool keepAlive = false;
    /// Replies sent at once (no-delay) instead of waiting for the peer's acknowledgement of the
    /// one before.
    bool noDelay = false;

    /// The silence before the first keep-alive probe.
    static constexpr std::chrono::seconds keepAliveIdle{60};
    /// The time between keep-alive probes.
    static constexpr std::chrono::seconds keepAliveInterval{10};
    /// The unanswered probes that end the connection.
    static constexpr int keepAliveCount = 6;
};

}  // namespace Sockets
