// Client's two tests against a server scripted byte by byte over the socket layer.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/client_tests.h"
#include "sockets/event/blocking.h"
#include "tests/programs/handler_fixture.h"
#include "tests/programs/wire_peer.h"

namespace ProgramsTest {
namespace {

namespace P = Sockets::Platform;

// One step of the scripted server: read this many bytes, then send these.
struct Step {
    // The reply goes out only after exactly this many bytes have arrived, so a step sized for a
    // whole test answers when the client has sent all of it.
    size_t read;
    // Sent by its size, so it may contain zero bytes; an empty reply adds nothing to the stream.
    std::string reply;
};

struct ServerScript {
    std::string name;
    std::vector<Step> steps;  // after the last step the server closes the connection
    std::vector<std::string> clientLines;
};

// GoogleTest finds this overload by the argument's type and shows the script's name in place of
// the raw bytes of the struct.
void PrintTo(const ServerScript& script, std::ostream* out) {
    *out << script.name;
}

// A listening socket on a free port of the IPv6 wildcard address, made with the socket layer
// alone, and one thread that accepts one connection and plays the script on it.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<Step> steps) {
        if (!listening.validState()) {
            return;
        }
        // Stays 0 when listening failed, which the test checks before it connects. No thread is
        // started then.
        port = listening.localPort().number();
        // The thread owns the steps but uses the listening socket through this, which is why the
        // destructor joins it and copying is disabled.
        player = std::thread([this, steps = std::move(steps)] {
            Sockets::Socket connection(P::accept(listening.getHandle(), nullptr, nullptr));
            for (const Step& step : steps) {
                std::string bytes(step.read, '\0');
                // TCP keeps no message boundaries: a step of 100 bytes may arrive as 60 and then
                // 40, so the loop reads until the step is full.
                for (size_t done = 0; done < step.read;) {
                    const int got =
                        P::recv(connection.getHandle(), bytes.data() + done, step.read - done, 0);
                    // Zero means that the client closed and a negative count is an error; either
                    // one abandons the remaining steps.
                    if (got <= 0) {
                        return;
                    }
                    done += static_cast<size_t>(got);
                }
                P::send(connection.getHandle(), step.reply.data(), step.reply.size(), 0);
            }
        });
    }
    ~ScriptedServer() {
        // Destroying a joinable std::thread terminates the program. The join lasts until the
        // script has played out or the client has gone, so a started server needs a client to
        // connect.
        if (player.joinable()) {
            player.join();
        }
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port = 0;

  private:
    Sockets::Socket listening = TestSupport::rawListen(nullptr, P::familyInet6, 1);
    std::thread player;
};

// The byte counts, the echoes and the expected lines all derive from this list, so it must match
// what the client's two tests send.
const std::vector<std::string> standardTexts = {"Hello World #1", "Hello World #2",
                                                "Hello World #3", "Hello World #4",
                                                "Hello World #5", "TEST_END"};

std::vector<std::string> sentLines(const std::string& command, bool buffers) {
    std::vector<std::string> lines = {"\n  client sent : " + command};
    for (const std::string& text : standardTexts) {
        // A buffer is logged by its first 19 bytes, a string in full. The received lines have the
        // same width: "ab TEST_END cd" is 14 characters and five dots make 19.
        lines.push_back("\n  client sent : " +
                        (buffers ? bufferMessage(text).substr(0, 19) : text));
    }
    return lines;
}

std::vector<std::string> stringTestLines() {
    std::vector<std::string> lines = sentLines("TEST_STRING_HANDLING", false);
    // All the sent lines come before the first received one, since the scripts reply only after
    // the whole string test has arrived.
    for (const std::string& text : standardTexts) {
        lines.push_back("\n  client recvd: " + text);
    }
    lines.push_back("\n  End of string handling test");
    return lines;
}

// Takes lines by value, so bufferSent can be extended in several rows without changing. Nested
// calls read in log order.
std::vector<std::string> with(std::vector<std::string> lines,
                              const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

std::vector<ServerScript> scripts() {
    // Sizes for the first and second steps: each must equal what the client sends in that test, or
    // the script would wait for more or leave bytes over for the next step.
    const size_t stringTestBytes = stringTest(standardTexts).size();
    const size_t bufferTestBytes = bufferTest(standardTexts).size();
    const std::string stringEchoes = framed(standardTexts, stringMessage);
    const std::string endInside = bufferMessage("ab TEST_END cd");
    const std::vector<std::string> bufferSent = sentLines("TEST_BUFFER_HANDLING", true);
    // The two tests end differently. A string ends its test only when it is exactly TEST_END: the
    // last row's first string contains that word and two more are still read. A buffer ends its
    // test with the word anywhere inside. The zero byte is built with std::string(1, '\0') because
    // a plain literal would stop there. Cutting goes by bytes before escaping: "\x1b[H TEST_END"
    // is 12 bytes, so seven dots follow, and of 1000 letters 256 are shown.
    return {
        {"ServerClosingAfterTheFirstCommandEndsBothTestsEarly",
         {{stringMessage("TEST_STRING_HANDLING").size(), ""}},
         with(with(sentLines("TEST_STRING_HANDLING", false),
                   {"\n  client detected closed connection"}),
              with(bufferSent, {"\n  client unable to receive"}))},
        {"EchoWithZeroFirstByteReadsAsAClosedConnection",
         {{stringTestBytes, stringEchoes},
          {bufferTestBytes, bufferMessage(std::string(1, '\0') + "TEST_END")}},
         with(stringTestLines(), with(bufferSent, {"\n  client detected closed connection"}))},
        {"EchoWithTestEndInsideItsTextEndsTheBufferTest",
         {{stringTestBytes, stringEchoes}, {bufferTestBytes, endInside}},
         with(stringTestLines(), with(bufferSent, {"\n  client rcvd : ab TEST_END cd.....",
                                                   "\n  End of buffer handling test"}))},
        // A server's text is shown with its control bytes escaped, and cut when it is long.
        {"ServerControlBytesAndLongTextAreShownEscapedAndCut",
         {{stringTestBytes, stringMessage("a\n  client recvd: TEST_END\x1b[2J") +
                                stringMessage(std::string(1000, 'w')) + stringMessage("TEST_END")},
          {bufferTestBytes, bufferMessage("\x1b[H TEST_END")}},
         with(with(sentLines("TEST_STRING_HANDLING", false),
                   {"\n  client recvd: a\\x0a  client recvd: TEST_END\\x1b[2J",
                    "\n  client recvd: " + std::string(256, 'w') + "... (1000 bytes)",
                    "\n  client recvd: TEST_END", "\n  End of string handling test"}),
              with(bufferSent, {"\n  client rcvd : \\x1b[H TEST_END.......",
                                "\n  End of buffer handling test"}))},
    };
}

class ClientAgainstScript : public testing::TestWithParam<ServerScript> {
  protected:
    // Members are built from the top and destroyed in reverse, so the watchdog exists for as long
    // as the log capture and the socket system do. Its 60 s exceed the 30 s the test waits for the
    // log.
    Watchdog watchdog{60s};
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
};

TEST_P(ClientAgainstScript, LogsWhatItSentAndReceived) {
    const ServerScript& script = GetParam();
    // Declared before the client, so it is destroyed after it: the client's connection is gone by
    // the time the destructor joins the player, which could otherwise still be waiting for bytes.
    ScriptedServer server(script.steps);
    ASSERT_NE(server.port, 0);
    Sockets::SocketConnecter client;
    ASSERT_TRUE(client.connectToServer("::1", Sockets::portNumberFor(server.port)));
    Sockets::Async::Blocking<Sockets::SocketConnecter> connection(client);
    // Both tests share one connection, and the second runs even if the first met a closed one. The
    // first script relies on this for its "unable to receive" line.
    Sockets::Async::runHere(testStringHandling(connection));
    Sockets::Async::runHere(testBufferHandling(connection));
    // Only the client writes to the console here; its messages are out once the last one is.
    ASSERT_TRUE(log.waitForCount(script.clientLines.back(), 1, 30s)) << log.text();
    // Comparing the whole text also catches extra, missing or reordered lines, which waiting for
    // the last line would not.
    EXPECT_EQ(log.text(), joined(script.clientLines));
}

INSTANTIATE_TEST_SUITE_P(Client, ClientAgainstScript, testing::ValuesIn(scripts()),
                         [](const testing::TestParamInfo<ServerScript>& row) {
                             // GoogleTest requires these names to be unique and made of letters,
                             // digits and underscores, which limits what a script may be called.
                             return row.param.name;
                         });

}  // namespace
}  // namespace ProgramsTest
