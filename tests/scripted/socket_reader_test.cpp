// The buffered reader against a model that receives one byte per call, over streams that arrive
// in every possible cut into pieces, and what it holds and hands back.
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scripted/fixture.h"
#include "tests/support/receive_model.h"

namespace Scripted {
namespace {

using ReceiveModel::End;
using ReceiveModel::OneByteReceiver;
using ReceiveModel::Outcome;
using ReceiveModel::Receive;
using Sockets::SocketReader;

constexpr SocketHandle connected = 7;
constexpr int connectionReset = 104;

// After each receive the reader holds some bytes and the rest is in the stream: together they
// are what the model left in the stream (the held ones are compared once the plan is done).
std::string leftDiffers(const std::vector<std::string>& modelLeft,
                        const std::vector<std::size_t>& held,
                        const std::vector<std::string>& streamLeft) {
    for (std::size_t i = 0; i < modelLeft.size(); ++i) {
        const std::string& expected = modelLeft[i];
        if (held[i] + streamLeft[i].size() != expected.size() ||
            expected.compare(held[i], std::string::npos, streamLeft[i]) != 0) {
            return "after receive " + std::to_string(i) + ", " + std::to_string(held[i]) +
                   " held and " + testing::PrintToString(streamLeft[i]) + " in the stream";
        }
    }
    return "";
}

class SocketReaderTest : public ScriptedTest {
  protected:
    Sockets::Socket socket{connected};
};

// Streams in their every cut into pieces, each received with string plans at several bounds
// and with plans that mix strings and buffers, through buffers of several sizes.
TEST_F(SocketReaderTest, MatchesTheOneByteReceiveOnEveryCutOfTheStream) {
    struct Text {
        std::string bytes;
        char terminator;
    };
    using namespace std::string_literals;
    const Text texts[] = {
        {"", ';'},
        {";", ';'},
        {";;", ';'},
        {"ab;", ';'},
        {"ab;c", ';'},
        {"a;;bc;", ';'},
        {"abc;de;f", ';'},
        {"abcd", ';'},
        {"x\0;\xff;y;"s, ';'},
        {"ab\xff\xff;\xff", '\xff'},
    };
    std::vector<std::vector<Receive>> plans;
    for (const std::size_t bound : {ReceiveModel::unbounded, std::size_t{0}, std::size_t{1},
                                    std::size_t{2}, std::size_t{3}}) {
        const Receive s = ReceiveModel::string(bound);
        plans.push_back(std::vector<Receive>(10, s));
        plans.push_back({ReceiveModel::buffer(1), s, ReceiveModel::buffer(0),
                         ReceiveModel::buffer(3), s, s, ReceiveModel::buffer(2), s, s, s});
    }
    const std::size_t blockSizes[] = {1, 2, 3, 5, SocketReader::defaultBlockSize};

    for (const Text& text : texts) {
        for (const std::vector<std::string>& pieces : ReceiveModel::everySplit(text.bytes)) {
            for (const End end : {End::closed, End::reset}) {
                for (std::size_t p = 0; p < std::size(plans); ++p) {
                    const std::vector<Receive>& plan = plans[p];
                    OneByteReceiver model(text.bytes, end);
                    std::vector<std::string> modelLeft;
                    const std::vector<Outcome> expected = ReceiveModel::drive(
                        model, plan, text.terminator, [&] { modelLeft.push_back(model.left()); });

                    for (const std::size_t blockSize : blockSizes) {
                        Script& fresh = reset();
                        fresh.incoming = text.bytes;
                        for (const std::string& piece : pieces) {
                            fresh.pieces.push_back(piece.size());
                        }
                        fresh.errorAtEnd = end == End::reset ? connectionReset : 0;

                        SocketReader reader(socket, blockSize);
                        std::vector<std::size_t> held;
                        std::vector<std::string> streamLeft;
                        const std::vector<Outcome> got =
                            ReceiveModel::drive(reader, plan, text.terminator, [&] {
                                held.push_back(reader.bytesHeld());
                                streamLeft.push_back(incomingLeft());
                            });
                        std::string fault = got != expected
                                                ? "outcomes differ"
                                                : leftDiffers(modelLeft, held, streamLeft);
                        // Once the plan is done, the held bytes themselves.
                        const std::string left = reader.takeHeld() + incomingLeft();
                        if (fault.empty() && left != model.left()) {
                            fault = "held and left bytes " + testing::PrintToString(left);
                        }
                        if (!fault.empty()) {
                            std::ostringstream cuts;
                            for (const std::string& piece : pieces) {
                                cuts << piece.size() << ' ';
                            }
                            ADD_FAILURE()
                                << fault << ": text " << testing::PrintToString(text.bytes)
                                << ", pieces " << cuts.str() << ", end " << ReceiveModel::name(end)
                                << ", plan " << p << ", block " << blockSize << "\n  reader "
                                << testing::PrintToString(got) << "\n  model  "
                                << testing::PrintToString(expected);
                            return;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(SocketReaderTest, ManySmallMessagesCostOneReceive) {
    std::string stream;
    for (int i = 0; i < 100; ++i) {
        stream += "Hello World #" + std::to_string(i) + '\0';
    }
    script.incoming = stream;
    SocketReader reader(socket);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(reader.recvString('\0'), "Hello World #" + std::to_string(i));
    }
    EXPECT_EQ(count(Fn::recv), 1u);
    EXPECT_EQ(reader.bytesHeld(), 0u);
    EXPECT_EQ(reader.recvString('\0'), "");
    EXPECT_EQ(reader.getLastResult(), 0);
    EXPECT_EQ(count(Fn::recv), 2u);
}

TEST_F(SocketReaderTest, DirectReceivesSkipTheHeldBytesUntilTheyAreTakenBack) {
    script.incoming = std::string("one\0two\0three\0four\0", 19);
    script.pieces = {8, 11};
    SocketReader reader(socket);
    EXPECT_EQ(reader.recvString('\0'), "one");
    EXPECT_EQ(reader.bytesHeld(), 4u);
    // The socket itself reads on after the bytes the reader holds.
    EXPECT_EQ(socket.recvString('\0'), "three");
    EXPECT_EQ(reader.takeHeld(), std::string("two\0", 4));
    EXPECT_EQ(reader.bytesHeld(), 0u);
    EXPECT_EQ(reader.takeHeld(), "");
    EXPECT_EQ(reader.recvString('\0'), "four");
}

TEST_F(SocketReaderTest, ASocketWithoutHandleFailsEveryReceive) {
    Sockets::Socket none(invalidSocket);
    SocketReader reader(none);
    EXPECT_EQ(reader.recvString('\0'), "");
    EXPECT_EQ(reader.getLastResult(), Sockets::socketError);
    char buffer[4] = {'*', '*', '*', '*'};
    EXPECT_FALSE(reader.recvBuffer(sizeof buffer, buffer));
    EXPECT_EQ(reader.getLastResult(), Sockets::socketError);
    EXPECT_EQ(std::string(buffer, 4), "****");
    // A buffer of no bytes needs no receive.
    EXPECT_TRUE(reader.recvBuffer(0, buffer));
    EXPECT_EQ(reader.getLastResult(), 1);
}

}  // namespace
}  // namespace Scripted
