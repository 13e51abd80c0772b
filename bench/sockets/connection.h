#pragma once

// What the socket benchmarks share: both ends of one loopback connection, and a send loop of
// plain system calls.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include "sockets/sockets.h"
#include "tests/support/raw_peer.h"

namespace Bench {

// The sender's end writes, the receiver's end reads.
struct Connection {
    Sockets::SocketSystem system;
    Sockets::Socket sender{Sockets::invalidSocket};
    Sockets::Socket receiver{Sockets::invalidSocket};

    Connection() {
        Sockets::SocketListener listener(0, Sockets::IP4);
        listener.bind();
        listener.listen();
        sender = TestSupport::rawConnect("127.0.0.1", listener.localPort());
        receiver = listener.accept();
    }

    int senderFd() const { return sender.getHandle(); }
    int receiverFd() const { return receiver.getHandle(); }
};

inline bool rawSendAll(int fd, const char* data, std::size_t count, int flags = 0) {
    while (count > 0) {
        const ssize_t sent = ::send(fd, data, count, flags | MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace Bench
