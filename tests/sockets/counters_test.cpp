// A listener's counters and its accept hook over real loopback connections: exact counts under
// many clients at once, the running connections, moves, and a hook that takes, refuses or throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sockets/events.h"
#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/sockets/serving_modes.h"
#include "tests/support/event_record.h"
#include "tests/support/log_capture.h"

namespace {

using namespace Loopback;
using Sockets::Limit;
using Sockets::ListenerCounters;
using Sockets::Socket;
using Sockets::SocketListener;
using TestSupport::rawConnect;
using TestSupport::settled;

class Counters : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
};

// Counts the limit that kind names, as the Server's handler counts the limits it applies.
void countNamed(const std::string& kind) {
    // Any other name counts nothing. That covers "none", which the clients send on purpose, and
    // the empty string left by a failed receive.
    if (kind == "idle") {
        Sockets::countLimit(Limit::idle);
    } else if (kind == "message") {
        Sockets::countLimit(Limit::message);
    } else if (kind == "send") {
        Sockets::countLimit(Limit::send);
    }
}

// Counts the limit its client names, as the Server's handler counts the limits it applies, then
// echoes the name.
struct CountsWhatItIsTold {
    void operator()(Socket&& s) const {
        const std::string kind = s.recvString('\0');
        // Counted before the reply goes out, so once a client has its echo the count has already
        // been made.
        countNamed(kind);
        s.sendString(kind, '\0');
    }
};

// The same on an event loop, where the count goes to the listener whose loop runs the handler.
Sockets::Async::Task<void> countsWhatItIsToldOnLoop(Sockets::Async::LoopSocket& s) {
    // The socket is held by reference across the awaits, so it has to outlive this coroutine.
    const std::string kind = co_await s.recvString('\0');
    countNamed(kind);
    const bool sent = co_await s.sendString(kind, '\0');
    // A failed send changes nothing here, as the limit has already been counted. The client
    // notices by itself that its echo is missing.
    static_cast<void>(sent);
}

// What both serving modes count alike.
class CountersIn : public Counters, public ::testing::WithParamInterface<Mode> {};

// Runs each test of the suite once per serving mode. The mode's name becomes part of the test's
// name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, CountersIn, ::testing::ValuesIn(modes),
                         [](const ::testing::TestParamInfo<Mode>& row) {
                             return std::string(nameOf(row.param));
                         });

// Compares what the clients saw with what the listener counted. With 48 clients and every eighth
// hook call refusing, 6 are refused and 42 served. Which clients are refused depends on the order
// of arrival, so the expected number for each limit is taken from the clients' own tally.
TEST_P(CountersIn, AreExactUnderManyClientsAtOnce) {
    constexpr std::size_t clientCount = 48;
    constexpr int refusedEvery = 8;
    const char* const kinds[] = {"idle", "message", "send", "none"};
    AnyListener listener(GetParam(), Transport::tcp);
    // At the cap peers wait in the backlog: none is refused for it.
    listener.setConnectionLimit(8);
    std::atomic<int> hookCalls{0};
    // The counter gives its value from before the increment, so calls 0, 8, 16, 24, 32 and 40 are
    // refused, the very first among them. It is atomic, so no two calls can get the same number.
    listener.setAcceptHook(
        [&hookCalls](const std::string&) { return hookCalls.fetch_add(1) % refusedEvery != 0; });
    // Both forms of the handler are handed over, the plain one and the coroutine, so the same test
    // serves either mode.
    ASSERT_TRUE(listener.start({CountsWhatItIsTold{}, countsWhatItIsToldOnLoop}));

    // What the clients saw: which of them were served, by kind.
    std::mutex mutex;
    // Written by the client threads under the mutex. The main thread reads it without the lock
    // only after joining them all.
    std::size_t served[4] = {};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < clientCount; ++i) {
        clients.emplace_back([&, i] {
            Socket client = rawConnect("127.0.0.1", listener.localPort());
            // The kinds take turns, which gives 12 clients for each of the four.
            const char* kind = kinds[i % 4];
            // A refused client sees its connection closed at once.
            client.setReceiveTimeout(std::chrono::seconds(10));
            // Sending can succeed even on a connection that is about to be closed, so only the
            // returned name proves that a handler served this client.
            if (client.sendString(kind, '\0') && client.recvString('\0') == kind) {
                std::lock_guard<std::mutex> lock(mutex);
                ++served[i % 4];
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    // A client can have its echo before its handler has returned, so the listener has to settle
    // before running can be expected to be 0.
    ASSERT_TRUE(settled(listener));

    const ListenerCounters counted = listener.counters();
    const std::size_t refused = clientCount / refusedEvery;
    // The clients of the kind "none" belong in this sum, but no limit counter stands for them
    // below.
    EXPECT_EQ(served[0] + served[1] + served[2] + served[3], clientCount - refused);
    EXPECT_EQ(counted.accepted, clientCount);
    EXPECT_EQ(counted.refusedByHook, refused);
    EXPECT_EQ(counted.refusedAtCap, 0u);
    EXPECT_EQ(counted.idleLimits, served[0]);
    EXPECT_EQ(counted.messageLimits, served[1]);
    EXPECT_EQ(counted.sendLimits, served[2]);
    EXPECT_EQ(counted.failedHandshakes, 0u);
    EXPECT_EQ(counted.running, 0u);
}

// The optional builds the listener in place and keeps the moved-from object within reach, so that
// its counters can be read after the move.
TEST_F(Counters, RunningFollowsTheConnectionsAndMovesWithTheListener) {
    std::optional<SocketListener> listener(std::in_place, 0, Sockets::IP4);
    ASSERT_TRUE(listener->start(Echo{}));
    std::vector<Socket> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(rawConnect("127.0.0.1", listener->localPort()));
        // The echo proves that the handler for this connection has started. Without it, running
        // could still be below 3 when it is checked.
        ASSERT_TRUE(echoes(clients.back(), "hello"));
    }
    EXPECT_EQ(listener->counters().running, 3u);
    EXPECT_EQ(listener->counters().accepted, 3u);

    // The move happens while three handlers are at work. Their later returns must lower the count
    // of the new listener, and the old one must read as empty.
    SocketListener moved(std::move(*listener));
    const ListenerCounters left = listener->counters();  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(left.accepted, 0u);
    EXPECT_EQ(left.running, 0u);
    clients.pop_back();  // closes it, so its handler returns
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The handler returns some time after its client has closed, so the count is polled. If it
    // never reaches 2, the loop gives up after 10 s and the check below reports it.
    while (moved.counters().running != 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(moved.counters().running, 2u);
    EXPECT_EQ(moved.counters().accepted, 3u);
}

// Each pass puts a single peer through the hook and compares four views of it: what the client
// sees, what the hook was asked, what was logged and what was counted. A second peer then shows
// that the listener still accepts.
TEST_P(CountersIn, TheAcceptHookTakesRefusesOrThrowsForEachPeer) {
    struct Case {
        const char* name;
        bool takes;
        bool throws;
    };
    const Case cases[] = {
        {"takes", true, false},
        {"refuses", false, false},
        {"throws", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnyListener listener(GetParam(), Transport::tcp);
        std::mutex mutex;
        std::vector<std::string> asked;
        // The hook runs outside the test's own thread, so the list is guarded. It refers to locals
        // that are destroyed before the listener, so it is taken off again before the pass ends.
        listener.setAcceptHook([&](const std::string& peer) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                asked.push_back(peer);
            }
            if (c.throws) {
                throw std::runtime_error("no peers today");
            }
            return c.takes;
        });
        ASSERT_TRUE(listener.start(Loopback::echoes()));
        // Starting the listener logs lines too, and they lie before this mark.
        const std::size_t from = log.text().size();
        Socket client = rawConnect("127.0.0.1", listener.localPort());
        ASSERT_TRUE(client.validState());
        // The listener sees the client under the client's own local address and port, so this is
        // the text expected in the hook, the log and the events.
        const std::string peer = "127.0.0.1:" + std::to_string(client.localPort().number());
        if (c.takes) {
            EXPECT_TRUE(echoes(client, "hello"));
        } else {
            // Closed at once, without a word from a handler.
            ASSERT_TRUE(client.sendString("hello", '\0'));
            EXPECT_EQ(readToEnd(client), std::optional<std::string>(""));
        }
        // An echo handler runs until its client leaves, so in the case that takes the peer the
        // listener could not settle without this.
        client.close();
        ASSERT_TRUE(settled(listener));
        {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0], peer);
        }
        const std::string refusedLine = Sockets::Lines::refusedConnection.with(peer);
        const std::string caughtLine = Sockets::Lines::listenThreadCaught.with("no peers today");
        const std::string lines = log.text().substr(from);
        // A hook that throws also costs the peer its connection, but it is not a refusal: the log
        // shows the exception's text instead of the refused line, and refusedByHook stays 0. The
        // peer counts as accepted in all three cases.
        const bool refuses = !c.takes && !c.throws;
        const std::size_t acceptedAt = lines.find(Sockets::Lines::acceptedConnection.str());
        const std::size_t refusedAt = lines.find(refusedLine);
        EXPECT_NE(acceptedAt, std::string::npos) << lines;
        EXPECT_EQ(refusedAt != std::string::npos, refuses) << lines;
        if (refuses) {
            // The accepted line comes first even for a refused peer, because the hook is asked
            // about a connection that has already been accepted.
            EXPECT_GT(refusedAt, acceptedAt) << lines;
        }
        EXPECT_EQ(lines.find(caughtLine) != std::string::npos, c.throws) << lines;

        const ListenerCounters counted = listener.counters();
        EXPECT_EQ(counted.accepted, 1u);
        EXPECT_EQ(counted.refusedByHook, refuses ? 1u : 0u);

        // Without the hook the listener takes the next peer, whatever the hook did.
        listener.setAcceptHook({});
        Socket next = rawConnect("127.0.0.1", listener.localPort());
        EXPECT_TRUE(echoes(next, "next"));
    }
}

TEST_F(Counters, ARefusalIsAnEventWithThePeerAndTheLibrarysError) {
    // Declared outside the block so that it outlives the listener and can still take events while
    // the listener shuts down.
    TestSupport::EventRecord record;
    {
        SocketListener listener(0, Sockets::IP4);
        listener.setAcceptHook([](const std::string&) { return false; });
        ASSERT_TRUE(listener.start(Echo{}));
        Socket client = rawConnect("127.0.0.1", listener.localPort());
        EXPECT_EQ(readToEnd(client), std::optional<std::string>(""));
        const std::string peer = "127.0.0.1:" + std::to_string(client.localPort().number());
        // The client can see its connection close before the refusal is logged, so the test waits
        // for that line before it reads the events.
        ASSERT_TRUE(log.waitFor(Sockets::Lines::refusedConnection.with(peer)));

        std::size_t found = 0;
        for (const Sockets::Event& event : record.taken()) {
            if (event.line == Sockets::Lines::acceptedConnection.str()) {
                ++found;
                EXPECT_EQ(event.peer, peer);
                EXPECT_EQ(event.severity, Sockets::Severity::progress);
            }
            if (event.line == Sockets::Lines::refusedConnection.with(peer)) {
                ++found;
                EXPECT_EQ(event.peer, peer);
                EXPECT_EQ(event.error, Sockets::Errc::refused);
                EXPECT_EQ(event.severity, Sockets::Severity::failure);
            }
        }
        // The checks in the loop run only for events that match, so without this count the test
        // would pass even if neither event had been recorded.
        EXPECT_EQ(found, 2u);
    }
}

}  // namespace
