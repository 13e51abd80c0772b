// Data transfer over real loopback connections, TCP and local: the bytes on the wire, message
// boundaries, ends of stream, and sockets moved while their connection is live.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "tests/sockets/loopback.h"

namespace {

using Loopback::connectedPair;
using Loopback::readToEnd;
using Sockets::Socket;

// The 256 byte values in order, and a 20-byte buffer that holds a terminator byte inside.
std::string allBytes(int first = 0, int last = 255) {
    std::string bytes;
    // The counter is an int because a one-byte counter could never pass 255 to end the loop. Both
    // ends are included, so (0, 19) gives 20 bytes.
    for (int value = first; value <= last; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// The zero byte comes first, so a buffer receiver that stopped at a terminator would return
// nothing of it.
const std::string twenty = allBytes(0, 19);

// Gives each test a fresh connection over the transport under test. Members are built in the order
// declared, so system exists before pair connects and outlives both of its sockets.
class Transfer : public ::testing::TestWithParam<Loopback::Transport> {
  protected:
    Sockets::SocketSystem system;
    Loopback::Pair pair = connectedPair(GetParam());
};

INSTANTIATE_TEST_SUITE_P(Over, Transfer, ::testing::ValuesIn(Loopback::transports),
                         [](const ::testing::TestParamInfo<Loopback::Transport>& row) {
                             return std::string(Loopback::nameOf(row.param));
                         });

TEST_P(Transfer, MessagesPutExactlyTheirBytesOnTheWire) {
    struct Case {
        const char* name;
        std::function<bool(Socket&)> send;
        std::string wire;
    };
    // Expected bytes that hold a zero are built with an explicit length: std::string("Done\0", 5)
    // keeps the terminator, where the one-argument constructor would stop after "Done".
    const std::vector<Case> cases = {
        {"Done", [](Socket& s) { return s.sendString("Done", '\0'); }, std::string("Done\0", 5)},
        {"empty string", [](Socket& s) { return s.sendString("", '\0'); }, std::string(1, '\0')},
        {"other terminator", [](Socket& s) { return s.sendString("ab", '\n'); }, "ab\n"},
        {"buffer", [](Socket& s) { return s.sendBuffer(twenty.size(), twenty.data()); }, twenty},
        {"string then buffer",
         [](Socket& s) {
             return s.sendString("Done", '\0') && s.sendBuffer(twenty.size(), twenty.data());
         },
         std::string("Done\0", 5) + twenty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own connection, because it ends the sending direction to mark where
        // its bytes stop.
        Loopback::Pair wire = connectedPair(GetParam());
        EXPECT_TRUE(c.send(wire.local));
        // Without this end of stream readToEnd would go on waiting for more.
        wire.local.shutDownSend();
        EXPECT_EQ(readToEnd(wire.peer), c.wire);
    }
}

TEST_P(Transfer, StringReceiverTakesNothingBeyondItsTerminator) {
    // String and buffer leave in one send of 25 bytes, so the buffer's bytes may already be
    // waiting when the string is read. Had recvString taken even one of them, recvBuffer would
    // come up short of its 20.
    ASSERT_TRUE(Loopback::rawSend(pair.peer, std::string("Done\0", 5) + twenty));
    Sockets::Socket& local = pair.local;
    EXPECT_EQ(local.recvString('\0'), "Done");
    EXPECT_EQ(local.getLastResult(), 1);
    std::array<char, 20> buffer{};
    ASSERT_TRUE(local.recvBuffer(buffer.size(), buffer.data()));
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), twenty);
}

TEST_P(Transfer, TerminatorInsideAStringSplitsItInTwo) {
    // The inner zero is not escaped: the wire carries "ab", zero, "cd", zero, which reads as two
    // complete strings.
    ASSERT_TRUE(pair.local.sendString(std::string("ab\0cd", 5), '\0'));
    EXPECT_EQ(pair.peer.recvString('\0'), "ab");
    EXPECT_EQ(pair.peer.recvString('\0'), "cd");
}

TEST_P(Transfer, EveryByteValueRoundTrips) {
    const std::string bytes = allBytes();
    ASSERT_TRUE(pair.local.sendBuffer(bytes.size(), bytes.data()));
    std::string received(bytes.size(), '\0');
    ASSERT_TRUE(pair.peer.recvBuffer(received.size(), received.data()));
    EXPECT_EQ(received, bytes);

    // A string may hold any byte but its terminator.
    for (const char terminator : {'\0', '\xff'}) {
        // The range leaves out the terminator at one end, giving 255 bytes either way. The value
        // '\xff' is negative where char is signed, so a terminator compared with an unsigned byte
        // value would be missed.
        const std::string text = terminator == '\0' ? allBytes(1, 255) : allBytes(0, 254);
        ASSERT_TRUE(pair.local.sendString(text, terminator));
        EXPECT_EQ(pair.peer.recvString(terminator), text);
    }
}

TEST_P(Transfer, EmptyStringAndClosedPeerAreToldApartByLastResult) {
    ASSERT_TRUE(pair.peer.sendString("", '\0'));
    // The terminator is sent before the close, so the first receive still completes with result 1
    // and the second meets the end with 0. Both return an empty string, which is why the text
    // alone cannot tell them apart.
    pair.peer.close();
    Sockets::Socket& local = pair.local;
    EXPECT_EQ(local.recvString('\0'), "");
    EXPECT_EQ(local.getLastResult(), 1);
    EXPECT_EQ(local.recvString('\0'), "");
    EXPECT_EQ(local.getLastResult(), 0);
}

TEST_P(Transfer, PeerClosingMidStringLeavesTheBytesThatArrived) {
    ASSERT_TRUE(Loopback::rawSend(pair.peer, "Hel"));
    pair.peer.close();
    Sockets::Socket& local = pair.local;
    // The unfinished text is returned as it stands; the last result of 0, not 1, shows that its
    // terminator never came.
    EXPECT_EQ(local.recvString('\0'), "Hel");
    EXPECT_EQ(local.getLastResult(), 0);
}

TEST_P(Transfer, PeerClosingMidBufferFailsWithTheFirstBytesInPlace) {
    ASSERT_TRUE(Loopback::rawSend(pair.peer, twenty.substr(0, 5)));
    pair.peer.close();
    // The filler shows which bytes were written: 5 arrive, and the other 15 must still be '*'
    // after the failure.
    std::string buffer(20, '*');
    EXPECT_FALSE(pair.local.recvBuffer(buffer.size(), buffer.data()));
    EXPECT_EQ(buffer, twenty.substr(0, 5) + std::string(15, '*'));
}

TEST_P(Transfer, ConnectionResetEndsRecvBuffer) {
    // Closing with unread data makes the peer reset the connection instead of ending it.
    ASSERT_TRUE(pair.local.sendString("unread", '\0'));
    // The data must have reached the peer before it closes, or there would be nothing unread to
    // turn the close into a reset.
    ASSERT_TRUE(pair.peer.waitForData(10000, 5));
    pair.peer.close();
    std::array<char, 20> buffer{};
    EXPECT_FALSE(pair.local.recvBuffer(buffer.size(), buffer.data()));
}

TEST_P(Transfer, MovedFromSocketLetsGoOfTheConnection) {
    const Sockets::SocketHandle handle = pair.local.getHandle();
    // Starts empty and is declared outside the block, so it still holds the connection once source
    // is gone.
    std::optional<Socket> target;
    {
        Socket source(std::move(pair.local));
        target.emplace(std::move(source));
        // The handle has now moved twice, from pair.local to source to target. A moved-from socket
        // must refuse each kind of shutdown, since acting on the old handle would cut off the
        // connection target now owns.
        EXPECT_FALSE(source.validState());
        EXPECT_FALSE(source.shutDown());
        EXPECT_FALSE(source.shutDownSend());
        EXPECT_FALSE(source.shutDownRecv());
    }  // the moved-from sockets are destroyed here; the connection must live on
    EXPECT_EQ(target->getHandle(), handle);
    ASSERT_TRUE(target->sendString("after the move", '\0'));
    EXPECT_EQ(pair.peer.recvString('\0'), "after the move");
}

TEST_P(Transfer, SelfMoveAssignmentKeepsTheConnection) {
    const Sockets::SocketHandle handle = pair.local.getHandle();
    Socket& alias = pair.local;
    // Both sides are the same object, so an assignment that closed its own handle before taking
    // over the other's would lose the connection here.
    pair.local = std::move(alias);
    EXPECT_EQ(pair.local.getHandle(), handle);
    ASSERT_TRUE(pair.local.sendString("still here", '\0'));
    EXPECT_EQ(pair.peer.recvString('\0'), "still here");
}

TEST_P(Transfer, MoveAssignmentReleasesTheConnectionTheTargetHeld) {
    Loopback::Pair other = connectedPair(GetParam());
    pair.local = std::move(other.local);
    EXPECT_FALSE(other.local.validState());
    // Reading to the end finishes because the assignment let go of the socket pair.local held
    // before. From here pair.local talks to other.peer, not to pair.peer.
    EXPECT_EQ(readToEnd(pair.peer), std::string());
    ASSERT_TRUE(pair.local.sendString("moved in", '\0'));
    EXPECT_EQ(other.peer.recvString('\0'), "moved in");
}

TEST_P(Transfer, HalfCloseEndsOneDirectionOnly) {
    EXPECT_TRUE(pair.local.shutDownSend());
    EXPECT_TRUE(pair.local.validState());
    // The peer sees the end of stream with no bytes before it, yet can still send, and local can
    // still receive the reply.
    EXPECT_EQ(readToEnd(pair.peer), std::string());
    ASSERT_TRUE(pair.peer.sendString("reply", '\0'));
    EXPECT_EQ(pair.local.recvString('\0'), "reply");
}

}  // namespace
