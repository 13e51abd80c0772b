// ClientHandler over TLS: a message that a truncated stream cut short is a closed connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/client_handler.h"
#include "sockets/event/async_connection.h"
#include "sockets/event/blocking.h"
#include "sockets/tls.h"
#include "tests/programs/handler_fixture.h"
#include "tests/tls/tls_support.h"

namespace {

using namespace std::chrono_literals;

static_assert(Sockets::Async::AsyncConnection<Sockets::Async::Blocking<Sockets::TlsSocket>>);
static_assert(Sockets::Async::Blocking<Sockets::TlsSocket>::truncated ==
              Sockets::TlsSocket::truncated);

struct CutCase {
    const char* name;
    std::string sent;  // what the client sends before its socket closes without a close-notify
    bool limits;       // the handler runs with time limits (its receives begin with one byte)
    bool actedOn;      // the handler takes the message as a command
};

class HandlerOverTls : public testing::TestWithParam<CutCase> {};

TEST_P(HandlerOverTls, TakesACutMessageForAClosedConnection) {
    const CutCase& c = GetParam();
    ProgramsTest::Watchdog watchdog{60s};
    TestSupport::LogCapture log;
    const Sockets::SocketSystem system;
    ConnectionLimits limits;
    if (c.limits) {
        limits.idle = 10s;
        limits.message = 10s;
    }
    Sockets::TlsListener listener(0, Sockets::IP4, TlsSupport::serverContext());
    ASSERT_TRUE(listener.start(ClientHandler(limits)));
    Sockets::TlsSocket client = Sockets::TlsSocket::handshakeAsClient(
        TestSupport::rawConnect("127.0.0.1", listener.localPort()), TlsSupport::clientContext(),
        "localhost");
    ASSERT_TRUE(client.validState()) << client.tlsErrorText();
    ASSERT_TRUE(client.sendBuffer(c.sent.size(), c.sent.data()));
    // Closed without the close-notify: the server's reads meet a truncated stream.
    client.close();

    ASSERT_TRUE(log.waitForCount(ProgramsTest::handlerEnd, 1, 30s)) << log.text();
    const std::string text = log.text();
    const bool actedOn =
        text.find("server rcvd command: Done") != std::string::npos ||
        text.find("server rcvd command: TEST_STRING_HANDLING") != std::string::npos;
    EXPECT_EQ(actedOn, c.actedOn) << text;
    EXPECT_EQ(text.find("String Handling test"), std::string::npos) << text;
    EXPECT_EQ(text.find("server sent : Done") != std::string::npos, c.actedOn) << text;
    if (!c.actedOn) {
        EXPECT_NE(text.find("\n  client connection closed"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cut, HandlerOverTls,
    testing::Values(CutCase{"done", "Done", false, false},
                    CutCase{"doneWithLimits", "Done", true, false},
                    CutCase{"stringTest", "TEST_STRING_HANDLING", false, false},
                    CutCase{"stringTestWithLimits", "TEST_STRING_HANDLING", true, false},
                    // A whole message before the cut is acted on as usual.
                    CutCase{"wholeDone", std::string("Done", 5), true, true}),
    [](const testing::TestParamInfo<CutCase>& row) { return std::string(row.param.name); });

}  // namespace
