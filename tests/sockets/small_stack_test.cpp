// Receives on a thread whose stack is small, as a server with many connection threads gives
// them: a message of any size, bounded or not, must fit in such a stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <string>

#include "tests/sockets/loopback.h"

namespace {

constexpr std::size_t smallStack = std::size_t{64} * 1024;

// Runs work on a thread of its own with a stack of smallStack bytes and waits for it to end;
// false when no such thread could be made.
bool runOnSmallStack(std::function<void()> work) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    const bool sized = pthread_attr_setstacksize(&attributes, smallStack) == 0;
    pthread_t thread;
    const bool started = sized && pthread_create(
                                      &thread, &attributes,
                                      [](void* argument) -> void* {
                                          (*static_cast<std::function<void()>*>(argument))();
                                          return nullptr;
                                      },
                                      &work) == 0;
    pthread_attr_destroy(&attributes);
    return started && pthread_join(thread, nullptr) == 0;
}

TEST(SmallStack, RecvStringTakesMessagesOfEverySize) {
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t bound;
        std::string expected;
        int result;
    };
    const std::string large(200000, 'x');
    const Case cases[] = {
        {"short", 14, SIZE_MAX, std::string(14, 'x'), 1},
        {"longer than every look ahead", large.size(), SIZE_MAX, large, 1},
        {"within its bound", large.size(), large.size(), large, 1},
        {"over its bound", large.size(), 100000, "", Sockets::Socket::tooLong},
    };
    Sockets::SocketSystem system;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback::Pair pair = Loopback::connectedPair();
        auto sending = std::async(std::launch::async, [&] {
            return pair.peer.sendString(std::string(c.length, 'x'), '\n');
        });
        std::string received;
        int result = 0;
        ASSERT_TRUE(runOnSmallStack([&] {
            received = c.bound == SIZE_MAX ? pair.local.recvString('\n')
                                           : pair.local.recvString('\n', c.bound);
            result = pair.local.getLastResult();
        }));
        if (c.result == Sockets::Socket::tooLong) {
            pair.local.shutDown();  // the rest of the message is not read: let the sender end
        }
        sending.wait();
        EXPECT_EQ(received.size(), c.expected.size());
        EXPECT_TRUE(received == c.expected);
        EXPECT_EQ(result, c.result);
    }
}

}  // namespace
