// Socket options set through a TLS connection, read back from its socket with the system's calls.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

#include "tests/tls/tls_support.h"

namespace {

using namespace std::chrono_literals;

// Asks the kernel through the TLS socket's own handle, so the tests see what the system holds. If
// getsockopt fails, value stays -1, which would satisfy the nonzero check below, but the failure
// recorded here still fails the test.
int optionOf(const Sockets::TlsSocket& tls, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(tls.getHandle(), level, option, &value, &length), 0);
    return value;
}

TEST(TlsOptions, KeepAliveReachesTheConnectionsSocket) {
    TlsSupport::Pair pair = TlsSupport::connectedPair();
    ASSERT_TRUE(pair.server.validState());
    EXPECT_EQ(optionOf(pair.server, SOL_SOCKET, SO_KEEPALIVE), 0);
    ASSERT_TRUE(pair.server.setKeepAlive(true, 30s, 5s, 4));
    // Compared with zero, not one: an enabled boolean option is only promised to read back as
    // nonzero.
    EXPECT_NE(optionOf(pair.server, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_EQ(optionOf(pair.server, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(optionOf(pair.server, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(optionOf(pair.server, IPPROTO_TCP, TCP_KEEPCNT), 4);
    ASSERT_TRUE(pair.server.setKeepAlive(false));
    EXPECT_EQ(optionOf(pair.server, SOL_SOCKET, SO_KEEPALIVE), 0);
    // The connection still carries its data.
    ASSERT_TRUE(pair.client.sendString("after", '\0'));
    EXPECT_EQ(pair.server.recvString('\0'), "after");

    // A default-constructed socket has no connection to set the option on, so the call has to
    // report failure.
    Sockets::TlsSocket none;
    EXPECT_FALSE(none.setKeepAlive(true));
}

}  // namespace
