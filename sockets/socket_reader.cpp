// A reader that receives in large blocks and hands out string and buffer messages from them.
#include "sockets/socket_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Sockets {

SocketReader::SocketReader(void* connection, Receive receiveSome, std::size_t blockSize)
    : source(connection),
      receive(receiveSome),
      capacity(std::max<std::size_t>(blockSize, 1)),
      block(capacity) {}

Terminators::Terminators(std::initializer_list<char> bytes) {
    for (const char byte : bytes) {
        add(byte);
    }
}

Terminators::Terminators(std::string_view bytes) {
    for (const char byte : bytes) {
        add(byte);
    }
}

void Terminators::add(char byte) {
    bool& member = members[static_cast<unsigned char>(byte)];
    if (!member) {
        member = true;
        firstByte = count == 0 ? byte : firstByte;
        ++count;
    }
}

std::string SocketReader::recvString(char terminator) {
    return recvString(terminator, std::numeric_limits<std::size_t>::max());
}

std::string SocketReader::recvString(char terminator, std::size_t maxLength) {
    return receiveUntil(
        [terminator](const char* from, std::size_t n) {
            return static_cast<const char*>(std::memchr(from, terminator, n));
        },
        maxLength);
}

std::string SocketReader::recvString(const Terminators& terminators) {
    return recvString(terminators, std::numeric_limits<std::size_t>::max());
}

std::string SocketReader::recvString(const Terminators& terminators, std::size_t maxLength) {
    if (terminators.size() == 1) {
        return recvString(terminators.first(), maxLength);
    }
    return receiveUntil(
        [&terminators](const char* from, std::size_t n) {
            const char* const last = from + n;
            const char* found = std::find_if(
                from, last, [&terminators](char byte) { return terminators.contains(byte); });
            return found != last ? found : nullptr;
        },
        maxLength);
}

template <typename Find>
std::string SocketReader::receiveUntil(Find find, std::size_t maxLength) {
    ended.reset();
    // A stream of short messages mostly finds the next one whole among the held bytes.
    std::size_t scanned = 0;
    const std::size_t available = end - begin;
    if (available != 0) {
        const char* from = block.data() + begin;
        if (const char* found = find(from, available)) {
            const auto length = static_cast<std::size_t>(found - from);
            if (length <= maxLength) {
                ended = *found;
                std::string str(from, length);
                consume(length + 1);
                lastResult = 1;
                return str;
            }
        } else if (available <= maxLength) {
            scanned = available;
        }
    }
    // The message's content so far is str followed by the first `scanned` held bytes; together
    // they never exceed maxLength. The held bytes after those have not been searched yet.
    std::string str;
    for (;;) {
        const std::size_t room = maxLength - str.size() - scanned;
        const std::size_t fresh = end - begin - scanned;
        // One byte beyond the room tells whether the message is too long.
        const std::size_t searched = fresh <= room ? fresh : room + 1;
        const char* from = block.data() + begin + scanned;
        if (const char* found = find(from, searched)) {
            ended = *found;
            const auto length = scanned + static_cast<std::size_t>(found - from);
            str.append(block.data() + begin, length);
            consume(length + 1);
            lastResult = 1;
            return str;
        }
        if (fresh > room) {
            consume(scanned + room + 1);
            lastResult = Socket::tooLong;
            return {};
        }
        scanned += fresh;
        if (end == capacity) {
            // No room left behind the held bytes: a long part of a message goes into the string,
            // a short one moves to the front of the buffer.
            const std::size_t held = end - begin;
            if (held > capacity / 2) {
                str.append(block.data() + begin, held);
                scanned = 0;
                begin = end = 0;
            } else {
                std::memmove(block.data(), block.data() + begin, held);
                begin = 0;
                end = held;
            }
        }
        const int received = receive(source, capacity - end, block.data() + end);
        if (received <= 0) {
            // The stream ended or failed: what arrived of the message is handed out, unless the
            // stream was cut.
            if (received != truncated) {
                str.append(block.data() + begin, end - begin);
            } else {
                str.clear();
            }
            begin = end = 0;
            lastResult = received;
            return str;
        }
        end += static_cast<std::size_t>(received);
    }
}

bool SocketReader::recvBuffer(std::size_t bytes, char* buffer) {
    ended.reset();
    std::size_t done = std::min(bytes, bytesHeld());
    if (done > 0) {
        std::memcpy(buffer, block.data() + begin, done);
        consume(done);
    }
    while (done < bytes) {
        // Nothing is held here. A remainder of a block or more goes straight into the caller's
        // buffer, so nothing is read ahead; a shorter one comes through the reader's buffer.
        const std::size_t remaining = bytes - done;
        const bool direct = remaining >= capacity;
        char* target = direct ? buffer + done : block.data();
        const int received = receive(source, direct ? remaining : capacity, target);
        if (received <= 0) {
            lastResult = received;
            return false;
        }
        if (direct) {
            done += static_cast<std::size_t>(received);
        } else {
            end = static_cast<std::size_t>(received);
            const std::size_t taken = std::min(remaining, end);
            std::memcpy(buffer + done, block.data(), taken);
            consume(taken);
            done += taken;
        }
    }
    lastResult = 1;
    return true;
}

std::string SocketReader::takeHeld() {
    std::string held(block.data() + begin, bytesHeld());
    begin = end = 0;
    return held;
}

void SocketReader::consume(std::size_t count) {
    begin += count;
    if (begin == end) {
        begin = end = 0;
    }
}

}  // namespace Sockets
