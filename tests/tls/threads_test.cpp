// One thread receiving while another sends on the same TLS connection, on both ends at once; and
// waking a TLS receive blocked in one thread from another.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/sockets/wake.h"
#include "tests/support/log_capture.h"
#include "tests/tls/tls_support.h"

namespace {

using namespace std::chrono_literals;

// The i-th message of a stream: mostly short ones, every fifth one of 200 KB, each different.
std::string message(int stream, int i) {
    const std::size_t size = i % 5 == 0 ? 200000 : static_cast<std::size_t>(1 + (i * 7) % 40);
    std::string text(size, static_cast<char>('a' + (stream * 3 + i) % 26));
    text.replace(0, std::min(size, std::size_t{4}), std::to_string(i % 10000).substr(0, size));
    return text;
}

constexpr int messageCount = 120;

// Sends stream's messages, then its last one.
bool sendAll(Sockets::TlsSocket& tls, int stream) {
    for (int i = 0; i < messageCount; ++i) {
        if (!tls.sendString(message(stream, i), '\0')) {
            return false;
        }
    }
    return true;
}

// Receives stream's messages; the count that arrived whole and in order.
int receiveAll(Sockets::TlsSocket& tls, int stream) {
    for (int i = 0; i < messageCount; ++i) {
        if (tls.recvString('\0') != message(stream, i) || tls.getLastResult() != 1) {
            return i;
        }
    }
    return messageCount;
}

TEST(TlsThreads, EachEndReceivesInOneThreadWhileItSendsInAnother) {
    TestSupport::LogCapture log;
    TlsSupport::Pair pair = TlsSupport::connectedPair();
    ASSERT_TRUE(pair.client.validState() && pair.server.validState());
    // Both ends send at once: with large messages neither could go on unless its receiver
    // drains the other end's sends meanwhile.
    auto clientSends = std::async(std::launch::async, [&] { return sendAll(pair.client, 0); });
    auto serverSends = std::async(std::launch::async, [&] { return sendAll(pair.server, 1); });
    auto clientReceives =
        std::async(std::launch::async, [&] { return receiveAll(pair.client, 1); });
    auto serverReceives =
        std::async(std::launch::async, [&] { return receiveAll(pair.server, 0); });
    const auto limit = std::chrono::steady_clock::now() + 120s;
    if (serverReceives.wait_until(limit) != std::future_status::ready ||
        clientReceives.wait_until(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the transfer did not end";
        pair.client.shutDown();
        pair.server.shutDown();
    }
    EXPECT_TRUE(clientSends.get());
    EXPECT_TRUE(serverSends.get());
    EXPECT_EQ(clientReceives.get(), messageCount);
    EXPECT_EQ(serverReceives.get(), messageCount);
}

class WakeReceive : public testing::TestWithParam<bool> {};

TEST_P(WakeReceive, ShutDownFromAnotherThreadEndsATlsReceive) {
    TestSupport::LogCapture log;
    TlsSupport::Pair pair = TlsSupport::connectedPair();
    Wake::blockedReceiveEndsOnShutDown(pair.client, GetParam());
    EXPECT_EQ(pair.client.getLastResult(), Sockets::socketError);
    EXPECT_EQ(pair.client.tlsErrorText(), "receive ended: the connection was shut down");
    // The peer saw an orderly end: the close-notify went before the socket was shut down.
    EXPECT_TRUE(pair.server.recvString('\0').empty());
    EXPECT_EQ(pair.server.getLastResult(), 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, WakeReceive, testing::Values(false, true), Wake::waitName);

}  // namespace
