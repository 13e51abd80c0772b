#include "sockets/listener.h"

#include <optional>
#include <string>
#include <variant>

#include "sockets/port_text.h"

namespace Sockets {

SocketListener::SocketListener(std::uint32_t portNumber, IpVer ipv)
    : Acceptor(TcpEndpoint{"", TcpPort{tcpPortFor(portNumber)}, ipv}), port(portNumber) {}

SocketListener::SocketListener(TcpPort tcpPort, IpVer ipv)
    : SocketListener(portNumberFor(tcpPort.number()), ipv) {}

SocketListener::SocketListener(const std::string& address, TcpPort tcpPort)
    // The family is the address's; ipVer() tells it once bound.
    : Acceptor(TcpEndpoint{address, tcpPort, IP4}), port(portNumberFor(tcpPort.number())) {}

SocketListener::SocketListener(const Endpoint& endpoint) : Acceptor(endpoint), port(0) {
    if (const auto* tcp = std::get_if<TcpEndpoint>(&endpoint)) {
        port = portNumberFor(tcp->port);
    }
}

SocketListener::SocketListener(SocketListener&& other) noexcept
    : Acceptor(std::move(other)),
      port(other.port),                     // NOLINT(bugprone-use-after-move)
      service(std::move(other.service)) {}  // NOLINT(bugprone-use-after-move)

SocketListener& SocketListener::operator=(SocketListener&& other) noexcept {
    if (&other == this) {
        return *this;
    }
    // The socket held before is closed below; a listen thread on it ends first.
    if (service && service->listenThreadRuns()) {
        service->endListenThread();
    }
    Acceptor::operator=(std::move(other));
    // NOLINTBEGIN(bugprone-use-after-move): the base took only the socket and the endpoint
    port = other.port;
    service = std::move(other.service);
    // NOLINTEND(bugprone-use-after-move)
    return *this;
}

SocketListener::~SocketListener() {
    report(Lines::listenerDestroyed);
    if (service) {
        service->endListenThread();
    }
    shutDown();
    closeListening();
}

bool SocketListener::drain(std::chrono::milliseconds grace) {
    if (!service) {
        return true;
    }
    service->endListenThread();
    shutDown();
    closeListening();
    return service->drainConnections(grace);
}

bool SocketListener::bind() {
    if (validState()) {
        // A second socket would take the place of the first, which nothing could then close.
        report(Lines::bindRefused);
        return false;
    }
    if (auto* tcp = std::get_if<TcpEndpoint>(&where)) {
        const std::optional<TcpPort> tcpPort = tcpPortOf(port);
        if (!tcpPort) {
            return false;
        }
        tcp->port = *tcpPort;
    }
    Acceptor::bind();
    return lastResult != notResolved;
}

bool SocketListener::listen() {
    return !Acceptor::listen();
}

Socket SocketListener::accept() {
    return ensureService().accept(handle, errorCode);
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

std::size_t SocketListener::activeConnections() const {
    return service ? service->activeConnections() : 0;
}

ListenerCounters SocketListener::counters() const {
    return service ? service->counters() : ListenerCounters{};
}

void SocketListener::listenThreadCaught(ListenService& service, const char* what) noexcept {
    ListenService::logCaught(Lines::listenThreadCaught, Lines::listenThreadCaughtOther, what);
    try {
        // Pause as after a passing accept failure, so that a shortage that keeps throwing does
        // not keep the thread spinning.
        service.backOff();
    } catch (...) {
        // The pause could not wait; accepting goes on without it.
    }
}

}  // namespace Sockets
