// Draining a TLS listener with connections open: handlers blocked in a receive in the middle of a
// conversation, and a client that connected and never began its handshake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sockets/lines.h"
#include "tests/support/log_capture.h"
#include "tests/tls/tls_support.h"

namespace {

using namespace std::chrono_literals;
using Sockets::TlsConnecter;
using Sockets::TlsListener;
using Clock = std::chrono::steady_clock;

// What the handlers of one case share: whether those told to ignore the shutdown may go.
struct Release {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;

    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 20s, [this] { return released; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// Echoes strings until its connection ends; a deaf one then waits for the test instead of
// returning, as a handler does that ignores the shutdown.
struct Conversing {
    bool deaf;
    std::shared_ptr<Release> release;

    void operator()(Sockets::TlsSocket&& connection) const {
        TlsSupport::Echo{}(connection);
        if (deaf) {
            release->wait();
        }
    }
};

bool waitForConnections(const TlsListener& listener, std::size_t count) {
    const auto deadline = Clock::now() + 10s;
    while (listener.activeConnections() != count && Clock::now() < deadline) {
        Sockets::sleepFor(5);
    }
    return listener.activeConnections() == count;
}

TEST(TlsDrain, EndsConversationsAndHandshakesInTheirMiddle) {
    struct Case {
        const char* name;
        bool deaf;
        std::chrono::milliseconds grace;
        bool drained;
    };
    const Case cases[] = {
        {"handlers blocked in a receive are ended by the shutdown", false, 200ms, true},
        {"handlers that ignore the shutdown are left, and counted", true, 200ms, false},
    };
    // Far past the drain, so that only the drain ends the client that never begins.
    constexpr auto handshakeTimeout = 60s;
    // What drain waits after its grace, and room for a loaded machine on top.
    constexpr auto drainBound = 1s;
    constexpr auto slack = 2s;
    constexpr std::size_t conversing = 3;
    TestSupport::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = log.text().size();
        const auto release = std::make_shared<Release>();
        const std::size_t threadsBefore = TlsSupport::threadCount();
        TlsListener listener(0, Sockets::IP4, TlsSupport::serverContext());
        listener.setHandshakeTimeout(handshakeTimeout);
        ASSERT_TRUE(listener.start(Conversing{c.deaf, release}));
        const std::uint32_t port = Sockets::portNumberFor(listener.localPort());

        std::vector<std::unique_ptr<TlsConnecter>> clients;
        for (std::size_t i = 0; i < conversing; ++i) {
            clients.push_back(std::make_unique<TlsConnecter>(TlsSupport::clientContext()));
            ASSERT_TRUE(clients.back()->connectToServer("localhost", port));
            const std::string text = "conversation " + std::to_string(i);
            ASSERT_TRUE(clients.back()->sendString(text, '\0'));
            // Answered: its handler is back in a receive, waiting for the next string.
            ASSERT_EQ(clients.back()->recvString('\0'), text);
        }
        Sockets::Socket silent = TestSupport::rawConnect("127.0.0.1", listener.localPort());
        ASSERT_TRUE(waitForConnections(listener, conversing + 1));

        const auto started = Clock::now();
        EXPECT_EQ(listener.drain(c.grace), c.drained);
        const auto took = Clock::now() - started;
        EXPECT_GE(took, c.grace) << "nothing ended its connection before the grace ran out";
        EXPECT_LT(took, c.grace + drainBound + slack);

        const std::size_t left = c.drained ? 0 : conversing;
        EXPECT_EQ(listener.activeConnections(), left);
        const std::string lines = log.text().substr(from);
        // The handshake was ended by the drain, not by its own deadline.
        EXPECT_THAT(lines, testing::HasSubstr(Sockets::Lines::handshakeFailed.with("127.0.0.1:")));
        EXPECT_THAT(lines, testing::Not(testing::HasSubstr("handshake timed out")));
        const std::string drainLeft = Sockets::Lines::drainLeft.str();
        if (c.drained) {
            EXPECT_THAT(lines, testing::Not(testing::HasSubstr(drainLeft)));
        } else {
            EXPECT_THAT(lines, testing::HasSubstr(drainLeft + std::to_string(left)));
        }

        // Every client, encrypted or silent, meets the end of its connection; new ones are
        // refused.
        EXPECT_TRUE(TlsSupport::endsWithin(silent, 5s));
        for (const auto& client : clients) {
            client->setReceiveTimeout(5s);
            EXPECT_EQ(client->recvString('\0'), "");
            // The end, clean or cut off (the shut-down server sends no close_notify), or an error
            // other than the time running out. Only an error sets the last error: after an end it
            // is whatever an earlier call left.
            const int result = client->getLastResult();
            EXPECT_LE(result, 0);
            if (result == Sockets::socketError) {
                EXPECT_FALSE(Sockets::isTimeout(Sockets::lastError()));
            }
        }
        EXPECT_FALSE(TestSupport::rawConnect("127.0.0.1", listener.localPort()).validState());
        TlsConnecter late(TlsSupport::clientContext());
        EXPECT_FALSE(late.connectToServer("localhost", port));

        // The connection threads end: at once when drained, once let go when left behind.
        if (!c.drained) {
            release->release();
            EXPECT_TRUE(waitForConnections(listener, 0));
        }
        EXPECT_TRUE(TlsSupport::threadsBackTo(threadsBefore, 10s))
            << TlsSupport::threadCount() << " threads, " << threadsBefore << " before the listener";
        release->release();
    }
}

}  // namespace
