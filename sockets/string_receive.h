#pragma once

// The receive of one terminated string, written once for every kind of connection: a source
// offers peek(buffer, count), which copies out what is waiting without taking it, and
// take(buffer, count), which takes it; both return the count, 0 at the end of the stream, or a
// negative result on failure, which becomes the result recorded.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace Sockets::Framing {

// How far a receive looks ahead: first a little, so that a short message does not copy out
// everything queued behind it, then further each time no terminator is in view. The first look
// goes into a buffer on the stack small enough for any thread; a longer one goes into a buffer on
// the heap, made once per receive and only when a message needs it, so that a thread with a small
// stack can receive messages of any size.
inline constexpr std::size_t firstView = 2048;
inline constexpr std::size_t viewGrowth = 8;
inline constexpr std::size_t maxView = std::size_t{64} * 1024;

// The result recorded when the terminator arrived, and when a message exceeded its bound.
inline constexpr int terminated = 1;
inline constexpr int overBound = -2;

// Makes room in str for size bytes, growing as a string does but never beyond limit, the most a
// bounded receive may hold.
inline void makeRoom(std::string& str, std::size_t size, std::size_t limit) {
    if (size <= str.capacity()) {
        return;
    }
    // A string at least doubles when it grows; near the limit, move to a buffer of exactly the
    // limit instead.
    if (str.capacity() > limit / 2) {
        std::string larger;
        larger.reserve(limit);
        larger = str;
        str.swap(larger);
    }
}

// Looks at what is waiting, then takes exactly the bytes up to and including the terminator, so
// that nothing beyond it leaves the stream. Where no terminator is in view, it takes what it saw
// and looks again, each time further ahead, but never more than one byte past the bound
// (maxLength; the largest size_t for none). The outcome goes to result: terminated, overBound
// (with the empty string), or what ended the stream.
template <typename Source>
std::string receiveString(Source& source, char terminator, std::size_t maxLength, int& result) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): filled by the peek before use.
    std::array<char, firstView> nearby;
    // A heap buffer left unfilled until a peek fills it, unlike a vector's.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays)
    std::unique_ptr<char[]> further;
    char* view = nearby.data();
    const std::size_t limit =
        maxLength == std::numeric_limits<std::size_t>::max() ? maxLength : maxLength + 1;
    std::string str;
    std::size_t ahead = firstView;
    for (;;) {
        const std::size_t room = limit - str.size();
        const std::size_t wanted = std::min(ahead, room);
        // No look goes beyond maxView, and the room only shrinks: a heap buffer of the smaller
        // of the two holds every later look.
        if (wanted > nearby.size() && !further) {
            // NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays)
            further = std::make_unique_for_overwrite<char[]>(std::min(maxView, room));
            view = further.get();
        }
        const int seen = source.peek(view, wanted);
        if (seen <= 0) {
            result = seen;
            return str;
        }
        const auto* found =
            static_cast<const char*>(std::memchr(view, terminator, static_cast<std::size_t>(seen)));
        const std::size_t take = found != nullptr ? static_cast<std::size_t>(found - view) + 1
                                                  : static_cast<std::size_t>(seen);
        const std::size_t before = str.size();
        makeRoom(str, before + take, limit);
        str.resize(before + take);
        const int taken = source.take(str.data() + before, take);
        if (taken <= 0) {
            str.resize(before);
            result = taken;
            return str;
        }
        str.resize(before + static_cast<std::size_t>(taken));
        if (found != nullptr && static_cast<std::size_t>(taken) == take) {
            str.pop_back();
            result = terminated;
            return str;
        }
        if (str.size() > maxLength) {
            result = overBound;
            return {};
        }
        ahead = std::min(ahead * viewGrowth, maxView);
    }
}

}  // namespace Sockets::Framing
