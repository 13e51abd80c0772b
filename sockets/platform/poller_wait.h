#pragma once

// For the POSIX pollers only: a wait of the system's that a signal interrupts goes on for the
// time left, as every wait of the socket layer does.

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace Sockets::Platform::PollerWait {

/// Milliseconds as the system's waits take them: negative for no limit, clamped to an int.
inline int clampedMilliseconds(std::int64_t milliseconds) {
    if (milliseconds < 0) {
        return -1;
    }
    return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

/// Calls wait(timeout) until it ends other than by a signal, each time with what is left of
/// `milliseconds` (negative: no limit). wait's own result.
template <typename Wait>
int goingOn(std::int64_t milliseconds, Wait wait) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::int64_t left = milliseconds;
        if (milliseconds > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            left = spent >= milliseconds ? 0 : milliseconds - spent;
        }
        const int result = wait(clampedMilliseconds(left));
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

}  // namespace Sockets::Platform::PollerWait
