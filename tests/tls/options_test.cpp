// Socket options set through a TLS connection, read back from its socket with the system's calls.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tests/tls/tls_support.h"

#include "tests/headers/system_headers.h"

namespace {

using namespace std::chrono_literals;

// An option of the connection's socket as the system holds it; nullopt where the system does not
// report it.
std::optional<int> optionOf(const Sockets::TlsSocket& tls, int level, int option) {
    // Windows may fill a single byte of it.
    int value = 0;
    Native::Length length = sizeof value;
    if (::getsockopt(tls.getHandle(), level, option, reinterpret_cast<char*>(&value), &length) !=
        0) {
        return std::nullopt;
    }
    return value;
}

TEST(TlsOptions, KeepAliveReachesTheConnectionsSocket) {
    TlsSupport::Pair pair = TlsSupport::connectedPair();
    ASSERT_TRUE(pair.server.validState());
    EXPECT_EQ(optionOf(pair.server, SOL_SOCKET, SO_KEEPALIVE), 0);
    ASSERT_TRUE(pair.server.setKeepAlive(true, 30s, 5s, 4));
    EXPECT_NE(optionOf(pair.server, SOL_SOCKET, SO_KEEPALIVE).value_or(0), 0);
    // Windows before 10 (1709), and Wine, do not read the times back as socket options.
    if (optionOf(pair.server, IPPROTO_TCP, Native::keepIdle)) {
        EXPECT_EQ(optionOf(pair.server, IPPROTO_TCP, Native::keepIdle), 30);
        EXPECT_EQ(optionOf(pair.server, IPPROTO_TCP, Native::keepInterval), 5);
        EXPECT_EQ(optionOf(pair.server, IPPROTO_TCP, Native::keepCount), 4);
    } else {
#ifndef _WIN32
        ADD_FAILURE() << "the keep-alive times cannot be read back";
#endif
    }
    ASSERT_TRUE(pair.server.setKeepAlive(false));
    EXPECT_EQ(optionOf(pair.server, SOL_SOCKET, SO_KEEPALIVE), 0);
    // The connection still carries its data.
    ASSERT_TRUE(pair.client.sendString("after", '\0'));
    EXPECT_EQ(pair.server.recvString('\0'), "after");

    Sockets::TlsSocket none;
    EXPECT_FALSE(none.setKeepAlive(true));
}

}  // namespace
