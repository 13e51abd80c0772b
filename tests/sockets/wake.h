#pragma once

// Waking a receive blocked in one thread by shutting its connection down from another, written
// once for a Socket and a TLS connection.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace Wake {

using namespace std::chrono_literals;

// Blocks a recvString of receiving in a thread of its own, with a far deadline or none (which
// changes how the socket waits), and ends it by receiving.shutDown() from this thread.
template <typename Connection>
void blockedReceiveEndsOnShutDown(Connection& receiving, bool withDeadline) {
    if (withDeadline) {
        receiving.setReceiveDeadline(std::chrono::steady_clock::now() + 60s);
    }
    auto blocked = std::async(std::launch::async, [&receiving] {
        const std::string text = receiving.recvString('\0');
        return text.empty() && receiving.getLastResult() != 1;
    });
    ASSERT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "the receive did not block";
    receiving.shutDown();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "the receive was not woken";
    EXPECT_TRUE(blocked.get());
}

inline std::string waitName(const testing::TestParamInfo<bool>& row) {
    return row.param ? "withDeadline" : "withoutDeadline";
}

}  // namespace Wake
