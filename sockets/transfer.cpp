// Data transfer of a connected Socket: raw buffers of an agreed size and terminated strings.
#include "sockets/socket.h"

namespace Sockets {

namespace {

bool moved(SocketHandle handle, int result) {
    return handle != Platform::invalidSocket && result != Platform::socketError && result != 0;
}

}  // namespace

bool Socket::sendBuffer(size_t bytes, const char* data) {
    size_t remaining = bytes;
    const char* position = data;
    while (remaining > 0) {
        const int sent = Platform::send(handle, position, remaining, 0);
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
        const int received = Platform::recv(handle, position, remaining, 0);
        if (!moved(handle, received)) {
            return false;
        }
        remaining -= static_cast<size_t>(received);
        position += received;
    }
    return true;
}

int Socket::sendSome(size_t bytes, const char* data) {
    return Platform::send(handle, data, bytes, 0);
}

int Socket::recvSome(size_t bytes, char* buffer) {
    return Platform::recv(handle, buffer, bytes, 0);
}

bool Socket::sendString(const std::string& str, char terminator) {
    size_t remaining = str.size();
    const char* position = str.data();
    while (remaining > 0) {
        // The terminator follows at once: where the system can, content and terminator leave in
        // one segment, and the terminator does not wait for the peer's acknowledgement.
        const int sent = Platform::send(handle, position, remaining, Platform::sendMore);
        if (sent == Platform::socketError || sent == 0) {
            return false;
        }
        remaining -= static_cast<size_t>(sent);
        position += sent;
    }
    // The terminator goes in a send of its own. A message whose terminator did not go out is
    // incomplete, so its failure is reported too.
    return Platform::send(handle, &terminator, 1, 0) == 1;
}

std::string Socket::recvString(char terminator) {
    // One receive per byte, so nothing beyond the terminator is taken from the stream.
    std::string str;
    for (;;) {
        char byte = 0;
        lastResult = Platform::recv(handle, &byte, 1, 0);
        if (lastResult == 0 || lastResult == Platform::socketError || byte == terminator) {
            return str;
        }
        str += byte;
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
