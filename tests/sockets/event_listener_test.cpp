// The event listener's own promises over real loopback connections: many connections held by a
// few loop threads, a handler that blocks its loop leaves the other loops serving, and a
// connection that waits holds up none beside it on the same loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockets/event/event_listener.h"
#include "tests/sockets/loopback.h"
#include "tests/sockets/serving_modes.h"
#include "tests/support/event_record.h"
#include "tests/support/log_capture.h"

namespace {

using namespace Loopback;
using namespace std::chrono_literals;
using Sockets::Socket;
using Sockets::Async::EventListener;
using Sockets::Async::LoopSocket;
using Sockets::Async::Task;

class EventServing : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
};

#if defined(__linux__)
std::size_t threadsOfThisProcess() {
    namespace fs = std::filesystem;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}
#endif

TEST_F(EventServing, ManyConnectionsAtOnceOnTwoLoopThreads) {
    constexpr std::size_t clientCount = 300;
    EventListener listener(Sockets::TcpPort{0}, Sockets::IP4);
    listener.setWorkers(2);
    EXPECT_EQ(listener.workers(), 2u);
#if defined(__linux__)
    const std::size_t before = threadsOfThisProcess();
#endif
    ASSERT_TRUE(listener.start(echoOnLoop));
    std::vector<Socket> clients;
    for (std::size_t i = 0; i < clientCount; ++i) {
        clients.push_back(TestSupport::rawConnect("127.0.0.1", listener.localPort()));
        ASSERT_TRUE(clients.back().validState()) << i;
    }
    // Every connection is served while all of them are open.
    for (std::size_t i = 0; i < clientCount; ++i) {
        ASSERT_TRUE(echoes(clients[i], "client " + std::to_string(i))) << i;
    }
    EXPECT_EQ(listener.activeConnections(), clientCount);
    EXPECT_EQ(listener.counters().accepted, clientCount);
#if defined(__linux__)
    EXPECT_EQ(threadsOfThisProcess() - before, 2u) << "threads beyond the two loops";
#endif
    clients.clear();
    EXPECT_TRUE(TestSupport::settled(listener));
}

// What the blocking handler and the test share.
struct Block {
    std::mutex mutex;
    std::condition_variable changed;
    bool blocking = false;
    bool released = false;
};

// Blocks its loop's thread, as a handler that does blocking work of its own would, when its
// client asks; echoes otherwise.
Task<void> blocksOnRequest(std::shared_ptr<Block> block, LoopSocket& s) {
    for (;;) {
        const std::string text = co_await s.recvString('\0');
        if (text.empty()) {
            co_return;
        }
        if (text == "block") {
            std::unique_lock<std::mutex> lock(block->mutex);
            block->blocking = true;
            block->changed.notify_all();
            block->changed.wait_for(lock, 30s, [&] { return block->released; });
        }
        const bool sent = co_await s.sendString(text, '\0');
        if (!sent) {
            co_return;
        }
    }
}

TEST_F(EventServing, AHandlerThatBlocksItsLoopLeavesTheOtherLoopsServing) {
    const auto block = std::make_shared<Block>();
    EventListener listener(Sockets::TcpPort{0}, Sockets::IP4);
    listener.setWorkers(2);
    ASSERT_TRUE(listener.start([block](LoopSocket& s) { return blocksOnRequest(block, s); }));
    Socket blocker = TestSupport::rawConnect("127.0.0.1", listener.localPort());
    ASSERT_TRUE(echoes(blocker, "first"));
    ASSERT_TRUE(blocker.sendString("block", '\0'));
    {
        std::unique_lock<std::mutex> lock(block->mutex);
        ASSERT_TRUE(block->changed.wait_for(lock, 10s, [&] { return block->blocking; }));
    }
    // One loop is held; the other accepts and serves every client that comes meanwhile, each
    // within the echo's ten seconds, while the block lasts up to thirty.
    for (int i = 0; i < 8; ++i) {
        Socket client = TestSupport::rawConnect("127.0.0.1", listener.localPort());
        EXPECT_TRUE(echoes(client, "while blocked " + std::to_string(i))) << i;
    }
    {
        std::lock_guard<std::mutex> lock(block->mutex);
        EXPECT_TRUE(block->blocking);
        block->released = true;
    }
    block->changed.notify_all();
    ASSERT_TRUE(blocker.waitForData(10000, 5));
    EXPECT_EQ(blocker.recvString('\0'), "block");
}

TEST_F(EventServing, AWaitingConnectionHoldsUpNoneBesideItOnTheSameLoop) {
    EventListener listener(Sockets::TcpPort{0}, Sockets::IP4);
    listener.setWorkers(1);
    ASSERT_TRUE(listener.start(echoOnLoop));
    // Half a message each: their tasks wait for the rest on the one loop.
    std::vector<Socket> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(TestSupport::rawConnect("127.0.0.1", listener.localPort()));
        ASSERT_TRUE(rawSend(waiting.back(), "half of " + std::to_string(i)));
    }
    for (int i = 0; i < 4; ++i) {
        Socket client = TestSupport::rawConnect("127.0.0.1", listener.localPort());
        EXPECT_TRUE(echoes(client, "beside " + std::to_string(i))) << i;
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(rawSend(waiting[static_cast<std::size_t>(i)], std::string(" done", 6)));
        ASSERT_TRUE(waiting[static_cast<std::size_t>(i)].waitForData(10000, 5));
        EXPECT_EQ(waiting[static_cast<std::size_t>(i)].recvString('\0'),
                  "half of " + std::to_string(i) + " done");
    }
}

TEST_F(EventServing, StartIsRefusedWhileServingAndTheWorkersDefaultToTheCores) {
    EventListener listener(Sockets::TcpPort{0}, Sockets::IP4);
    EXPECT_EQ(listener.workers(), std::max<std::size_t>(std::thread::hardware_concurrency(), 1));
    listener.setWorkers(1);
    ASSERT_TRUE(listener.start(echoOnLoop));
    const std::size_t from = log.text().size();
    EXPECT_FALSE(listener.start(echoOnLoop));
    EXPECT_EQ(log.text().substr(from), Sockets::Lines::startRefused.str());
    Socket client = TestSupport::rawConnect("127.0.0.1", listener.localPort());
    EXPECT_TRUE(echoes(client, "still served"));
}

}  // namespace
