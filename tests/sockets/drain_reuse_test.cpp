// A drain and handlers that gave their connection's handle up early: the number, reused by the
// system for an unrelated descriptor, is left alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Sockets::Socket;

// What a handler and the test share: the number its connection had, and whether it may return.
struct Handoff {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> number;
    bool released = false;
};

// Gives the connection's handle up as one case says, then puts the unrelated descriptor on the
// same number (as the system would for the next file or socket opened) and waits for the test.
struct EarlyCloser {
    std::function<void(Socket&)> giveUp;
    int unrelated;
    std::shared_ptr<Handoff> handoff;

    void operator()(Socket&& s) const {
        const int number = s.getHandle();
        giveUp(s);
        const bool reused = ::dup2(unrelated, number) == number;
        std::unique_lock<std::mutex> lock(handoff->mutex);
        handoff->number = reused ? number : -1;
        handoff->changed.notify_all();
        handoff->changed.wait_for(lock, 20s, [this] { return handoff->released; });
        lock.unlock();
        ::close(number);
    }
};

TEST(DrainReuse, AHandleTheHandlerGaveUpIsNeverShutDownThoughItsNumberIsReused) {
    struct Case {
        const char* name;
        std::function<void(Socket&)> giveUp;
    };
    const Case cases[] = {
        {"closed", [](Socket& s) { s.close(); }},
        {"released and closed by the handler", [](Socket& s) { ::close(s.release()); }},
        {"moved away and destroyed", [](Socket& s) { Socket taken(std::move(s)); }},
    };
    Sockets::SocketSystem system;
    TestSupport::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The unrelated descriptor: one end of a socket pair whose other end the test keeps.
        std::array<int, 2> pair{};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
        const auto handoff = std::make_shared<Handoff>();
        Sockets::SocketListener listener(0, Sockets::IP4);
        ASSERT_TRUE(listener.start(EarlyCloser{c.giveUp, pair[0], handoff}));
        Socket client = TestSupport::rawConnect("127.0.0.1", listener.localPort());
        ASSERT_TRUE(client.validState());
        int number = -1;
        {
            std::unique_lock<std::mutex> lock(handoff->mutex);
            ASSERT_TRUE(
                handoff->changed.wait_for(lock, 10s, [&] { return handoff->number.has_value(); }));
            number = *handoff->number;
        }
        ASSERT_GE(number, 0) << "dup2 onto the connection's number failed";

        // The handler is still running when the grace is over: the drain reports it left.
        EXPECT_FALSE(listener.drain(0ms));

        // Both directions of the unrelated pair still work through the reused number.
        char byte = 0;
        EXPECT_EQ(::send(pair[1], "a", 1, MSG_NOSIGNAL), 1);
        EXPECT_EQ(::recv(number, &byte, 1, MSG_DONTWAIT), 1);
        EXPECT_EQ(byte, 'a');
        EXPECT_EQ(::send(number, "b", 1, MSG_NOSIGNAL), 1);
        EXPECT_EQ(::recv(pair[1], &byte, 1, MSG_DONTWAIT), 1);
        EXPECT_EQ(byte, 'b');
        // The client's connection was closed by its handler all the same.
        EXPECT_EQ(Loopback::readToEnd(client), std::optional<std::string>(""));

        {
            std::lock_guard<std::mutex> lock(handoff->mutex);
            handoff->released = true;
        }
        handoff->changed.notify_all();
        for (int i = 0; i < 1000 && listener.activeConnections() != 0; ++i) {
            Sockets::sleepFor(10);
        }
        EXPECT_EQ(listener.activeConnections(), 0u);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

}  // namespace
