// Connections served by coroutines on one loop thread: each operation gives what the blocking
// call of the same name gives, over the same bytes; many connections share the thread; a
// connection whose peer stays silent holds nobody else up; tasks that throw or never end; and a
// loop that goes as soon as work posted to it from another thread has run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sockets/event/async_connection.h"
#include "sockets/event/loop.h"
#include "sockets/event/loop_socket.h"
#include "sockets/event/task.h"
#include "tests/sockets/loopback.h"

namespace {

using namespace std::chrono_literals;
using Sockets::Socket;
using Sockets::Async::Loop;
using Sockets::Async::LoopSocket;
using Sockets::Async::Task;

static_assert(Sockets::Async::AsyncConnection<LoopSocket>);

// What one receive gave: its bytes, its result (getLastResult() after a string, the count after
// recvSome, 1 or 0 for recvBuffer's true or false), and whether it failed as a time-out.
struct Outcome {
    std::string bytes;
    int result = 0;
    bool timedOut = false;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << '"' << o.bytes << "\" result " << o.result << (o.timedOut ? " timed out" : "");
}

enum class Op { string, buffer, some };

struct Receive {
    Op op;
    std::size_t size;  // the bound of a string (0: none), or the bytes of a buffer or recvSome
};

struct Case {
    const char* name;
    std::string sent;
    bool peerCloses;
    // How the receiving end limits its waits: a deadline this far ahead, or a time-out per wait.
    std::optional<std::chrono::milliseconds> deadline, timeout;
    std::vector<Receive> receives;
};

bool failedInTime(int result) {
    return result == Sockets::socketError && Sockets::isTimeout(Sockets::lastError());
}

Outcome blockingReceive(Socket& s, const Receive& r) {
    Outcome o;
    if (r.op == Op::string) {
        o.bytes = r.size == 0 ? s.recvString('\0') : s.recvString('\0', r.size);
        o.result = s.getLastResult();
        o.timedOut = failedInTime(o.result);
        return o;
    }
    std::string buffer(r.size, '\0');
    if (r.op == Op::buffer) {
        o.result = s.recvBuffer(r.size, buffer.data()) ? 1 : 0;
        o.timedOut = o.result == 0 && Sockets::isTimeout(Sockets::lastError());
        o.bytes = buffer;
    } else {
        o.result = s.recvSome(r.size, buffer.data());
        o.timedOut = failedInTime(o.result);
        o.bytes = buffer.substr(0, o.result > 0 ? static_cast<std::size_t>(o.result) : 0);
    }
    return o;
}

Task<Outcome> loopReceive(LoopSocket& s, const Receive& r) {
    Outcome o;
    if (r.op == Op::string) {
        if (r.size == 0) {
            o.bytes = co_await s.recvString('\0');
        } else {
            o.bytes = co_await s.recvString('\0', r.size);
        }
        o.result = s.getLastResult();
        o.timedOut = failedInTime(o.result);
        co_return o;
    }
    std::string buffer(r.size, '\0');
    if (r.op == Op::buffer) {
        const bool received = co_await s.recvBuffer(r.size, buffer.data());
        o.result = received ? 1 : 0;
        o.timedOut = o.result == 0 && Sockets::isTimeout(Sockets::lastError());
        o.bytes = buffer;
    } else {
        o.result = co_await s.recvSome(r.size, buffer.data());
        o.timedOut = failedInTime(o.result);
        o.bytes = buffer.substr(0, o.result > 0 ? static_cast<std::size_t>(o.result) : 0);
    }
    co_return o;
}

// Connects a pair and lets the peer send the case's bytes, closing after them if it says so.
Loopback::Pair pairFor(const Case& c) {
    Loopback::Pair pair = Loopback::connectedPair();
    EXPECT_TRUE(Loopback::rawSend(pair.peer, c.sent));
    if (c.peerCloses) {
        pair.peer.shutDownSend();
    }
    return pair;
}

class EventLoop : public testing::Test {
  protected:
    // Runs task on the loop on this thread until it ends (failing the test if it throws).
    void runToEnd(Task<void> task) {
        loop.spawn(
            [](Task<void> inner, Loop& owner) -> Task<void> {
                co_await inner;
                owner.stop();
            }(std::move(task), loop),
            [this](std::exception_ptr) {
                ADD_FAILURE() << "the task threw";
                loop.stop();
            });
        ASSERT_TRUE(loop.run());
    }

    Sockets::SocketSystem system;
    Loop loop;
};

// Longer than one receive into the read-ahead takes, so that a message spans several.
const std::string longText = std::string(20000, 'a') + std::string(30000, 'b');

TEST_F(EventLoop, EachReceiveGivesWhatTheBlockingCallGives) {
    const std::size_t none = 0;
    const Case cases[] = {
        {"two strings in one send",
         std::string("hello\0world\0", 12),
         false,
         2s,
         {},
         {{Op::string, none}, {Op::string, none}}},
        {"a string at its bound",
         std::string("abcd\0ef\0", 8),
         false,
         2s,
         {},
         {{Op::string, 4}, {Op::string, 4}}},
        {"a string past its bound", "abcdefgh", false, 2s, {}, {{Op::string, 4}}},
        {"the peer closes inside a string", "ab", true, {}, {}, {{Op::string, 64}}},
        {"the peer closes after a string",
         std::string("ab\0", 3),
         true,
         {},
         {},
         {{Op::string, none}, {Op::string, none}}},
        {"a deadline passes with nothing sent", "", false, 100ms, {}, {{Op::string, 64}}},
        {"a deadline passes inside a string", "abc", false, 100ms, {}, {{Op::string, none}}},
        {"a time-out ends a wait", "", false, {}, 100ms, {{Op::some, 8}}},
        {"a buffer, then the rest", "0123456789", false, 2s, {}, {{Op::buffer, 4}, {Op::some, 16}}},
        {"the peer closes inside a buffer", "abc", true, {}, {}, {{Op::buffer, 5}}},
        {"a deadline passes inside a buffer", "abc", false, 100ms, {}, {{Op::buffer, 5}}},
        {"recvSome at the end of the stream", "", true, {}, {}, {{Op::some, 8}}},
        {"a string longer than a receive",
         longText + std::string("\0end\0", 5),
         false,
         2s,
         {},
         {{Op::string, longText.size()}, {Op::string, 3}}},
        {"a long string past its bound, then the bytes after the bound",
         longText + '\0',
         false,
         2s,
         {},
         {{Op::string, 19998}, {Op::some, 4}, {Op::string, none}}},
        {"the peer closes inside a long string", longText, true, {}, {}, {{Op::string, none}}},
        {"a byte, then the rest of its string and the next",
         std::string("ab\0cd\0", 6),
         false,
         2s,
         {},
         {{Op::some, 1}, {Op::string, none}, {Op::string, none}}},
        {"a byte, then the peer closes", "a", true, {}, {}, {{Op::some, 1}, {Op::some, 8}}},
        {"a byte, then a deadline inside a buffer",
         "abc",
         false,
         100ms,
         {},
         {{Op::some, 1}, {Op::buffer, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Outcome> expected;
        {
            Loopback::Pair pair = pairFor(c);
            if (c.deadline) {
                pair.local.setReceiveDeadline(std::chrono::steady_clock::now() + *c.deadline);
            }
            if (c.timeout) {
                pair.local.setReceiveTimeout(*c.timeout);
            }
            for (const Receive& r : c.receives) {
                expected.push_back(blockingReceive(pair.local, r));
            }
        }
        std::vector<Outcome> got;
        Loopback::Pair pair = pairFor(c);
        LoopSocket s(loop, std::move(pair.local));
        ASSERT_TRUE(s.validState());
        if (c.deadline) {
            s.setReceiveDeadline(std::chrono::steady_clock::now() + *c.deadline);
        }
        if (c.timeout) {
            s.setReceiveTimeout(*c.timeout);
        }
        runToEnd([](LoopSocket& conn, const Case& tc, std::vector<Outcome>& out) -> Task<void> {
            for (const Receive& r : tc.receives) {
                out.push_back(co_await loopReceive(conn, r));
            }
        }(s, c, got));
        EXPECT_EQ(got, expected);
    }
}

// The start of a string arrives, the receive waits, and the rest comes after the wait: the
// message is whole, and its bound counts the bytes from before the wait.
TEST_F(EventLoop, AStringThatWaitsHalfwayKeepsItsStartAndItsBound) {
    const struct {
        std::size_t bound;
        std::string message;
        int result;
        std::string next;
    } cases[] = {
        {longText.size() + 4, longText + "tail", 1, "next"},
        // The bound's bytes and one more are taken: the terminator that follows "tail" is next.
        {longText.size() + 3, "", LoopSocket::tooLong, ""},
        {longText.size() + 2, "", LoopSocket::tooLong, "l"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        Loopback::Pair pair = Loopback::connectedPair();
        ASSERT_TRUE(Loopback::rawSend(pair.peer, longText));
        LoopSocket s(loop, std::move(pair.local));
        ASSERT_TRUE(s.validState());
        s.setReceiveDeadline(std::chrono::steady_clock::now() + 5s);
        // Runs once the receive below waits for more.
        loop.post([&pair] {
            EXPECT_TRUE(Loopback::rawSend(pair.peer, std::string("tail\0next\0", 10)));
        });
        std::string message, next;
        int result = 0;
        runToEnd([](LoopSocket& conn, std::size_t bound, std::string& first, int& firstResult,
                    std::string& second) -> Task<void> {
            first = co_await conn.recvString('\0', bound);
            firstResult = conn.getLastResult();
            second = co_await conn.recvString('\0');
            EXPECT_EQ(conn.getLastResult(), 1);
        }(s, c.bound, message, result, next));
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(next, c.next);
    }
}

// A peer that does not read: sendBuffer fills the system's buffers, then fails at its deadline
// as the blocking call does, having sent part of the data.
TEST_F(EventLoop, SendsEndAtTheirDeadlineAgainstAPeerThatDoesNotRead) {
    Loopback::Pair pair = Loopback::connectedPair();
    LoopSocket s(loop, std::move(pair.local));
    ASSERT_TRUE(s.validState());
    const std::string large(std::size_t{64} * 1024 * 1024, 'x');
    s.setSendDeadline(std::chrono::steady_clock::now() + 200ms);
    bool sent = true;
    bool timedOut = false;
    runToEnd([](LoopSocket& conn, const std::string& data, bool& ok, bool& late) -> Task<void> {
        ok = co_await conn.sendBuffer(data.size(), data.data());
        late = Sockets::isTimeout(Sockets::lastError());
    }(s, large, sent, timedOut));
    EXPECT_FALSE(sent);
    EXPECT_TRUE(timedOut);
}

// A string far larger than the system's buffers leaves in many sends, each gathering what is left
// of the string and its terminator, with waits for room between them: the peer gets every byte
// in order, then the terminator, then what is sent after it.
TEST_F(EventLoop, ALargeStringAndItsTerminatorArriveWholeThroughManySends) {
    Loopback::Pair pair = Loopback::connectedPair();
    LoopSocket s(loop, std::move(pair.local));
    ASSERT_TRUE(s.validState());
    std::string large(std::size_t{8} * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>('a' + i % 26);
    }
    auto reading =
        std::async(std::launch::async, [&pair] { return Loopback::readToEnd(pair.peer); });
    bool stringSent = false;
    bool bufferSent = false;
    runToEnd(
        [](LoopSocket& conn, const std::string& text, bool& first, bool& second) -> Task<void> {
            first = co_await conn.sendString(text, '\0');
            second = co_await conn.sendBuffer(4, "tail");
            conn.shutDown();
        }(s, large, stringSent, bufferSent));
    EXPECT_TRUE(stringSent);
    EXPECT_TRUE(bufferSent);
    const std::optional<std::string> received = reading.get();
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(*received == large + std::string(1, '\0') + "tail");
}

// An echo of strings until the peer closes, on the loop's thread.
Task<void> echo(std::unique_ptr<LoopSocket> s, std::thread::id& ranOn) {
    for (;;) {
        const std::string text = co_await s->recvString('\0', 1024);
        ranOn = std::this_thread::get_id();
        if (s->getLastResult() != 1) {
            co_return;
        }
        const bool sent = co_await s->sendString(text, '\0');
        if (!sent) {
            co_return;
        }
    }
}

// Many connections on one loop thread, one of them silent until all the others are served:
// had its wait held the thread, none of the others would get an echo.
TEST_F(EventLoop, ManyConnectionsShareOneThreadAndASilentPeerHoldsNobodyUp) {
    constexpr std::size_t count = 200;
    std::vector<Socket> peers;
    std::vector<std::thread::id> ranOn(count + 1);
    for (std::size_t i = 0; i <= count; ++i) {
        Loopback::Pair pair = Loopback::connectedPair();
        auto s = std::make_unique<LoopSocket>(loop, std::move(pair.local));
        ASSERT_TRUE(s->validState());
        loop.spawn(echo(std::move(s), ranOn[i]));
        ASSERT_TRUE(pair.peer.setReceiveTimeout(10s));
        peers.push_back(std::move(pair.peer));
    }
    std::thread loopThread([this] { loop.run(); });
    const std::thread::id loopId = loopThread.get_id();
    // The last peer is the silent one.
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(peers[i].sendString("message " + std::to_string(i), '\0'));
    }
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(peers[i].recvString('\0'), "message " + std::to_string(i));
    }
    ASSERT_TRUE(peers[count].sendString("late", '\0'));
    EXPECT_EQ(peers[count].recvString('\0'), "late");
    loop.stop();
    loopThread.join();
    for (const std::thread::id id : ranOn) {
        EXPECT_EQ(id, loopId);
    }
    EXPECT_EQ(loop.tasks(), count + 1);
}

TEST_F(EventLoop, AThrowingTaskReachesItsFailureAndTheLoopGoesOn) {
    Loopback::Pair pair = Loopback::connectedPair();
    std::string caught;
    loop.spawn(
        [](Socket socket, Loop& owner) -> Task<void> {
            LoopSocket s(owner, std::move(socket));
            co_await s.recvString('\0');
            throw std::runtime_error("handler failed");
        }(std::move(pair.local), loop),
        [&](std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                caught = e.what();
            }
            loop.stop();
        });
    EXPECT_EQ(loop.tasks(), 1u);
    ASSERT_TRUE(pair.peer.sendString("go", '\0'));
    ASSERT_TRUE(loop.run());
    EXPECT_EQ(caught, "handler failed");
    EXPECT_EQ(loop.tasks(), 0u);
    // The task's connection was closed as its frame ended.
    ASSERT_TRUE(pair.peer.setReceiveTimeout(10s));
    char byte = 0;
    EXPECT_EQ(pair.peer.recvSome(1, &byte), 0);
}

TEST(EventLoopEnd, ATaskThatNeverEndsIsDestroyedWithItsLoopAndClosesItsConnection) {
    Sockets::SocketSystem system;
    Loopback::Pair pair = Loopback::connectedPair();
    {
        Loop loop;
        loop.spawn([](Socket socket, Loop& owner) -> Task<void> {
            LoopSocket s(owner, std::move(socket));
            co_await s.recvString('\0');
            ADD_FAILURE() << "resumed without a message";
        }(std::move(pair.local), loop));
        loop.post([&loop] { loop.stop(); });
        ASSERT_TRUE(loop.run());
        EXPECT_EQ(loop.tasks(), 1u);
    }
    ASSERT_TRUE(pair.peer.setReceiveTimeout(10s));
    char byte = 0;
    EXPECT_EQ(pair.peer.recvSome(1, &byte), 0);
}

// Work that a thread hands to a loop may be what lets the loop's owner destroy it, as a handler's
// blocking work resumes the connection's last step: the loop goes as soon as the work has run,
// and post, still in the other thread, must not touch it from then on. The loop is kept busy
// with work of its own, so that it takes the other thread's at once; every round is one chance
// to catch post in the gap.
TEST(EventLoopEnd, ALoopMayGoAsSoonAsWorkPostedFromAnotherThreadHasRun) {
    struct Busy {
        Loop* loop;
        void operator()() const { loop->post(*this); }
    };
    Sockets::SocketSystem system;
    for (int round = 0; round < 2000; ++round) {
        auto loop = std::make_unique<Loop>();
        Loop* const owned = loop.get();
        owned->post(Busy{owned});
        std::thread poster([owned] { owned->post([owned] { owned->stop(); }); });
        const bool ran = owned->run();
        loop.reset();
        poster.join();
        ASSERT_TRUE(ran) << round;
    }
}

}  // namespace
