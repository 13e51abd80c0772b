/*
 * Exercises two things the socket tests lean on: a listener given port 0 that a raw peer can
 * reach, and the library's text for a system error code. The first test opens a log capture,
 * starts the listener with an echoing handler, asks which port it got, connects there and sends
 * one terminated string through, then waits for the accepted-connection line in the log. The
 * second looks each error text up in a table chosen by platform.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "sockets/lines.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_peer.h"

namespace {

struct Echo {
    void operator()(Sockets::Socket&& s) { s.sendString(s.recvString('\0'), '\0'); }
};

}  // namespace

TEST(TestSupport, ListenerOnPortZeroIsReachableByRawPeer) {
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    Echo echo;
    Sockets::SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.start(echo));
    const std::uint16_t port = listener.localPort().number();
    ASSERT_NE(port, 0);
    Sockets::Socket peer = TestSupport::rawConnect("127.0.0.1", port);
    ASSERT_TRUE(peer.validState());
    ASSERT_TRUE(peer.sendString("ping", '\0'));
    EXPECT_EQ(peer.recvString('\0'), "ping");
    EXPECT_TRUE(log.waitFor(Sockets::Lines::acceptedConnection.str()));
}

TEST(TestSupport, ErrorTextIsTheSystemsOwn) {
    struct Case {
        int error;
        // Windows' text, then Wine's where it has one of its own.
        std::vector<std::string> texts;
    };
#ifdef _WIN32
    const std::vector<Case> cases = {
        {10061,
         {"No connection could be made because the target machine actively refused it.",
          "Connection refused."}},
        {10054,
         {"An existing connection was forcibly closed by the remote host.",
          "Connection reset by peer."}},
        {123456, {"Unknown error 123456"}},
    };
#else
    const std::vector<Case> cases = {
        {ECONNREFUSED, {"Connection refused"}},
        {ECONNRESET, {"Connection reset by peer"}},
        {123456, {"Unknown error 123456"}},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string text = Sockets::errorText(c.error);
        // One matching text is enough: for 10061 either of the two wordings passes, while 123456
        // has just one.
        EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), text), c.texts.end()) << text;
    }
}
