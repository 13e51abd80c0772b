// The Server's handler counts each limit it applies in the counters of the listener serving it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "server/client_handler.h"
#include "sockets/sockets.h"
#include "tests/headers/system_headers.h"
#include "tests/programs/handler_fixture.h"
#include "tests/support/raw_peer.h"

namespace ProgramsTest {
namespace {

// One listener serves both cases in turn, so its counters and the captured log add up from case to
// case.
TEST(HandlerCounters, EachLimitReachedIsCountedInItsListener) {
    struct Case {
        const char* name;
        std::string sent;  // a message begun and never ended, or nothing at all
        std::string line;
        // A pointer to member, so each case names the one counter its limit must raise.
        std::uint64_t Sockets::ListenerCounters::*counter;
    };
    const Case cases[] = {
        {"idle", "", "\n  server idle limit of 1 s reached",
         &Sockets::ListenerCounters::idleLimits},
        {"message", "TEST_STR", "\n  server message limit of 1 s reached",
         &Sockets::ListenerCounters::messageLimits},
    };
    Watchdog watchdog{60s};
    TestSupport::LogCapture log;
    const Sockets::SocketSystem system;
    ConnectionLimits limits;
    limits.idle = 1s;
    limits.message = 1s;
    Sockets::SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.start(ClientHandler(limits)));
    std::size_t served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client stays open until the iteration ends, so the handler finishes because of a
        // limit and not because its peer closed.
        Sockets::Socket client = TestSupport::rawConnect("127.0.0.1", listener.localPort());
        ASSERT_TRUE(client.validState());
        if (!c.sent.empty()) {
            // Sends the 8 bytes of "TEST_STR" without a terminating zero byte, so the message
            // stays begun but unfinished.
            ASSERT_TRUE(client.sendBuffer(c.sent.size(), c.sent.data()));
        }
        // The log still holds the earlier case's end line, so the awaited count grows with served:
        // 1, then 2.
        ASSERT_TRUE(log.waitForCount(handlerEnd, ++served, 30s)) << log.text();
        EXPECT_EQ(occurrences(log.text(), c.line), 1u) << log.text();
        const Sockets::ListenerCounters counted = listener.counters();
        EXPECT_EQ(counted.*c.counter, 1u);
        // The sum shows that no other limit was counted along the way: 1 + 0 + 0 after the idle
        // case, 1 + 1 + 0 after the message case.
        EXPECT_EQ(counted.idleLimits + counted.messageLimits + counted.sendLimits, served);
    }
}

// A Socket that reads TCP_NODELAY back from the system as the handler shuts it down, after
// the whole conversation.
class NoDelayProbe : public Sockets::Socket {
  public:
    // Keeps only the address of read, which must outlive the probe.
    NoDelayProbe(Sockets::Socket&& socket, std::atomic<int>& read)
        : Sockets::Socket(std::move(socket)), seen(&read) {}

    // The option is read before the base class shuts the connection down, while the handle still
    // refers to a connected socket.
    bool shutDown() {
        int value = 0;
        Native::Length length = sizeof value;
        const bool read = ::getsockopt(getHandle(), IPPROTO_TCP, TCP_NODELAY,
                                       reinterpret_cast<char*>(&value), &length) == 0;
        // Any nonzero option value becomes 1, off is 0, and -1 marks a failed getsockopt.
        seen->store(read ? (value != 0 ? 1 : 0) : -1);
        return Sockets::Socket::shutDown();
    }

  private:
    std::atomic<int>* seen;
};

TEST(HandlerNoDelay, IsOnForTheWholeConversationOnlyWhenAsked) {
    Watchdog watchdog{60s};
    const Sockets::SocketSystem system;
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        // A fresh capture each round, so waiting for one end line means this round's handler.
        TestSupport::LogCapture log;
        ConnectionLimits limits;
        limits.noDelay = asked;
        // Starts at -2, which the probe never stores, so a shutDown that never ran fails the
        // comparison. Declared before the listener, it is destroyed after it.
        std::atomic<int> seen{-2};
        Sockets::SocketListener listener(0, Sockets::IP4);
        ASSERT_TRUE(listener.start([limits, &seen](Sockets::Socket&& socket) {
            ClientHandler handler(limits);
            handler(NoDelayProbe(std::move(socket), seen));
        }));
        Sockets::Socket client = TestSupport::rawConnect("127.0.0.1", listener.localPort());
        ASSERT_TRUE(client.validState());
        ASSERT_TRUE(client.sendString("Done", '\0'));
        EXPECT_EQ(client.recvString('\0'), "Done");
        // The "Done" reply can arrive before the handler shuts its socket down, so seen is read
        // only after the handler's last line.
        ASSERT_TRUE(log.waitForCount(handlerEnd, 1, 30s)) << log.text();
        EXPECT_EQ(seen.load(), asked ? 1 : 0);
    }
}

}  // namespace
}  // namespace ProgramsTest
