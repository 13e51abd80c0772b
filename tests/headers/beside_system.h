#pragma once

// Included last by each include-order test, after both the library's and the system's headers:
// one socket used through both, with the system's macros (htons, AF_INET, SOCKET_ERROR, ...) in
// force.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace {

// The system's calls take the library's handles as they are.
static_assert(std::is_same_v<Sockets::SocketHandle, Native::Handle>);

struct EchoOnce {
    void operator()(Sockets::Socket&& socket) const {
        socket.sendString(socket.recvString('\0'), '\0');
    }
};

// The system's view of a listener the library bound, a conversation that mixes system sends with
// library receives, and the library's values beside the system's own.
void checkLibraryBesideSystem() {
    Sockets::SocketSystem system;
    EchoOnce echo;
    Sockets::SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.start(echo));

    ::sockaddr_in bound{};
    Native::Length length = sizeof bound;
    ASSERT_EQ(::getsockname(listener.getHandle(), reinterpret_cast<::sockaddr*>(&bound), &length),
              0);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(ntohs(bound.sin_port), listener.localPort().number());
    EXPECT_EQ(Sockets::portNumberFor(listener.localPort()), htons(listener.localPort().number()));

    Sockets::SocketConnecter connecter;
    ASSERT_TRUE(
        connecter.connectToServer("127.0.0.1", Sockets::portNumberFor(listener.localPort())));
    const char message[] = "beside the system";
    ASSERT_EQ(::send(connecter.getHandle(), message, sizeof message, 0),
              static_cast<int>(sizeof message));
    EXPECT_EQ(connecter.recvString('\0'), std::string(message));
    EXPECT_EQ(connecter.getLastResult(), 1);

    EXPECT_EQ(Sockets::invalidSocket, Native::invalidHandle);
    Sockets::Socket empty(Sockets::invalidSocket);
    char byte = 0;
    EXPECT_EQ(empty.sendSome(1, &byte), Native::errorResult);
    EXPECT_EQ(Sockets::socketError, Native::errorResult);
    EXPECT_EQ(Sockets::lastError(), Native::notASocket);

    EXPECT_EQ(titleText("Beside", '='), "\n  Beside\n ========");
}

}  // namespace
