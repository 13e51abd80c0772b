#pragma once

// Connecting to a host with several addresses: attempts start attemptDelay apart, the address
// families taking turns, and the first attempt to connect wins; the others are closed. An
// attempt that fails lets the next one start at once. Internal to the library.

#include <chrono>
#include <functional>
#include <vector>

#include "sockets/platform/platform.h"

namespace Sockets::Race {

/// How long an attempt has the field to itself before the next one starts beside it.
inline constexpr std::chrono::milliseconds attemptDelay{250};

/// The time point of no limit.
inline constexpr auto noLimit = std::chrono::steady_clock::time_point::max();

/// The entries of list in the order they are tried: the resolver's order within each family, the
/// families taking turns from the family of the first entry on.
std::vector<const Platform::AddressInfo*> attemptOrder(const Platform::AddressInfo* list);

/// How a race ended.
struct Outcome {
    /// The ways a race ends.
    enum Ending {
        connected,           ///< handle is connected (and blocking), to entry.
        everyAttemptFailed,  ///< each attempt started failed; error is the last one's.
        setUpFailed,         ///< a socket could not be made or prepared; the race stopped there.
    };
    /// How it ended.
    Ending ending;
    /// The connected socket; invalidSocket unless connected.
    Platform::SocketHandle handle;
    /// The entry the winner connected to; null unless connected.
    const Platform::AddressInfo* entry;
    /// The error number of the last failure; 0 when connected.
    int error;
};

/// Called on each new socket before its connect starts; false ends the race, the socket closed.
using Prepare = std::function<bool(Platform::SocketHandle)>;

/// Races connects to the entries of list until one connects or every one has failed. Past
/// deadline (noLimit: none) no attempt starts, and the attempts in flight fail as timed out;
/// with the deadline passed before the first attempt, that one fails so at once. Logs one
/// "\n  -- WSAGetLastError returned " line per failed attempt, and "\n\n  -- socket failed with
/// error: " when a socket cannot be made. No socket is left open but the winner.
Outcome connectFirst(const Platform::AddressInfo* list,
                     std::chrono::steady_clock::time_point deadline, const Prepare& prepare);

}  // namespace Sockets::Race
