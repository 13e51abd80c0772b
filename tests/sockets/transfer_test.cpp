// Data transfer over real loopback connections: the bytes on the wire, message boundaries, ends
// of stream, and sockets moved while their connection is live.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sockets/loopback.h"
#include "tests/support/string_model.h"

namespace {

using Loopback::connectedPair;
using Loopback::Probe;
using Loopback::readToEnd;
using Sockets::Socket;

// The 256 byte values in order, and a 20-byte buffer that holds a terminator byte inside.
std::string allBytes(int first = 0, int last = 255) {
    std::string bytes;
    for (int value = first; value <= last; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

const std::string twenty = allBytes(0, 19);

class Transfer : public ::testing::Test {
  protected:
    Sockets::SocketSystem system;
    Loopback::Pair pair = connectedPair();
};

TEST_F(Transfer, MessagesPutExactlyTheirBytesOnTheWire) {
    struct Case {
        const char* name;
        std::function<bool(Socket&)> send;
        std::string wire;
    };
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
        Loopback::Pair wire = connectedPair();
        EXPECT_TRUE(c.send(wire.local));
        wire.local.shutDownSend();
        EXPECT_EQ(readToEnd(wire.peer), c.wire);
    }
}

TEST_F(Transfer, StringReceiverTakesNothingBeyondItsTerminator) {
    ASSERT_TRUE(Loopback::rawSend(pair.peer, std::string("Done\0", 5) + twenty));
    Probe local(std::move(pair.local));
    EXPECT_EQ(local.recvString('\0'), "Done");
    EXPECT_EQ(local.last(), 1);
    std::array<char, 20> buffer{};
    ASSERT_TRUE(local.recvBuffer(buffer.size(), buffer.data()));
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), twenty);
}

TEST_F(Transfer, TerminatorInsideAStringSplitsItInTwo) {
    ASSERT_TRUE(pair.local.sendString(std::string("ab\0cd", 5), '\0'));
    EXPECT_EQ(pair.peer.recvString('\0'), "ab");
    EXPECT_EQ(pair.peer.recvString('\0'), "cd");
}

TEST_F(Transfer, EveryByteValueRoundTrips) {
    const std::string bytes = allBytes();
    ASSERT_TRUE(pair.local.sendBuffer(bytes.size(), bytes.data()));
    std::string received(bytes.size(), '\0');
    ASSERT_TRUE(pair.peer.recvBuffer(received.size(), received.data()));
    EXPECT_EQ(received, bytes);

    // A string may hold any byte but its terminator.
    for (const char terminator : {'\0', '\xff'}) {
        const std::string text = terminator == '\0' ? allBytes(1, 255) : allBytes(0, 254);
        ASSERT_TRUE(pair.local.sendString(text, terminator));
        EXPECT_EQ(pair.peer.recvString(terminator), text);
    }
}

TEST_F(Transfer, EmptyStringAndClosedPeerAreToldApartByLastResult) {
    ASSERT_TRUE(pair.peer.sendString("", '\0'));
    pair.peer.close();
    Probe local(std::move(pair.local));
    EXPECT_EQ(local.recvString('\0'), "");
    EXPECT_EQ(local.last(), 1);
    EXPECT_EQ(local.recvString('\0'), "");
    EXPECT_EQ(local.last(), 0);
}

TEST_F(Transfer, PeerClosingMidStringLeavesTheBytesThatArrived) {
    ASSERT_TRUE(Loopback::rawSend(pair.peer, "Hel"));
    pair.peer.close();
    Probe local(std::move(pair.local));
    EXPECT_EQ(local.recvString('\0'), "Hel");
    EXPECT_EQ(local.last(), 0);
}

TEST_F(Transfer, PeerClosingMidBufferFailsWithTheFirstBytesInPlace) {
    ASSERT_TRUE(Loopback::rawSend(pair.peer, twenty.substr(0, 5)));
    pair.peer.close();
    std::string buffer(20, '*');
    EXPECT_FALSE(pair.local.recvBuffer(buffer.size(), buffer.data()));
    EXPECT_EQ(buffer, twenty.substr(0, 5) + std::string(15, '*'));
}

TEST_F(Transfer, ConnectionResetEndsRecvBuffer) {
    // Closing with unread data makes the peer reset the connection instead of ending it.
    ASSERT_TRUE(pair.local.sendString("unread", '\0'));
    ASSERT_TRUE(pair.peer.waitForData(10000, 5));
    pair.peer.close();
    std::array<char, 20> buffer{};
    EXPECT_FALSE(pair.local.recvBuffer(buffer.size(), buffer.data()));
}

TEST_F(Transfer, MovedFromSocketLetsGoOfTheConnection) {
    const Sockets::SocketHandle handle = pair.local.getHandle();
    std::optional<Socket> target;
    {
        Socket source(std::move(pair.local));
        target.emplace(std::move(source));
        EXPECT_FALSE(source.validState());
        EXPECT_FALSE(source.shutDown());
        EXPECT_FALSE(source.shutDownSend());
        EXPECT_FALSE(source.shutDownRecv());
    }  // the moved-from sockets are destroyed here; the connection must live on
    EXPECT_EQ(target->getHandle(), handle);
    ASSERT_TRUE(target->sendString("after the move", '\0'));
    EXPECT_EQ(pair.peer.recvString('\0'), "after the move");
}

TEST_F(Transfer, SelfMoveAssignmentKeepsTheConnection) {
    const Sockets::SocketHandle handle = pair.local.getHandle();
    Socket& alias = pair.local;
    pair.local = std::move(alias);
    EXPECT_EQ(pair.local.getHandle(), handle);
    ASSERT_TRUE(pair.local.sendString("still here", '\0'));
    EXPECT_EQ(pair.peer.recvString('\0'), "still here");
}

TEST_F(Transfer, MoveAssignmentReleasesTheConnectionTheTargetHeld) {
    Loopback::Pair other = connectedPair();
    pair.local = std::move(other.local);
    EXPECT_FALSE(other.local.validState());
    EXPECT_EQ(readToEnd(pair.peer), std::string());
    ASSERT_TRUE(pair.local.sendString("moved in", '\0'));
    EXPECT_EQ(other.peer.recvString('\0'), "moved in");
}

TEST_F(Transfer, HalfCloseEndsOneDirectionOnly) {
    EXPECT_TRUE(pair.local.shutDownSend());
    EXPECT_TRUE(pair.local.validState());
    EXPECT_EQ(readToEnd(pair.peer), std::string());
    ASSERT_TRUE(pair.peer.sendString("reply", '\0'));
    EXPECT_EQ(pair.local.recvString('\0'), "reply");
}

// A peer that sends a stream piece by piece, each once the receiving end has taken in the one
// before (or after 5 s), so that the receiver finds the stream cut where the pieces say, and
// then closes or resets the connection. Every connection is made to one listener.
class PiecesPeer {
  public:
    PiecesPeer() {
        listener.bind();
        listener.listen();
    }

    // Sends stream to a new connection's receiving end on a thread of its own and runs receive
    // on the receiving end meanwhile.
    template <typename Receive>
    void run(const StringModel::PeerStream& stream, Receive receive) {
        Socket receiving = TestSupport::rawConnect("127.0.0.1", listener.localPort());
        Socket sending = listener.accept();
        if (stream.reset) {
            // Unread bytes at the sending end make its close a reset.
            ASSERT_TRUE(Loopback::rawSend(receiving, "x"));
            ASSERT_TRUE(sending.waitForData(10000, 1));
        }
        const Sockets::SocketHandle watched = receiving.getHandle();
        std::thread sender([&] {
            size_t at = 0;
            for (const size_t piece : stream.pieces) {
                Loopback::rawSend(sending, stream.bytes.substr(at, piece));
                at += piece;
                for (int i = 0; i < 50000 && waiting(watched) != 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
            // Wine reports a reset only to a receive that is blocked when it arrives (a later one
            // reads an orderly end), so the receiver gets time to block in its next receive.
            if (stream.reset) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            sending.close();
        });
        receive(receiving);
        sender.join();
    }

  private:
    static unsigned long waiting(Sockets::SocketHandle handle) {
        unsigned long count = 0;
        Loopback::P::ioControl(handle, Loopback::P::commandBytesReadable, &count);
        return count;
    }

    Sockets::SocketListener listener{0, Sockets::IP4};
};

class Strings : public ::testing::Test {
  protected:
    Sockets::SocketSystem system;
    PiecesPeer peer;
};

TEST_F(Strings, BoundedStringTakesAtMostOneBytePastItsBound) {
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::string sent;
        std::vector<size_t> pieces;
        std::string result;
        int lastResult;
        std::string left;
    };
    constexpr size_t bound = 4;
    constexpr int tooLong = Socket::tooLong;
    const std::vector<Case> cases = {
        {"bound - 1 bytes", "abc" + nul + "z", {5}, "abc", 1, "z"},
        {"bound bytes", "abcd" + nul + "z", {6}, "abcd", 1, "z"},
        {"bound + 1 bytes", "abcde" + nul + "z", {7}, "", tooLong, nul + "z"},
        {"bound bytes, terminator in the next receive", "abcd" + nul + "z", {4, 2}, "abcd", 1, "z"},
        {"bound + 1 bytes across receives", "abcde" + nul + "z", {2, 2, 3}, "", tooLong, nul + "z"},
        {"bound + 1 bytes, then a close", "abcde", {5}, "", tooLong, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.run({c.sent, c.pieces, false}, [&](Socket& receiving) {
            EXPECT_EQ(receiving.recvString('\0', bound), c.result);
            EXPECT_EQ(receiving.getLastResult(), c.lastResult);
            EXPECT_EQ(readToEnd(receiving), c.left);
        });
    }
}

// The differential test over real connections: each stream is sent to two connections alike,
// and the library's calls on one give what the one-byte loop gives on the other.
TEST_F(Strings, ReceiveAsTheOneByteLoopDoes) {
    using StringModel::PeerStream;
    using StringModel::Receive;
    const std::string nul(1, '\0');
    std::mt19937 random(9070);
    std::vector<std::pair<PeerStream, std::vector<Receive>>> cases;
    const std::vector<std::string> streams = {
        "ab" + nul, nul + nul + "a" + nul,     "abc" + nul + "de" + nul,
        "abcdef",   nul + "abcde" + nul + "f",
    };
    for (const std::string& bytes : streams) {
        std::vector<std::vector<size_t>> splits = {{bytes.size()},
                                                   std::vector<size_t>(bytes.size(), 1)};
        splits.push_back(StringModel::randomSplit(bytes.size(), random));
        for (const std::vector<size_t>& pieces : splits) {
            for (const bool reset : {false, true}) {
                for (const size_t bound : {StringModel::unbounded, size_t{0}, size_t{2}}) {
                    cases.push_back({{bytes, pieces, reset},
                                     StringModel::stringCalls(bytes.size(), '\0', bound)});
                }
            }
        }
    }
    // Messages longer than one look at the stream, cut where the looks end.
    const std::string longer = std::string(70000, 'a') + nul + std::string(1500, 'b') + nul;
    for (const size_t bound :
         {StringModel::unbounded, size_t{70000}, size_t{69999}, size_t{1500}}) {
        cases.push_back({{longer, {2048, 16384, 50000, longer.size() - 68432}, bound == 1500},
                         std::vector<Receive>(3, {Receive::string, '\0', bound})});
    }
    for (const auto& [stream, calls] : cases) {
        std::ostringstream name;
        name << stream << "; calls";
        for (const Receive& call : calls) {
            name << " " << call;
        }
        SCOPED_TRACE(name.str());
        std::vector<StringModel::Outcome> expected;
        std::vector<StringModel::Outcome> actual;
        const auto nothingAfter = [](size_t) {};
        peer.run(stream, [&](Socket& receiving) {
            expected = StringModel::receiveAll(receiving, calls, true, nothingAfter);
        });
        peer.run(stream, [&](Socket& receiving) {
            actual = StringModel::receiveAll(receiving, calls, false, nothingAfter);
        });
        EXPECT_EQ(actual, expected);
    }
}

}  // namespace
