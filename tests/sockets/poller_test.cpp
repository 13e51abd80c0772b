// The readiness poller over real loopback connections: what each wait reports for data, room,
// a peer's close and a reset; changes of what is watched; a wake from another thread; a span
// too short for every ready socket; and a few thousand sockets watched at once.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sockets/platform/poller.h"
#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

namespace {

namespace P = Sockets::Platform;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr int watchedAlready = 10022;   // WSAEINVAL
constexpr int notWatched = 10038;       // WSAENOTSOCK
constexpr int invalidArgument = 10022;  // WSAEINVAL
constexpr std::size_t manyPairs = 1000;
#else
constexpr int watchedAlready = 17;   // EEXIST
constexpr int notWatched = 2;        // ENOENT
constexpr int invalidArgument = 22;  // EINVAL
constexpr std::size_t manyPairs = 2000;
#endif

constexpr std::uint64_t token = 0x1234'5678'9abc'def0;

class PollerTest : public testing::Test {
  protected:
    // Every event of one wait of up to `milliseconds`.
    std::vector<P::PollEvent> waitFor(std::int64_t milliseconds, std::size_t room = 16) {
        std::vector<P::PollEvent> events(room);
        const int count = poller.wait(events, milliseconds);
        EXPECT_GE(count, 0) << "error " << P::lastError();
        events.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        return events;
    }

    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    P::Poller poller;
};

// How the connection stands before the wait, what the local end is watched for, and the bits
// that the wait must report and must not.
struct ReadinessCase {
    const char* name;
    std::function<void(Loopback::Pair&)> arrange;
    P::Readiness interest;
    P::Readiness reported;
    P::Readiness absent;
};

class PollerReadiness : public PollerTest, public testing::WithParamInterface<ReadinessCase> {};

TEST_P(PollerReadiness, ReportsWhatTheConnectionIsReadyFor) {
    ASSERT_TRUE(poller.valid());
    Loopback::Pair pair = Loopback::connectedPair();
    ASSERT_TRUE(pair.local.validState() && pair.peer.validState());
    GetParam().arrange(pair);
    ASSERT_EQ(poller.add(pair.local.getHandle(), GetParam().interest, token), 0);

    // Readiness reaches the local end after the peer's calls return; a few waits let it arrive.
    std::vector<P::PollEvent> events;
    for (int attempt = 0; attempt < 20 && events.empty() && GetParam().reported != 0; ++attempt) {
        events = waitFor(100);
    }
    if (GetParam().reported == 0) {
        events = waitFor(50);
        EXPECT_TRUE(events.empty());
        return;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].token, token);
    EXPECT_EQ(events[0].ready & GetParam().reported, GetParam().reported)
        << "reported " << events[0].ready;
    EXPECT_EQ(events[0].ready & GetParam().absent, 0u) << "reported " << events[0].ready;
    // Level-triggered: nothing was taken, so the next wait reports it again.
    const auto again = waitFor(0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].ready, events[0].ready);
}

const ReadinessCase readinessCases[] = {
    {"NothingToReceive", [](Loopback::Pair&) {}, P::pollReceive, 0, 0},
    {"DataToReceive", [](Loopback::Pair& pair) { ASSERT_TRUE(Loopback::rawSend(pair.peer, "x")); },
     P::pollReceive, P::pollReceive, P::pollSend | P::pollHangUp | P::pollError},
    {"RoomToSend", [](Loopback::Pair&) {}, P::pollSend, P::pollSend,
     P::pollReceive | P::pollHangUp | P::pollError},
    {"DataWatchedForSendAndReceive",
     [](Loopback::Pair& pair) { ASSERT_TRUE(Loopback::rawSend(pair.peer, "x")); },
     P::pollReceive | P::pollSend, P::pollReceive | P::pollSend, P::pollHangUp | P::pollError},
    {"DataNotWatchedFor",
     [](Loopback::Pair& pair) { ASSERT_TRUE(Loopback::rawSend(pair.peer, "x")); }, 0, 0, 0},
    {"PeerClosed", [](Loopback::Pair& pair) { pair.peer.close(); }, P::pollReceive, P::pollReceive,
     P::pollError},
    // Both directions gone: the peer closed, and this end shut its sending down.
    {"HangUp",
     [](Loopback::Pair& pair) {
         pair.peer.close();
         pair.local.shutDownSend();
     },
     P::pollReceive, P::pollReceive | P::pollHangUp, 0},
    // A peer that closes with bytes unread resets the connection; a hang-up or error is reported
    // whatever the socket is watched for.
    {"PeerReset",
     [](Loopback::Pair& pair) {
         ASSERT_TRUE(Loopback::rawSend(pair.local, "unread"));
         std::this_thread::sleep_for(50ms);
         pair.peer.close();
     },
     0, P::pollReceive | P::pollSend, 0},
};

std::string caseName(const testing::TestParamInfo<ReadinessCase>& tested) {
    return tested.param.name;
}

INSTANTIATE_TEST_SUITE_P(Connections, PollerReadiness, testing::ValuesIn(readinessCases), caseName);

TEST_F(PollerTest, PeerCloseReadsAsTheEndOfTheStream) {
    Loopback::Pair pair = Loopback::connectedPair();
    ASSERT_TRUE(Loopback::rawSend(pair.peer, "last"));
    pair.peer.close();
    ASSERT_EQ(poller.add(pair.local.getHandle(), P::pollReceive, token), 0);
    std::string received;
    char chunk[16];
    int got = -1;
    // Each wait reports the socket until the receive that reads the end.
    for (int attempt = 0; attempt < 20 && got != 0; ++attempt) {
        if (waitFor(100).empty()) {
            continue;
        }
        got = P::recv(pair.local.getHandle(), chunk, sizeof chunk, 0);
        ASSERT_GE(got, 0);
        received.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(received, "last");
}

TEST_F(PollerTest, ModifyAndRemoveChangeWhatIsReported) {
    Loopback::Pair pair = Loopback::connectedPair();
    const P::SocketHandle s = pair.local.getHandle();
    ASSERT_EQ(poller.add(s, P::pollReceive, 1), 0);
    EXPECT_TRUE(waitFor(0).empty());

    ASSERT_EQ(poller.modify(s, P::pollSend, 2), 0);
    auto events = waitFor(1000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].token, 2u);
    EXPECT_EQ(events[0].ready, P::pollSend);

    ASSERT_EQ(poller.modify(s, 0, 3), 0);
    EXPECT_TRUE(waitFor(0).empty());

    ASSERT_EQ(poller.remove(s), 0);
    ASSERT_TRUE(Loopback::rawSend(pair.peer, "x"));
    EXPECT_TRUE(waitFor(100).empty());
    // A socket removed can be added again.
    ASSERT_EQ(poller.add(s, P::pollReceive, 4), 0);
    events = waitFor(1000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].token, 4u);
}

TEST_F(PollerTest, RefusesWhatItCannotWatch) {
    Loopback::Pair pair = Loopback::connectedPair();
    const P::SocketHandle s = pair.local.getHandle();
    struct Refusal {
        const char* call;
        std::function<int()> attempt;
        int error;
    };
    const Refusal refusals[] = {
        {"add of a socket not watched, with the reserved token",
         [&] { return poller.add(s, P::pollReceive, P::Poller::reservedToken); }, invalidArgument},
        {"modify of a socket not watched", [&] { return poller.modify(s, P::pollSend, 1); },
         notWatched},
        {"remove of a socket not watched", [&] { return poller.remove(s); }, notWatched},
        {"add", [&] { return poller.add(s, P::pollReceive, 1); }, 0},
        {"add of a socket watched", [&] { return poller.add(s, P::pollSend, 2); }, watchedAlready},
        {"modify to the reserved token",
         [&] { return poller.modify(s, P::pollSend, P::Poller::reservedToken); }, invalidArgument},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.call);
        const int result = refusal.attempt();
        if (refusal.error == 0) {
            EXPECT_EQ(result, 0);
        } else {
            EXPECT_EQ(result, P::socketError);
            EXPECT_EQ(P::lastError(), refusal.error);
        }
    }
    // A handle that is no socket (one just closed) is refused with the system's own error.
    Sockets::Socket closed = Loopback::connectedPair().local;
    const P::SocketHandle gone = closed.release();
    ASSERT_EQ(P::closeSocket(gone), 0);
    EXPECT_EQ(poller.add(gone, P::pollReceive, 5), P::socketError);
    EXPECT_NE(P::lastError(), 0);
}

TEST_F(PollerTest, WakeFromAnotherThreadEndsAWaitWithoutLimit) {
    Loopback::Pair pair = Loopback::connectedPair();
    ASSERT_EQ(poller.add(pair.local.getHandle(), P::pollReceive, token), 0);
    std::promise<void> waiting;
    auto waited = std::async(std::launch::async, [&] {
        std::array<P::PollEvent, 4> events{};
        waiting.set_value();
        return poller.wait(events, -1);
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(poller.wake(), 0);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << "the wake did not end the wait";
    EXPECT_EQ(waited.get(), 0);
}

TEST_F(PollerTest, WakesBeforeAWaitEndOnlyTheNextOne) {
    ASSERT_EQ(poller.wake(), 0);
    ASSERT_EQ(poller.wake(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor(10'000).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the wake did not end the wait";
    // Both wakes were taken by that wait: this one runs its course.
    const auto second = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor(100).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - second, 90ms);
}

TEST_F(PollerTest, ShortSpanReportsEveryReadySocketInTurn) {
    std::vector<Loopback::Pair> pairs;
    for (std::uint64_t i = 0; i < 3; ++i) {
        pairs.push_back(Loopback::connectedPair());
        ASSERT_TRUE(Loopback::rawSend(pairs.back().peer, "x"));
        ASSERT_EQ(poller.add(pairs.back().local.getHandle(), P::pollReceive, i), 0);
    }
    std::this_thread::sleep_for(50ms);
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 3; ++i) {
        const auto events = waitFor(1000, 1);
        ASSERT_EQ(events.size(), 1u);
        seen.insert(events[0].token);
    }
    EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1, 2}));
}

// A few thousand sockets: every one that has data is reported, with its own token, and none
// other.
TEST_F(PollerTest, WatchesThousandsOfSockets) {
#if defined(_WIN32)
    GTEST_SKIP() << "under Wine a thousand sockets in one WSAPoll can trip an assertion of the "
                    "Wine server's socket polling, which then stalls every Wine process";
#endif
    Sockets::SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.bind());
    ASSERT_TRUE(listener.listen());
    std::vector<Loopback::Pair> pairs;
    pairs.reserve(manyPairs);
    for (std::size_t i = 0; i < manyPairs; ++i) {
        Sockets::Socket local = TestSupport::rawConnect("127.0.0.1", listener.localPort());
        Sockets::Socket peer = listener.accept();
        ASSERT_TRUE(local.validState() && peer.validState()) << "pair " << i;
        ASSERT_EQ(poller.add(local.getHandle(), P::pollReceive, i), 0) << "pair " << i;
        pairs.push_back(Loopback::Pair{std::move(local), std::move(peer)});
    }
    std::set<std::uint64_t> sent;
    for (std::size_t i = 0; i < manyPairs; i += 7) {
        ASSERT_TRUE(Loopback::rawSend(pairs[i].peer, "x"));
        sent.insert(i);
    }
    std::set<std::uint64_t> seen;
    for (int attempt = 0; attempt < 100 && seen.size() < sent.size(); ++attempt) {
        for (const P::PollEvent& event : waitFor(100, 64)) {
            EXPECT_EQ(event.ready, P::pollReceive);
            seen.insert(event.token);
        }
    }
    EXPECT_EQ(seen, sent);
    for (const Loopback::Pair& pair : pairs) {
        ASSERT_EQ(poller.remove(pair.local.getHandle()), 0);
    }
    EXPECT_TRUE(waitFor(0).empty());
}

}  // namespace
