// The buffered reader over real loopback connections, against a model that receives one byte per
// call: streams sent in pieces that arrive as cut, ended by a close or a reset, short and long
// messages, bounds, and a long stream of mixed strings and buffers.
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

namespace P = Sockets::Platform;
using ReceiveModel::End;
using ReceiveModel::Outcome;
using ReceiveModel::Receive;
using Sockets::SocketReader;

using Pieces = std::vector<std::string>;

// How many bytes wait to be received on a handle.
std::size_t waiting(Sockets::SocketHandle handle) {
    unsigned long count = 0;
    return P::ioControl(handle, P::commandBytesReadable, &count) == 0 ? count : 0;
}

// The peer sends the pieces one at a time, each once the local end has received everything
// before it, so that the local receives see the cuts; then it closes or resets the connection.
class PacedPeer {
  public:
    PacedPeer(Loopback::Pair& pair, const Pieces& pieces, End end) {
        if (end == End::reset) {
            // Closing with unread data makes the peer reset the connection instead of ending it.
            EXPECT_TRUE(Loopback::rawSend(pair.local, "x"));
            EXPECT_TRUE(pair.peer.waitForData(10000, 1));
        }
        sender = std::thread([&pair, pieces] {
            const Sockets::SocketHandle local = pair.local.getHandle();
            for (const std::string& piece : pieces) {
                if (!Loopback::rawSend(pair.peer, piece)) {
                    break;
                }
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (waiting(local) != 0 && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::yield();
                }
            }
            pair.peer.close();
        });
    }
    PacedPeer(const PacedPeer&) = delete;
    PacedPeer& operator=(const PacedPeer&) = delete;
    ~PacedPeer() { sender.join(); }

  private:
    std::thread sender;
};

// Everything left in the stream up to its end.
std::string drain(Sockets::Socket& s) {
    std::string bytes;
    char chunk[4096];
    int got;
    while ((got = s.recvSome(sizeof chunk, chunk)) > 0) {
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

// Under Wine, which runs the Windows build here, a reset sometimes reads as an orderly close: the
// receive after the last bytes returns 0. There a run may also match the model of a closed stream.
#ifdef _WIN32
constexpr bool resetMayReadAsClose = true;
#else
constexpr bool resetMayReadAsClose = false;
#endif

// One run: the plan's receives through a reader on a fresh connection, compared with the model;
// afterwards what the reader holds and what is left in the stream against what the model left.
void expectSameAsModel(const Pieces& pieces, End end, char terminator,
                       const std::vector<Receive>& plan, std::size_t blockSize,
                       const std::string& name) {
    SCOPED_TRACE(name + ", " + std::to_string(pieces.size()) + " piece(s), end " +
                 ReceiveModel::name(end) + ", block " + std::to_string(blockSize));
    const std::string bytes = ReceiveModel::joined(pieces);
    ReceiveModel::OneByteReceiver model(bytes, end);
    std::vector<Outcome> expected = ReceiveModel::drive(model, plan, terminator);

    Loopback::Pair pair = Loopback::connectedPair();
    std::vector<Outcome> got;
    std::string left;
    {
        PacedPeer peer(pair, pieces, end);
        SocketReader reader(pair.local, blockSize);
        got = ReceiveModel::drive(reader, plan, terminator);
        left = reader.takeHeld() + drain(pair.local);
    }
    if (resetMayReadAsClose && end == End::reset && got != expected) {
        ReceiveModel::OneByteReceiver closed(bytes, End::closed);
        const std::vector<Outcome> asClosed = ReceiveModel::drive(closed, plan, terminator);
        if (got == asClosed) {
            expected = asClosed;
        }
    }
    // Long messages are compared by their size and result first, for a readable failure.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].data.size() > 64 || expected[i].data.size() > 64) {
            EXPECT_EQ(got[i].data.size(), expected[i].data.size()) << "receive " << i;
            EXPECT_EQ(got[i].lastResult, expected[i].lastResult) << "receive " << i;
            EXPECT_TRUE(got[i] == expected[i]) << "receive " << i;
        } else {
            EXPECT_EQ(got[i], expected[i]) << "receive " << i;
        }
    }
    EXPECT_EQ(left.size(), model.left().size());
    EXPECT_TRUE(left == model.left());
}

class SocketReaderOverLoopback : public ::testing::Test {
  protected:
    Sockets::SocketSystem system;
};

TEST_F(SocketReaderOverLoopback, MatchesTheOneByteReceiveOnTellingCuts) {
    using namespace std::string_literals;
    const std::vector<Receive> strings(8, ReceiveModel::string());
    const std::vector<Receive> bounded(8, ReceiveModel::string(2));
    const std::vector<Receive> mixed = {ReceiveModel::buffer(1), ReceiveModel::string(),
                                        ReceiveModel::buffer(3), ReceiveModel::string(3),
                                        ReceiveModel::string(),  ReceiveModel::string()};
    struct Text {
        std::string bytes;
        char terminator;
    };
    const Text texts[] = {
        {"ab;c", ';'},
        {"a;;bc;", ';'},
        {"Hello World #1\0Done\0"s, '\0'},
        {"x\0;\xff;y;abc"s, ';'},
    };
    for (const Text& text : texts) {
        for (const Pieces& pieces : ReceiveModel::tellingSplits(text.bytes, text.terminator)) {
            for (const End end : {End::closed, End::reset}) {
                for (const std::vector<Receive>* plan : {&strings, &bounded, &mixed}) {
                    for (const std::size_t block :
                         {std::size_t{3}, SocketReader::defaultBlockSize}) {
                        expectSameAsModel(pieces, end, text.terminator, *plan, block,
                                          testing::PrintToString(text.bytes));
                        if (HasFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }
}

// Messages longer than the reader's buffer, cut where the buffer fills, and the bound at the
// message's length less one, its length, and one more.
TEST_F(SocketReaderOverLoopback, LongMessagesAcrossBlocksAndBounds) {
    const std::size_t block = SocketReader::defaultBlockSize;
    const std::string first(100000, 'x');
    const std::string second(3 * block + 7, 'y');
    const std::string bytes = std::string("hi\0", 3) + first + '\0' + second + '\0' + "rest";
    const std::vector<Pieces> cuts = {
        {bytes},
        {bytes.substr(0, block - 1), bytes.substr(block - 1, block + 2),
         bytes.substr(2 * block + 1)},
        {bytes.substr(0, block), bytes.substr(block, block), bytes.substr(2 * block)},
    };
    for (const Pieces& pieces : cuts) {
        for (const End end : {End::closed, End::reset}) {
            for (const std::size_t bound :
                 {first.size() - 1, first.size(), first.size() + 1, ReceiveModel::unbounded}) {
                const std::vector<Receive> plan = {ReceiveModel::string(2),
                                                   ReceiveModel::string(bound),
                                                   ReceiveModel::string(), ReceiveModel::string()};
                expectSameAsModel(pieces, end, '\0', plan, block, "bound " + std::to_string(bound));
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
}

// A long stream of strings and buffers of every size, sent as fast as it goes.
TEST_F(SocketReaderOverLoopback, LongMixedStreamArrivesWhole) {
    std::mt19937 random(20240611);
    const auto size = [&random](std::size_t most) {
        return std::uniform_int_distribution<std::size_t>(0, most)(random);
    };
    std::string bytes;
    std::vector<Receive> plan;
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
            plan.push_back(ReceiveModel::buffer(content.size()));
        } else {
            bytes += content + '\0';
            plan.push_back(ReceiveModel::string());
        }
    }
    plan.push_back(ReceiveModel::string());
    expectSameAsModel({bytes}, End::closed, '\0', plan, SocketReader::defaultBlockSize,
                      "mixed stream of " + std::to_string(bytes.size()) + " bytes");
}

}  // namespace
