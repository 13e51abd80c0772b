// The connecter's resolver request, its walk over the resolved entries and its messages, with
// entries that refuse and sockets that cannot be created.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/scripted/fixture.h"

namespace Scripted {
namespace {

namespace P = Sockets::Platform;

using ConnecterTest = ScriptedTest;

// A connecter whose protected fields a test can read.
class ConnecterProbe : public Sockets::SocketConnecter {
  public:
    using Socket::addrCursor;
    using Socket::addrList;
};

// Plain numbers are byte-swapped and TcpPort values are not, so 28195 asks for "9070" as a number
// but for "28195" as a TcpPort. 65535 is 0xFFFF, which reads the same either way round.
TEST_F(ConnecterTest, AsksTheResolverForTheTcpPortWithStreamHints) {
    struct Case {
        const char* name;
        std::function<bool(Sockets::SocketConnecter&)> connect;
        const char* service;
    };
    const Case cases[] = {
        {"number 9070", [](auto& c) { return c.connectToServer("peer.example", 9070); }, "28195"},
        {"number 28195", [](auto& c) { return c.connectToServer("peer.example", 28195); }, "9070"},
        {"number 65535", [](auto& c) { return c.connectToServer("peer.example", 0xFFFF); },
         "65535"},
        {"TcpPort 8080",
         [](auto& c) { return c.connectToServer("peer.example", Sockets::TcpPort{8080}); }, "8080"},
        {"TcpPort 28195",
         [](auto& c) { return c.connectToServer("peer.example", Sockets::TcpPort{28195}); },
         "28195"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        Sockets::SocketConnecter connecter;
        const std::size_t logMark = log.text().size();
        ASSERT_TRUE(c.connect(connecter));
        EXPECT_EQ(log.text().substr(logMark), "") << "a successful call logs nothing";

        const std::vector<Lookup> asked = lookups();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(asked[0].hasNode);
        EXPECT_EQ(asked[0].node, "peer.example");
        EXPECT_EQ(asked[0].service, c.service);
        // The unspecified family lets the resolver return both IPv6 and IPv4 entries, which the
        // walk over the entries depends on.
        expectStreamHints(asked[0].hints, 0, P::familyUnspec);
    }
}

TEST_F(ConnecterTest, NumbersOverSixteenBitsAreRefusedBeforeAnything) {
    // 0x10000 + 9070 wrapped to 9070, and 0x15000 to 0x5000, which reached TCP port 80.
    for (const std::uint32_t number : {0x10000u, 0x10000u + 9070u, 0x15000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(number);
        reset();
        ConnecterProbe connecter;
        // Connecting first gives the refused call something to damage: the bad number must be
        // rejected before the old socket is released, so the handle has to be the same afterwards.
        ASSERT_TRUE(connecter.connectToServer("peer.example", 9070));
        const SocketHandle held = connecter.getHandle();
        // The marks are taken after the first connection, so only what the refused call does is
        // counted.
        const std::size_t mark = callCount();
        const std::size_t logMark = log.text().size();

        EXPECT_FALSE(connecter.connectToServer("peer.example", number));
        EXPECT_EQ(log.text().substr(logMark),
                  "\n  -- port number out of range (0 to 65535): " + std::to_string(number));
        EXPECT_EQ(callCount(), mark) << "no call reaches the socket layer";
        EXPECT_EQ(connecter.getHandle(), held);
    }
}

// A refused connect moves on to the next entry, while a failed socket creation ends the walk. With
// three entries, a refusal followed by creation error 24 therefore leaves the third untried, and
// the log ends with the socket line instead of the one about being unable to connect.
TEST_F(ConnecterTest, WalksTheEntriesClosingEveryFailedAttempt) {
    struct Case {
        const char* name;
        int resolverResult;
        std::vector<int> families;
        // Steps are used one per call and calls beyond the last one succeed. To make the second
        // creation fail, the queue therefore has to start with succeeds().
        std::deque<Step> sockets;
        std::deque<Step> connects;
        bool connected;
        std::string log;
        // Entry index of each connect call.
        std::vector<std::int64_t> connectedTo;
    };
    // clang-format off
    const Case cases[] = {
        {"the first entry accepts", 0, {P::familyInet6, P::familyInet}, {}, {}, true, "", {0}},
        {"the first refuses, the second accepts", 0, {P::familyInet6, P::familyInet}, {},
         {fails(111)}, true, "\n  -- WSAGetLastError returned 111", {0, 1}},
        {"two refuse, the third accepts", 0, {P::familyInet6, P::familyInet, P::familyInet}, {},
         {fails(111), fails(113)}, true,
         "\n  -- WSAGetLastError returned 111\n  -- WSAGetLastError returned 113", {0, 1, 2}},
        {"none accepts", 0, {P::familyInet6, P::familyInet}, {}, {fails(111), fails(113)}, false,
         "\n  -- WSAGetLastError returned 111\n  -- WSAGetLastError returned 113"
         "\n  -- unable to connect to server, error = 113", {0, 1}},
        {"socket creation fails: later entries are not tried", 0, {P::familyInet6, P::familyInet},
         {fails(97)}, {}, false, "\n\n  -- socket failed with error: 97", {}},
        {"socket creation fails after a refusal", 0, {P::familyInet6, P::familyInet, P::familyInet},
         {succeeds(), fails(24)}, {fails(111)}, false,
         "\n  -- WSAGetLastError returned 111\n\n  -- socket failed with error: 24", {0}},
        {"the host does not resolve", -2, {}, {}, {}, false, resolverFailedLines(-2), {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        fresh.resolverResult = c.resolverResult;
        fresh.families = c.families;
        fresh.socketSteps = c.sockets;
        fresh.connectSteps = c.connects;
        ConnecterProbe connecter;
        const std::size_t logMark = log.text().size();

        EXPECT_EQ(connecter.connectToServer("peer.example", 9070), c.connected);
        EXPECT_EQ(log.text().substr(logMark), c.log);

        // The recorded argument of a connect call is the index of its entry, so this checks both
        // which entries were tried and their order.
        EXPECT_EQ(args(callsTo(Fn::connect)), c.connectedTo);
        // Each attempt's socket has its entry's family.
        const std::vector<Call> created = callsTo(Fn::socket);
        for (std::size_t i = 0; i < created.size(); ++i) {
            // Sockets are created in entry order, one per entry, so the call index is also the
            // entry index. at() throws if more sockets were created than there are entries.
            EXPECT_EQ(created[i].arg, c.families.at(i));
        }
        // The socket of every failed attempt is closed once; the connecter keeps the last one
        // when it connected.
        std::vector<SocketHandle> expectClosed;
        for (const Call& call : created) {
            // A failed creation is recorded too, but with an invalid handle, and there is nothing
            // to close for it.
            if (call.handle != invalidSocket) {
                expectClosed.push_back(call.handle);
            }
        }
        // A connected row has created at least one socket, so back() is valid. When two entries
        // refuse and the third accepts, three handles are collected: the last is kept and the
        // first two must be closed, in that order.
        const SocketHandle kept = c.connected ? expectClosed.back() : invalidSocket;
        if (c.connected) {
            expectClosed.pop_back();
        }
        EXPECT_EQ(handles(callsTo(Fn::closeSocket)), expectClosed);
        EXPECT_EQ(connecter.getHandle(), kept);
        EXPECT_EQ(openHandles(), c.connected ? 1u : 0u);
        // The resolver's list is released once, and the fields no longer point into it.
        EXPECT_EQ(liveAddressLists(), 0u);
        // A failed lookup hands over no list, so releasing one then would be as wrong as
        // forgetting to release it after a successful lookup.
        EXPECT_EQ(count(Fn::freeAddresses), c.resolverResult == 0 ? 1u : 0u);
        EXPECT_EQ(connecter.addrList, nullptr);
        EXPECT_EQ(connecter.addrCursor, nullptr);
    }
}

// A connecter holds one socket at a time. The old one is shut down and closed before the new one
// is created, so the two are never open together.
TEST_F(ConnecterTest, ConnectingAgainReleasesTheOldSocketFirst) {
    Sockets::SocketConnecter connecter;
    ASSERT_TRUE(connecter.connectToServer("peer.example", 9070));
    const SocketHandle first = connecter.getHandle();

    const std::size_t mark = callCount();
    ASSERT_TRUE(connecter.connectToServer("peer.example", 9070));
    const SocketHandle second = connecter.getHandle();
    // The handles must differ for the trace below to show which socket each call was made on.
    EXPECT_NE(second, first);
    // Starting at the mark leaves out the first connection's own socket call, and the filter drops
    // the resolver and connect calls, leaving just the three whose order matters.
    const Trace made = trace(calls(mark), {Fn::shutdown, Fn::closeSocket, Fn::socket});
    const Trace expected{{Fn::shutdown, first}, {Fn::closeSocket, first}, {Fn::socket, second}};
    EXPECT_EQ(made, expected);
}

TEST_F(ConnecterTest, DestroyingANeverConnectedConnecterLogsItsLineAndClosesNothing) {
    // The optional lets the test destroy the connecter at a chosen point and read the log
    // afterwards, while the fixture is still alive.
    std::optional<Sockets::SocketConnecter> connecter(std::in_place);
    connecter.reset();
    // The whole log is compared, not a part after a mark, so creating the connecter must not write
    // anything either.
    EXPECT_EQ(log.text(), "\n  -- SocketConnecter instance destroyed");
    EXPECT_EQ(count(Fn::closeSocket), 0u);
}

}  // namespace
}  // namespace Scripted
