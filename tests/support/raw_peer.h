#pragma once

#include <cstdint>
#include <string>

#include "sockets/sockets.h"

namespace TestSupport {

// The port number to give the library so that it uses the TCP port tcpPort: the library swaps
// the two bytes of its port number, and swapping is its own inverse.
inline std::uint32_t libraryPort(std::uint16_t tcpPort) {
    return Sockets::Platform::htons(tcpPort);
}

// The TCP port a socket is bound to (for a listener started on port 0: the one the system chose).
inline std::uint16_t tcpPortOf(const Sockets::Socket& socket) {
    return Sockets::Platform::localPort(socket.getHandle());
}

// A connection made with the socket layer alone, bypassing the connecter: numeric host, TCP port.
inline Sockets::Socket rawConnect(const std::string& host, std::uint16_t tcpPort) {
    namespace P = Sockets::Platform;
    P::addrinfo hints{};
    hints.ai_family = P::AF_UNSPEC;
    hints.ai_socktype = P::SOCK_STREAM;
    hints.ai_protocol = P::IPPROTO_TCP;
    P::addrinfo* list = nullptr;
    const std::string service = std::to_string(tcpPort);
    if (P::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
        return Sockets::Socket(P::INVALID_SOCKET);
    }
    P::SOCKET s = P::socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (s != P::INVALID_SOCKET && P::connect(s, list->ai_addr, list->ai_addrlen) != 0) {
        P::closesocket(s);
        s = P::INVALID_SOCKET;
    }
    P::freeaddrinfo(list);
    return Sockets::Socket(s);
}

}  // namespace TestSupport
