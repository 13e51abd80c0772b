// Data transfer of a Socket: the exact platform calls behind each operation, with sends and
// receives that move a few bytes at a time and fail where the script says.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tests/scripted/allocations.h"
#include "tests/scripted/fixture.h"
#include "tests/support/receive_model.h"

namespace Scripted {
namespace {

namespace P = Sockets::Platform;

using ReceiveModel::unbounded;

// The handle value the fixture's socket is built with. The tests compare it with the handle
// recorded for the platform calls, so a call made on any other handle shows up.
constexpr SocketHandle connected = 7;

// The tests here share one pattern: load the script with what the platform will do, call one
// socket operation, then compare the recorded calls with the expected ones. Table tests call
// reset() before each case, which clears the record and the remaining steps, so counts and call
// lists belong to that case alone.
class TransferTest : public ScriptedTest {
  protected:
    // One socket serves all the cases of a table and reset() does not replace it. A result left by
    // one case is still there when the next begins, so each operation has to set its own.
    Probe socket{connected};
};

// The number passed to each recorded call of one function, in call order: bytes asked for with
// send and recv, the pause with sleepFor.
std::vector<std::int64_t> requested(Fn fn) {
    return args(callsTo(fn));
}

// Built from a count and a character because the literal "\0" would convert to an empty string. It
// can be joined to other strings to place a real zero byte inside them.
const std::string nul(1, '\0');

TEST_F(TransferTest, SendStringSendsContentAndTerminatorSeparately) {
    struct Case {
        const char* name;
        std::string str;
        char terminator;
        // Steps are used up one per send, and a send with no step left takes all it is offered.
        // With {moves(4), moves(3)} on "Hello World", the third send takes the remaining "orld"
        // whole and the fourth carries the terminator.
        std::deque<Step> sends;
        bool result;
        // What each send was handed, not what it accepted. After 4 bytes of "Hello World" the next
        // offer starts at index 4, "o World", and after 3 more at index 7, "orld". A failed send
        // is listed too, since it was offered its bytes before failing.
        std::vector<std::string> offered;
    };
    // clang-format off
    const Case cases[] = {
        {"whole content, then terminator", "Hello", '\0', {}, true, {"Hello", nul}},
        {"other terminator", "Hello", ';', {}, true, {"Hello", ";"}},
        {"partial sends resume where they stopped", "Hello World", '\0', {moves(4), moves(3)},
         true, {"Hello World", "o World", "orld", nul}},
        {"empty string sends only the terminator", "", '\0', {}, true, {nul}},
        {"content failure skips the terminator", "Hello", '\0', {fails(104)}, false, {"Hello"}},
        {"content send of 0 bytes fails", "Hello", '\0', {moves(0)}, false, {"Hello"}},
        {"terminator failure is reported", "Hello", '\0', {moves(5), fails(32)}, false,
         {"Hello", nul}},
        {"terminator send of 0 bytes is reported", "", '\0', {moves(0)}, false, {nul}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset().sendSteps = c.sends;
        EXPECT_EQ(socket.sendString(c.str, c.terminator), c.result);
        EXPECT_EQ(data(callsTo(Fn::send)), c.offered);
        // One handle per expected send, each the connected one, so the resumed sends and the
        // terminator are checked as well as the first call.
        EXPECT_EQ(handles(callsTo(Fn::send)),
                  std::vector<SocketHandle>(c.offered.size(), connected));
    }
}

// The flag matters on resumed sends too: a content send that stops short still has bytes and a
// terminator behind it. The last call must carry 0, or the platform could keep holding back the
// end of the message.
TEST_F(TransferTest, SendStringSaysMoreFollowsOnTheContentOnly) {
    struct Case {
        const char* name;
        std::string str;
        std::deque<Step> sends;
        std::vector<int> flags;
    };
    // clang-format off
    const Case cases[] = {
        {"content, then terminator", "Hello", {}, {P::sendMore, 0}},
        {"every partial content send", "Hello World", {moves(4), moves(3)},
         {P::sendMore, P::sendMore, P::sendMore, 0}},
        // A lone terminator is never held back.
        {"empty string", "", {}, {0}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset().sendSteps = c.sends;
        EXPECT_TRUE(socket.sendString(c.str, '\0'));
        std::vector<int> flags;
        for (const Call& call : callsTo(Fn::send)) {
            flags.push_back(call.flags);
        }
        EXPECT_EQ(flags, c.flags);
    }
    // Nothing follows a buffer: its bytes are never held back.
    reset();
    // With no steps scripted each of these two sends takes all 5 bytes at once, so the loop below
    // sees one call from sendBuffer and one from sendSome.
    EXPECT_TRUE(socket.sendBuffer(5, "Hello"));
    EXPECT_EQ(socket.sendSome(5, "Hello"), 5);
    for (const Call& call : callsTo(Fn::send)) {
        EXPECT_EQ(call.flags, 0);
    }
}

// Each string receive looks at what is waiting (a peek) and then takes bytes, never more than
// it saw: the calls alternate between the two, and every byte taken is one the message needed.
void expectPeeksAndTakes(const std::vector<Call>& made, std::size_t taken) {
    std::size_t asked = 0;
    // Even calls must be peeks and odd calls takes. The list may end on a peek, which is how a
    // close or an error found while looking appears: a peer that closes at once leaves a single
    // call.
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i].flags, i % 2 == 0 ? P::receivePeek : 0) << "call " << i;
        if (made[i].flags == 0) {
            // Adds up the bytes requested, not the bytes delivered. A take that asks for more than
            // the message needs is therefore caught even when fewer bytes were there to give.
            asked += static_cast<std::size_t>(made[i].arg);
        }
    }
    EXPECT_EQ(asked, taken) << "bytes asked for by the receives that take them";
}

// The calls column follows from the pieces. "Hello", a zero byte and "x" in pieces of 2, 3 and 2
// gives: look at 2, take 2, look at 3, take 3, look at 2, take 1. That makes 6 calls, and "x"
// stays for the next message. A take stops at the terminator, which is removed from the stream but
// not returned.
TEST_F(TransferTest, RecvStringTakesOneMessageAndNothingBeyond) {
    struct Case {
        const char* name;
        std::string incoming;
        // How many bytes each arrival makes visible to a look. When empty, everything in incoming
        // is waiting at once.
        std::deque<std::size_t> pieces;
        std::deque<Step> receives;
        // When nonzero, the receive after the last incoming byte fails with this number instead of
        // reporting a close. So "Do" ends with socketError when this is 104 and with 0 when it is
        // 0, and the text is returned in both cases.
        int resetError;
        char terminator;
        std::string result;
        // 1 when the terminator was found, however many bytes the last take moved; 0 after a
        // close; socketError after a failure. It is what separates an empty message ("" and 1)
        // from a peer that closed without sending ("" and 0).
        int lastResult;
        std::string left;
        std::size_t calls;
        // Asked for by a take that then failed.
        std::size_t notTaken = 0;
    };
    // clang-format off
    const Case cases[] = {
        {"a waiting message costs two calls", std::string("Done\0rest", 9), {}, {}, 0, '\0',
         "Done", 1, "rest", 2},
        {"only a terminator", nul + "x", {}, {}, 0, '\0', "", 1, "x", 2},
        {"other terminator keeps zero bytes", std::string("a\0b;c", 5), {}, {}, 0, ';',
         std::string("a\0b", 3), 1, "c", 2},
        {"pieces are taken as they arrive", "Hello" + nul + "x", {2, 3, 2}, {}, 0, '\0', "Hello",
         1, "x", 6},
        {"terminator alone in its piece", "ab" + nul + "c", {2, 1, 1}, {}, 0, '\0', "ab", 1, "c",
         4},
        {"peer closes mid-string", "Do", {}, {}, 0, '\0', "Do", 0, "", 3},
        {"peer closes before anything", "", {}, {}, 0, '\0', "", 0, "", 1},
        {"reset mid-string", "Do", {1, 1}, {}, 104, '\0', "Do", Sockets::socketError, "", 5},
        {"error while looking", "Done" + nul, {}, {moves(2), moves(2), fails(104)}, 0, '\0',
         "Do", Sockets::socketError, "ne" + nul, 3},
        {"error while taking", "Done" + nul, {}, {moves(2), fails(104)}, 0, '\0', "",
         Sockets::socketError, "Done" + nul, 2, 2},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        fresh.incoming = c.incoming;
        fresh.pieces = c.pieces;
        fresh.recvSteps = c.receives;
        fresh.resetError = c.resetError;
        EXPECT_EQ(socket.recvString(c.terminator), c.result);
        EXPECT_EQ(socket.getLastResult(), c.lastResult);
        EXPECT_EQ(incomingLeft(), c.left);
        EXPECT_EQ(count(Fn::recv), c.calls);
        // The bytes gone from incoming are those taken successfully. A failed take removes nothing
        // but did ask, hence notTaken: in "error while taking" all 5 bytes are left, so 5 - 5 + 2
        // gives the 2 requested.
        expectPeeksAndTakes(callsTo(Fn::recv), c.incoming.size() - c.left.size() + c.notTaken);
        for (const Call& call : callsTo(Fn::recv)) {
            EXPECT_EQ(call.handle, connected);
        }
    }
}

// A bound of 4 allows 4 content bytes plus the terminator, so up to 5 bytes may be looked at. If
// those 5 hold no terminator the message is too long: they are taken, the result is empty and the
// last result is tooLong. "abcde" thus leaves its terminator in the stream, and "abcdefghij"
// leaves "fghij" and the terminator. Whether the peer closes afterwards makes no difference, as
// the row with "abcde" and a close shows.
TEST_F(TransferTest, BoundedRecvStringTakesAtMostOneBytePastItsBound) {
    constexpr int tooLong = Sockets::Socket::tooLong;
    struct Case {
        const char* name;
        std::string incoming;
        std::deque<std::size_t> pieces;
        std::size_t bound;
        std::string result;
        int lastResult;
        std::string left;
    };
    // clang-format off
    const Case cases[] = {
        {"bound - 1 bytes", "abc" + nul + "z", {}, 4, "abc", 1, "z"},
        {"bound bytes", "abcd" + nul + "z", {}, 4, "abcd", 1, "z"},
        {"bound + 1 bytes", "abcde" + nul + "z", {}, 4, "", tooLong, nul + "z"},
        {"far longer", "abcdefghij" + nul + "z", {}, 4, "", tooLong, "fghij" + nul + "z"},
        {"bound bytes, terminator in the next piece", "abcd" + nul + "z", {4, 2}, 4, "abcd", 1,
         "z"},
        {"bound bytes, terminator and more in the next piece", "abcd" + nul + "z", {3, 3}, 4,
         "abcd", 1, "z"},
        {"bound + 1 bytes in single bytes", "abcde" + nul + "z", {1, 1, 1, 1, 1, 2}, 4, "",
         tooLong, nul + "z"},
        {"bound bytes, then a close", "abcd", {}, 4, "abcd", 0, ""},
        {"bound + 1 bytes, then a close", "abcde", {}, 4, "", tooLong, ""},
        {"bound 0, empty message", nul + "z", {}, 0, "", 1, "z"},
        {"bound 0, one byte", "a" + nul, {}, 0, "", tooLong, nul},
        {"closed before anything", "", {}, 4, "", 0, ""},
        {"bound above the first look", std::string(3001, 'x') + nul + "z", {}, 2999, "",
         tooLong, "x" + nul + "z"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        fresh.incoming = c.incoming;
        fresh.pieces = c.pieces;
        EXPECT_EQ(socket.recvString('\0', c.bound), c.result);
        EXPECT_EQ(socket.getLastResult(), c.lastResult);
        EXPECT_EQ(incomingLeft(), c.left);
        // No call looks further than the byte that would break the bound.
        std::size_t taken = 0;
        for (const Call& call : callsTo(Fn::recv)) {
            // The allowance shrinks with each take. For "abcd" in pieces of 3 and 3 with bound 4,
            // the first look may ask for 5 and, once 3 are taken, the next for 2: just "d" and the
            // terminator, so "z" is not even seen.
            EXPECT_LE(static_cast<std::size_t>(call.arg), c.bound + 1 - taken);
            if (call.flags == 0) {
                taken += static_cast<std::size_t>(call.arg);
            }
        }
        expectPeeksAndTakes(callsTo(Fn::recv), c.incoming.size() - c.left.size());
    }
}

// Looks at memory instead of calls: the largest allocation during a receive has to follow the
// message or its bound, not the amount of data queued behind it.
TEST_F(TransferTest, RecvStringHoldsNoMoreThanItsMessageNeeds) {
    const std::string behind(1 << 20, 'b');
    struct Case {
        const char* name;
        std::string incoming;
        std::deque<std::size_t> pieces;
        std::size_t bound;
        std::size_t result;
        // The upper limit for the largest allocation. The 64 bytes above the bound leave room for
        // a terminator and rounding but not for plain doubling: growing from 131072 would reach
        // 262144, well over 200064.
        std::size_t most;
    };
    const Case cases[] = {
        // A megabyte waits behind a short message, and the system says so.
        {"unbounded, short message", std::string(100, 'a') + nul + behind, {}, unbounded, 100, 256},
        {"bounded, short message", std::string(100, 'a') + nul + behind, {}, 200000, 100, 256},
        // The string must not double past the bound on its way there.
        {"a megabyte against the bound", behind, {}, 200000, 0, 200000 + 64},
        {"a megabyte against the bound, in pieces", behind, std::deque<std::size_t>(256, 4096),
         200000, 0, 200000 + 64},
        {"exactly the bound", std::string(200000, 'a') + nul, {}, 200000, 200000, 200000 + 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        fresh.incoming = c.incoming;
        fresh.pieces = c.pieces;
        std::size_t largest = 0;
        std::size_t received = 0;
        {
            // The watch covers the receive alone. Filling the script before it and the
            // expectations after it allocate as well, and would blur the figure.
            const Allocations::Watch watch;
            // Only the size is kept, so the returned string is gone before the checks. The
            // unbounded case uses the call without a bound, so that form is measured too.
            received =
                (c.bound == unbounded ? socket.recvString('\0') : socket.recvString('\0', c.bound))
                    .size();
            largest = watch.largest();
        }
        EXPECT_EQ(received, c.result);
        EXPECT_LE(largest, c.most);
    }
}

// Twenty different letters, so a piece that is skipped, repeated or sent from the wrong offset
// changes the text and cannot go unnoticed.
const std::string twenty = "abcdefghijklmnopqrst";

// After 7 of 20 bytes the next call offers the other 13, starting at offset 7. A send that moves 0
// bytes counts as failure, since repeating it might never finish. An invalid handle is not caught
// beforehand: the platform call is made once and its failure gives the result.
TEST_F(TransferTest, SendBufferSendsTheWholeCountInAsManyCallsAsNeeded) {
    struct Case {
        const char* name;
        SocketHandle handle;
        std::size_t bytes;
        std::deque<Step> sends;
        bool result;
        std::vector<std::string> offered;
    };
    // clang-format off
    const Case cases[] = {
        {"pieces of 7 and 13", connected, 20, {moves(7), moves(13)}, true,
         {twenty, twenty.substr(7)}},
        {"a send of 0 bytes fails", connected, 20, {moves(7), moves(0)}, false,
         {twenty, twenty.substr(7)}},
        {"an error fails", connected, 20, {fails(32)}, false, {twenty}},
        {"count 0 makes no call", connected, 0, {}, true, {}},
        {"no handle fails after one call", invalidSocket, 20, {}, false, {twenty}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset().sendSteps = c.sends;
        Probe sender(c.handle);
        EXPECT_EQ(sender.sendBuffer(c.bytes, twenty.data()), c.result);
        EXPECT_EQ(data(callsTo(Fn::send)), c.offered);
    }
}

// Each call asks for what is still lacking: 20, then 13 after 7 bytes arrive, or 15 after 5. A
// close before the count is reached is a failure, yet the bytes already received stay in the
// buffer.
TEST_F(TransferTest, RecvBufferFillsTheWholeCountOrKeepsWhatArrived) {
    struct Case {
        const char* name;
        SocketHandle handle;
        std::size_t bytes;
        std::string incoming;
        std::deque<Step> receives;
        bool result;
        std::vector<std::int64_t> requested;
        std::size_t arrived;
    };
    // clang-format off
    const Case cases[] = {
        {"pieces of 7 and 13", connected, 20, twenty, {moves(7), moves(13)}, true, {20, 13}, 20},
        {"peer closes after 5 bytes", connected, 20, twenty.substr(0, 5), {}, false, {20, 15}, 5},
        {"an error after 7 bytes", connected, 20, twenty, {moves(7), fails(104)}, false,
         {20, 13}, 7},
        {"count 0 makes no call", connected, 0, twenty, {}, true, {}, 0},
        {"no handle fails after one call", invalidSocket, 20, twenty, {}, false, {20}, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        fresh.incoming = c.incoming;
        fresh.recvSteps = c.receives;
        Probe receiver(c.handle);
        // The filler does not occur in the incoming text, so a write beyond the bytes that arrived
        // would replace a '#' and be seen.
        std::string buffer(20, '#');
        EXPECT_EQ(receiver.recvBuffer(c.bytes, buffer.data()), c.result);
        EXPECT_EQ(requested(Fn::recv), c.requested);
        // What arrived is in place, in order; the rest of the buffer is untouched.
        EXPECT_EQ(buffer, twenty.substr(0, c.arrived) + std::string(20 - c.arrived, '#'));
    }
}

// Unlike sendBuffer and recvBuffer, these make one call each and do not retry: 3 of 10 bytes sent
// comes back as 3. The scripted 0 is also returned as it is, although "z" is still waiting.
TEST_F(TransferTest, SendSomeAndRecvSomePassThePlatformResultThrough) {
    script.sendSteps = {moves(3), fails(32)};
    script.incoming = "xyz";
    script.recvSteps = {moves(2), fails(104), moves(0)};
    char buffer[8] = {};
    EXPECT_EQ(socket.sendSome(10, "0123456789"), 3);
    EXPECT_EQ(socket.sendSome(10, "0123456789"), Sockets::socketError);
    EXPECT_EQ(socket.recvSome(sizeof buffer, buffer), 2);
    EXPECT_EQ(socket.recvSome(sizeof buffer, buffer), Sockets::socketError);
    EXPECT_EQ(socket.recvSome(sizeof buffer, buffer), 0);
    EXPECT_EQ(requested(Fn::send), (std::vector<std::int64_t>{10, 10}));
    // Round brackets make three elements of the buffer's size, {8, 8, 8}. Braces around the same
    // two values would make a list of 3 and 8.
    EXPECT_EQ(requested(Fn::recv), (std::vector<std::int64_t>(3, sizeof buffer)));
}

TEST_F(TransferTest, BytesWaitingReportsTheQueryAndZeroWhenItFails) {
    // The second argument of fails is a value the query stores although it fails. Because the
    // answer is then 0, a caller cannot tell a failed query from an empty socket by the count.
    script.querySteps = {reports(12), fails(9, 77)};
    EXPECT_EQ(socket.bytesWaiting(), 12u);
    EXPECT_EQ(socket.bytesWaiting(), 0u) << "a failed query stored 77, which must not be trusted";
    for (const Call& call : callsTo(Fn::ioControl)) {
        EXPECT_EQ(call.handle, connected);
        EXPECT_EQ(call.arg, P::commandBytesReadable);
    }
    EXPECT_EQ(count(Fn::ioControl), 2u);
}

// The number of queries is the timeout divided by the interval, with at least one: 1000 / 100
// gives 10, while 50 / 100 gives 0 and still asks once. An interval of 0 also asks once. Data ends
// the wait early, and a failed query counts as no data even though it stored a 5.
TEST_F(TransferTest, WaitForDataQueriesAndSleepsAsTheIntervalAllows) {
    struct Case {
        const char* name;
        std::size_t timeout;
        std::size_t interval;
        std::deque<Step> queries;
        bool result;
        std::size_t queriesMade;
    };
    // clang-format off
    const Case cases[] = {
        {"no data: 10 queries, 9 sleeps", 1000, 100, {}, false, 10},
        {"timeout below the interval: one query", 50, 100, {}, false, 1},
        {"interval 0: one query", 100, 0, {}, false, 1},
        {"data waiting: true at once", 1000, 100, {reports(4)}, true, 1},
        {"data on the third query", 1000, 100, {reports(0), reports(0), reports(4)}, true, 3},
        {"failing queries count as no data", 300, 100, {fails(9, 5), fails(9, 5), fails(9, 5)},
         false, 3},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset().querySteps = c.queries;
        EXPECT_EQ(socket.waitForData(c.timeout, c.interval), c.result);
        EXPECT_EQ(count(Fn::ioControl), c.queriesMade);
        EXPECT_EQ(
            requested(Fn::sleepFor),
            std::vector<std::int64_t>(c.queriesMade - 1, static_cast<std::int64_t>(c.interval)));
    }
}

// Three waits of 10 queries and 9 sleeps add up to 30 and 27. A poll count kept from one call to
// the next, or shared between sockets, would cut the later waits short and lower both totals.
TEST_F(TransferTest, EveryWaitForDataCallCountsItsPollsAfresh) {
    Probe another(connected + 1);
    EXPECT_FALSE(socket.waitForData(1000, 100));
    EXPECT_FALSE(socket.waitForData(1000, 100));
    EXPECT_FALSE(another.waitForData(1000, 100));
    EXPECT_EQ(count(Fn::ioControl), 30u);
    EXPECT_EQ(count(Fn::sleepFor), 27u);
}

}  // namespace
}  // namespace Scripted
