// TLS on an event loop: a handshake's deadline against a silent peer in both modes, and one loop
// thread serving many handshakes at once while a peer stalls its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <vector>

#include "sockets/lines.h"
#include "tests/support/log_capture.h"
#include "tests/tls/loop_support.h"
#include "tests/tls/tls_support.h"

namespace {

using namespace std::chrono_literals;
using LoopSupport::Mode;
using testing::HasSubstr;

class TlsSilentPeer : public testing::TestWithParam<Mode> {};

// A client that connects and sends nothing: the server's handshake ends at its limit with a
// time-out, however long the peer would stay.
TEST_P(TlsSilentPeer, TheHandshakeEndsAtItsLimit) {
    TestSupport::LogCapture log;
    Loopback::Pair plain = Loopback::connectedPair();
    const auto started = std::chrono::steady_clock::now();
    LoopSupport::End server = LoopSupport::End::server(GetParam(), std::move(plain.peer),
                                                       TlsSupport::serverContext(), 200ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(server.validState());
    EXPECT_EQ(server.lastErrorCode(), Sockets::Errc::timedOut) << server.tlsErrorText();
    EXPECT_EQ(server.tlsErrorText(), "handshake timed out");
    EXPECT_NE(server.getLastResult(), 0);
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2s);
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsSilentPeer, testing::ValuesIn(LoopSupport::modes),
                         [](const testing::TestParamInfo<Mode>& row) {
                             return std::string(LoopSupport::nameOf(row.param));
                         });

// One loop thread of an event listener serves many clients' handshakes and echoes at once, each
// client on a thread of its own, while one peer connects and never says a word: every client is
// served long before the stalled handshake ends at its limit, which then logs its line and is
// counted. The server's close-notify ends each conversation in order.
TEST(LoopTlsServing, ManyHandshakesGoOnWhileOnePeerStalls) {
    TestSupport::LogCapture log;
    // The handshake limit of every connection: long enough that forty handshakes end well within
    // it under Wine on a loaded machine, so that only a wait for the stalled one passes it.
    constexpr auto stallLimit = 8s;
    LoopSupport::LoopTlsServer server(Sockets::TcpEndpoint{"127.0.0.1"},
                                      TlsSupport::serverContext(), stallLimit);
    ASSERT_TRUE(server.valid());
    const auto started = std::chrono::steady_clock::now();
    Sockets::Socket stalled = TestSupport::rawConnect("127.0.0.1", server.localPort());
    ASSERT_TRUE(stalled.validState());

    constexpr std::size_t clients = 40;
    std::vector<std::future<std::string>> served;
    for (std::size_t i = 0; i < clients; ++i) {
        served.push_back(std::async(std::launch::async, [&server, i] {
            Sockets::TlsConnecter connecter(TlsSupport::clientContext());
            connecter.setHandshakeTimeout(10s);
            const std::string message = "client " + std::to_string(i);
            if (!connecter.connectToServer("localhost", server.localPort()) ||
                !connecter.sendString(message, '\0')) {
                return "failed: " + connecter.tlsErrorText();
            }
            std::string echoed = connecter.recvString('\0');
            connecter.shutDownSend();
            // The server answers the end of the stream with its close-notify.
            const std::string after = connecter.recvString('\0');
            if (!after.empty() || connecter.getLastResult() != 0) {
                return "no orderly end: " + std::to_string(connecter.getLastResult()) + " " +
                       connecter.tlsErrorText();
            }
            return echoed == message ? std::string("served") : "echoed " + echoed;
        }));
    }
    for (auto& outcome : served) {
        EXPECT_EQ(outcome.get(), "served");
    }
    const auto allServed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(allServed, stallLimit) << "the stalled handshake held the others up";
    EXPECT_THAT(log.text(), testing::Not(HasSubstr("TLS handshake with")));

    EXPECT_TRUE(log.waitFor("handshake timed out")) << log.text();
    EXPECT_GE(std::chrono::steady_clock::now() - started, stallLimit);
    EXPECT_THAT(log.text(), HasSubstr(Sockets::Lines::handshakeFailed.with("127.0.0.1:")));
    EXPECT_TRUE(TlsSupport::endsWithin(stalled, 2s));
    EXPECT_EQ(server.counters().failedHandshakes, 1u);
}

}  // namespace
