// A coroutine over blocking connections runs to its end on the calling thread: Blocking's awaits
// give the blocking calls' results, runHere gives the task's result or its exception, and a task
// that waits for anything else ends the program with a message instead of hanging.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <coroutine>
#include <stdexcept>
#include <string>

#include "sockets/event/async_connection.h"
#include "sockets/event/blocking.h"
#include "sockets/event/task.h"
#include "tests/sockets/loopback.h"

namespace {

using namespace std::chrono_literals;
using Sockets::Socket;
using Sockets::Async::Blocking;
using Sockets::Async::runHere;
using Sockets::Async::Task;

static_assert(Sockets::Async::AsyncConnection<Blocking<Socket>>);

// What the blocking calls gave, seen through the awaits: the message, the bound's result, the
// buffer and the end.
struct Seen {
    std::string first;
    int firstResult = 0;
    std::string bounded;
    int boundedResult = 0;
    std::string buffer;
    int some = 0;
};

Task<Seen> receiveAll(Blocking<Socket> c) {
    Seen seen;
    seen.first = co_await c.recvString('\0', 16);
    seen.firstResult = c.getLastResult();
    seen.bounded = co_await c.recvString('\0', 3);
    seen.boundedResult = c.getLastResult();
    // The bound took its limit and one byte more ("long"); the rest of it follows, then the end.
    std::array<char, 2> buffer{};
    const bool whole = co_await c.recvBuffer(buffer.size(), buffer.data());
    if (whole) {
        seen.buffer.assign(buffer.data(), buffer.size());
    }
    char byte = 0;
    seen.some = co_await c.recvSome(1, &byte);
    co_return seen;
}

TEST(Blocking, EachAwaitGivesTheBlockingCallsResult) {
    Sockets::SocketSystem system;
    Loopback::Pair pair = Loopback::connectedPair();
    ASSERT_TRUE(pair.local.setReceiveTimeout(10s));
    const std::string sent = std::string("hello", 6) + "longer";
    ASSERT_TRUE(pair.peer.sendBuffer(sent.size(), sent.data()));
    pair.peer.shutDownSend();

    const Seen seen = runHere(receiveAll(Blocking<Socket>(pair.local)));
    EXPECT_EQ(seen.first, "hello");
    EXPECT_EQ(seen.firstResult, 1);
    EXPECT_EQ(seen.bounded, "");
    EXPECT_EQ(seen.boundedResult, Socket::tooLong);
    EXPECT_EQ(seen.buffer, "er");
    EXPECT_EQ(seen.some, 0);
}

Task<bool> echoOne(Blocking<Socket> c) {
    const std::string message = co_await c.recvString('\0', 64);
    const bool sent = co_await c.sendString(message + "!", '\0');
    co_return sent;
}

TEST(Blocking, SendsReachThePeer) {
    Sockets::SocketSystem system;
    Loopback::Pair pair = Loopback::connectedPair();
    ASSERT_TRUE(pair.peer.sendString("ping", '\0'));
    EXPECT_TRUE(runHere(echoOne(Blocking<Socket>(pair.local))));
    ASSERT_TRUE(pair.peer.setReceiveTimeout(10s));
    EXPECT_EQ(pair.peer.recvString('\0'), "ping!");
}

Task<int> inner(int n) {
    if (n < 0) {
        throw std::runtime_error("negative");
    }
    co_return n * 2;
}

Task<int> outer(int n) {
    const int twice = co_await inner(n);
    co_return twice + 1;
}

TEST(RunHere, GivesTheResultOfNestedTasksOrTheirException) {
    EXPECT_EQ(runHere(outer(20)), 41);
    EXPECT_THROW(runHere(outer(-1)), std::runtime_error);
}

Task<long> sumOfOnes(int count) {
    long sum = 0;
    for (int n = 0; n < count; ++n) {
        const int one = co_await inner(0) + 1;
        sum += one;
    }
    co_return sum;
}

// A task that ends at once hands its caller back without a stack frame left behind: a long run
// of them, as a burst of messages served from a buffer makes, needs no more stack than one.
TEST(RunHere, ARunOfTasksEndingAtOnceKeepsTheStackFlat) {
    constexpr int many = 2'000'000;
    EXPECT_EQ(runHere(sumOfOnes(many)), many);
}

Task<void> waitsForNothingReady() {
    co_await std::suspend_always{};
}

TEST(RunHereDeathTest, ATaskThatWaitsForSomethingNotReadyEndsTheProgramWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(runHere(waitsForNothingReady()), "runHere: the task waited for something");
}

}  // namespace
