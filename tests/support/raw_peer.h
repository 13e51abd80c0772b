#pragma once

#include <cstdint>
#include <string>

#include "sockets/sockets.h"

namespace TestSupport {

// A connection made with the socket layer alone, bypassing the connecter: numeric host, TCP port.
inline Sockets::Socket rawConnect(const std::string& host, std::uint16_t tcpPort) {
    namespace P = Sockets::Platform;
    P::AddressInfo hints{};
    hints.ai_family = P::familyUnspec;
    hints.ai_socktype = P::typeStream;
    hints.ai_protocol = P::protocolTcp;
    P::AddressInfo* list = nullptr;
    const std::string service = std::to_string(tcpPort);
    if (P::getAddresses(host.c_str(), service.c_str(), &hints, &list) != 0) {
        return Sockets::Socket(Sockets::invalidSocket);
    }
    Sockets::SocketHandle s = P::socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (s != Sockets::invalidSocket && P::connect(s, list->ai_addr, list->ai_addrlen) != 0) {
        P::closeSocket(s);
        s = Sockets::invalidSocket;
    }
    P::freeAddresses(list);
    return Sockets::Socket(s);
}

inline Sockets::Socket rawConnect(const std::string& host, Sockets::TcpPort tcpPort) {
    return rawConnect(host, tcpPort.number());
}

// A listening socket made with the socket layer alone, bypassing the listener: bound to node (null
// for the wildcard address) of the given family, on a port of the system's choosing, with the
// given backlog. It holds no handle when a step fails.
inline Sockets::Socket rawListen(const char* node, int family, int backlog) {
    namespace P = Sockets::Platform;
    P::AddressInfo hints{};
    hints.ai_flags = P::flagPassive;
    hints.ai_family = family;
    hints.ai_socktype = P::typeStream;
    hints.ai_protocol = P::protocolTcp;
    P::AddressInfo* list = nullptr;
    if (P::getAddresses(node, "0", &hints, &list) != 0) {
        return Sockets::Socket(Sockets::invalidSocket);
    }
    Sockets::SocketHandle s = P::socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (s != Sockets::invalidSocket &&
        (P::bind(s, list->ai_addr, list->ai_addrlen) != 0 || P::listen(s, backlog) != 0)) {
        P::closeSocket(s);
        s = Sockets::invalidSocket;
    }
    P::freeAddresses(list);
    return Sockets::Socket(s);
}

}  // namespace TestSupport
