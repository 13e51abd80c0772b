#include "sockets/listener.h"

#include <optional>
#include <string>

#include "sockets/port_text.h"

namespace Sockets {

SocketListener::SocketListener(std::uint32_t portNumber, IpVer ipv)
    : Socket(ipv), port(portNumber) {
    hints.ai_flags = Platform::flagPassive;
    hints.ai_family = ipv == IP6 ? Platform::familyInet6 : Platform::familyInet;
}

SocketListener::SocketListener(TcpPort tcpPort, IpVer ipv)
    : SocketListener(portNumberFor(tcpPort.number()), ipv) {}

SocketListener::SocketListener(const std::string& address, TcpPort tcpPort)
    : Socket(IP4), port(portNumberFor(tcpPort.number())), bindAddress(address) {
    // The family is the address's; ipVer() tells it once bound.
    hints.ai_flags = Platform::flagPassive;
    hints.ai_family = Platform::familyUnspec;
}

SocketListener::SocketListener(SocketListener&& other) noexcept
    : Socket(std::move(other)),
      port(other.port),
      inheritedSocket(other.inheritedSocket),
      bindError(other.bindError),
      bindAddress(std::move(other.bindAddress)),
      ipv6Only(other.ipv6Only),
      service(std::move(other.service)) {
    // The base takes only the handle and the family settings; the flags are still other's.
    hints.ai_flags = other.hints.ai_flags;  // NOLINT(bugprone-use-after-move)
}

SocketListener& SocketListener::operator=(SocketListener&& other) noexcept {
    if (&other == this) {
        return *this;
    }
    // The socket held before is closed below; a listen thread on it ends first.
    if (service && service->listenThreadRuns()) {
        service->endListenThread();
    }
    Socket::operator=(std::move(other));
    hints.ai_flags = other.hints.ai_flags;  // NOLINT(bugprone-use-after-move): as above
    port = other.port;
    inheritedSocket = other.inheritedSocket;
    bindError = other.bindError;
    bindAddress = std::move(other.bindAddress);
    ipv6Only = other.ipv6Only;
    service = std::move(other.service);
    return *this;
}

SocketListener::~SocketListener() {
    report(Lines::listenerDestroyed);
    if (service) {
        service->endListenThread();
    }
    shutDown();
    close();
}

bool SocketListener::drain(std::chrono::milliseconds grace) {
    if (!service) {
        return true;
    }
    service->endListenThread();
    shutDown();
    close();
    return service->drainConnections(grace);
}

bool SocketListener::bind() {
    if (validState()) {
        // A second socket would take the place of the first, which nothing could then close.
        report(Lines::bindRefused);
        return false;
    }
    const std::optional<TcpPort> tcpPort = tcpPortOf(port);
    if (!tcpPort) {
        return false;
    }
    report(Lines::bindStarting);
    const std::string sPort = servicePortText(*tcpPort);
    report(Lines::bindPort, {sPort});

    if (!resolve(bindAddress.empty() ? nullptr : bindAddress.c_str(), sPort)) {
        return false;
    }

    for (addrCursor = addrList; addrCursor != nullptr; addrCursor = addrCursor->ai_next) {
        handle = Platform::socket(addrCursor->ai_family, addrCursor->ai_socktype,
                                  addrCursor->ai_protocol);
        if (handle == Platform::invalidSocket) {
            bindError = Platform::lastError();
            report(Lines::listenSocketFailed, {toString(bindError)}, errorCodeOf(bindError));
            continue;
        }
        report(Lines::listenSocketCreated);
        if (addrCursor->ai_family == Platform::familyInet6 &&
            Platform::setIpv6Only(handle, ipv6Only) == Platform::socketError) {
            bindError = Platform::lastError();
            report(Lines::optionFailed, {"setIpv6Only", toString(bindError)},
                   errorCodeOf(bindError));
            close();
            continue;
        }
        lastResult = Platform::bind(handle, addrCursor->ai_addr, addrCursor->ai_addrlen);
        if (lastResult == Platform::socketError) {
            bindError = Platform::lastError();
            report(Lines::bindFailed, {toString(bindError)}, errorCodeOf(bindError));
            close();
            continue;
        }
        if (!bindAddress.empty()) {
            ipVersion = addrCursor->ai_family == Platform::familyInet6 ? IP6 : IP4;
        }
        break;
    }

    releaseAddresses();
    report(Lines::bindComplete);
    if (validState()) {
        bindError = 0;
    } else {
        // Logging and closing may have made calls of their own since.
        Platform::setLastError(bindError);
    }
    return true;
}

bool SocketListener::listen() {
    report(Lines::listenStarting);
    lastResult = Platform::listen(handle, Platform::backlogMax);
    if (lastResult == Platform::socketError) {
        const int error = Platform::lastError();
        report(Lines::listenFailed, {toString(error)}, errorCodeOf(error));
        close();
        // After a bind that bound nothing, the listen's error says only that there was no
        // socket: the caller reads why there was none.
        Platform::setLastError(bindError != 0 ? bindError : error);
        bindError = 0;
        return false;
    }
    report(Lines::listenComplete);
    return true;
}

Socket SocketListener::accept() {
    return ensureService().accept(handle);
}

ListenService& SocketListener::ensureService() {
    if (!service) {
        service = std::make_shared<ListenService>();
    }
    return *service;
}

bool SocketListener::startRefused() {
    // An inherited socket is held from the start; a bound one only after a start or a bind.
    if ((inheritedSocket || !validState()) && !ensureService().listenThreadRuns()) {
        return false;
    }
    report(Lines::startRefused);
    return true;
}

bool SocketListener::useInherited() {
    if (!validState()) {
        report(Lines::noInheritedSocket);
        if (bindError != 0) {
            Platform::setLastError(bindError);
        }
        return false;
    }
    report(Lines::usingInherited,
           {toString(static_cast<std::size_t>(Platform::localPort(handle)))});
    return true;
}

std::size_t SocketListener::activeConnections() const {
    return service ? service->activeConnections() : 0;
}

ListenerCounters SocketListener::counters() const {
    return service ? service->counters() : ListenerCounters{};
}

void SocketListener::logQuietly(const Line& line) noexcept {
    try {
        report(line);
    } catch (...) {
        // Out of memory for the message; what it reported goes on regardless.
    }
}

void SocketListener::logCaught(const Line& line, const Line& nonStandard,
                               const char* what) noexcept {
    try {
        if (what != nullptr) {
            report(line, {what});
        } else {
            report(nonStandard);
        }
    } catch (...) {
        // Out of memory for the message; what caught the exception goes on all the same.
    }
}

void SocketListener::handlerThrew(const char* what) noexcept {
    logCaught(Lines::handlerThrew, Lines::handlerThrewOther, what);
}

void SocketListener::listenThreadCaught(ListenService& service, const char* what) noexcept {
    logCaught(Lines::listenThreadCaught, Lines::listenThreadCaughtOther, what);
    try {
        // Pause as after a passing accept failure, so that a shortage that keeps throwing does
        // not keep the thread spinning.
        service.backOff();
    } catch (...) {
        // The pause could not wait; accepting goes on without it.
    }
}

}  // namespace Sockets
