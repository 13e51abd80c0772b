// The string and buffer receivers, the Socket's own and SocketReader's, against the loop that
// receives one byte per call, over streams cut into pieces in every possible way; and what the
// reader holds and hands back.
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "tests/scripted/fixture.h"
#include "tests/support/receive_model.h"

namespace Scripted {
namespace {

using ReceiveModel::End;
using ReceiveModel::PeerStream;
using ReceiveModel::Receive;
using ReceiveModel::Receiver;
using ReceiveModel::Transcript;
using ReceiveModel::unbounded;
using Sockets::SocketReader;

constexpr SocketHandle connected = 7;
constexpr int connectionReset = 104;

// Each case runs through the model and through receivers on the stand-in, which shows what is
// left in the stream after each call; the first few differences are reported.
class ScriptedDifferential : public ScriptedTest {
  protected:
    void compare(const PeerStream& stream, const std::vector<Receive>& calls, Receiver receiver) {
        const std::string fault = ReceiveModel::difference(
            received(stream, calls, receiver), ReceiveModel::expected(stream, calls, receiver));
        ++compared;
        if (!fault.empty() && ++mismatches <= 5) {
            ADD_FAILURE() << ReceiveModel::describe(stream, receiver, calls) << "\n  " << fault;
        }
    }

    static Transcript received(const PeerStream& stream, const std::vector<Receive>& calls,
                               Receiver receiver) {
        Script& fresh = reset();
        fresh.incoming = stream.bytes;
        fresh.pieces.assign(stream.pieces.begin(), stream.pieces.end());
        fresh.resetError = stream.end == End::reset ? connectionReset : 0;
        Sockets::Socket socket(connected);
        return ReceiveModel::receive(socket, receiver, calls, [] { return incomingLeft().size(); });
    }

    void TearDown() override {
        EXPECT_EQ(mismatches, 0u) << "of " << compared << " runs";
        ScriptedTest::TearDown();
    }

    std::size_t compared = 0;
    std::size_t mismatches = 0;
};

// One test for each receiver, so that they run side by side: the Socket, and readers whose blocks
// are shorter than a message, as long as one, and longer than any stream here (the default block
// is left to the long streams: a reader of 64 KiB made for every short case costs more than the
// case itself).
class ShortStreams : public ScriptedDifferential, public testing::WithParamInterface<Receiver> {};

// Short streams of empty and longer messages, terminators at every edge and messages cut short by
// the end, in every cut into pieces and with either end; string receives at several bounds, and
// buffers between strings.
TEST_P(ShortStreams, EverySplit) {
    using namespace std::string_literals;
    struct Row {
        std::string bytes;
        std::vector<char> terminators;
    };
    const std::vector<char> nulAndSemicolon = {'\0', ';'};
    const Row rows[] = {
        {"", {';'}},
        {";", {';'}},
        {";;", {';'}},
        {"ab;", {';'}},
        {"ab;c", {';'}},
        {"abcd", {';'}},
        {"a;;bc;", {';'}},
        {"abc;de;f", {';'}},
        {"x\0;\xff;y;"s, {';'}},
        {"ab\xff\xff;\xff", {'\xff'}},
        {"ab\0"s, nulAndSemicolon},
        {"\0\0a\0"s, nulAndSemicolon},
        {"abc\0de\0"s, nulAndSemicolon},
        {"abcdef", nulAndSemicolon},
        {"a\0bcdef"s, nulAndSemicolon},
        {"\0abcde\0f"s, nulAndSemicolon},
        {"ab;c\0;;d"s, nulAndSemicolon},
    };
    const Receiver receiver = GetParam();
    for (const Row& row : rows) {
        for (const std::vector<std::size_t>& pieces : ReceiveModel::everySplit(row.bytes.size())) {
            for (const End end : {End::closed, End::reset}) {
                const PeerStream stream{row.bytes, pieces, end};
                for (const char t : row.terminators) {
                    // A buffer between strings sees exactly what the strings before it left.
                    compare(stream,
                            {ReceiveModel::string(t, 2), ReceiveModel::buffer(2),
                             ReceiveModel::string(t), ReceiveModel::string(t)},
                            receiver);
                    for (const std::size_t bound :
                         {unbounded, std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                          std::size_t{5}}) {
                        // Enough strings to reach the end of the stream and look past it.
                        compare(stream, ReceiveModel::strings(row.bytes.size() + 2, t, bound),
                                receiver);
                        const Receive s = ReceiveModel::string(t, bound);
                        compare(stream,
                                {ReceiveModel::buffer(1), s, ReceiveModel::buffer(0),
                                 ReceiveModel::buffer(3), s, s, ReceiveModel::buffer(2), s, s, s},
                                receiver);
                    }
                    if (receiver.isReader()) {
                        // A set of one byte is the one-byte form.
                        compare(stream,
                                {ReceiveModel::stringEndingAtAnyOf(std::string(1, t), 2),
                                 ReceiveModel::buffer(1),
                                 ReceiveModel::stringEndingAtAnyOf(std::string(1, t))},
                                receiver);
                    }
                }
                if (receiver.isReader() && row.terminators.size() > 1) {
                    // A message ends at whichever terminator of the set comes first.
                    const std::string set(row.terminators.begin(), row.terminators.end());
                    for (const std::size_t bound : {unbounded, std::size_t{0}, std::size_t{1},
                                                    std::size_t{2}, std::size_t{5}}) {
                        const Receive s = ReceiveModel::stringEndingAtAnyOf(set, bound);
                        compare(stream, std::vector<Receive>(row.bytes.size() + 2, s), receiver);
                        compare(stream,
                                {s, ReceiveModel::buffer(2), ReceiveModel::string(';'), s, s},
                                receiver);
                    }
                }
            }
        }
    }
}

std::string receiverName(const testing::TestParamInfo<Receiver>& tested) {
    return tested.param.isReader() ? "ReaderOfBlock" + std::to_string(tested.param.blockSize)
                                   : "Socket";
}

INSTANTIATE_TEST_SUITE_P(ScriptedDifferential, ShortStreams,
                         testing::Values(ReceiveModel::socketItself, ReceiveModel::reader(1),
                                         ReceiveModel::reader(2), ReceiveModel::reader(3),
                                         ReceiveModel::reader(5), ReceiveModel::reader(64)),
                         receiverName);

// Messages around the lengths at which recvString looks further ahead (2 KiB, 16 KiB, 64 KiB) and
// at which a reader's block fills, in random pieces, with bounds at, around and away from them.
TEST_F(ScriptedDifferential, LongMessagesInRandomPieces) {
    std::mt19937 random(28195);
    const std::vector<std::size_t> lengths = {0, 1, 2047, 2048, 2049, 16385, 65536, 70000};
    const auto anyLength = [&] {
        return lengths[std::uniform_int_distribution<std::size_t>(0, lengths.size() - 1)(random)];
    };
    for (int round = 0; round < 16; ++round) {
        std::string bytes;
        for (int message = 0; message < 3; ++message) {
            bytes += std::string(anyLength(), static_cast<char>('a' + message)) + '\0';
        }
        if (round % 2 == 1) {
            bytes.pop_back();  // the last message is cut short by the end
        }
        const PeerStream stream{bytes, ReceiveModel::randomSplit(bytes.size(), random),
                                round % 4 == 3 ? End::reset : End::closed};
        const std::size_t near = anyLength();
        for (const std::size_t bound : {unbounded, near, near + 1, near == 0 ? 0 : near - 1}) {
            for (const Receiver receiver :
                 {ReceiveModel::socketItself, ReceiveModel::reader(), ReceiveModel::reader(1000)}) {
                compare(stream, ReceiveModel::strings(5, '\0', bound), receiver);
                if (receiver.isReader()) {
                    // Every byte of the third message ends one.
                    compare(stream,
                            std::vector<Receive>(
                                8, ReceiveModel::stringEndingAtAnyOf(std::string("\0c", 2), bound)),
                            receiver);
                }
            }
        }
    }
}

class SocketReaderTest : public ScriptedTest {
  protected:
    Sockets::Socket socket{connected};
};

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
