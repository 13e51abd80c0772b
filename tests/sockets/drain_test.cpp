// Draining a listener over real loopback connections: idle, busy and stuck handlers, what their
// clients see, the count of connections left running, and a restart on the same port.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/sockets/serving_modes.h"
#include "tests/support/log_capture.h"

namespace {

using namespace Loopback;
using namespace std::chrono_literals;
using Sockets::Socket;
using Sockets::SocketListener;
using TestSupport::rawConnect;

// What the handlers of one test share: how many have started, and whether a deaf one may go.
struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    bool released = false;

    bool waitForArrivals(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return arrived >= n; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

enum class Mode {
    // Receives one string, works on it for a while, answers it and returns.
    busy,
    // Blocked in a receive: its client never sends.
    stuck,
    // As stuck, but once its receive ends it waits for the test instead of returning.
    deaf,
};

struct Worker {
    Mode mode;
    std::shared_ptr<Meeting> meeting;

    void operator()(Socket&& s) const {
        {
            std::lock_guard<std::mutex> lock(meeting->mutex);
            ++meeting->arrived;
        }
        meeting->changed.notify_all();
        const std::string text = s.recvString('\0');
        if (mode == Mode::busy) {
            Sockets::sleepFor(200);
            s.sendString(text, '\0');
        }
        if (mode == Mode::deaf) {
            std::unique_lock<std::mutex> lock(meeting->mutex);
            meeting->changed.wait_for(lock, 20s, [this] { return meeting->released; });
        }
    }
};

// Worker on an event loop: the work and the deaf wait run on a thread of their own, so that the
// loop goes on.
Sockets::Async::Task<void> workOnLoop(Mode mode, std::shared_ptr<Meeting> meeting,
                                      Sockets::Async::LoopSocket& s) {
    {
        std::lock_guard<std::mutex> lock(meeting->mutex);
        ++meeting->arrived;
    }
    meeting->changed.notify_all();
    const std::string text = co_await s.recvString('\0');
    // Each awaitable is a local: g++ 12 destroys a temporary's captures twice in a co_await.
    if (mode == Mode::busy) {
        OffLoop work{s.eventLoop(), [] { Sockets::sleepFor(200); }};
        co_await work;
        const bool sent = co_await s.sendString(text, '\0');
        static_cast<void>(sent);
    }
    if (mode == Mode::deaf) {
        OffLoop deaf{s.eventLoop(), [meeting] {
                         std::unique_lock<std::mutex> lock(meeting->mutex);
                         meeting->changed.wait_for(lock, 20s, [&] { return meeting->released; });
                     }};
        co_await deaf;
    }
}

Handlers worker(Mode mode, const std::shared_ptr<Meeting>& meeting) {
    return Handlers{Worker{mode, meeting}, [mode, meeting](Sockets::Async::LoopSocket& s) {
                        return workOnLoop(mode, meeting, s);
                    }};
}

class Drain : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
};

// What a drain does alike in both serving modes.
class DrainIn : public Drain, public ::testing::WithParamInterface<Loopback::Mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, DrainIn, ::testing::ValuesIn(modes),
                         [](const ::testing::TestParamInfo<Loopback::Mode>& row) {
                             return std::string(nameOf(row.param));
                         });

const std::string drainLeft = Sockets::Lines::drainLeft.str();

TEST_P(DrainIn, WaitsForHandlersThenShutsDownWhatIsLeft) {
    struct Case {
        const char* name;
        Mode mode;
        std::size_t clients;
        std::chrono::milliseconds grace;
        bool drained;
        // What each client reads to the end of its stream after the drain.
        std::string clientReads;
    };
    const Case cases[] = {
        {"idle", Mode::busy, 0, 0ms, true, ""},
        {"busy handlers finish within the grace", Mode::busy, 3, 10s, true, std::string("work", 5)},
        {"stuck handlers are ended by the shutdown", Mode::stuck, 3, 100ms, true, ""},
        {"handlers that ignore the shutdown are left", Mode::deaf, 2, 100ms, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto meeting = std::make_shared<Meeting>();
        const size_t from = log.text().size();
        AnyListener listener(GetParam(), Transport::tcp);
        ASSERT_TRUE(listener.start(worker(c.mode, meeting)));
        const std::uint16_t port = listener.localPort().number();
        std::vector<Socket> clients;
        for (std::size_t i = 0; i < c.clients; ++i) {
            clients.push_back(rawConnect("127.0.0.1", port));
            if (c.mode == Mode::busy) {
                ASSERT_TRUE(clients.back().sendString("work", '\0'));
            }
        }
        ASSERT_TRUE(meeting->waitForArrivals(c.clients));
        EXPECT_EQ(listener.activeConnections(), c.clients);

        EXPECT_EQ(listener.drain(c.grace), c.drained);
        const std::size_t left = c.drained ? 0 : c.clients;
        EXPECT_EQ(listener.activeConnections(), left);
        const std::string lines = masked(log.text().substr(from));
        EXPECT_NE(lines.find(acceptFailedLines + stoppingLine), std::string::npos);
        EXPECT_EQ(lines.find(drainLeft) != std::string::npos, !c.drained);
        if (!c.drained) {
            EXPECT_NE(lines.find(drainLeft + std::to_string(left)), std::string::npos);
        }
        // Nothing listens on the port any more.
        EXPECT_FALSE(listener.validState());
        EXPECT_FALSE(rawConnect("127.0.0.1", port).validState());
        for (Socket& client : clients) {
            EXPECT_EQ(readToEnd(client), std::optional<std::string>(c.clientReads));
        }

        meeting->release();
        for (int i = 0; i < 1000 && listener.activeConnections() != 0; ++i) {
            Sockets::sleepFor(10);
        }
        EXPECT_EQ(listener.activeConnections(), 0u);
    }
}

TEST_P(DrainIn, ListenerStartsAgainOnTheSamePort) {
    const std::uint16_t port = unusedTcpPort();
    AnyListener listener(GetParam(),
                         Sockets::TcpEndpoint{"", Sockets::TcpPort{port}, Sockets::IP4});
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(listener.start(Loopback::echoes()));
        EXPECT_EQ(listener.localPort().number(), port);
        Socket client = rawConnect("127.0.0.1", port);
        EXPECT_TRUE(echoes(client, "run " + std::to_string(run)));
        // The connection is still open: the drain shuts it down.
        EXPECT_TRUE(listener.drain(100ms));
        EXPECT_EQ(readToEnd(client), std::optional<std::string>(""));
        EXPECT_FALSE(rawConnect("127.0.0.1", port).validState());
    }
}

TEST_F(Drain, StopThenDrainLetsTheListenerStartAgain) {
    SocketListener listener(0, Sockets::IP4);
    Echo echo;
    listener.stop();
    ASSERT_TRUE(listener.start(echo));
    ASSERT_TRUE(log.waitFor(stoppingLine));
    // The stopped listener still holds its socket: a restart needs the drain.
    EXPECT_FALSE(listener.start(echo));
    EXPECT_TRUE(listener.drain(0ms));
    ASSERT_TRUE(listener.start(echo));
    Socket client = rawConnect("127.0.0.1", listener.localPort());
    EXPECT_TRUE(echoes(client, "started again"));
}

}  // namespace
