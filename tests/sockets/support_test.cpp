#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/raw_peer.h"

namespace {

struct Echo {
    void operator()(Sockets::Socket&& s) { s.sendString(s.recvString('\0'), '\0'); }
};

}  // namespace

TEST(TestSupport, ListenerOnPortZeroIsReachableByRawPeer) {
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    Echo echo;
    Sockets::SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.start(echo));
    const std::uint16_t port = listener.localPort();
    ASSERT_NE(port, 0);
    Sockets::Socket peer = TestSupport::rawConnect("127.0.0.1", port);
    ASSERT_TRUE(peer.validState());
    ASSERT_TRUE(peer.sendString("ping", '\0'));
    EXPECT_EQ(peer.recvString('\0'), "ping");
    EXPECT_TRUE(log.waitFor("\n  -- server accepted connection"));
}
