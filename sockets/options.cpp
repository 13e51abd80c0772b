// Options of a Socket and the address of its peer.
#include "sockets/socket.h"

#include "logging/logger.h"
#include "sockets/lines.h"

namespace Sockets {

namespace {

// The line that reports a refused option, with the system's error number; false, for the
// setter to return.
bool refused(const char* operation) {
    const int error = Platform::lastError();
    report(Lines::optionFailed, {operation, toString(error)}, errorCodeOf(error));
    return false;
}

}  // namespace

// Each setter sets its option on the handle and keeps it, so that a connecter can set it again on
// the next socket it makes. While a connecter has no socket the option is only kept; a value the
// layer would refuse whatever the handle (a negative time-out, a keep-alive time below 1) is
// still passed to it, so that it is refused now with the layer's own error number.

bool Socket::setNoDelay(bool on) {
    if (!keepsSettingsOnly() && Platform::setNoDelay(handle, on) != 0) {
        return refused("setNoDelay");
    }
    noDelay = on;
    return true;
}

bool Socket::setReceiveTimeout(std::chrono::milliseconds timeout) {
    const bool onlyKept = keepsSettingsOnly() && timeout.count() >= 0;
    if (!onlyKept && Platform::setReceiveTimeout(handle, timeout.count()) != 0) {
        return refused("setReceiveTimeout");
    }
    receiveTimeout = timeout;
    return true;
}

bool Socket::setSendTimeout(std::chrono::milliseconds timeout) {
    const bool onlyKept = keepsSettingsOnly() && timeout.count() >= 0;
    if (!onlyKept && Platform::setSendTimeout(handle, timeout.count()) != 0) {
        return refused("setSendTimeout");
    }
    sendTimeout = timeout;
    return true;
}

bool Socket::setKeepAlive(bool on) {
    if (!keepsSettingsOnly() && Platform::setKeepAlive(handle, on, nullptr) != 0) {
        return refused("setKeepAlive");
    }
    keepAlive = on;
    return true;
}

bool Socket::setKeepAlive(bool on, std::chrono::seconds idle, std::chrono::seconds interval,
                          int count) {
    const Platform::KeepAliveTimes times{idle.count(), interval.count(), count};
    const bool onlyKept = keepsSettingsOnly() && Platform::validKeepAliveTimes(times);
    if (!onlyKept && Platform::setKeepAlive(handle, on, &times) != 0) {
        return refused("setKeepAlive");
    }
    keepAlive = on;
    keepAliveTimes = times;
    return true;
}

bool Socket::applySettings() {
    if (noDelay && Platform::setNoDelay(handle, *noDelay) != 0) {
        return refused("setNoDelay");
    }
    if (receiveTimeout.count() > 0 &&
        Platform::setReceiveTimeout(handle, receiveTimeout.count()) != 0) {
        return refused("setReceiveTimeout");
    }
    if (sendTimeout.count() > 0 && Platform::setSendTimeout(handle, sendTimeout.count()) != 0) {
        return refused("setSendTimeout");
    }
    const Platform::KeepAliveTimes* times = keepAliveTimes ? &*keepAliveTimes : nullptr;
    if (keepAlive && Platform::setKeepAlive(handle, *keepAlive, times) != 0) {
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
    if (!validState() && !settingsWaitForHandle) {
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

std::optional<PeerCredentials> Socket::peerCredentials() const {
    Platform::Credentials peer{};
    if (Platform::peerCredentials(handle, &peer) != 0) {
        return std::nullopt;
    }
    return PeerCredentials{peer.processId, peer.userId, peer.groupId};
}

}  // namespace Sockets
