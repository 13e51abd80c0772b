// The listener over real loopback connections: its messages, its wildcards, stopping, destruction
// and connections served side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

namespace {

using namespace Loopback;
using Sockets::IpVer;
using Sockets::Socket;
using Sockets::SocketListener;
using TestSupport::rawConnect;

class Listener : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    Echo echo;
};

TEST_F(Listener, StartLogsEachStepThenWaitsOnItsThread) {
    SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.start(echo));
    ASSERT_TRUE(log.waitFor(waitingLine));
    EXPECT_EQ(log.text(), startedLines(0) + waitingLine);
}

TEST_F(Listener, DestructionWhileBlockedEndsTheThreadButNotItsConnections) {
    auto listener = std::make_unique<SocketListener>(0, Sockets::IP4);
    ASSERT_TRUE(listener->start(echo));
    Socket client = rawConnect("127.0.0.1", listener->localPort());
    ASSERT_TRUE(echoes(client, "before"));
    ASSERT_TRUE(log.waitFor(waitingLine + "\n  -- server accepted connection"));
    const size_t from = log.text().size();

    listener.reset();  // returns only once the listen thread has ended
    EXPECT_EQ(masked(log.text().substr(from)), destroyedLine + acceptFailedLines + stoppingLine);
    EXPECT_TRUE(echoes(client, "after"));
}

// Whether an IPv6 wildcard listener also takes IPv4 clients: the system's default, since the
// listener sets no option for it. Linux is dual stack; Windows keeps IPv6 sockets IPv6-only.
#ifdef _WIN32
constexpr bool ipv6WildcardTakesIpv4 = false;
#else
constexpr bool ipv6WildcardTakesIpv4 = true;
#endif

TEST_F(Listener, WildcardOfEachFamily) {
    struct Case {
        IpVer family;
        const char* host;
        bool reached;
    };
    const Case cases[] = {
        {Sockets::IP4, "127.0.0.1", true},
        {Sockets::IP4, "::1", false},
        {Sockets::IP6, "::1", true},
        {Sockets::IP6, "127.0.0.1", ipv6WildcardTakesIpv4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family == Sockets::IP4 ? "IP4 " : "IP6 ") + c.host);
        SocketListener listener(0, c.family);
        ASSERT_TRUE(listener.start(echo));
        Socket client = rawConnect(c.host, listener.localPort());
        EXPECT_EQ(client.validState(), c.reached);
        if (c.reached) {
            EXPECT_TRUE(echoes(client, "hello"));
        }
    }
}

TEST_F(Listener, StopBeforeStartEndsTheThreadWithoutAccepting) {
    std::optional<SocketListener> listener(std::in_place, 0, Sockets::IP4);
    listener->stop();
    ASSERT_TRUE(listener->start(echo));
    ASSERT_TRUE(log.waitFor(stoppingLine));
    listener.reset();
    EXPECT_EQ(log.text(), startedLines(0) + waitingLine + stoppingLine + destroyedLine);
}

TEST_F(Listener, StopWhileBlockedServesOneMoreConnection) {
    std::optional<SocketListener> listener(std::in_place, 0, Sockets::IP4);
    ASSERT_TRUE(listener->start(echo));
    ASSERT_TRUE(log.waitFor(waitingLine));
    listener->stop();

    Socket client = rawConnect("127.0.0.1", listener->localPort());
    EXPECT_TRUE(echoes(client, "last one"));
    ASSERT_TRUE(log.waitFor(stoppingLine));
    listener.reset();
    EXPECT_EQ(log.text(), startedLines(0) + waitingLine + "\n  -- server accepted connection" +
                              stoppingLine + destroyedLine);
}

// Each call records its handler copy and thread, then holds its connection until every client
// has been accepted: all of them can only get there if no held connection delays an accept.
struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<const void*> copies;
    std::set<std::thread::id> threads;
};

struct Gathering {
    std::shared_ptr<Meeting> meeting;
    size_t expected;

    void operator()(Socket&& s) {
        std::unique_lock<std::mutex> lock(meeting->mutex);
        meeting->copies.push_back(this);
        meeting->threads.insert(std::this_thread::get_id());
        meeting->arrived.notify_all();
        const bool all = meeting->arrived.wait_for(
            lock, std::chrono::seconds(10), [this] { return meeting->copies.size() == expected; });
        lock.unlock();
        s.sendString(all ? s.recvString('\0') : "not everyone came", '\0');
        s.recvString('\0');  // hold the connection until the client closes
    }
};

TEST_F(Listener, ClientsAreServedSideBySideByCopiesOfTheHandler) {
    constexpr size_t clientCount = 6;
    Gathering handler{std::make_shared<Meeting>(), clientCount};
    SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.start(handler));

    std::vector<Socket> clients;
    for (size_t i = 0; i < clientCount; ++i) {
        clients.push_back(rawConnect("127.0.0.1", listener.localPort()));
        ASSERT_TRUE(clients.back().validState());
    }
    for (size_t i = 0; i < clientCount; ++i) {
        EXPECT_TRUE(echoes(clients[i], "client " + std::to_string(i)));
    }

    std::lock_guard<std::mutex> lock(handler.meeting->mutex);
    const std::set<const void*> distinct(handler.meeting->copies.begin(),
                                         handler.meeting->copies.end());
    EXPECT_EQ(distinct.size(), clientCount);
    EXPECT_EQ(distinct.count(&handler), 0u);
    EXPECT_EQ(handler.meeting->threads.size(), clientCount);
    EXPECT_EQ(handler.meeting->threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
