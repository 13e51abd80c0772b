// The string and buffer receivers, the Socket's own and SocketReader's, over real loopback
// connections against the loop that receives one byte per call: streams sent in pieces that
// arrive as cut, ended by a close or a reset, short and long messages, bounds, and a long stream
// of mixed strings and buffers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/sockets/loopback.h"
#include "tests/support/receive_model.h"

namespace {

using ReceiveModel::End;
using ReceiveModel::PeerStream;
using ReceiveModel::Receive;
using ReceiveModel::Receiver;
using ReceiveModel::Transcript;
using ReceiveModel::unbounded;
using Sockets::Socket;

// Wine, which runs the Windows build here, reports a reset only to a receive that is blocked when
// it arrives (a later one reads an orderly end): there the peer gives the receiver time to block
// before it resets.
#ifdef _WIN32
constexpr bool resetNeedsABlockedReceive = true;
#else
constexpr bool resetNeedsABlockedReceive = false;
#endif

// A peer that sends a stream piece by piece, each once the receiving end has taken in the one
// before (or after 5 s), so that the receiver finds the stream cut where the pieces say, and then
// closes or resets the connection. Every connection is made to one listener.
class PiecesPeer {
  public:
    explicit PiecesPeer(Loopback::Transport transport)
        : listener(Loopback::listenerOver(transport)) {
        listener.bind();
        listener.listen();
    }

    // Sends stream to a new connection's receiving end on a thread of its own and runs receive
    // on the receiving end meanwhile.
    template <typename Receiving>
    void run(const PeerStream& stream, Receiving receive) {
        Socket receiving = Loopback::rawConnectTo(listener);
        Socket sending = listener.accept();
        if (stream.end == End::reset) {
            // Unread bytes at the sending end make its close a reset.
            ASSERT_TRUE(Loopback::rawSend(receiving, "x"));
            ASSERT_TRUE(sending.waitForData(10000, 1));
        }
        const Sockets::SocketHandle watched = receiving.getHandle();
        std::thread sender([&] {
            const std::vector<std::size_t> pieces =
                stream.pieces.empty() ? std::vector<std::size_t>{stream.bytes.size()}
                                      : stream.pieces;
            std::size_t at = 0;
            for (const std::size_t piece : pieces) {
                Loopback::rawSend(sending, stream.bytes.substr(at, piece));
                at += piece;
                for (int i = 0; i < 50000 && waiting(watched) != 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
            if (resetNeedsABlockedReceive && stream.end == End::reset) {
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

    Sockets::SocketListener listener;
};

// Over a TCP connection, and over a local socket where the system has them.
class ReceiversOverLoopback : public ::testing::TestWithParam<Loopback::Transport> {
  protected:
    Transcript received(const PeerStream& stream, const std::vector<Receive>& calls,
                        Receiver receiver) {
        Transcript run;
        peer.run(stream, [&](Socket& receiving) {
            run = ReceiveModel::receive(receiving, receiver, calls);
        });
        return run;
    }

    Sockets::SocketSystem system;
    PiecesPeer peer{GetParam()};
};

// Each case is sent to each receiver on a connection of its own and compared with the model.
class LoopbackDifferential : public ReceiversOverLoopback {
  protected:
    // Stops at the first difference: a case takes a connection and many cases would fail alike.
    void compare(const PeerStream& stream, const std::vector<Receive>& calls,
                 const std::vector<Receiver>& receivers) {
        for (const Receiver receiver : receivers) {
            if (HasFailure()) {
                return;
            }
            const std::string fault = ReceiveModel::difference(
                received(stream, calls, receiver), ReceiveModel::expected(stream, calls, receiver));
            if (!fault.empty()) {
                ADD_FAILURE() << ReceiveModel::describe(stream, receiver, calls) << "\n  " << fault;
            }
        }
    }
};

const auto transportName = [](const ::testing::TestParamInfo<Loopback::Transport>& row) {
    return std::string(Loopback::nameOf(row.param));
};
INSTANTIATE_TEST_SUITE_P(Over, ReceiversOverLoopback, ::testing::ValuesIn(Loopback::transports),
                         transportName);
INSTANTIATE_TEST_SUITE_P(Over, LoopbackDifferential, ::testing::ValuesIn(Loopback::transports),
                         transportName);

// Short streams at the cuts that tell (whole, a byte a piece, on either side of terminators) and
// one random cut; strings at several bounds, and buffers between strings.
TEST_P(LoopbackDifferential, ShortStreamsAtTellingCuts) {
    using namespace std::string_literals;
    struct Row {
        std::string bytes;
        char terminator;
    };
    const Row rows[] = {
        {"ab\0"s, '\0'},          {"\0\0a\0"s, '\0'},
        {"abc\0de\0"s, '\0'},     {"abcdef", '\0'},
        {"\0abcde\0f"s, '\0'},    {"ab;c", ';'},
        {"a;;bc;", ';'},          {"Hello World #1\0Done\0"s, '\0'},
        {"x\0;\xff;y;abc"s, ';'},
    };
    const std::vector<Receiver> receivers = {ReceiveModel::socketItself, ReceiveModel::reader(3),
                                             ReceiveModel::reader()};
    std::mt19937 random(9070);
    for (const Row& row : rows) {
        const char t = row.terminator;
        std::vector<std::vector<std::size_t>> splits = ReceiveModel::tellingSplits(row.bytes, t);
        splits.push_back(ReceiveModel::randomSplit(row.bytes.size(), random));
        for (const std::vector<std::size_t>& pieces : splits) {
            for (const End end : {End::closed, End::reset}) {
                const PeerStream stream{row.bytes, pieces, end};
                for (const std::size_t bound : {unbounded, std::size_t{0}, std::size_t{2}}) {
                    compare(stream, ReceiveModel::strings(row.bytes.size() + 2, t, bound),
                            receivers);
                }
                const Receive s = ReceiveModel::string(t);
                compare(stream,
                        {ReceiveModel::buffer(1), s, ReceiveModel::buffer(3),
                         ReceiveModel::string(t, 3), s, s},
                        receivers);
            }
        }
    }
}

// Messages longer than one look at the stream and than a reader's block, cut where the looks end
// or where a block fills, with bounds at a message's length less one, its length, and one more.
TEST_P(LoopbackDifferential, LongMessagesAcrossLooksBlocksAndBounds) {
    const std::vector<Receiver> receivers = {ReceiveModel::socketItself, ReceiveModel::reader()};
    const std::string nul(1, '\0');

    const std::string looks = std::string(70000, 'a') + nul + std::string(1500, 'b') + nul;
    for (const std::size_t bound :
         {unbounded, std::size_t{70000}, std::size_t{69999}, std::size_t{1500}}) {
        const PeerStream stream{looks,
                                {2048, 16384, 50000, looks.size() - 68432},
                                bound == 1500 ? End::reset : End::closed};
        compare(stream, ReceiveModel::strings(3, '\0', bound), receivers);
    }

    const std::size_t block = Sockets::SocketReader::defaultBlockSize;
    const std::string first(100000, 'x');
    const std::string blocks =
        "hi" + nul + first + nul + std::string(3 * block + 7, 'y') + nul + "rest";
    const std::vector<std::vector<std::size_t>> cuts = {
        {},
        {block - 1, block + 2, blocks.size() - 2 * block - 1},
        {block, block, blocks.size() - 2 * block},
    };
    for (const std::vector<std::size_t>& pieces : cuts) {
        for (const End end : {End::closed, End::reset}) {
            for (const std::size_t bound :
                 {first.size() - 1, first.size(), first.size() + 1, unbounded}) {
                compare({blocks, pieces, end},
                        {ReceiveModel::string('\0', 2), ReceiveModel::string('\0', bound),
                         ReceiveModel::string(), ReceiveModel::string()},
                        receivers);
            }
        }
    }
}

// A long stream of strings and buffers of every size, sent as fast as it goes.
TEST_P(LoopbackDifferential, LongMixedStream) {
    std::mt19937 random(20240611);
    const auto size = [&random](std::size_t most) {
        return std::uniform_int_distribution<std::size_t>(0, most)(random);
    };
    std::string bytes;
    std::vector<Receive> calls;
    for (int i = 0; i < 400; ++i) {
        const std::size_t kind = size(9);
        const std::size_t length = kind < 5 ? size(20) : kind < 8 ? size(2000) : size(150000);
        std::string content(length, '\0');
        for (char& c : content) {
            c = static_cast<char>('a' + size(25));
        }
        if (size(3) == 0 && !content.empty()) {
            // A buffer may hold the terminator byte.
            content[0] = '\0';
            bytes += content;
            calls.push_back(ReceiveModel::buffer(content.size()));
        } else {
            bytes += content + '\0';
            calls.push_back(ReceiveModel::string());
        }
    }
    calls.push_back(ReceiveModel::string());
    compare({bytes, {}, End::closed}, calls, {ReceiveModel::socketItself, ReceiveModel::reader()});
}

TEST_P(ReceiversOverLoopback, BoundedStringTakesAtMostOneBytePastItsBound) {
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::string sent;
        std::vector<std::size_t> pieces;
        std::string result;
        int lastResult;
        std::string left;
    };
    constexpr std::size_t bound = 4;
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
        for (const Receiver receiver : {ReceiveModel::socketItself, ReceiveModel::reader()}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << receiver);
            const Transcript run = received({c.sent, c.pieces, End::closed},
                                            {ReceiveModel::string('\0', bound)}, receiver);
            ASSERT_EQ(run.outcomes.size(), 1u);
            EXPECT_EQ(run.outcomes[0].data, c.result);
            EXPECT_EQ(run.outcomes[0].lastResult, c.lastResult);
            EXPECT_EQ(run.rest.data, c.left);
            EXPECT_EQ(run.rest.lastResult, 0);
        }
    }
}

}  // namespace
