// Strings and buffers over TLS: the bound, SocketReader, messages split across records, and the
// ends of a stream told apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sockets/socket_reader.h"
#include "tests/support/log_capture.h"
#include "tests/tls/loop_support.h"
#include "tests/tls/tls_support.h"

namespace {

using LoopSupport::Mode;
using Sockets::TlsSocket;
using testing::HasSubstr;

struct BoundCase {
    std::size_t length;
    std::size_t bound;
    // Sent in this many parts, a moment apart, so that the receive waits between them.
    std::size_t parts = 1;
};

// The receiving end on a thread of its own, or on an event loop.
class TlsStringBound : public testing::TestWithParam<std::tuple<BoundCase, Mode>> {};

// A message within its bound arrives whole; a longer one gives tooLong after taking exactly
// bound + 1 of its bytes, so that the rest of it is what the next receive sees.
TEST_P(TlsStringBound, TakesAtMostOneByteBeyondTheBound) {
    const BoundCase& c = std::get<BoundCase>(GetParam());
    TestSupport::LogCapture log;
    LoopSupport::Pair pair = LoopSupport::connectedPair(std::get<Mode>(GetParam()));
    const std::string message(c.length, 'm');
    // A receive that takes more than it may waits for bytes that never come: bounded here.
    ASSERT_TRUE(pair.client.setReceiveTimeout(std::chrono::seconds(10)));
    std::thread sender([&] {
        const std::size_t part = c.length / c.parts;
        for (std::size_t i = 1; i < c.parts; ++i) {
            pair.server.sendBuffer(part, message.data() + (i - 1) * part);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::size_t sent = (c.parts - 1) * part;
        pair.server.sendString(message.substr(sent), '\0');
    });
    const std::string received = pair.client.recvString('\0', c.bound);
    if (c.length <= c.bound) {
        EXPECT_EQ(received, message);
        EXPECT_EQ(pair.client.getLastResult(), 1);
    } else {
        EXPECT_EQ(received, "");
        EXPECT_EQ(pair.client.getLastResult(), TlsSocket::tooLong);
        EXPECT_EQ(pair.client.recvString('\0').size(), c.length - c.bound - 1);
        EXPECT_EQ(pair.client.getLastResult(), 1);
    }
    sender.join();
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsStringBound,
    testing::Combine(testing::Values(BoundCase{0, 0}, BoundCase{1, 0}, BoundCase{10, 10},
                                     BoundCase{15, 10}, BoundCase{20000, 20000},
                                     BoundCase{100000, 65536}, BoundCase{300000, 1 << 20},
                                     BoundCase{15, 10, 3}, BoundCase{10, 10, 2},
                                     BoundCase{100000, 65536, 4}),
                     testing::ValuesIn(LoopSupport::modes)));

// A stream of messages cut into two records at every place, then sent a byte per record:
// recvString and a SocketReader find the same messages each time.
TEST(TlsFraming, MessagesSplitAcrossRecordsAtEveryPlace) {
    TestSupport::LogCapture log;
    TlsSupport::Pair pair = TlsSupport::connectedPair();
    const std::vector<std::string> messages = {"first", "", "second message", "x"};
    // With their terminators the messages take 6 + 1 + 15 + 2 = 24 bytes, so there are 23 places
    // to cut, 1 to 23.
    std::string stream;
    for (const std::string& message : messages) {
        stream += message;
        stream += '\0';
    }
    // Two passes over every cut: one read by recvString, one by a SocketReader.
    std::thread sender([&] {
        // Each pass sends 24 copies of the stream: 23 cut in two and one sent byte by byte. The
        // receiving loops count on exactly stream.size() copies per pass.
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t cut = 1; cut < stream.size(); ++cut) {
                // A cut at 6 ends the first record right after the terminator of "first"; a cut at
                // 8 parts the "s" of "second message" from the rest.
                ASSERT_EQ(pair.server.sendSome(cut, stream.data()), static_cast<int>(cut));
                ASSERT_TRUE(pair.server.sendBuffer(stream.size() - cut, stream.data() + cut));
            }
            for (const char byte : stream) {
                ASSERT_EQ(pair.server.sendSome(1, &byte), 1);
            }
        }
        pair.server.shutDownSend();
    });
    // Rounds 1 to 23 match the cuts; round 24 reads the copy sent a byte per record, though a
    // failure there also prints "cut at".
    for (std::size_t round = 1; round <= stream.size(); ++round) {
        for (const std::string& message : messages) {
            ASSERT_EQ(pair.client.recvString('\0'), message) << "cut at " << round;
            ASSERT_EQ(pair.client.getLastResult(), 1);
        }
    }
    // Made only after recvString has taken the whole first pass, so the reader starts at a message
    // boundary.
    Sockets::SocketReader reader(pair.client, 7);
    for (std::size_t round = 1; round <= stream.size(); ++round) {
        for (const std::string& message : messages) {
            // The longest message has 14 characters, so the bound of 64 is never what ends a
            // receive here.
            ASSERT_EQ(reader.recvString('\0', 64), message) << "cut at " << round;
            ASSERT_EQ(reader.getLastResult(), 1);
        }
    }
    EXPECT_EQ(reader.recvString('\0'), "");
    // The stream ended after the second pass. The empty string alone would look like the empty
    // message in the list; the result tells them apart, 0 here and 1 there.
    EXPECT_EQ(reader.getLastResult(), 0);
    sender.join();
}

TEST(TlsFraming, SocketReaderCarriesStringsAndBuffers) {
    TestSupport::LogCapture log;
    TlsSupport::Pair pair = TlsSupport::connectedPair();
    constexpr int count = 2000;
    std::thread sender([&] {
        for (int i = 0; i < count; ++i) {
            // Message i is i % 300 letters followed by its number, so 301 gives "a301". The number
            // exposes a lost, repeated or reordered message, and the lengths keep shifting where
            // messages fall in the records.
            pair.server.sendString(
                std::string(static_cast<std::size_t>(i % 300), 'a') + std::to_string(i), '\n');
        }
        // Exactly 20 characters go out, without a terminator, so the receiver has to know the
        // length.
        pair.server.sendBuffer(20, "twenty bytes exactly");
        pair.server.shutDown();
    });
    Sockets::SocketReader reader(pair.client);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(reader.recvString('\n'),
                  std::string(static_cast<std::size_t>(i % 300), 'a') + std::to_string(i));
    }
    char buffer[20];
    // Read through the same reader as the strings, so bytes it may have taken in along with the
    // last line still reach the buffer.
    ASSERT_TRUE(reader.recvBuffer(sizeof buffer, buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), "twenty bytes exactly");
    EXPECT_FALSE(reader.recvBuffer(1, buffer));
    EXPECT_EQ(reader.getLastResult(), 0);
    sender.join();
}

struct EndCase {
    const char* name;
    bool closeNotify;
    // What the client socket's getLastResult() gives at the end of the stream, whichever operation
    // met it.
    int result;
};

class TlsStreamEnd : public testing::TestWithParam<std::tuple<EndCase, Mode>> {};

// A close-notify is an orderly end; a socket closed without one is a truncation, for a string,
// a buffer, a single receive and a reader (thread mode) alike. A string that a truncation cut is
// not handed out: it may be any prefix of what was sent.
TEST_P(TlsStreamEnd, IsToldApartFromATruncation) {
    const EndCase& c = std::get<EndCase>(GetParam());
    const Mode mode = std::get<Mode>(GetParam());
    TestSupport::LogCapture log;
    for (int operation = 0; operation < (mode == Mode::thread ? 4 : 3); ++operation) {
        LoopSupport::Pair pair = LoopSupport::connectedPair(mode);
        ASSERT_TRUE(pair.server.sendBuffer(4, "part"));
        if (c.closeNotify) {
            pair.server.shutDown();
        }
        pair.server.close();
        char buffer[8];
        const std::string cutString = c.closeNotify ? "part" : "";
        if (operation == 0) {
            EXPECT_EQ(pair.client.recvString('\0'), cutString);
        } else if (operation == 1) {
            EXPECT_FALSE(pair.client.recvBuffer(sizeof buffer, buffer));
            EXPECT_EQ(std::string(buffer, 4), "part");
        } else if (operation == 2) {
            ASSERT_EQ(pair.client.recvSome(sizeof buffer, buffer), 4);
            EXPECT_EQ(pair.client.recvSome(sizeof buffer, buffer),
                      c.closeNotify ? 0 : Sockets::socketError);
        } else {
            Sockets::SocketReader reader(*pair.client.threaded());
            EXPECT_EQ(reader.recvString('\0'), cutString);
            EXPECT_EQ(reader.getLastResult(), c.result);
        }
        EXPECT_EQ(pair.client.getLastResult(), c.result) << "operation " << operation;
        if (!c.closeNotify) {
            EXPECT_THAT(pair.client.tlsErrorText(), HasSubstr("unexpected eof"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsStreamEnd,
                         testing::Combine(testing::Values(EndCase{"close_notify", true, 0},
                                                          EndCase{"truncation", false,
                                                                  TlsSocket::truncated}),
                                          testing::ValuesIn(LoopSupport::modes)),
                         [](const testing::TestParamInfo<std::tuple<EndCase, Mode>>& row) {
                             return std::string(std::get<EndCase>(row.param).name) + "_" +
                                    LoopSupport::nameOf(std::get<Mode>(row.param));
                         });

class TlsReceiveTime : public testing::TestWithParam<Mode> {};

// A receive that runs out of time fails without breaking the connection: made again, it gets the
// message.
TEST_P(TlsReceiveTime, ATimedOutReceiveCanBeMadeAgain) {
    TestSupport::LogCapture log;
    LoopSupport::Pair pair = LoopSupport::connectedPair(GetParam());
    ASSERT_TRUE(pair.client.setReceiveTimeout(std::chrono::milliseconds(50)));
    EXPECT_EQ(pair.client.recvString('\0'), "");
    EXPECT_EQ(pair.client.getLastResult(), Sockets::socketError);
    EXPECT_TRUE(Sockets::isTimeout(Sockets::lastError()));
    EXPECT_EQ(pair.client.tlsErrorText(), "receive timed out");
    ASSERT_TRUE(pair.server.sendString("late", '\0'));
    EXPECT_EQ(pair.client.recvString('\0'), "late");
    EXPECT_EQ(pair.client.getLastResult(), 1);
}

}  // namespace

namespace {

// A receive deadline bounds a TLS receive however the bytes trickle in; cleared, the connection
// goes on.
TEST_P(TlsReceiveTime, AReceiveDeadlineEndsATricklingMessage) {
    TestSupport::LogCapture log;
    LoopSupport::Pair pair = LoopSupport::connectedPair(GetParam());
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        for (int i = 0; i < 100 && !stop.load(); ++i) {
            pair.server.sendSome(1, "t");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(pair.client.setReceiveDeadline(started + std::chrono::milliseconds(200)));
    const std::string part = pair.client.recvString('\0');
    const auto took = std::chrono::steady_clock::now() - started;
    stop.store(true);
    trickler.join();
    EXPECT_EQ(pair.client.getLastResult(), Sockets::socketError);
    EXPECT_TRUE(Sockets::isTimeout(Sockets::lastError()));
    EXPECT_EQ(pair.client.tlsErrorText(), "receive timed out");
    EXPECT_FALSE(part.empty());
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    ASSERT_TRUE(pair.client.setReceiveDeadline(std::chrono::steady_clock::time_point::max()));
    ASSERT_TRUE(pair.server.sendString("after", '\0'));
    EXPECT_THAT(pair.client.recvString('\0'), testing::EndsWith("after"));
    EXPECT_EQ(pair.client.getLastResult(), 1);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Tls, TlsReceiveTime, testing::ValuesIn(LoopSupport::modes),
                         [](const testing::TestParamInfo<Mode>& row) {
                             return std::string(LoopSupport::nameOf(row.param));
                         });
