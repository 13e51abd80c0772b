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
    return true;
}

bool Socket::setSendTimeout(std::chrono::milliseconds timeout) {
    if (Platform::setSendTimeout(handle, timeout.count()) != 0) {
        return refused("setSendTimeout");
    }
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
