// Deadlines of a Socket: the wait the layer is asked for before each receive and send, and what
// a socket without a deadline asks (nothing more than before).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/scripted/fixture.h"

namespace Scripted {
namespace {

namespace P = Sockets::Platform;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr SocketHandle connected = 7;
// The latest time point stands for having no deadline at all.
constexpr auto noDeadline = steady_clock::time_point::max();

class DeadlineTest : public ScriptedTest {};

// Each wait's direction and whether its milliseconds lie within [least, most].
struct Waits {
    std::vector<int> directions;
    bool within;
};

// Reads the recorded waitReady calls, whose flags hold the direction and whose arg holds the
// milliseconds. With no waits at all, within stays true, so callers also compare the directions.
Waits waitsMade(std::int64_t least, std::int64_t most) {
    Waits found{{}, true};
    for (const Call& call : callsTo(Fn::waitReady)) {
        found.directions.push_back(call.flags);
        found.within = found.within && call.arg >= least && call.arg <= most;
    }
    return found;
}

// Receives and sends differ under a deadline: a receive tries first and waits only if nothing is
// there, while a send waits for room before each piece. Each case therefore checks the number of
// receives as well as the waits.
TEST_F(DeadlineTest, DeadlineWaitsTakeTheTimeLeftAndNoneForBytesAlreadyWaiting) {
    const int in = P::readyToReceive;
    const int out = P::readyToSend;
    struct Case {
        const char* name;
        // Both deadlines are given as an offset from the start of the case, with the largest
        // duration meaning none.
        steady_clock::duration receiveIn;
        steady_clock::duration sendIn;
        std::function<void(Sockets::Socket&)> use;
        std::vector<int> waits;
        std::size_t receives;
        // Receives that find nothing waiting yet, in order; the bytes arrive during the wait.
        std::deque<Step> recvSteps = {};
    };
    const auto recvString = [](Sockets::Socket& s) { EXPECT_EQ(s.recvString(';'), "ab"); };
    const auto sendString = [](Sockets::Socket& s) { EXPECT_TRUE(s.sendString("ab", ';')); };
    const auto recvBuffer = [](Sockets::Socket& s) {
        char buffer[3];
        EXPECT_TRUE(s.recvBuffer(sizeof buffer, buffer));
    };
    const auto reader = [](Sockets::Socket& s) {
        Sockets::SocketReader through(s);
        EXPECT_EQ(through.recvString(';'), "ab");
    };
    const auto recvSome = [](Sockets::Socket& s) {
        char byte = 0;
        EXPECT_EQ(s.recvSome(1, &byte), 1);
    };
    const auto never = steady_clock::duration::max();
    // The incoming text is "ab;" and comes in pieces of two bytes, so filling the three-byte
    // buffer takes two receives, of two bytes and one. sendString sends the content and the
    // terminator separately, hence two waits.
    const Case cases[] = {
        {"no deadline: recvString", never, never, recvString, {}, 4},
        {"no deadline: sendString", never, never, sendString, {}, 0},
        {"no deadline: recvBuffer", never, never, recvBuffer, {}, 2},
        // Bytes already waiting are taken without a wait, whatever the pieces.
        {"recvString", 5s, never, recvString, {}, 4},
        {"recvString, a send deadline does not touch it", never, 5s, recvString, {}, 4},
        {"sendString: content and terminator", never, 5s, sendString, {out, out}, 0},
        {"recvBuffer over pieces", 5s, never, recvBuffer, {}, 2},
        {"SocketReader", 5s, never, reader, {}, 2},
        // Nothing waiting yet: the receive waits for the time left, then takes what came.
        {"recvSome, nothing waiting yet", 5s, never, recvSome, {in}, 2, {fails(timedOut)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        fresh.incoming = "ab;";
        fresh.pieces = {2};
        fresh.recvSteps = c.recvSteps;
        Sockets::Socket socket(connected);
        const auto now = steady_clock::now();
        // The largest duration is turned into noDeadline instead of being added to now, which
        // would overflow.
        ASSERT_TRUE(
            socket.setReceiveDeadline(c.receiveIn == never ? noDeadline : now + c.receiveIn));
        ASSERT_TRUE(socket.setSendDeadline(c.sendIn == never ? noDeadline : now + c.sendIn));
        c.use(socket);
        EXPECT_EQ(count(Fn::recv), c.receives);
        // The deadline is five seconds from a moment slightly earlier, so the time left is at most
        // 5000 ms; the lower bound allows a slow machine one second.
        const Waits waits = waitsMade(4000, 5000);
        EXPECT_EQ(waits.directions, c.waits);
        EXPECT_TRUE(waits.within);
        // A send under a deadline never blocks inside the system.
        for (const Call& call : callsTo(Fn::send)) {
            // Checked both ways: the flag is set with a send deadline and absent without one.
            // Cases that send nothing pass through with no calls to look at.
            EXPECT_EQ((call.flags & P::sendNoWait) != 0, c.sendIn != never);
        }
    }
}

// The wait is the smaller of the time-out and the time left until the deadline, and never below
// zero. With 250 ms against 10 s it is exactly 250; with 20 s against 3 s it is the time left,
// just under 3000; five seconds past gives 0, not a negative number.
TEST_F(DeadlineTest, AShorterTimeoutBoundsTheWaitAndAPastDeadlineLeavesNoTime) {
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
        steady_clock::duration deadlineIn;
        std::int64_t least;
        std::int64_t most;
    };
    const Case cases[] = {
        {"time-out shorter", 250ms, 10s, 250, 250},
        {"deadline shorter", 20s, 3s, 2000, 3000},
        {"deadline past", 0ms, -5s, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The byte arrives only while the receive waits: the first look finds nothing.
        Script& fresh = reset();
        fresh.incoming = "x";
        fresh.recvSteps = {fails(timedOut)};
        Sockets::Socket socket(connected);
        ASSERT_TRUE(socket.setReceiveTimeout(c.timeout));
        ASSERT_TRUE(socket.setReceiveDeadline(steady_clock::now() + c.deadlineIn));
        char byte = 0;
        const int received = socket.recvSome(1, &byte);
        const std::vector<Call> waits = callsTo(Fn::waitReady);
        // An assertion, since waits[0] is read below. Even the past deadline makes its one wait,
        // with no time.
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_GE(waits[0].arg, c.least);
        EXPECT_LE(waits[0].arg, c.most);
        // The stand-in, as the system, fails a wait given no time.
        EXPECT_EQ(received, c.most == 0 ? socketError : 1);
    }
}

// The wait comes before each send, and a send that moves no bytes goes back to waiting instead of
// returning 0 to the caller.
TEST_F(DeadlineTest, ASendWithNoRoomWaitsAgainAndAFailedWaitEndsIt) {
    struct Case {
        const char* name;
        std::deque<Step> sends;
        std::deque<Step> waits;
        int result;
        std::size_t waitCount;
    };
    // In the first case wait and send alternate three times, and the third send moves both bytes.
    // In the last one the first wait succeeds, the send moves nothing and the second wait fails,
    // which makes two waits.
    const Case cases[] = {
        {"no room, then room", {moves(0), moves(0), moves(2)}, {}, 2, 3},
        {"wait fails", {}, {fails(timedOut)}, socketError, 1},
        {"no room until the wait fails", {moves(0)}, {succeeds(), fails(timedOut)}, socketError, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        fresh.sendSteps = c.sends;
        fresh.waitSteps = c.waits;
        Sockets::Socket socket(connected);
        // Only there to make the send wait at all, as one without a deadline does not; the script
        // decides how each wait ends, so no real time passes.
        ASSERT_TRUE(socket.setSendDeadline(steady_clock::now() + 5s));
        EXPECT_EQ(socket.sendSome(2, "ab"), c.result);
        EXPECT_EQ(count(Fn::waitReady), c.waitCount);
        if (c.result == socketError) {
            // The error number of the failed wait must still be readable after sendSome returns,
            // so the caller can tell a time-out from other failures.
            EXPECT_EQ(Sockets::lastError(), timedOut);
        }
    }
}

// The deadline goes through a move construction and then a move assignment onto a socket that had
// none.
TEST_F(DeadlineTest, AMovedSocketKeepsItsDeadlines) {
    reset().incoming = "x";
    Sockets::Socket first(connected);
    // Already past, so the outcome does not depend on timing.
    ASSERT_TRUE(first.setReceiveDeadline(steady_clock::now() - 1s));
    Sockets::Socket moved(std::move(first));
    Sockets::Socket assigned(Sockets::IP4);
    assigned = std::move(moved);
    char byte = 0;
    EXPECT_EQ(assigned.recvSome(1, &byte), socketError);
    // A byte is waiting, so a socket that had lost its deadline would receive it and return 1.
    // With the past deadline kept, the call fails before any receive.
    EXPECT_EQ(count(Fn::recv), 0u);
}

}  // namespace
}  // namespace Scripted
