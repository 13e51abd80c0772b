// A failed TLS connect keeps its cause: the result, the reason, the system's error number and
// the error as a value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

#include "sockets/lines.h"
#include "tests/headers/system_headers.h"
#include "tests/support/log_capture.h"
#include "tests/tls/tls_support.h"

namespace {

using Sockets::TlsConnecter;
using testing::HasSubstr;

// What the peer at the connecter's port does.
enum class Peer {
    none,       // nothing listens: the connect is refused
    resets,     // takes the connection and resets it under the client's hello
    silent,     // takes the connection and never answers
    closes,     // takes the connection and ends it in order under the client's hello
    garbage,    // answers the client's hello with bytes that are no TLS record
    otherHost,  // a TLS server whose certificate names another host
};

struct Case {
    const char* name;
    Peer peer;
    const char* host;
    const char* reason;    // in tlsErrorText()
    int error;             // lastError() afterwards; 0: not checked
    std::error_code code;  // lastErrorCode()
};

class ConnectFailure : public testing::TestWithParam<Case> {};

TEST_P(ConnectFailure, KeepsItsCause) {
    const Case& c = GetParam();
#if defined(_WIN32)
    if (c.peer == Peer::resets) {
        GTEST_SKIP() << "under Wine a close with a zero linger reaches the peer as an orderly end";
    }
#endif
    TestSupport::LogCapture log;
    Sockets::SocketListener plain(0, Sockets::IP4);
    std::uint16_t port = Loopback::unusedTcpPort();
    std::future<void> peer;
    if (c.peer != Peer::none && c.peer != Peer::otherHost) {
        ASSERT_TRUE(plain.bind() && plain.listen());
        port = plain.localPort().number();
        peer = std::async(std::launch::async, [&plain, kind = c.peer] {
            Sockets::Socket accepted = plain.accept();
            char hello[64];
            accepted.recvSome(sizeof hello, hello);
            if (kind == Peer::closes) {
                accepted.shutDown();
            } else if (kind == Peer::garbage) {
                accepted.sendString("HTTP/1.1 400 Bad Request\r\n", '\n');
            } else if (kind == Peer::resets) {
                const ::linger abort{1, 0};
                ::setsockopt(accepted.getHandle(), SOL_SOCKET, SO_LINGER,
                             reinterpret_cast<const char*>(&abort), sizeof abort);
                accepted.close();
            } else {
                // Reads the hello to its end, until the client gives up and closes.
                accepted.setReceiveTimeout(std::chrono::seconds(5));
                while (accepted.recvSome(sizeof hello, hello) > 0) {
                }
            }
        });
    }
    Sockets::TlsListener tls(0, Sockets::IP4,
                             TlsSupport::serverContext(TestCertificates::certificates().otherHost));
    if (c.peer == Peer::otherHost) {
        ASSERT_TRUE(tls.start(TlsSupport::Echo{}));
        port = tls.localPort().number();
    }

    TlsConnecter connecter(TlsSupport::clientContext());
    connecter.setHandshakeTimeout(std::chrono::milliseconds(300));
    EXPECT_FALSE(connecter.connectToServer(c.host, Sockets::TcpPort(port)));
    const int error = Sockets::lastError();
    // A stream that ended under the handshake reads as one cut short, as under a receive.
    EXPECT_EQ(connecter.getLastResult(),
              c.peer == Peer::closes ? Sockets::TlsSocket::truncated : Sockets::socketError);
    EXPECT_THAT(connecter.tlsErrorText(), HasSubstr(c.reason));
    if (c.error != 0) {
        EXPECT_EQ(error, c.error) << Sockets::errorText(error);
    }
    EXPECT_EQ(connecter.lastErrorCode(), c.code) << connecter.lastErrorCode().message();
    EXPECT_FALSE(connecter.validState());
    if (peer.valid()) {
        plain.shutDown();
        peer.wait();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ConnectFailure,
    testing::Values(Case{"refused", Peer::none, "127.0.0.1",
                         "connect to 127.0.0.1 failed: ", Native::connectionRefused,
                         Sockets::errorCodeOf(Native::connectionRefused)},
                    Case{"unresolved", Peer::none, "no-such-host.invalid", "no address found", 0,
                         Sockets::Errc::notResolved},
                    Case{"reset", Peer::resets, "127.0.0.1", "handshake failed with error",
                         Native::connectionReset, Sockets::errorCodeOf(Native::connectionReset)},
                    Case{"timedOut", Peer::silent, "127.0.0.1", "handshake timed out",
                         Native::receiveTimedOut, Sockets::Errc::timedOut},
                    Case{"closed", Peer::closes, "127.0.0.1", "unexpected eof", 0,
                         Sockets::Errc::closed},
                    Case{"notTls", Peer::garbage, "127.0.0.1", "wrong version number", 0,
                         Sockets::Errc::handshakeFailed},
                    Case{"otherHost", Peer::otherHost, "localhost", "certificate verify failed", 0,
                         Sockets::Errc::peerNotVerified}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace

#if !defined(_WIN32)
namespace {

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

// A peer that closes in the middle of the handshake over a local socket: the client's and the
// server's side each fail at once with one line and the cause kept.
TEST(LocalSocketHandshake, APeerClosingMidwayFailsEachSideWithOneLine) {
    using std::chrono::milliseconds;
    const std::string folder = std::filesystem::temp_directory_path().string();
    const std::string stamp =
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const Sockets::UnixEndpoint tlsPath{folder + "/sockets-tls-" + stamp + ".sock"};
    const Sockets::UnixEndpoint plainPath{folder + "/sockets-plain-" + stamp + ".sock"};
    const std::string failedLine = Sockets::Lines::handshakeFailed.with("", "");
    TestSupport::LogCapture log;

    // The client begins a record of its hello and closes.
    Sockets::TlsListener server(Sockets::Endpoint{tlsPath}, TlsSupport::serverContext());
    ASSERT_TRUE(server.start(TlsSupport::Echo{}));
    {
        Sockets::SocketConnecter client;
        ASSERT_TRUE(client.connectToServer(tlsPath));
        const char recordStart[] = {0x16, 0x03, 0x01, 0x00, 0x40};
        ASSERT_TRUE(client.sendBuffer(sizeof recordStart, recordStart));
    }
    ASSERT_TRUE(log.waitFor(failedLine)) << log.text();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.activeConnections() != 0 && std::chrono::steady_clock::now() < until) {
        Sockets::sleepFor(5);
    }
    EXPECT_EQ(server.activeConnections(), 0u);
    const std::size_t from = log.text().size();
    EXPECT_EQ(occurrences(log.text(), failedLine), 1u) << log.text();

    // The server reads the client's hello and closes.
    Sockets::SocketListener plain(Sockets::Endpoint{plainPath});
    ASSERT_TRUE(plain.start([](Sockets::Socket&& accepted) {
        char hello[64];
        accepted.recvSome(sizeof hello, hello);
    }));
    TlsConnecter connecter(TlsSupport::clientContext());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(connecter.connectToServer(plainPath, "localhost", milliseconds(3000)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
    // The server's socket shuts down, then closes with the rest of the hello unread: the client
    // reads the end of the stream or the reset, whichever reaches it first.
    EXPECT_TRUE(connecter.getLastResult() == Sockets::socketError ||
                connecter.getLastResult() == TlsConnecter::truncated)
        << connecter.getLastResult();
    EXPECT_TRUE(connecter.lastErrorCode()) << "a failed handshake keeps its cause";
    EXPECT_FALSE(connecter.tlsErrorText().empty());
    EXPECT_FALSE(connecter.validState());
    const std::string text = log.text().substr(from);
    EXPECT_EQ(occurrences(text, failedLine), 1u) << text;
}

}  // namespace
#endif
