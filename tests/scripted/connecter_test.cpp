// The connecter's resolver request, its walk over the resolved entries and its messages, with
// entries that refuse and sockets that cannot be created.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sockets/connect_race.h"
#include "sockets/lines.h"
#include "tests/scripted/fixture.h"

namespace Scripted {
namespace {

namespace P = Sockets::Platform;

using ConnecterTest = ScriptedTest;

TEST_F(ConnecterTest, AsksTheResolverForTheTcpPortWithStreamHints) {
    struct Case {
        const char* name;
        // A callable rather than a port value, because a bare number and a Sockets::TcpPort are
        // different argument types and each case has to pass its own.
        std::function<bool(Sockets::SocketConnecter&)> connect;
        const char* service;
    };
    // 9070 is 0x236E, and with its bytes swapped 0x6E23, which is 28195; the second case is the
    // same pair the other way round. 0xFFFF reads the same in both orders and is the largest
    // number that fits in sixteen bits.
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
        // The log capture belongs to the fixture and spans all the cases, while reset() starts a
        // new script for each. Log text is therefore compared from a mark on, and the recorded
        // calls need none.
        const std::size_t logMark = log.text().size();
        ASSERT_TRUE(c.connect(connecter));
        EXPECT_EQ(log.text().substr(logMark), "") << "a successful call logs nothing";

        const std::vector<Lookup> asked = lookups();
        // An assertion rather than an expectation, since asked[0] is read below.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(asked[0].hasNode);
        EXPECT_EQ(asked[0].node, "peer.example");
        EXPECT_EQ(asked[0].service, c.service);
        // No flags and an unspecified family, so the resolver may answer with IPv6 and IPv4
        // entries alike.
        expectStreamHints(asked[0].hints, 0, P::familyUnspec);
    }
}

// The connecter is given a working connection first, to show that a refused number leaves it
// alone. The range check has to come before the old socket is released, or a bad port would cost
// the caller the connection it had.
TEST_F(ConnecterTest, NumbersOverSixteenBitsAreRefusedBeforeAnything) {
    // 0x10000 + 9070 wrapped to 9070, and 0x15000 to 0x5000, which reached TCP port 80.
    for (const std::uint32_t number : {0x10000u, 0x10000u + 9070u, 0x15000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(number);
        reset();
        Sockets::SocketConnecter connecter;
        ASSERT_TRUE(connecter.connectToServer("peer.example", 9070));
        const SocketHandle held = connecter.getHandle();
        // Both marks are taken after the first connect, so its calls and log text do not count
        // against the refused one.
        const std::size_t mark = callCount();
        const std::size_t logMark = log.text().size();

        EXPECT_FALSE(connecter.connectToServer("peer.example", number));
        // The number is logged whole, not cut to sixteen bits: 0x10000 + 9070 reads 74606.
        EXPECT_EQ(log.text().substr(logMark),
                  Sockets::Lines::portOutOfRange.str() + std::to_string(number));
        EXPECT_EQ(callCount(), mark) << "no call reaches the socket layer";
        EXPECT_EQ(connecter.getHandle(), held);
    }
}

// Every case scripts the resolver, the socket calls and the connects, then checks the result, the
// log, the error number, the entries tried and the handles closed. A refused connect moves on to
// the next entry, but a socket that cannot be created ends the walk.
TEST_F(ConnecterTest, WalksTheEntriesClosingEveryFailedAttempt) {
    struct Case {
        const char* name;
        int resolverResult;
        std::vector<int> families;
        // Steps are used up in call order, one for each call; a call beyond the end of the list
        // succeeds. An empty list therefore means that every socket is created or every connect
        // accepted.
        std::deque<Step> sockets;
        std::deque<Step> connects;
        bool connected;
        // The exact text, in the order in which attempts fail rather than the order in which they
        // start. With answersAfter(400, 113) and then fails(111), entry 1 fails first, so 111 is
        // logged before 113, and the closing line and lastError() carry 113, the last failure.
        std::string log;
        // Entry index of each connect started.
        std::vector<std::int64_t> connectedTo;
        // What lastError() reads after a failure.
        int error;
    };
    // clang-format off
    const Case cases[] = {
        {"the first entry accepts", 0, {P::familyInet6, P::familyInet}, {}, {}, true, "", {0}, 0},
        {"the first refuses, the second accepts", 0, {P::familyInet6, P::familyInet}, {},
         {fails(111)}, true, Sockets::Lines::attemptFailed.with("111"), {0, 1}, 0},
        {"two refuse, the third accepts", 0, {P::familyInet6, P::familyInet, P::familyInet}, {},
         {fails(111), fails(113)}, true,
         Sockets::Lines::attemptFailed.with("111") + Sockets::Lines::attemptFailed.with("113"), {0, 1, 2}, 0},
        {"none accepts", 0, {P::familyInet6, P::familyInet}, {}, {fails(111), fails(113)}, false,
         Sockets::Lines::attemptFailed.with("111") + Sockets::Lines::attemptFailed.with("113") + Sockets::Lines::unableToConnect.with("113"), {0, 1}, 113},
        {"none accepts, the first failing last", 0, {P::familyInet6, P::familyInet}, {},
         {answersAfter(400, 113), fails(111)}, false,
         Sockets::Lines::attemptFailed.with("111") + Sockets::Lines::attemptFailed.with("113") + Sockets::Lines::unableToConnect.with("113"), {0, 1}, 113},
        {"socket creation fails: later entries are not tried", 0, {P::familyInet6, P::familyInet},
         {fails(97)}, {}, false, Sockets::Lines::connectSocketFailed.with("97"), {}, 97},
        {"socket creation fails after a refusal", 0, {P::familyInet6, P::familyInet, P::familyInet},
         {succeeds(), fails(24)}, {fails(111)}, false,
         Sockets::Lines::attemptFailed.with("111") + Sockets::Lines::connectSocketFailed.with("24"), {0}, 24},
        {"the host does not resolve", -2, {}, {}, {}, false, resolverFailedLines(-2), {},
         Sockets::notResolvedError},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        fresh.resolverResult = c.resolverResult;
        fresh.families = c.families;
        fresh.socketSteps = c.sockets;
        fresh.connectSteps = c.connects;
        Sockets::SocketConnecter connecter;
        // Taken after the connecter is constructed, so only what connectToServer logs is compared.
        const std::size_t logMark = log.text().size();
        // A time-out's error number left behind, as a resolver that gave up on a lookup leaves
        // EAGAIN: a failed connect never reads as a time-out because of it.
        P::setLastError(timedOut);

        EXPECT_EQ(connecter.connectToServer("peer.example", 9070), c.connected);
        EXPECT_EQ(log.text().substr(logMark), c.log);
        if (!c.connected) {
            EXPECT_EQ(Sockets::lastError(), c.error);
            EXPECT_FALSE(Sockets::isTimeout(Sockets::lastError()));
            // The last result tells the two kinds of failure apart: notResolved when the lookup
            // itself failed, socketError when there were entries but no connection came of them.
            EXPECT_EQ(connecter.getLastResult(),
                      c.resolverResult != 0 ? Sockets::Socket::notResolved : socketError);
        }

        // The arg of a startConnect call is the index of its entry, so this checks both which
        // entries were tried and in what order. An entry whose socket could not be created does
        // not appear.
        EXPECT_EQ(args(callsTo(Fn::startConnect)), c.connectedTo);
        // Each attempt's socket has its entry's family.
        const std::vector<Call> created = callsTo(Fn::socket);
        for (std::size_t i = 0; i < created.size(); ++i) {
            // Sockets are created in entry order here, so the i-th one belongs to the i-th family.
            // at() throws if more sockets were created than there are entries.
            EXPECT_EQ(created[i].arg, c.families.at(i));
        }
        // The socket of every failed attempt is closed once; the connecter keeps the last one
        // when it connected.
        std::vector<SocketHandle> made;
        for (const Call& call : created) {
            // A scripted creation failure is recorded with invalidSocket, which was never open and
            // so must not be expected among the closed handles.
            if (call.handle != invalidSocket) {
                made.push_back(call.handle);
            }
        }
        // In the cases that connect, the entry that accepts is the last one started, so its handle
        // is the last one made.
        const SocketHandle kept = c.connected ? made.back() : invalidSocket;
        std::vector<SocketHandle> closed = handles(callsTo(Fn::closeSocket));
        std::sort(closed.begin(), closed.end());
        if (c.connected) {
            made.pop_back();
        }
        EXPECT_EQ(closed, made);
        EXPECT_EQ(connecter.getHandle(), kept);
        EXPECT_EQ(openHandles(), c.connected ? 1u : 0u);
        // The resolver's list is released once.
        EXPECT_EQ(liveAddressLists(), 0u);
        // A failed lookup yields no list, so there is nothing to free.
        EXPECT_EQ(count(Fn::freeAddresses), c.resolverResult == 0 ? 1u : 0u);
    }
}

// Attempts start attemptDelay apart; the first to connect wins, whichever started first, and the
// ones still in flight are closed. An attempt that fails lets the next one start at once.
TEST_F(ConnecterTest, RacesTheEntriesAndKeepsTheFirstToConnect) {
    using std::chrono::milliseconds;
    // The connects are scripted by their delay and outcome; the bounds on the time between starts
    // are loose enough for a busy machine but still tell an early start from a delayed one.
    struct Case {
        const char* name;
        std::deque<Step> connects;
        // Entries started, the one kept, and the least and most time between the first two starts.
        std::vector<std::int64_t> started;
        // Index into the recorded starts, not into the entries.
        std::size_t winner;
        // Read only when a second attempt started, so the case with a single start leaves both
        // bounds empty. For the refusal after 50 ms they are 40 ms and attemptDelay less 50 ms:
        // the second start follows the refusal and does not wait out the delay.
        milliseconds fromFirstStart;
        milliseconds toFirstStart;
        std::string log;
    };
    const std::string refused = Sockets::Lines::attemptFailed.with("111");
    // clang-format off
    const Case cases[] = {
        {"a slow first entry loses to a quick second", {answersAfter(900), answersAfter(50)},
         {0, 1}, 1, Sockets::Race::attemptDelay, milliseconds(600), ""},
        {"a first entry that answers before the second starts wins",
         {answersAfter(100), answersAfter(0)}, {0}, 0, {}, {}, ""},
        {"a first entry refused after a while lets the second start at once",
         {answersAfter(50, 111), answersAfter(0)}, {0, 1}, 1, milliseconds(40),
         Sockets::Race::attemptDelay - milliseconds(50), refused},
        {"no answer from the first: the second starts after the delay",
         {fails(connectTimedOut), succeeds()}, {0, 1}, 1, Sockets::Race::attemptDelay,
         milliseconds(600), ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        // Three entries although no case gets past the second: a third start would show that the
        // race went on after it was won.
        fresh.families = {P::familyInet6, P::familyInet, P::familyInet6};
        fresh.connectSteps = c.connects;
        // The mark comes before the connecter here, so the expected text also covers its
        // construction.
        const std::size_t logMark = log.text().size();
        Sockets::SocketConnecter connecter;
        ASSERT_TRUE(connecter.connectToServer("peer.example", 9070));
        EXPECT_EQ(log.text().substr(logMark), c.log);

        const std::vector<Call> starts = callsTo(Fn::startConnect);
        EXPECT_EQ(args(starts), c.started);
        // Guards the indexing in the next line.
        ASSERT_LT(c.winner, starts.size());
        EXPECT_EQ(connecter.getHandle(), starts[c.winner].handle);
        if (starts.size() > 1) {
            const auto between = starts[1].at - starts[0].at;
            EXPECT_GE(between, c.fromFirstStart);
            EXPECT_LE(between, c.toFirstStart);
        }
        // Every other socket is closed.
        EXPECT_EQ(openHandles(), 1u);
        // One close for each start except the winner's, so a losing socket is neither leaked nor
        // closed twice.
        EXPECT_EQ(count(Fn::closeSocket), starts.size() - 1);
        // The race uses startConnect alone. A call to either of the other two connects would hold
        // up the remaining entries while it waited.
        EXPECT_EQ(count(Fn::connect) + count(Fn::connectWithin), 0u);
    }
}

// Needs no script, as attemptOrder only reads a linked list. For {v4, v4, v4, v6} it takes entry
// 0, then the first v6, entry 3, and with no v6 left goes on with 1 and 2.
TEST(AttemptOrder, FamiliesTakeTurnsFromTheFirstEntrysOnInTheResolversOrder) {
    constexpr int v4 = P::familyInet;
    constexpr int v6 = P::familyInet6;
    struct Case {
        std::vector<int> families;
        std::vector<std::size_t> order;
    };
    const Case cases[] = {
        {{v6}, {0}},
        {{v6, v4}, {0, 1}},
        {{v4, v6}, {0, 1}},
        {{v6, v6, v4, v4}, {0, 2, 1, 3}},
        {{v4, v4, v4, v6}, {0, 3, 1, 2}},
        {{v6, v4, v4, v4}, {0, 1, 2, 3}},
        {{v4, v6, v6, v4, v6}, {0, 1, 3, 2, 4}},
    };
    for (const Case& c : cases) {
        std::vector<P::AddressInfo> entries(c.families.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries[i].ai_family = c.families[i];
            // The vector has its full size already, so the addresses linked here stay valid.
            entries[i].ai_next = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
        }
        std::vector<std::size_t> order;
        for (const P::AddressInfo* entry : Sockets::Race::attemptOrder(entries.data())) {
            // The order holds pointers into entries, and since those lie side by side, subtracting
            // the start gives back the index.
            order.push_back(static_cast<std::size_t>(entry - entries.data()));
        }
        EXPECT_EQ(order, c.order) << ::testing::PrintToString(c.families);
    }
    EXPECT_TRUE(Sockets::Race::attemptOrder(nullptr).empty());
}

// The trace is limited to three functions, so lookups and connects in between do not matter, only
// that the old socket is shut down and closed before the new one is created.
TEST_F(ConnecterTest, ConnectingAgainReleasesTheOldSocketFirst) {
    Sockets::SocketConnecter connecter;
    ASSERT_TRUE(connecter.connectToServer("peer.example", 9070));
    const SocketHandle first = connecter.getHandle();

    const std::size_t mark = callCount();
    ASSERT_TRUE(connecter.connectToServer("peer.example", 9070));
    const SocketHandle second = connecter.getHandle();
    EXPECT_NE(second, first);
    const Trace made = trace(calls(mark), {Fn::shutdown, Fn::closeSocket, Fn::socket});
    const Trace expected{{Fn::shutdown, first}, {Fn::closeSocket, first}, {Fn::socket, second}};
    EXPECT_EQ(made, expected);
}

TEST_F(ConnecterTest, DestroyingANeverConnectedConnecterLogsItsLineAndClosesNothing) {
    // Held in an optional so that the destructor runs at reset(), while the log can still be read.
    std::optional<Sockets::SocketConnecter> connecter(std::in_place);
    connecter.reset();
    EXPECT_EQ(log.text(), Sockets::Lines::connecterDestroyed.str());
    EXPECT_EQ(count(Fn::closeSocket), 0u);
}

}  // namespace
}  // namespace Scripted
