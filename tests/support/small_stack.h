#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <string>

namespace TestSupport {

// The stack of the threads that small_stack tests receive on: as small as a server with many
// connection threads may give them, and far more than a receive needs.
inline constexpr std::size_t smallStack = std::size_t{64} * 1024;

// Runs work on a thread of its own whose stack is smallStack bytes and waits for it to end;
// false when no such thread could be made. A receive that needs more stack crashes the process.
inline bool runOnSmallStack(std::function<void()> work) {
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

// Receives strings of every size, bounded and not, on a small stack: connect() makes a fresh
// connection and returns its receiving end and its sending end, of any kind that has
// recvString, sendString, getLastResult and shutDown.
template <typename Connect>
void expectStringsOfEverySizeOnSmallStack(Connect connect) {
    constexpr int terminated = 1;
    constexpr int tooLong = -2;
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t bound;
        int result;
    };
    const Case cases[] = {
        {"short", 14, SIZE_MAX, terminated},
        {"longer than every look ahead", 200000, SIZE_MAX, terminated},
        {"within its bound", 200000, 200000, terminated},
        {"over its bound", 200000, 100000, tooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [receiving, sending] = connect();
        const std::string message(c.length, 'x');
        auto sent = std::async(std::launch::async,
                               [&sending, &message] { return sending.sendString(message, '\n'); });
        std::string received;
        int result = 0;
        ASSERT_TRUE(runOnSmallStack([&] {
            received = c.bound == SIZE_MAX ? receiving.recvString('\n')
                                           : receiving.recvString('\n', c.bound);
            result = receiving.getLastResult();
        }));
        if (c.result == tooLong) {
            receiving.shutDown();  // the rest of the message is not read: let the sender end
        }
        sent.wait();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(received.size(), c.result == terminated ? c.length : 0);
        EXPECT_TRUE(c.result != terminated || received == message);
    }
}

}  // namespace TestSupport
