#include "sockets/socket.h"

#include "logging/logger.h"

namespace Sockets {

namespace {

Platform::addrinfo streamHints() {
    Platform::addrinfo hints{};
    hints.ai_family = Platform::AF_UNSPEC;
    hints.ai_socktype = Platform::SOCK_STREAM;
    hints.ai_protocol = Platform::IPPROTO_TCP;
    return hints;
}

}  // namespace

// lastResult starts at 0; every operation that reads it writes it first.
Socket::Socket(IpVer ipver)
    : handle(Platform::INVALID_SOCKET), hints(streamHints()), lastResult(0), ipVersion(ipver) {}

Socket::Socket(SOCKET s) : handle(s), hints(streamHints()), lastResult(0), ipVersion(IP4) {}

Socket::Socket(Socket&& other) noexcept
    : handle(Platform::INVALID_SOCKET), lastResult(0), ipVersion(other.ipVersion) {
    takeHandle(other);
    hints.ai_family = other.hints.ai_family;
    hints.ai_socktype = other.hints.ai_socktype;
    hints.ai_protocol = other.hints.ai_protocol;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (&other == this) {
        return *this;
    }
    // A handle held before the assignment would otherwise leak: release it first.
    shutDown();
    close();
    takeHandle(other);
    ipVersion = other.ipVersion;
    hints.ai_family = other.hints.ai_family;
    hints.ai_socktype = other.hints.ai_socktype;
    hints.ai_protocol = other.hints.ai_protocol;
    return *this;
}

Socket::~Socket() {
    shutDown();
    close();
}

bool Socket::resolve(const char* node, const std::string& service) {
    lastResult = Platform::getaddrinfo(node, service.c_str(), &hints, &addrList);
    if (lastResult != 0) {
        addrList = nullptr;
        logWrite("\n  -- getaddrinfo failed with error: " + toString(lastResult));
        return false;
    }
    return true;
}

void Socket::releaseAddresses() {
    Platform::freeaddrinfo(addrList);
    addrList = nullptr;
    addrCursor = nullptr;
}

void Socket::takeHandle(Socket& other) noexcept {
    handle = other.handle;
    other.handle = Platform::INVALID_SOCKET;
}

bool Socket::shutDown() {
    Platform::shutdown(handle, Platform::SD_BOTH);
    return validState();
}

bool Socket::shutDownSend() {
    Platform::shutdown(handle, Platform::SD_SEND);
    return validState();
}

bool Socket::shutDownRecv() {
    Platform::shutdown(handle, Platform::SD_RECEIVE);
    return validState();
}

void Socket::close() {
    if (handle == Platform::INVALID_SOCKET) {
        return;
    }
    Platform::closesocket(handle);
    handle = Platform::INVALID_SOCKET;
}

}  // namespace Sockets
