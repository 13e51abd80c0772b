// Who owns a connection's handle: release() hands it on untouched, sockets that hold none leave
// the calling thread's error number alone, and one thread may receive while another sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

#include "tests/headers/system_headers.h"

namespace {

using Loopback::connectedPair;
using Sockets::Socket;

class Ownership : public ::testing::Test {
  protected:
    Sockets::SocketSystem system;
    TestSupport::LogCapture log;
};

TEST_F(Ownership, ReleaseHandsTheLiveConnectionOnWithoutShutdownOrClose) {
    Loopback::Pair pair = connectedPair();
    std::optional<Socket> owner(std::move(pair.local));
    const Sockets::SocketHandle handle = owner->getHandle();

    EXPECT_EQ(owner->release(), handle);
    EXPECT_FALSE(owner->validState());
    EXPECT_EQ(owner->release(), Sockets::invalidSocket);
    owner.reset();

    // Both directions still work through the handle, now owned by another socket.
    Socket taken(handle);
    ASSERT_TRUE(pair.peer.sendString("after release", '\0'));
    EXPECT_EQ(taken.recvString('\0'), "after release");
    EXPECT_EQ(taken.getLastResult(), 1);
    ASSERT_TRUE(taken.sendString("still open", '\0'));
    EXPECT_EQ(pair.peer.recvString('\0'), "still open");
}

// What the issue saw: a failed connect inside a function, and the caller reading lastError()
// after the connecter had gone.
bool connectRefusedInAFunction(std::uint16_t tcpPort) {
    Sockets::SocketConnecter connecter;
    return connecter.connectToServer("127.0.0.1", Sockets::portNumberFor(tcpPort));
}

TEST_F(Ownership, SocketsWithoutAHandleLeaveTheErrorNumberAsItWas) {
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}},
        {"empty socket destroyed", [] { Socket empty(Sockets::invalidSocket); }},
        {"moved-from socket destroyed",
         [] {
             Loopback::Pair pair = connectedPair();
             Socket target(std::move(pair.local));
             // pair.local, moved from, is destroyed here with the rest.
         }},
        {"released socket destroyed",
         [] {
             Loopback::Pair pair = connectedPair();
             Socket(pair.local.release());
         }},
        {"shutdown operations on an empty socket",
         [] {
             Socket empty(Sockets::IP4);
             EXPECT_FALSE(empty.shutDown());
             EXPECT_FALSE(empty.shutDownSend());
             EXPECT_FALSE(empty.shutDownRecv());
             empty.close();
         }},
        {"connecter that never connected destroyed", [] { Sockets::SocketConnecter never; }},
    };
    const std::uint16_t refusing = Loopback::unusedTcpPort();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(connectRefusedInAFunction(refusing));
        ASSERT_EQ(Sockets::lastError(), Native::connectionRefused);
        c.act();
        EXPECT_EQ(Sockets::lastError(), Native::connectionRefused);
    }
}

// One thread receives while another sends on the same socket: a peer echoes every string, the
// sender sends numbered strings and the receiver checks that each comes back in order.
TEST_F(Ownership, OneThreadReceivesWhileAnotherSendsOnTheSameSocket) {
    constexpr int messages = 2000;
    Loopback::Pair pair = connectedPair();
    // The echo's thread owns the peer and closes it once the stream has ended.
    std::thread echo(
        [peer = std::move(pair.peer)]() mutable { Loopback::Echo{}(std::move(peer)); });

    Socket& shared = pair.local;
    // Bounds the test should a message never come back.
    ASSERT_TRUE(shared.setReceiveTimeout(std::chrono::seconds(10)));
    std::thread sender([&shared] {
        for (int n = 0; n < messages; ++n) {
            if (!shared.sendString("message " + std::to_string(n), '\0')) {
                return;
            }
        }
    });
    int inOrder = 0;
    for (int n = 0; n < messages; ++n) {
        if (shared.recvString('\0') != "message " + std::to_string(n)) {
            break;
        }
        ++inOrder;
    }
    sender.join();
    // The echo ends when it sees the end of the stream, and so does the receive after it.
    EXPECT_TRUE(shared.shutDownSend());
    echo.join();
    EXPECT_EQ(inOrder, messages);
    EXPECT_EQ(shared.recvString('\0'), "");
    EXPECT_EQ(shared.getLastResult(), 0);
}

}  // namespace
