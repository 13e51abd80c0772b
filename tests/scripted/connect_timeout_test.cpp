// A connecter's time limit across all resolved entries, and the options it keeps before it has a
// socket and sets on each socket it makes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sockets/connect_race.h"
#include "sockets/lines.h"
#include "tests/scripted/fixture.h"

namespace Scripted {
namespace {

namespace P = Sockets::Platform;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using ConnectTimeoutTest = ScriptedTest;

// Keeps the order of the calls. An empty list gives an empty result, over which a checking loop
// passes silently, so a test that depends on a wait having happened must assert that first.
std::vector<std::int64_t> limits(const std::vector<Call>& made) {
    std::vector<std::int64_t> found;
    found.reserve(made.size());
    for (const Call& call : made) {
        found.push_back(call.limit);
    }
    return found;
}

// The connects started, by startConnect or (with no time left) by connectWithin, in order.
std::vector<Call> attemptsMade() {
    std::vector<Call> made;
    // One pass over the full record keeps the two kinds of call in their true order, which two
    // separate callsTo lists would lose.
    for (const Call& call : calls()) {
        if (call.fn == Fn::startConnect || call.fn == Fn::connectWithin) {
            made.push_back(call);
        }
    }
    return made;
}

// An entry with no scripted step connects, which is why the first case needs none. A refusal moves
// on to the next entry at once, while an unanswered attempt holds it back for Race::attemptDelay.
// The tables depend on that delay: 150 ms must be too short for a second start, and 600 ms must
// allow three starts but not a fourth.
TEST_F(ConnectTimeoutTest, OneTimeLimitForTheWholeRaceAndNoEntryTriedOnceItIsSpent) {
    const std::string refused = Sockets::Lines::attemptFailed.with("111");
    const std::string timedOutLine = Sockets::Lines::attemptFailed.with("110");
    // The closing line carries the time-out even when an earlier entry was refused: "refused, then
    // no answer" logs 111, then 110, and gives up with 110.
    const std::string gaveUp = Sockets::Lines::unableToConnect.with("110");
    struct Case {
        const char* name;
        milliseconds timeout;
        std::deque<Step> connects;
        bool connected;
        std::string log;
        // Entries tried.
        std::vector<std::int64_t> entries;
    };
    // Four entries; an attempt that fails with connectTimedOut never answers.
    const Case cases[] = {
        {"the first accepts", 300ms, {}, true, "", {0}},
        {"refused, then accepted", 300ms, {fails(111)}, true, refused, {0, 1}},
        {"refused, then no answer: the rest is not tried",
         150ms,
         {fails(111), fails(connectTimedOut)},
         false,
         refused + timedOutLine + gaveUp,
         {0, 1}},
        {"no answer from the first",
         150ms,
         {fails(connectTimedOut)},
         false,
         timedOutLine + gaveUp,
         {0}},
        {"no answer from any: three started before the time ran out, each failing with it",
         600ms,
         {fails(connectTimedOut), fails(connectTimedOut), fails(connectTimedOut),
          fails(connectTimedOut)},
         false,
         timedOutLine + timedOutLine + timedOutLine + gaveUp,
         {0, 1, 2}},
        {"no time at all", -1ms, {}, false, timedOutLine + gaveUp, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new script, so that calls, handles and unused steps from the case
        // before don't count in this one.
        Script& fresh = reset();
        fresh.families = {P::familyInet6, P::familyInet, P::familyInet, P::familyInet};
        fresh.connectSteps = c.connects;
        // The log keeps growing from case to case, so only the text after this mark belongs to the
        // current one.
        const std::size_t logMark = log.text().size();
        {
            // The inner block destroys the connecter before the log is compared, because its
            // destructor writes the connecterDestroyed line expected there.
            Sockets::SocketConnecter connecter;
            const auto start = steady_clock::now();
            EXPECT_EQ(connecter.connectToServer("peer.example", 9070, c.timeout), c.connected);
            const auto took = steady_clock::now() - start;
            EXPECT_EQ(connecter.validState(), c.connected);
            if (!c.connected) {
                EXPECT_EQ(Sockets::lastError(), connectTimedOut);
                // The race ends at the time asked.
                EXPECT_GE(took, c.timeout * 9 / 10);
            }
            EXPECT_LT(took, std::chrono::seconds(5) + c.timeout);
            // The connecter is still alive here, so the losing sockets must have been closed by
            // the race itself and not by the destructor.
            EXPECT_EQ(openHandles(), c.connected ? 1u : 0u);

            EXPECT_EQ(args(attemptsMade()), c.entries);
            EXPECT_EQ(count(Fn::connect), 0u);
            // No wait outlasts the time asked, and none follows its end.
            for (const std::int64_t limit : limits(callsTo(Fn::waitConnects))) {
                EXPECT_GE(limit, 0);
                // With -1 ms the upper bound is raised to 0, or it would fall below the lower one.
                // The explicit template argument is needed because count() and the literal 0 may
                // have different types.
                EXPECT_LE(limit, std::max<std::int64_t>(c.timeout.count(), 0));
            }
        }
        EXPECT_EQ(log.text().substr(logMark), c.log + Sockets::Lines::connecterDestroyed.str());
    }
}

// Both 0 and milliseconds::max() mean no limit. The second would overflow if it were simply added
// to the current time.
TEST_F(ConnectTimeoutTest, WithoutATimeLimitAWaitLastsUntilTheNextAttemptIsDue) {
    for (const milliseconds timeout : {0ms, milliseconds::max()}) {
        SCOPED_TRACE(timeout.count());
        Script& fresh = reset();
        fresh.families = {P::familyInet6, P::familyInet};
        // The first entry never answers and the second connects, so the race has to wait out one
        // attempt delay before it can succeed.
        fresh.connectSteps = {fails(connectTimedOut)};
        Sockets::SocketConnecter connecter;
        EXPECT_TRUE(connecter.connectToServer("peer.example", 9070, timeout));
        EXPECT_EQ(args(callsTo(Fn::startConnect)), (std::vector<std::int64_t>{0, 1}));
        const std::vector<std::int64_t> waits = limits(callsTo(Fn::waitConnects));
        // Without this the loop below would pass even if no wait had been made.
        ASSERT_FALSE(waits.empty());
        for (const std::int64_t limit : waits) {
            EXPECT_GE(limit, 0);
            EXPECT_LE(limit, Sockets::Race::attemptDelay.count());
        }
        // connectWithin is used when the time is already spent, as with -1 ms above; a timeout of
        // 0 must not be taken for that.
        EXPECT_EQ(count(Fn::connectWithin), 0u);
        EXPECT_EQ(openHandles(), 1u);
    }
}

TEST_F(ConnectTimeoutTest, BothPortFormsReachTheirTcpPortWithinTheTime) {
    struct Case {
        const char* name;
        bool (*connect)(Sockets::SocketConnecter&);
        bool connected;
        const char* service;
    };
    // A TcpPort reaches the lookup as written, but a plain number has its two bytes swapped: 9070
    // is 0x236E, and 0x6E23 is 28195. The value 0x10000 is the first that doesn't fit in 16 bits,
    // and it is refused before any lookup is made.
    const Case cases[] = {
        {"TcpPort",
         [](Sockets::SocketConnecter& c) {
             return c.connectToServer("peer.example", Sockets::TcpPort{8080}, 300ms);
         },
         true, "8080"},
        {"port number",
         [](Sockets::SocketConnecter& c) { return c.connectToServer("peer.example", 9070, 300ms); },
         true, "28195"},
        {"port number over 65535",
         [](Sockets::SocketConnecter& c) {
             return c.connectToServer("peer.example", 0x10000, 300ms);
         },
         false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        // The delayed answer leaves the connect pending, so there is exactly one wait whose limit
        // can be checked.
        fresh.connectSteps = {answersAfter(10)};
        Sockets::SocketConnecter connecter;
        EXPECT_EQ(c.connect(connecter), c.connected);
        const std::vector<Lookup> asked = lookups();
        ASSERT_EQ(asked.size(), c.service != nullptr ? 1u : 0u);
        if (c.service != nullptr) {
            EXPECT_EQ(asked[0].service, c.service);
            EXPECT_EQ(count(Fn::startConnect), 1u);
            const std::vector<Call> waits = callsTo(Fn::waitConnects);
            ASSERT_EQ(waits.size(), 1u);
            EXPECT_GT(waits[0].limit, 0);
            EXPECT_LE(waits[0].limit, 300);
        }
    }
}

// The first entry is refused so that a second socket is made, which shows that the kept options
// are applied again and not used up by the first.
TEST_F(ConnectTimeoutTest, OptionsSetBeforeConnectingAreSetOnEverySocketBeforeItsConnect) {
    Script& fresh = reset();
    fresh.families = {P::familyInet6, P::familyInet};
    fresh.connectSteps = {fails(111)};
    Sockets::SocketConnecter connecter;
    const std::size_t logMark = log.text().size();
    EXPECT_TRUE(connecter.setNoDelay(true));
    EXPECT_TRUE(connecter.setReceiveTimeout(1500ms));
    EXPECT_TRUE(connecter.setSendTimeout(900ms));
    EXPECT_TRUE(connecter.setKeepAlive(true, std::chrono::seconds(30), 5s, 4));
    // This deadline has already passed, yet the connect below must succeed: it applies to
    // receiving, not to connecting.
    EXPECT_TRUE(connecter.setReceiveDeadline(steady_clock::now() - 1s));
    EXPECT_TRUE(connecter.setSendDeadline(steady_clock::now() + 1h));
    EXPECT_EQ(callCount(), 0u) << "nothing reaches the layer without a socket";

    ASSERT_TRUE(connecter.connectToServer("peer.example", 9070));
    // Other calls, such as lookups and waits, are filtered out so that the rest can be compared
    // exactly.
    const std::set<Fn> kept{Fn::socket,         Fn::setNoDelay,   Fn::setReceiveTimeout,
                            Fn::setSendTimeout, Fn::setKeepAlive, Fn::startConnect};
    const Trace made = trace(calls(), kept);
    const std::vector<Call> sockets = callsTo(Fn::socket);
    ASSERT_EQ(sockets.size(), 2u);
    Trace expected;
    // The handles come from the sockets really made, so the comparison proves that one socket's
    // options and connect are finished before the next socket is created.
    for (const Call& created : sockets) {
        for (const Fn fn : {Fn::socket, Fn::setNoDelay, Fn::setReceiveTimeout, Fn::setSendTimeout,
                            Fn::setKeepAlive, Fn::startConnect}) {
            expected.emplace_back(fn, created.handle);
        }
    }
    EXPECT_EQ(made, expected);
    EXPECT_EQ(args(callsTo(Fn::setReceiveTimeout)), (std::vector<std::int64_t>{1500, 1500}));
    EXPECT_EQ(callsTo(Fn::setKeepAlive).back().data, "30,5,4");

    // The receive deadline set before connecting holds for the connection.
    char byte = 0;
    EXPECT_EQ(connecter.recvSome(1, &byte), socketError);
    EXPECT_EQ(Sockets::lastError(), timedOut);
    // The refusal is the only line: neither the successful connect nor the timed-out receive logs
    // anything, and the connecter hasn't been destroyed yet.
    EXPECT_EQ(log.text().substr(logMark), Sockets::Lines::attemptFailed.with("111"));
}

// Bad values are reported by the setter itself, with its usual log line, even though there is no
// socket yet; they don't wait to fail at the connect.
TEST_F(ConnectTimeoutTest, ValuesRefusedOnAnySocketAreRefusedBeforeConnecting) {
    Sockets::SocketConnecter connecter;
    const std::size_t logMark = log.text().size();
    EXPECT_FALSE(connecter.setReceiveTimeout(-1ms));
    EXPECT_FALSE(connecter.setKeepAlive(true, 0s, 5s, 4));
    EXPECT_EQ(log.text().substr(logMark),
              Sockets::Lines::optionFailed.with("setReceiveTimeout", "22") +
                  Sockets::Lines::optionFailed.with("setKeepAlive", "22"));
    // Neither was kept.
    ASSERT_TRUE(connecter.connectToServer("peer.example", 9070));
    EXPECT_EQ(count(Fn::setReceiveTimeout), 1u);
    EXPECT_EQ(count(Fn::setKeepAlive), 1u);
}

TEST_F(ConnectTimeoutTest, AnOptionTheNewSocketRefusesEndsTheConnectWithItsLine) {
    Script& fresh = reset();
    fresh.families = {P::familyInet6, P::familyInet};
    // The steps are used in the order the options are applied, so setNoDelay succeeds and
    // setKeepAlive fails with 92.
    fresh.optionSteps = {succeeds(), fails(92)};
    Sockets::SocketConnecter connecter;
    ASSERT_TRUE(connecter.setNoDelay(true));
    ASSERT_TRUE(connecter.setKeepAlive(true));
    const std::size_t logMark = log.text().size();
    EXPECT_FALSE(connecter.connectToServer("peer.example", 9070, 500ms));
    EXPECT_FALSE(connecter.validState());
    // A refused option ends the whole connect, unlike a refused connection: the second entry gets
    // no socket, and no unableToConnect line follows.
    EXPECT_EQ(count(Fn::socket), 1u);
    EXPECT_EQ(count(Fn::connectWithin) + count(Fn::startConnect), 0u);
    EXPECT_EQ(openHandles(), 0u);
    EXPECT_EQ(log.text().substr(logMark), Sockets::Lines::optionFailed.with("setKeepAlive", "92"));
}

// One option is set before the move and one after it, and both must reach the single socket, so
// the move has to carry the kept options along.
TEST_F(ConnectTimeoutTest, AMovedConnecterKeepsItsOptionsForItsNextConnection) {
    Sockets::SocketConnecter first;
    ASSERT_TRUE(first.setNoDelay(true));
    Sockets::SocketConnecter moved(std::move(first));
    ASSERT_TRUE(moved.setSendTimeout(250ms));
    ASSERT_TRUE(moved.connectToServer("peer.example", 9070));
    EXPECT_EQ(count(Fn::setNoDelay), 1u);
    EXPECT_EQ(args(callsTo(Fn::setSendTimeout)), (std::vector<std::int64_t>{250}));
}

}  // namespace
}  // namespace Scripted
