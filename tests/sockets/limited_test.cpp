// A connection's time limits over either kind of awaited connection: a blocking Socket seen
// through Blocking, and a LoopSocket in an event loop. Each limit that runs out logs its line
// once, is counted in the listener serving the connection, and leaves the connection reading as
// closed; a message within the limits arrives whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sockets/event/blocking.h"
#include "sockets/event/limited.h"
#include "sockets/event/loop.h"
#include "sockets/event/loop_socket.h"
#include "sockets/event/task.h"
#include "sockets/lines.h"
#include "sockets/sockets.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_peer.h"

namespace {

using namespace std::chrono_literals;
using Sockets::ConnectionLimits;
using Sockets::Socket;
using Sockets::Async::Blocking;
using Sockets::Async::Limited;
using Sockets::Async::LoopSocket;
using Sockets::Async::Task;

static_assert(Sockets::Async::AsyncConnection<Limited<Blocking<Socket>>>);
static_assert(Sockets::Async::AsyncConnection<Limited<LoopSocket>>);

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

enum class Mode { blocking, loop };
enum class Op { string, buffer, send };

struct Case {
    const char* name;
    ConnectionLimits limits;
    std::string sent;  // what the peer sends first; it never reads
    Op op;
    // The operation's outcome: the string received (or "" for a buffer or a send), and whether
    // it succeeded.
    std::string received;
    bool succeeded;
    // The line logged and the counter it counts in, for a limit that runs out.
    const Sockets::Line* line;
    std::uint64_t Sockets::ListenerCounters::*counter;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

ConnectionLimits limitsOf(std::chrono::seconds idle, std::chrono::seconds message,
                          std::chrono::seconds send) {
    ConnectionLimits limits;
    limits.idle = idle;
    limits.message = message;
    limits.send = send;
    return limits;
}

// What the served side saw: the operation's outcome, whether the limit counts as passed, and
// what a receive gave after it.
struct Served {
    std::string received;
    bool succeeded = false;
    bool passed = false;
    std::string after;
    int afterResult = -99;
};

constexpr std::size_t sendChunk = std::size_t{256} * 1024;
// Far more than the system buffers of a connection whose peer does not read.
constexpr int sendChunks = 512;

// Runs the case's operation under its limits, then, once the peer's later message has been sent,
// one more receive.
template <typename C>
Task<Served> serve(C& connection, const Case& c, const std::shared_future<void>& laterSent) {
    Limited<C> limited(connection, c.limits);
    Served served;
    if (c.op == Op::string) {
        served.received = co_await limited.recvString('\0', 64);
        served.succeeded = limited.getLastResult() == 1;
    } else if (c.op == Op::buffer) {
        std::string buffer(20, '\0');
        served.succeeded = co_await limited.recvBuffer(buffer.size(), buffer.data());
        served.received = served.succeeded ? buffer : "";
    } else {
        const std::string chunk(sendChunk, 'x');
        served.succeeded = true;
        for (int n = 0; n < sendChunks && served.succeeded; ++n) {
            served.succeeded = co_await limited.sendBuffer(chunk.size(), chunk.data());
        }
    }
    served.passed = limited.limitPassed();
    laterSent.wait();
    // The peer's later message is there to be read; a connection past its limit reads as closed.
    served.after = co_await limited.recvString('\0', 64);
    served.afterResult = limited.getLastResult();
    co_return served;
}

Task<void> serveInto(LoopSocket& connection, const Case& c,
                     const std::shared_future<void>& laterSent, Served& out,
                     Sockets::Async::Loop& loop) {
    out = co_await serve(connection, c, laterSent);
    loop.stop();
}

// Serves one connection in the mode on the listener's handler thread, so that its limits are
// counted in that listener.
Served serveIn(Mode mode, Socket&& socket, const Case& c,
               const std::shared_future<void>& laterSent) {
    if (mode == Mode::blocking) {
        Blocking<Socket> blocking(socket);
        return Sockets::Async::runHere(serve(blocking, c, laterSent));
    }
    Sockets::Async::Loop loop;
    LoopSocket connection(loop, std::move(socket));
    Served served;
    loop.spawn(serveInto(connection, c, laterSent, served, loop));
    loop.run();
    return served;
}

class Limits : public testing::TestWithParam<std::tuple<Mode, Case>> {};

TEST_P(Limits, APassedLimitLogsItsLineCountsAndReadsAsClosed) {
    const auto& [mode, c] = GetParam();
    TestSupport::LogCapture log;
    const Sockets::SocketSystem system;
    auto outcome = std::make_shared<std::promise<Served>>();
    std::future<Served> served = outcome->get_future();
    std::promise<void> later;
    const std::shared_future<void> laterSent = later.get_future().share();
    Sockets::SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.start([mode = mode, &c = c, outcome, laterSent](Socket&& socket) {
        outcome->set_value(serveIn(mode, std::move(socket), c, laterSent));
    }));
    // The served side waits for the later message; it must not wait past a failed assertion.
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) {
                promise.set_value();
            }
        }
        ~Release() { now(); }
    } release{later};
    Socket peer = TestSupport::rawConnect("127.0.0.1", listener.localPort());
    ASSERT_TRUE(peer.validState());
    ASSERT_TRUE(peer.sendBuffer(c.sent.size(), c.sent.data()));
    // Arrives after the limit has run out, if it does; before the later receive either way.
    const bool passes = c.line != nullptr;
    if (passes) {
        ASSERT_TRUE(log.waitFor(c.line->str(), 30s)) << log.text();
    }
    ASSERT_TRUE(peer.sendString("later", '\0'));
    release.now();
    ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
    const Served s = served.get();

    EXPECT_EQ(s.received, c.received);
    EXPECT_EQ(s.succeeded, c.succeeded);
    EXPECT_EQ(s.passed, passes);
    const Sockets::ListenerCounters counted = listener.counters();
    EXPECT_EQ(counted.idleLimits + counted.messageLimits + counted.sendLimits, passes ? 1u : 0u);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, " limit of "), passes ? 1u : 0u) << text;
    if (passes) {
        EXPECT_EQ(counted.*c.counter, 1u);
        EXPECT_EQ(occurrences(text, c.line->with("1", "")), 1u) << text;
        EXPECT_EQ(s.after, "");
        EXPECT_EQ(s.afterResult, 0);
    } else {
        EXPECT_EQ(s.after, "later");
        EXPECT_EQ(s.afterResult, 1);
    }
}

const Case cases[] = {
    {"IdleWhileNothingArrives", limitsOf(1s, 0s, 0s), "", Op::string, "", false,
     &Sockets::Lines::idleLimitReached, &Sockets::ListenerCounters::idleLimits},
    {"MessageBegunAndNeverEnded", limitsOf(0s, 1s, 0s), "TEST_STR", Op::string, "", false,
     &Sockets::Lines::messageLimitReached, &Sockets::ListenerCounters::messageLimits},
    {"BufferBegunAndNeverEnded", limitsOf(30s, 1s, 0s), "12345", Op::buffer, "", false,
     &Sockets::Lines::messageLimitReached, &Sockets::ListenerCounters::messageLimits},
    {"SendToAPeerThatDoesNotRead", limitsOf(0s, 0s, 1s), "", Op::send, "", false,
     &Sockets::Lines::sendLimitReached, &Sockets::ListenerCounters::sendLimits},
    {"MessageWithinTheLimits", limitsOf(30s, 30s, 30s), std::string("hello", 6), Op::string,
     "hello", true, nullptr, nullptr},
    {"BufferWithinTheLimits", limitsOf(30s, 30s, 30s), "0123456789abcdefghij", Op::buffer,
     "0123456789abcdefghij", true, nullptr, nullptr},
};

INSTANTIATE_TEST_SUITE_P(
    BothModes, Limits,
    testing::Combine(testing::Values(Mode::blocking, Mode::loop), testing::ValuesIn(cases)),
    [](const testing::TestParamInfo<std::tuple<Mode, Case>>& param) {
        return std::string(std::get<0>(param.param) == Mode::blocking ? "Blocking" : "Loop") +
               std::get<1>(param.param).name;
    });

}  // namespace
