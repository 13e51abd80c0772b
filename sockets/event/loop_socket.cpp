#include "sockets/event/loop_socket.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "sockets/platform/platform.h"

namespace Sockets::Async {

namespace {

// The read-ahead's size while messages fit in it. Receives this small keep the bytes in the
// first-level cache while they are framed and copied out; 64 KiB ones measured slower for long
// messages than the system calls they save.
constexpr std::size_t aheadChunk = std::size_t{32} * 1024;
// Less room than this left at the read-ahead's end makes room first, so that a receive is not
// spent on a few bytes.
constexpr std::size_t leastRoom = aheadChunk / 16;

// The result of a deadline passed, as a blocking call's.
int timedOut() {
    Platform::setLastError(Platform::timedOutError());
    return Platform::socketError;
}

// The result of a wait that did not end ready: a time-out, or the error of the poller that
// refused it.
int notReady(const Watch& w) {
    if (w.refused != 0) {
        Platform::setLastError(w.refused);
        return Platform::socketError;
    }
    return timedOut();
}

}  // namespace

LoopSocket::LoopSocket(Loop& owner, Socket&& socket)
    : loop(owner), connection(std::move(socket)), watched(enter()) {}

bool LoopSocket::enter() {
    watch.handle = connection.getHandle();
    return connection.validState() && Platform::setNonBlocking(watch.handle, true) == 0 &&
           loop.watch(watch) == 0;
}

LoopSocket::~LoopSocket() {
    close();
}

bool LoopSocket::setReceiveTimeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        return false;
    }
    receiveTimeout = timeout;
    return true;
}

bool LoopSocket::setSendTimeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        return false;
    }
    sendTimeout = timeout;
    return true;
}

bool LoopSocket::shutDown() {
    return connection.shutDown() && watched;
}

void LoopSocket::close() {
    if (watched) {
        loop.unwatch(watch);
        watched = false;
    }
    connection.close();
}

LoopSocket::TimePoint LoopSocket::waitEnd(TimePoint deadline,
                                          std::chrono::milliseconds timeout) const {
    if (timeout.count() == 0) {
        return deadline;
    }
    return std::min(deadline, Clock::now() + timeout);
}

int LoopSocket::receiveNow(char* buffer, std::size_t count) {
    if (!watched) {
        return Platform::socketError;
    }
    if (Clock::now() >= receiveDeadline) {
        return timedOut();
    }
    return Platform::recv(watch.handle, buffer, count, 0);
}

bool LoopSocket::wouldBlock(int received) {
    return received < 0 && Platform::isWouldBlockError(Platform::lastError());
}

Task<int> LoopSocket::waitReceivable() {
    const TimePoint until = waitEnd(receiveDeadline, receiveTimeout);
    // Awaited apart from the condition: g++ 12 miscompiles a co_await inside an if's.
    const bool ready = co_await loop.readiness(watch, Platform::pollReceive, until);
    co_return ready ? 0 : notReady(watch);
}

Task<int> LoopSocket::receive(char* buffer, std::size_t count) {
    for (;;) {
        const int received = receiveNow(buffer, count);
        if (!wouldBlock(received)) {
            co_return received;
        }
        const int waited = co_await waitReceivable();
        if (waited != 0) {
            co_return waited;
        }
    }
}

Task<bool> LoopSocket::sendAll(const char* data, std::size_t count,
                               std::optional<char> terminator) {
    const char tail = terminator.value_or('\0');
    std::array<Platform::SendPiece, 2> pieces{
        {{data, count}, {&tail, terminator ? std::size_t{1} : std::size_t{0}}}};
    std::size_t first = 0;
    for (;;) {
        while (first < pieces.size() && pieces[first].count == 0) {
            ++first;
        }
        if (first == pieces.size()) {
            co_return true;
        }
        if (!watched) {
            co_return false;
        }
        if (Clock::now() >= sendDeadline) {
            timedOut();
            co_return false;
        }
        const int sent =
            Platform::sendGathered(watch.handle, pieces.data() + first, pieces.size() - first, 0);
        if (sent > 0) {
            auto left = static_cast<std::size_t>(sent);
            for (std::size_t i = first; left > 0; ++i) {
                const std::size_t taken = std::min(left, pieces[i].count);
                pieces[i].data += taken;
                pieces[i].count -= taken;
                left -= taken;
            }
            continue;
        }
        if (sent == 0 || !Platform::isWouldBlockError(Platform::lastError())) {
            co_return false;
        }
        const TimePoint until = waitEnd(sendDeadline, sendTimeout);
        const bool ready = co_await loop.readiness(watch, Platform::pollSend, until);
        if (!ready) {
            notReady(watch);
            co_return false;
        }
    }
}

std::size_t LoopSocket::takeAhead(char* buffer, std::size_t count) {
    const std::size_t taken = std::min(count, aheadEnd - readAt);
    if (taken > 0) {
        std::memcpy(buffer, ahead.get() + readAt, taken);
        consume(taken);
    }
    return taken;
}

void LoopSocket::releaseAhead() {
    // An empty or waiting connection holds no buffer.
    ahead.reset();
    aheadSize = 0;
    readAt = 0;
    aheadEnd = 0;
}

void LoopSocket::makeRoom() {
    if (aheadSize - aheadEnd >= leastRoom) {
        return;
    }
    const std::size_t held = aheadEnd - readAt;
    if (held <= aheadSize / 2 && aheadSize >= aheadChunk) {
        std::memmove(ahead.get(), ahead.get() + readAt, held);
    } else {
        // Left uninitialised: each receive writes what it gives.
        const std::size_t size = std::max(aheadChunk, aheadSize * 2);
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays)
        auto larger = std::make_unique_for_overwrite<char[]>(size);
        if (held > 0) {
            std::memcpy(larger.get(), ahead.get() + readAt, held);
        }
        ahead = std::move(larger);
        aheadSize = size;
    }
    readAt = 0;
    aheadEnd = held;
}

Task<int> LoopSocket::recvSome(std::size_t bytes, char* buffer) {
    if (bytes == 0) {
        co_return 0;
    }
    if (readAt < aheadEnd) {
        co_return static_cast<int>(
            takeAhead(buffer, std::min<std::size_t>(bytes, std::numeric_limits<int>::max())));
    }
    if (bytes >= leastRoom) {
        co_return co_await receive(buffer, bytes);
    }
    // A small read fills the read-ahead, so that what follows it at once (the rest of a message
    // after its first byte) costs no receive of its own. The buffer goes back before each wait.
    for (;;) {
        makeRoom();
        const std::size_t room =
            std::min<std::size_t>(aheadSize - aheadEnd, std::numeric_limits<int>::max());
        const int received = receiveNow(ahead.get() + aheadEnd, room);
        if (!wouldBlock(received)) {
            if (received <= 0) {
                releaseAhead();
                co_return received;
            }
            aheadEnd += static_cast<std::size_t>(received);
            co_return static_cast<int>(takeAhead(buffer, bytes));
        }
        releaseAhead();
        const int waited = co_await waitReceivable();
        if (waited != 0) {
            co_return waited;
        }
    }
}

Task<bool> LoopSocket::recvBuffer(std::size_t bytes, char* buffer) {
    std::size_t done = takeAhead(buffer, bytes);
    while (done < bytes) {
        const int received = co_await receive(buffer + done, bytes - done);
        if (received <= 0) {
            co_return false;
        }
        done += static_cast<std::size_t>(received);
    }
    co_return true;
}

LoopSocket::StringReceive LoopSocket::recvString(char terminator, std::size_t maxLength) {
    // The terminator must come within the first maxLength + 1 bytes.
    const std::size_t window =
        maxLength == std::numeric_limits<std::size_t>::max() ? maxLength : maxLength + 1;
    return StringReceive(*this, terminator, window);
}

Task<std::string> LoopSocket::receiveString(char terminator, std::size_t window,
                                            std::size_t searched) {
    // The start of the message, taken out of the read-ahead before a wait so that the buffer can
    // go back meanwhile; the terminator must still come within the rest of the window.
    std::string message;
    for (;;) {
        makeRoom();
        const std::size_t room =
            std::min<std::size_t>(aheadSize - aheadEnd, std::numeric_limits<int>::max());
        int received = receiveNow(ahead.get() + aheadEnd, room);
        if (wouldBlock(received)) {
            message.append(ahead.get() + readAt, aheadEnd - readAt);
            releaseAhead();
            searched = 0;
            received = co_await waitReceivable();
            if (received == 0) {
                continue;
            }
        }
        if (received <= 0) {
            // What had arrived of the message, as a Socket gives it.
            if (readAt < aheadEnd) {
                message.append(ahead.get() + readAt, aheadEnd - readAt);
            }
            releaseAhead();
            lastResult = received;
            co_return message;
        }
        aheadEnd += static_cast<std::size_t>(received);
        const std::size_t rest = window - message.size();
        const std::size_t length = findAhead(terminator, rest, searched);
        if (length == notFound) {
            continue;
        }
        if (message.empty() || length == rest) {
            co_return takeFound(length, rest);
        }
        message.append(ahead.get() + readAt, length);
        consume(length + 1);
        lastResult = 1;
        co_return message;
    }
}

Task<bool> LoopSocket::sendBuffer(std::size_t bytes, const char* data) {
    return sendAll(data, bytes, std::nullopt);
}

Task<bool> LoopSocket::sendString(const std::string& str, char terminator) {
    // The string and its terminator leave in one gathered send, not two.
    return sendAll(str.data(), str.size(), terminator);
}

}  // namespace Sockets::Async
