// The connection contract: plain and TLS connections meet it, and code written once against it
// sees the same results over either.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "sockets/connection.h"
#include "sockets/sockets.h"
#include "sockets/tls.h"
#include "tests/sockets/loopback.h"
#include "tests/tls/tls_support.h"

namespace {

static_assert(Sockets::Connection<Sockets::Socket>);
static_assert(Sockets::Connection<Sockets::SocketConnecter>);
static_assert(Sockets::Connection<Sockets::TlsSocket>);
static_assert(Sockets::Connection<Sockets::TlsConnecter>);

// A source of bytes alone is readable, which is all a SocketReader needs, but no connection.
struct ReceiveOnly {
    int recvSome(std::size_t /*bytes*/, char* /*buffer*/) { return 0; }
};
static_assert(Sockets::ReadableConnection<ReceiveOnly>);
static_assert(!Sockets::Connection<ReceiveOnly>);
static_assert(!Sockets::Connection<int>);

// Both ends of one connection of each kind.
template <typename C>
struct Ends {
    C local;
    C peer;
};

Ends<Sockets::Socket> connected(std::type_identity<Sockets::Socket> /*kind*/) {
    Loopback::Pair pair = Loopback::connectedPair();
    return {std::move(pair.local), std::move(pair.peer)};
}

Ends<Sockets::TlsSocket> connected(std::type_identity<Sockets::TlsSocket> /*kind*/) {
    TlsSupport::Pair pair = TlsSupport::connectedPair();
    return {std::move(pair.client), std::move(pair.server)};
}

// What one generic exchange saw: the results a caller reads after each step.
struct Seen {
    std::string echoed;
    int echoResult = 0;
    int overBoundResult = 0;
    bool bufferArrived = false;
    std::string afterEnd;
    int endResult = -100;
    bool validAfterClose = true;
};

// Written once against the contract, run over both kinds.
template <Sockets::Connection C>
Seen converse(C& local, C& peer) {
    Seen seen;
    local.sendString("hello", '\0');
    seen.echoed = peer.recvString('\0');
    seen.echoResult = peer.getLastResult();
    local.sendString("far too long", '\0');
    peer.recvString('\0', 4);
    seen.overBoundResult = peer.getLastResult();
    // The rest of the over-long message, then a buffer through a reader.
    peer.recvString('\0');
    const char sent[3] = {'a', '\0', 'b'};
    local.sendBuffer(sizeof sent, sent);
    Sockets::SocketReader reader(peer);
    char got[3] = {};
    seen.bufferArrived =
        reader.recvBuffer(sizeof got, got) && std::string(got, 3) == std::string(sent, 3);
    local.shutDownSend();
    seen.afterEnd = peer.recvString('\0');
    seen.endResult = peer.getLastResult();
    peer.close();
    seen.validAfterClose = peer.validState();
    return seen;
}

template <typename C>
class ConnectionContract : public testing::Test {};

using Kinds = testing::Types<Sockets::Socket, Sockets::TlsSocket>;
TYPED_TEST_SUITE(ConnectionContract, Kinds);

TYPED_TEST(ConnectionContract, GivesTheSameResultsOverEveryKind) {
    const Sockets::SocketSystem system;
    Ends<TypeParam> pair = connected(std::type_identity<TypeParam>{});
    ASSERT_TRUE(pair.local.validState());
    ASSERT_TRUE(pair.peer.validState());
    EXPECT_FALSE(pair.peer.peerAddress().empty());
    const Seen seen = converse(pair.local, pair.peer);
    EXPECT_EQ(seen.echoed, "hello");
    EXPECT_EQ(seen.echoResult, 1);
    EXPECT_EQ(seen.overBoundResult, Sockets::Socket::tooLong);
    EXPECT_TRUE(seen.bufferArrived);
    EXPECT_EQ(seen.afterEnd, "");
    EXPECT_EQ(seen.endResult, 0);
    EXPECT_FALSE(seen.validAfterClose);
    EXPECT_FALSE(pair.peer.lastErrorCode());
}

}  // namespace
