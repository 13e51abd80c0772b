// Data transfer of a connected Socket: raw buffers of an agreed size and terminated strings.
#include "sockets/socket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

namespace Sockets {

namespace {

// How far recvString looks ahead: first a little, so that a short message does not copy out
// everything queued behind it, then further each time no terminator is in view.
constexpr size_t firstView = 2048;
constexpr size_t viewGrowth = 8;
constexpr size_t maxView = size_t{64} * 1024;

// Makes room in str for size bytes, growing as a string does but never beyond limit, the most a
// bounded receive may hold.
void makeRoom(std::string& str, size_t size, size_t limit) {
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

bool moved(SocketHandle handle, int result) {
    return handle != Platform::invalidSocket && result != Platform::socketError && result != 0;
}

}  // namespace

bool Socket::sendBuffer(size_t bytes, const char* data) {
    size_t remaining = bytes;
    const char* position = data;
    while (remaining > 0) {
        const int sent = transmit(position, remaining, 0);
        if (!moved(handle, sent)) {
            return false;
        }
        remaining -= static_cast<size_t>(sent);
        position += sent;
    }
    return true;
}

bool Socket::recvBuffer(size_t bytes, char* buffer) {
    size_t remaining = bytes;
    char* position = buffer;
    while (remaining > 0) {
        const int received = receive(position, remaining, 0);
        if (!moved(handle, received)) {
            return false;
        }
        remaining -= static_cast<size_t>(received);
        position += received;
    }
    return true;
}

int Socket::sendSome(size_t bytes, const char* data) {
    return transmit(data, bytes, 0);
}

int Socket::recvSome(size_t bytes, char* buffer) {
    return receive(buffer, bytes, 0);
}

int Socket::receiveWithin(char* buffer, size_t count, int flags) {
    if (!waitUntil(Platform::readyToReceive, receiveDeadline, receiveTimeout)) {
        return Platform::socketError;
    }
    return Platform::recv(handle, buffer, count, flags);
}

int Socket::transmitWithin(const char* data, size_t count, int flags) {
    // Waits for room and hands the system only what fits, so the send itself never blocks.
    for (;;) {
        if (!waitUntil(Platform::readyToSend, sendDeadline, sendTimeout)) {
            return Platform::socketError;
        }
        const int sent = Platform::send(handle, data, count, flags | Platform::sendNoWait);
        if (sent != 0 || count == 0) {
            return sent;
        }
    }
}

bool Socket::waitUntil(int direction, std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds timeout) {
    using std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::now();
    // Rounded up, so that the wait does not end before the deadline.
    milliseconds left =
        deadline > now ? std::chrono::ceil<milliseconds>(deadline - now) : milliseconds(0);
    if (timeout > milliseconds(0) && timeout < left) {
        left = timeout;
    }
    return Platform::waitReady(handle, direction, left.count()) == 0;
}

bool Socket::sendString(const std::string& str, char terminator) {
    size_t remaining = str.size();
    const char* position = str.data();
    while (remaining > 0) {
        // The terminator follows at once: where the system can, content and terminator leave in
        // one segment, and the terminator does not wait for the peer's acknowledgement.
        const int sent = transmit(position, remaining, Platform::sendMore);
        if (sent == Platform::socketError || sent == 0) {
            return false;
        }
        remaining -= static_cast<size_t>(sent);
        position += sent;
    }
    // The terminator goes in a send of its own. A message whose terminator did not go out is
    // incomplete, so its failure is reported too.
    return transmit(&terminator, 1, 0) == 1;
}

std::string Socket::recvString(char terminator) {
    return recvString(terminator, std::numeric_limits<size_t>::max());
}

std::string Socket::recvString(char terminator, size_t maxLength) {
    // Looks at what is waiting, then takes exactly the bytes up to and including the terminator,
    // so that nothing beyond it leaves the stream. Where no terminator is in view, it takes what
    // it saw and looks again, each time further ahead, but never more than one byte past the
    // bound.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): filled by the peek before use.
    std::array<char, maxView> view;
    const size_t limit =
        maxLength == std::numeric_limits<size_t>::max() ? maxLength : maxLength + 1;
    std::string str;
    size_t ahead = firstView;
    for (;;) {
        const size_t room = limit - str.size();
        const int seen = receive(view.data(), std::min(ahead, room), Platform::receivePeek);
        if (seen == 0 || seen == Platform::socketError) {
            lastResult = seen;
            return str;
        }
        const auto* found = static_cast<const char*>(
            std::memchr(view.data(), terminator, static_cast<size_t>(seen)));
        const size_t take = found != nullptr ? static_cast<size_t>(found - view.data()) + 1
                                             : static_cast<size_t>(seen);
        const size_t before = str.size();
        makeRoom(str, before + take, limit);
        str.resize(before + take);
        // The bytes are waiting: this receive needs no wait for them.
        const int taken = Platform::recv(handle, str.data() + before, take, 0);
        if (taken == 0 || taken == Platform::socketError) {
            str.resize(before);
            lastResult = taken;
            return str;
        }
        str.resize(before + static_cast<size_t>(taken));
        if (found != nullptr && static_cast<size_t>(taken) == take) {
            str.pop_back();
            lastResult = 1;
            return str;
        }
        if (str.size() > maxLength) {
            lastResult = tooLong;
            return {};
        }
        ahead = std::min(ahead * viewGrowth, maxView);
    }
}

size_t Socket::bytesWaiting() {
    unsigned long count = 0;
    // A failed query counts as nothing waiting.
    if (Platform::ioControl(handle, Platform::commandBytesReadable, &count) != 0) {
        return 0;
    }
    return static_cast<size_t>(count);
}

bool Socket::waitForData(size_t timeout, size_t pollInterval) {
    // With no interval the number of polls cannot be computed: query once.
    const size_t maxPolls = pollInterval == 0 ? 0 : timeout / pollInterval;
    size_t polls = 0;
    for (;;) {
        if (bytesWaiting() != 0) {
            return true;
        }
        ++polls;
        if (polls >= maxPolls) {
            return false;
        }
        Platform::sleepFor(static_cast<unsigned long>(pollInterval));
    }
}

}  // namespace Sockets
