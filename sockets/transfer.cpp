// Data transfer of a connected Socket: raw buffers of an agreed size and terminated strings.
#include "sockets/socket.h"

#include <chrono>
#include <limits>
#include <string>

#include "sockets/string_receive.h"

namespace Sockets {

namespace {

bool moved(SocketHandle handle, int result) {
    return handle != Platform::invalidSocket && result != Platform::socketError && result != 0;
}

}  // namespace

static_assert(Socket::tooLong == Framing::overBound);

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
    // Bytes already waiting are taken at once, without a wait before them, so that a stream of
    // small messages costs one system call each. A deadline already past fails without a receive.
    if (std::chrono::steady_clock::now() < receiveDeadline) {
        const int received = Platform::recv(handle, buffer, count, flags | Platform::receiveNoWait);
        if (received != Platform::socketError || !Platform::isTimeoutError(Platform::lastError())) {
            return received;
        }
    }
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
    // The socket itself is the source: a peek, under the receive deadline, and a receive of
    // bytes already waiting, each one system call.
    struct Source {
        Socket& socket;
        int peek(char* buffer, size_t count) const {
            return socket.receive(buffer, count, Platform::receivePeek);
        }
        int take(char* buffer, size_t count) const {
            return Platform::recv(socket.handle, buffer, count, 0);
        }
    };
    Source source{*this};
    return Framing::receiveString(source, terminator, maxLength, lastResult);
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
