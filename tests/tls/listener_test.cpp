// A TLS listener: handshakes on the connections' threads under their own deadline, peers that do
// not speak TLS, one handler for plain and TLS connections, a handler that throws.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "sockets/lines.h"
#include "tests/support/log_capture.h"
#include "tests/tls/tls_support.h"

namespace {

using Sockets::TlsConnecter;
using Sockets::TlsListener;
using std::chrono::milliseconds;
using testing::HasSubstr;

using Clock = std::chrono::steady_clock;

std::uint32_t portOf(const TlsListener& listener) {
    return Sockets::portNumberFor(listener.localPort());
}

bool tlsEcho(std::uint32_t port, const std::string& text) {
    TlsConnecter connecter(TlsSupport::clientContext());
    return connecter.connectToServer("localhost", port) && connecter.sendString(text, '\0') &&
           connecter.recvString('\0') == text;
}

// One handler type serves a plain listener and a TLS listener.
TEST(TlsListener, ServesWithTheSameHandlerAsAPlainListener) {
    TestSupport::LogCapture log;
    Sockets::SocketListener plain(0, Sockets::IP4);
    ASSERT_TRUE(plain.start(TlsSupport::Echo{}));
    TlsListener tls(0, Sockets::IP4, TlsSupport::serverContext());
    ASSERT_TRUE(tls.start(TlsSupport::Echo{}));

    Sockets::SocketConnecter plainClient;
    ASSERT_TRUE(
        plainClient.connectToServer("localhost", Sockets::portNumberFor(plain.localPort())));
    EXPECT_TRUE(plainClient.sendString("plain", '\0'));
    EXPECT_EQ(plainClient.recvString('\0'), "plain");
    EXPECT_TRUE(tlsEcho(portOf(tls), "encrypted"));
}

// A client that connects and sends nothing is ended by the handshake deadline, while the
// listener goes on serving others.
TEST(TlsListener, ASilentClientIsEndedByTheHandshakeDeadline) {
    TestSupport::LogCapture log;
    TlsListener listener(0, Sockets::IP4, TlsSupport::serverContext());
    // Long enough that three handshakes end well within it on a loaded two-core machine: the
    // others are served before it passes only if none of them waits for the silent client.
    const milliseconds deadline(2000);
    listener.setHandshakeTimeout(deadline);
    ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
    Sockets::Socket silent = TestSupport::rawConnect("127.0.0.1", listener.localPort());
    const auto connected = Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(tlsEcho(portOf(listener), "served " + std::to_string(i)));
    }
    EXPECT_LT(Clock::now() - connected, deadline) << "the others waited for the silent";
    EXPECT_TRUE(TlsSupport::endsWithin(silent, milliseconds(8000)));
    EXPECT_LT(Clock::now() - connected, deadline + milliseconds(4000));
    EXPECT_TRUE(log.waitFor(" failed: handshake timed out"));
}

// A client that speaks plain TCP to a TLS listener, and a TLS client at a plain listener that
// answers in plain text or not at all: each side fails cleanly within the handshake deadline.
TEST(TlsListener, PeersThatDoNotSpeakTlsFailWithinTheDeadline) {
    TestSupport::LogCapture log;
    TlsListener tls(0, Sockets::IP4, TlsSupport::serverContext());
    tls.setHandshakeTimeout(milliseconds(500));
    ASSERT_TRUE(tls.start(TlsSupport::Echo{}));
    Sockets::SocketConnecter plainClient;
    ASSERT_TRUE(plainClient.connectToServer("127.0.0.1", portOf(tls)));
    EXPECT_TRUE(plainClient.sendString("Hello World #1", '\0'));
    EXPECT_TRUE(TlsSupport::endsWithin(plainClient, milliseconds(3000)));
    EXPECT_TRUE(log.waitFor(Sockets::Lines::handshakeFailed.with("127.0.0.1:")));

    Sockets::SocketListener echoing(0, Sockets::IP4);
    ASSERT_TRUE(echoing.start(TlsSupport::Echo{}));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Sockets::SocketListener silent(0, Sockets::IP4);
    ASSERT_TRUE(silent.start([released](Sockets::Socket&& /*connection*/) { released.wait(); }));
    for (Sockets::SocketListener* plain : {&echoing, &silent}) {
        TlsConnecter connecter(TlsSupport::clientContext());
        const auto started = Clock::now();
        // One limit for the connect and the handshake.
        EXPECT_FALSE(connecter.connectToServer(
            "localhost", Sockets::portNumberFor(plain->localPort()), milliseconds(500)));
        EXPECT_LT(Clock::now() - started, milliseconds(3000));
        EXPECT_FALSE(connecter.validState());
        EXPECT_FALSE(connecter.tlsErrorText().empty());
    }
    EXPECT_THAT(log.text(), HasSubstr(" failed: handshake timed out"));
    release.set_value();
}

// A handler that throws costs its connection, as with a plain listener.
TEST(TlsListener, AHandlerThatThrowsCostsItsConnectionOnly) {
    TestSupport::LogCapture log;
    TlsListener listener(0, Sockets::IP4, TlsSupport::serverContext());
    ASSERT_TRUE(listener.start([](Sockets::TlsSocket&& connection) {
        const std::string text = connection.recvString('\0', 100);
        if (text == "throw") {
            throw std::runtime_error("boom");
        }
        connection.sendString(text, '\0');
    }));
    TlsConnecter thrower(TlsSupport::clientContext());
    ASSERT_TRUE(thrower.connectToServer("localhost", portOf(listener)));
    thrower.sendString("throw", '\0');
    EXPECT_EQ(thrower.recvString('\0'), "");
    EXPECT_TRUE(log.waitFor(Sockets::Lines::handlerThrew.with("boom")));
    EXPECT_TRUE(tlsEcho(portOf(listener), "still served"));
}

// At the connection cap, a client's handshake waits for a place; one that frees serves the next.
TEST(TlsListener, TheConnectionCapHoldsTlsClients) {
    TestSupport::LogCapture log;
    TlsListener listener(0, Sockets::IP4, TlsSupport::serverContext());
    listener.setConnectionLimit(1);
    ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
    auto first = std::make_unique<TlsConnecter>(TlsSupport::clientContext());
    ASSERT_TRUE(first->connectToServer("localhost", portOf(listener)));
    ASSERT_TRUE(first->sendString("first", '\0'));
    ASSERT_EQ(first->recvString('\0'), "first");
    TlsConnecter waiting(TlsSupport::clientContext());
    waiting.setHandshakeTimeout(milliseconds(300));
    EXPECT_FALSE(waiting.connectToServer("localhost", portOf(listener)));
    EXPECT_EQ(waiting.tlsErrorText(), "handshake timed out");
    first.reset();
    EXPECT_TRUE(tlsEcho(portOf(listener), "next"));
}

}  // namespace
