// Options of a Socket and the address of its peer.
#include "sockets/socket.h"

#include "logging/logger.h"

namespace Sockets {

namespace {

// The line that reports a refused option, with the system's error number; false, for the
// setter to return.
bool refused(const char* operation) {
    const int error = Platform::lastError();
    logWrite(std::string("\n  -- ") + operation + " failed with error: " + toString(error));
    return false;
}

}  // namespace

bool Socket::setNoDelay(bool on) {
    if (Platform::setNoDelay(handle, on) != 0) {
        return refused("setNoDelay");
    }
    return true;
}

bool Socket::setReceiveTimeout(std::chrono::milliseconds timeout) {
    if (Platform::setReceiveTimeout(handle, timeout.count()) != 0) {
        return refused("setReceiveTimeout");
    }
    receiveTimeout = timeout;
    return true;
}

bool Socket::setSendTimeout(std::chrono::milliseconds timeout) {
    if (Platform::setSendTimeout(handle, timeout.count()) != 0) {
        return refused("setSendTimeout");
    }
    sendTimeout = timeout;
    return true;
}

bool Socket::setKeepAlive(bool on) {
    if (Platform::setKeepAlive(handle, on, nullptr) != 0) {
        return refused("setKeepAlive");
    }
    return true;
}

bool Socket::setKeepAlive(bool on, std::chrono::seconds idle, std::chrono::seconds interval,
                          int count) {
    const Platform::KeepAliveTimes times{idle.count(), interval.count(), count};
    if (Platform::setKeepAlive(handle, on, &times) != 0) {
        return refused("setKeepAlive");
    }
    return true;
}

bool Socket::setReceiveDeadline(std::chrono::steady_clock::time_point deadline) {
    return keepDeadline(receiveDeadline, deadline, Platform::readyToReceive, "setReceiveDeadline");
}

bool Socket::setSendDeadline(std::chrono::steady_clock::time_point deadline) {
    return keepDeadline(sendDeadline, deadline, Platform::readyToSend, "setSendDeadline");
}

// The system keeps no deadline: the socket does, and waits for readiness before each call while
// one is set. A socket without a handle is refused with the number the system gives a wait on it.
bool Socket::keepDeadline(std::chrono::steady_clock::time_point& kept,
                          std::chrono::steady_clock::time_point deadline, int direction,
                          const char* operation) {
    if (!validState()) {
        Platform::waitReady(handle, direction, 0);
        return refused(operation);
    }
    kept = deadline;
    return true;
}

std::string Socket::peerAddress() const {
    Platform::Endpoint peer{};
    if (Platform::peerEndpoint(handle, &peer) != 0) {
        return {};
    }
    // Appended piece by piece: GCC 12 flags "[" + text with a bogus -Wrestrict at -O2.
    const bool bracketed = peer.family == Platform::familyInet6;
    std::string text;
    if (bracketed) {
        text += '[';
    }
    text += peer.address.data();
    if (bracketed) {
        text += ']';
    }
    text += ':';
    text += std::to_string(peer.port);
    return text;
}

}  // namespace Sockets
