#include "sockets/socket.h"

#include <utility>

#include "logging/logger.h"
#include "sockets/handle_claim.h"
#include "sockets/lines.h"

namespace Sockets {

namespace {

Platform::AddressInfo streamHints() {
    Platform::AddressInfo hints{};
    hints.ai_family = Platform::familyUnspec;
    hints.ai_socktype = Platform::typeStream;
    hints.ai_protocol = Platform::protocolTcp;
    return hints;
}

}  // namespace

// lastResult starts at 0; every operation that reads it writes it first.
Socket::Socket(IpVer ipver)
    : handle(Platform::invalidSocket), hints(streamHints()), lastResult(0), ipVersion(ipver) {}

Socket::Socket(SocketHandle s) : handle(s), hints(streamHints()), lastResult(0), ipVersion(IP4) {
    // A handle that holds no socket is taken without a call to the system, which would change
    // the calling thread's error number.
    if (s != Platform::invalidSocket) {
        takeIpVerOfHandle();
    }
}

void Socket::takeIpVerOfHandle() {
    ipVersion = Platform::localFamily(handle) == Platform::familyInet6 ? IP6 : IP4;
}

Socket::Socket(Socket&& other) noexcept
    : handle(std::exchange(other.handle, Platform::invalidSocket)),
      lastResult(0),
      ipVersion(other.ipVersion),
      claim(std::move(other.claim)) {
    takeSettings(other);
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
    handle = std::exchange(other.handle, Platform::invalidSocket);
    claim = std::move(other.claim);
    takeSettings(other);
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
    const int code = Platform::getAddresses(node, service.c_str(), &hints, &addrList);
    if (code != 0) {
        // The resolver's codes overlap the library's results (EAI_NONAME is -2 on Linux, as
        // tooLong is), so a failure gets a result of its own; the code goes to the log.
        addrList = nullptr;
        lastResult = notResolved;
        report(Lines::resolveFailed, {toString(code)}, Errc::notResolved);
        report(Lines::resolveError, {toString(code), Platform::resolverErrorText(code)},
               Errc::notResolved);
        // The resolver may leave any error number behind (EAGAIN from a lookup it gave up on),
        // which would read as a time-out.
        Platform::setLastError(notResolvedError);
        return false;
    }
    lastResult = 0;
    return true;
}

void Socket::releaseAddresses() {
    Platform::freeAddresses(addrList);
    addrList = nullptr;
    addrCursor = nullptr;
}

// Deadlines and options belong to the connection and go with its handle.
void Socket::takeSettings(const Socket& other) noexcept {
    receiveDeadline = other.receiveDeadline;
    sendDeadline = other.sendDeadline;
    receiveTimeout = other.receiveTimeout;
    sendTimeout = other.sendTimeout;
    noDelay = other.noDelay;
    keepAlive = other.keepAlive;
    keepAliveTimes = other.keepAliveTimes;
}

bool Socket::shutDown() {
    Platform::shutdown(handle, Platform::shutBoth);
    return validState();
}

bool Socket::shutDownSend() {
    Platform::shutdown(handle, Platform::shutSend);
    return validState();
}

bool Socket::shutDownRecv() {
    Platform::shutdown(handle, Platform::shutReceive);
    return validState();
}

SocketHandle Socket::release() noexcept {
    if (claim) {
        claim->letGo();
        claim.reset();
    }
    return std::exchange(handle, Platform::invalidSocket);
}

void Socket::close() {
    if (handle == Platform::invalidSocket) {
        return;
    }
    if (claim) {
        claim->close();
        claim.reset();
    } else {
        Platform::closeSocket(handle);
    }
    handle = Platform::invalidSocket;
}

}  // namespace Sockets
