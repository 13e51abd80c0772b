// What the socket layer guarantees on every system: a server can take its port again at once
// after a closed conversation, while a port held by a live listener is still refused; a peek
// shows what is waiting and leaves it there.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

namespace {

using namespace Loopback;
using Sockets::Socket;
using Sockets::SocketListener;
using TestSupport::rawConnect;

class PlatformLayer : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    Echo echo;
};

TEST_F(PlatformLayer, ServerTakesItsPortAgainRightAfterAClosedConversation) {
    std::uint16_t port = 0;
    {
        // The server's side closes first, so its end of the connection lingers on the port.
        auto answerOnce = [](Socket&& s) { s.sendString(s.recvString('\0'), '\0'); };
        SocketListener first(0, Sockets::IP4);
        ASSERT_TRUE(first.start(answerOnce));
        port = first.localPort().number();
        Socket client = rawConnect("127.0.0.1", port);
        ASSERT_TRUE(echoes(client, "first server"));
        ASSERT_EQ(readToEnd(client), std::string());
    }

    SocketListener second(Sockets::portNumberFor(port), Sockets::IP4);
    ASSERT_TRUE(second.start(echo));
    EXPECT_EQ(second.localPort().number(), port);
    Socket client = rawConnect("127.0.0.1", port);
    EXPECT_TRUE(echoes(client, "second server"));
}

TEST_F(PlatformLayer, PortHeldByALiveListenerIsRefused) {
    for (const Sockets::IpVer family : {Sockets::IP4, Sockets::IP6}) {
        SCOPED_TRACE(family == Sockets::IP4 ? "IP4" : "IP6");
        const size_t started = log.text().size();
        SocketListener holder(0, family);
        ASSERT_TRUE(holder.start(echo));
        const std::uint16_t port = holder.localPort().number();
        ASSERT_TRUE(log.waitFor(waitingLine, std::chrono::seconds(10), started));
        const size_t from = log.text().size();

        std::optional<SocketListener> second(std::in_place, Sockets::portNumberFor(port), family);
        EXPECT_FALSE(second->start(echo));
        EXPECT_FALSE(second->validState());
        second.reset();
        EXPECT_EQ(masked(log.text().substr(from)),
                  Sockets::Lines::bindStarting.str() + Sockets::Lines::bindPort.str() +
                      std::to_string(port) + Sockets::Lines::listenSocketCreated.str() +
                      Sockets::Lines::bindFailed.with("#") + Sockets::Lines::bindComplete.str() +
                      Sockets::Lines::listenStarting.str() +
                      Sockets::Lines::listenFailed.with("#") + destroyedLine);

        Socket client = rawConnect(family == Sockets::IP4 ? "127.0.0.1" : "::1", port);
        EXPECT_TRUE(echoes(client, "holder still serves"));
    }
}

TEST_F(PlatformLayer, PeekShowsWhatIsWaitingAndLeavesIt) {
    Pair pair = connectedPair();
    const Sockets::SocketHandle local = pair.local.getHandle();
    ASSERT_TRUE(rawSend(pair.peer, "abcdef"));
    ASSERT_TRUE(pair.local.waitForData(10000, 1));
    std::array<char, 16> buffer{};
    ASSERT_EQ(P::recv(local, buffer.data(), 4, P::receivePeek), 4);
    EXPECT_EQ(std::string(buffer.data(), 4), "abcd");
    ASSERT_EQ(P::recv(local, buffer.data(), buffer.size(), P::receivePeek), 6);
    EXPECT_EQ(std::string(buffer.data(), 6), "abcdef");
    EXPECT_EQ(pair.local.bytesWaiting(), 6u);

    // Flags the layer does not know are refused, and nothing is taken.
    EXPECT_EQ(P::recv(local, buffer.data(), buffer.size(), 0x40), Sockets::socketError);
    EXPECT_NE(Sockets::lastError(), 0);

    buffer.fill('\0');
    ASSERT_EQ(P::recv(local, buffer.data(), buffer.size(), 0), 6);
    EXPECT_EQ(std::string(buffer.data(), 6), "abcdef");
    // At the end of the stream a peek reports the end as a receive does.
    pair.peer.close();
    EXPECT_EQ(P::recv(local, buffer.data(), buffer.size(), P::receivePeek), 0);
    EXPECT_EQ(P::recv(local, buffer.data(), buffer.size(), 0), 0);
}

// A gathered send leaves its pieces in order as one stream, empty pieces anywhere taking no
// part; past the most pieces one call takes, the rest wait for the next call.
TEST_F(PlatformLayer, GatheredSendLeavesItsPiecesInOrder) {
    Pair pair = connectedPair();
    const Sockets::SocketHandle local = pair.local.getHandle();
    const std::array<P::SendPiece, 5> pieces{{{"ab", 2}, {"", 0}, {"cde", 3}, {"f", 1}, {"", 0}}};
    ASSERT_EQ(P::sendGathered(local, pieces.data(), pieces.size(), 0), 6);
    const std::string letters = "ghijklmnopqrstuvwxyz";
    std::array<P::SendPiece, P::gatheredPieces + 4> many{};
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i] = {letters.data() + i, 1};
    }
    ASSERT_EQ(P::sendGathered(local, many.data(), many.size(), 0),
              static_cast<int>(P::gatheredPieces));
    ASSERT_EQ(P::sendGathered(local, many.data() + P::gatheredPieces, 4, 0), 4);
    pair.local.shutDownSend();
    EXPECT_EQ(readToEnd(pair.peer), "abcdef" + letters);
}

}  // namespace
