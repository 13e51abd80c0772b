// ClientHandler behind a listener, met by peers that build the wire format byte by byte.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/programs/handler_fixture.h"
#include "tests/programs/wire_peer.h"
#include "tests/support/start_gate.h"

namespace ProgramsTest {
namespace {

// The rows expect commands to match whole and in this case: "test_string_handling" is only logged.
// Inside a running string test the same texts are plain messages and are echoed, so they carry no
// command meaning there.
const std::string stringCommand = "TEST_STRING_HANDLING";
const std::string bufferCommand = "TEST_BUFFER_HANDLING";
const std::string stringTitle =
    "\n  String handling test on server\n --------------------------------";
const std::string bufferTitle =
    "\n  Buffer handling test on server\n --------------------------------";
// The leading line break keeps these verdicts from matching peer text that the handler logs,
// because a line break in such text is shown as the four characters \x0a. The shared fixture
// spells out both "passed" lines itself, so a change of wording has to be made in both places.
const std::string stringPassed = "\n  ----String Handling test passed\n";
const std::string stringFailed = "\n  ----String Handling test failed\n";
const std::string bufferPassed = "\n  ----Buffer Handling test passed\n";
const std::string stringEnd = "\n  End of string handling test";

// Fits only text that is logged as it came. Text with control bytes is logged escaped while the
// echo on the wire keeps the raw bytes, so the row with forged text writes its lines by hand.
std::vector<std::string> echoedString(const std::string& text) {
    return {"\n  server rcvd : " + text, "\n  server sent : " + text};
}

// One connection: what the peer sends, what must come back, whether the peer then closes (or
// else the server must close after "Done"), and every line the handler logs, in order.
struct Exchange {
    std::string name;
    std::string sent;
    // Its size is also the number of bytes the test reads. Unknown commands and the command that
    // opens a test add nothing to it.
    std::string reply;
    // Also false in the rows with an over-long message, where the server closes without having
    // received "Done".
    bool peerCloses;
    // Joined without separators and compared with the whole log, so each entry brings its own line
    // breaks and one extra or missing line fails the row.
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Exchange. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Exchange& exchange, std::ostream* out) {
    *out << exchange.name;
}

// Flattens the groups in order, so that a row can mix literal lines with the lists above and the
// result of echoedString.
std::vector<std::string> concat(std::vector<std::vector<std::string>> groups) {
    std::vector<std::string> lines;
    for (const auto& group : groups) {
        lines.insert(lines.end(), group.begin(), group.end());
    }
    return lines;
}

const std::vector<std::string> doneLines = {"\n  server rcvd command: Done",
                                            "\n  server sent : Done"};
// The end of a connection reaches the handler's command loop as an empty command, hence the first
// line with nothing after its colon. An over-long message is treated the same way and leaves the
// same two lines.
const std::vector<std::string> closedLines = {"\n  server rcvd command: ",
                                              "\n  client connection closed"};

// The bound is written out here and in the row for a command at the bound, while the messages are
// built from ClientHandler::maxMessageLength. If that constant changes, both texts must change
// with it.
const std::string overLongLine = "\n  server rcvd message longer than 65536 bytes";

std::vector<Exchange> exchanges() {
    // The longest text that is still accepted. With its closing zero byte it is a valid message;
    // with one more 'x' and no zero byte it is 65537 bytes and over the bound.
    const std::string atBound(ClientHandler::maxMessageLength, 'x');
    // The zero byte is added as a counted string, since a literal starting with \0 would convert
    // to an empty std::string. The whole buffer is echoed and logged as received, but the "sent"
    // line stops at the first zero and so shows no text.
    const std::string zeroFirst = bufferMessage(std::string(1, '\0') + "TEST_END");
    // 14 characters, filled up with five full stops to 19 bytes before the zero byte. The end
    // marker counts wherever it stands in a buffer, whereas a string message has to equal it:
    // "TEST_END!" ends nothing.
    const std::string endInside = bufferMessage("ab TEST_END cd");
    // Peer text that would forge a verdict line and clear the terminal: it is echoed as it came,
    // and the console shows its control bytes escaped.
    const std::string forged = "x" + stringPassed + "\x1b[2J\x1b[H";
    // The doubled backslashes stand for the visible characters on the console. Both line breaks of
    // the verdict become \x0a and both escape bytes become \x1b, while printable characters stay
    // as they are.
    const std::string forgedShown = "x\\x0a  ----String Handling test passed\\x0a\\x1b[2J\\x1b[H";
    // A hex escape takes in every hex digit after it; \x7f ends here only because 'T' is not one.
    // The text holds the end marker, so this one buffer also ends the buffer test.
    const std::string forgedBuffer = bufferMessage("\r\x1b[1A\x7fTEST_END");
    return {
        {"UnknownCommandsAreLoggedAndGetNoReply",
         stringMessage("HELLO") + stringMessage("test_string_handling") + stringMessage("Done"),
         stringMessage("Done"), false,
         concat(
             {{"\n  server rcvd command: HELLO", "\n  server rcvd command: test_string_handling"},
              doneLines,
              closingLines})},
        {"CommandTextsInsideTheStringTestAreEchoedAndEndNothing",
         stringMessage(stringCommand) + stringMessage("Done") + stringMessage(bufferCommand) +
             stringMessage("TEST_END!") + stringMessage("TEST_END") + stringMessage("Done"),
         stringMessage("Done") + stringMessage(bufferCommand) + stringMessage("TEST_END!") +
             stringMessage("TEST_END") + stringMessage("Done"),
         false,
         concat({{"\n  server rcvd command: " + stringCommand, stringTitle},
                 echoedString("Done"),
                 echoedString(bufferCommand),
                 echoedString("TEST_END!"),
                 echoedString("TEST_END"),
                 {stringEnd, stringPassed},
                 doneLines,
                 closingLines})},
        {"BufferWithEmptyTextAndTestEndAfterItsZeroEndsTheBufferTest",
         stringMessage(bufferCommand) + zeroFirst + stringMessage("Done"),
         zeroFirst + stringMessage("Done"), false,
         concat({{"\n  server rcvd command: " + bufferCommand, bufferTitle,
                  "\n  server rcvd : " + zeroFirst,
                  "\n  server sent : ", "\n  End of buffer handling test", bufferPassed},
                 doneLines,
                 closingLines})},
        {"BufferWithTestEndInsideItsTextEndsTheBufferTest",
         stringMessage(bufferCommand) + endInside + stringMessage("Done"),
         endInside + stringMessage("Done"), false,
         concat({{"\n  server rcvd command: " + bufferCommand, bufferTitle,
                  "\n  server rcvd : " + endInside, "\n  server sent : ab TEST_END cd.....",
                  "\n  End of buffer handling test", bufferPassed},
                 doneLines,
                 closingLines})},
        {"ClientClosingBetweenStringMessagesLeavesTheTestPassed",
         stringMessage(stringCommand) + stringMessage("Hello World #1"),
         stringMessage("Hello World #1"), true,
         concat({{"\n  server rcvd command: " + stringCommand, stringTitle},
                 echoedString("Hello World #1"),
                 {stringEnd, stringPassed},
                 closedLines,
                 closingLines})},
        {"ClientClosingInsideABufferLeavesTheTestPassed",
         stringMessage(bufferCommand) + bufferMessage("Hello World #1").substr(0, 7), "", true,
         concat({{"\n  server rcvd command: " + bufferCommand, bufferTitle,
                  "\n  End of buffer handling test", bufferPassed},
                 closedLines,
                 closingLines})},
        {"ClientClosingAtOnceEndsTheConversation", "", "", true,
         concat({closedLines, closingLines})},
        // The server takes one byte past its bound of 65536 and closes: the peer sends exactly
        // that many, so that nothing is left unread to turn the close into a reset.
        {"CommandAtTheBoundIsTakenWhole", stringMessage(atBound) + stringMessage("Done"),
         stringMessage("Done"), false,
         concat({{"\n  server rcvd command: " + std::string(256, 'x') + "... (65536 bytes)"},
                 doneLines,
                 closingLines})},
        {"PeerControlBytesAreShownEscaped",
         stringMessage(forged) + stringMessage(stringCommand) + stringMessage(forged) +
             stringMessage("TEST_END") + stringMessage(bufferCommand) + forgedBuffer +
             stringMessage("Done"),
         stringMessage(forged) + stringMessage("TEST_END") + forgedBuffer + stringMessage("Done"),
         false,
         concat({{"\n  server rcvd command: " + forgedShown,
                  "\n  server rcvd command: " + stringCommand, stringTitle,
                  "\n  server rcvd : " + forgedShown, "\n  server sent : " + forgedShown},
                 echoedString("TEST_END"),
                 {stringEnd, stringPassed, "\n  server rcvd command: " + bufferCommand, bufferTitle,
                  "\n  server rcvd : \\x0d\\x1b[1A\\x7fTEST_END....." + std::string(1, '\0'),
                  "\n  server sent : \\x0d\\x1b[1A\\x7fTEST_END.....",
                  "\n  End of buffer handling test", bufferPassed},
                 doneLines,
                 closingLines})},
        {"OverLongCommandEndsTheConversationAsAClose", atBound + "x", "", false,
         concat({{overLongLine}, closedLines, closingLines})},
        {"OverLongMessageEndsTheStringTestAsAClose",
         stringMessage(stringCommand) + stringMessage("Hello World #1") + atBound + "x",
         stringMessage("Hello World #1"), false,
         concat({{"\n  server rcvd command: " + stringCommand, stringTitle},
                 echoedString("Hello World #1"),
                 {overLongLine, stringEnd, stringPassed},
                 closedLines,
                 closingLines})},
    };
}

// Each row gets a fresh fixture, with its own listener, log and connection count, so rows cannot
// see each other's lines.
class HandlerExchange : public HandlerTest, public testing::WithParamInterface<Exchange> {};

TEST_P(HandlerExchange, RepliesAndLogsAsTheConversationSays) {
    const Exchange& exchange = GetParam();
    WirePeer peer = connect();
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(exchange.sent));
    // Read before the peer closes, so that no echo is still unread at that point. Both sides are
    // std::string, so zero bytes inside the reply are compared too.
    EXPECT_EQ(peer.receive(exchange.reply.size()), exchange.reply);
    if (exchange.peerCloses) {
        // The handler is still waiting for input in these rows. Its terminating line, which
        // connectionLogs waits for, comes only after this close.
        peer.close();
    } else {
        EXPECT_TRUE(peer.atEnd());
    }
    const std::vector<std::string> logs = connectionLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], joined(exchange.lines));
}

INSTANTIATE_TEST_SUITE_P(Handler, HandlerExchange, testing::ValuesIn(exchanges()),
                         [](const testing::TestParamInfo<Exchange>& row) {
                             // GoogleTest makes this part of the test's name, so row names must be
                             // unique and hold only letters, digits and underscores.
                             return row.param.name;
                         });

using Handler = HandlerTest;

// The peer sends its whole string test and closes before reading any echo. Echoes after the
// close fail at some point (the peer's system answers them with a reset); the verdict must follow
// from whether all of them went out, and the next client must be served as usual.
TEST_F(Handler, ClientClosingBeforeReadingAnyEchoLeavesTheServerServing) {
    WirePeer vanishing = connect();
    ASSERT_TRUE(vanishing.connected());
    ASSERT_TRUE(vanishing.send(stringTest(ownTexts(1))));
    vanishing.close();

    // Waits for the first handler to finish before the second client connects, so the two logs do
    // not mix and can be split at the accept lines.
    const std::string first = firstLogAfterNextClientServed();
    // How many echoes go out before one fails depends on timing, so the expected verdict is worked
    // out from the log. If one text lacks its "sent" line, there must be no end line and one
    // "failed" verdict.
    const bool allEchoed = occurrences(first, "\n  server sent : ") == ownTexts(1).size();
    EXPECT_EQ(occurrences(first, stringEnd), allEchoed ? 1u : 0u) << first;
    EXPECT_EQ(occurrences(first, allEchoed ? stringPassed : stringFailed), 1u) << first;
    // Either way the handler goes on to read the next command and finds the connection closed, so
    // the last lines are the same.
    EXPECT_TRUE(first.ends_with(joined(concat({closedLines, closingLines})))) << first;
}

TEST_F(Handler, TwoHundredClientsAtOnceEachGetTheirOwnEchoes) {
    constexpr int clients = 200;
    std::vector<WirePeer> peers;
    peers.reserve(clients);
    for (int i = 0; i < clients; ++i) {
        // All connections are made on this thread before any other starts, because connect()
        // raises a plain counter that has no lock.
        peers.push_back(connect());
        ASSERT_TRUE(peers.back().connected()) << "peer " << i;
    }
    // One slot for each thread, sized beforehand, so the threads write without a lock. The main
    // thread reads the slots only after joining them all.
    std::vector<std::string> failures(clients);
    TestSupport::StartGate start(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // The index is captured by value because the loop goes on changing it; everything else is
        // captured by reference and outlives the joins.
        threads.emplace_back([&, i] {
            start.arriveAndWait();
            const testing::AssertionResult held =
                holdConversation(peers[static_cast<size_t>(i)], ownTexts(i));
            if (!held) {
                failures[static_cast<size_t>(i)] = held.message();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < clients; ++i) {
        EXPECT_EQ(failures[static_cast<size_t>(i)], "") << "peer " << i;
    }
    // A client can have its last reply before its handler has logged its last line, so the counts
    // below wait for all 200 handlers to terminate.
    ASSERT_TRUE(handlersDone());
    const std::string text = log.text();
    // The handlers' lines interleave here, so verdicts are counted over the whole log instead of
    // being split by connection. The last search leaves out the test's name and so covers both
    // kinds of failure.
    EXPECT_EQ(occurrences(text, stringPassed), static_cast<size_t>(clients));
    EXPECT_EQ(occurrences(text, bufferPassed), static_cast<size_t>(clients));
    EXPECT_EQ(occurrences(text, "test failed"), 0u);
}

// A peer that dribbles one byte every 50 ms sits in the middle of a string message while a
// normal conversation runs beside it: the normal one ends first, the slow message arrives whole.
TEST_F(Handler, SlowSenderDoesNotDelayAConversationBesideIt) {
    std::string slowText;
    // Adds 5 bytes a round and stops at exactly 400. With the first byte sent at once, the other
    // 399 at 50 ms each take about 20 seconds, which is the time the normal conversation has to
    // finish first.
    while (slowText.size() < 400) {
        slowText += "slow ";
    }
    WirePeer slow = connect();
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send(stringMessage(stringCommand) + slowText.substr(0, 1)));
    // The title shows that the slow connection's handler is already inside the string test before
    // the normal client connects.
    ASSERT_TRUE(log.waitForCount(stringTitle, 1, 30s)) << log.text();

    std::atomic<bool> normalDone{false};
    std::atomic<size_t> slowSent{1};
    std::thread slowSender([&] {
        size_t sent = 1;
        while (sent < slowText.size() && !normalDone.load()) {
            Sockets::sleepFor(50);
            slow.send(slowText.substr(sent, 1));
            // Stored after the send and the increment, so the value counts bytes already handed
            // over, beginning with the one sent along with the command.
            slowSent.store(++sent);
        }
        // The rest at once; after a full slow message a server serving one client at a time
        // would reach the normal conversation too, and the check below would fail.
        slow.send(slowText.substr(sent) + std::string(1, '\0') + stringMessage("TEST_END") +
                  stringMessage("Done"));
    });

    WirePeer normal = connect();
    // An ASSERT here would return from the test while slowSender is still joinable, and destroying
    // such a thread terminates the process.
    EXPECT_TRUE(holdConversation(normal, ownTexts(2)));
    // Read before the flag is raised, so that it tells how far the slow message was when the
    // normal conversation ended.
    const size_t sentWhenNormalEnded = slowSent.load();
    normalDone.store(true);
    // The sender thread uses the slow peer until it ends, so this thread touches that peer again
    // only after the join.
    slowSender.join();

    EXPECT_LT(sentWhenNormalEnded, slowText.size()) << "the normal conversation waited";
    // 400 bytes of text and its zero byte, 9 for "TEST_END" and 5 for "Done" with theirs: 415 in
    // all. The opening command is not echoed.
    EXPECT_EQ(slow.receive(slowText.size() + 1 + 9 + 5),
              stringMessage(slowText) + stringMessage("TEST_END") + stringMessage("Done"));
    EXPECT_TRUE(slow.atEnd());
}

}  // namespace
}  // namespace ProgramsTest
