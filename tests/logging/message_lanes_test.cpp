#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/message_lanes.h"

namespace {

using Stamps = MessageLanes::Stamps;

// Messages of one length, so that a run the writer takes splits back into them.
constexpr std::size_t messageLength = 16;

std::string padded(int number, std::size_t width) {
    std::string text = std::to_string(number);
    return std::string(width - text.size(), '0') + text;
}

std::string message(int thread, int index) {
    std::string text = "\n t" + padded(thread, 2) + " m" + padded(index, 7);
    text.resize(messageLength, ' ');
    return text;
}

// Takes messages from lanes as the logger's writer does, on this thread, until count have come
// or a time limit has passed.
std::vector<std::string> takeAll(MessageLanes& lanes, std::size_t count) {
    std::vector<std::string> taken;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (taken.size() < count && std::chrono::steady_clock::now() < deadline) {
        lanes.collect();
        lanes.take([&](std::string_view text, MessageKind kind, std::size_t messages) {
            EXPECT_EQ(kind, MessageKind::program);
            EXPECT_EQ(text.size(), messages * messageLength);
            for (std::size_t at = 0; at + messageLength <= text.size(); at += messageLength) {
                taken.emplace_back(text.substr(at, messageLength));
            }
            return true;
        });
        lanes.release();
    }
    return taken;
}

// Runs body(t) for t in [0, count) on threads of their own; the caller joins them.
std::vector<std::thread> startThreads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int t = 0; t < count; ++t) {
        threads.emplace_back(body, t);
    }
    return threads;
}

class MessageLanesOrder : public ::testing::TestWithParam<Stamps> {};

// Threads take turns, each queuing a run of messages in its turn while the writer takes them:
// every message was queued before the next began, so they come out in exactly that order, runs
// and handovers alike.
TEST_P(MessageLanesOrder, MessagesQueuedOneAfterAnotherComeInThatOrder) {
    constexpr int threads = 3;
    constexpr int run = 7;
    constexpr int turns = 600;
    MessageLanes lanes(GetParam());
    std::atomic<int> turn{0};
    std::vector<std::thread> producers = startThreads(threads, [&](int t) {
        for (int i = t; i < turns; i += threads) {
            while (turn.load() != i) {
                std::this_thread::yield();
            }
            for (int m = 0; m < run; ++m) {
                lanes.push(message(0, i * run + m), MessageKind::program);
            }
            turn.store(i + 1);
        }
    });
    const std::vector<std::string> taken = takeAll(lanes, std::size_t{turns} * run);
    for (std::thread& p : producers) {
        p.join();
    }
    ASSERT_EQ(taken.size(), std::size_t{turns} * run);
    for (int i = 0; i < turns * run; ++i) {
        ASSERT_EQ(taken[static_cast<std::size_t>(i)], message(0, i)) << "at " << i;
    }
}

// Threads queue at once while the writer takes: every message comes once, each thread's in its
// order.
TEST_P(MessageLanesOrder, EachThreadsMessagesComeOnceInItsOrder) {
    constexpr int threads = 8;
    constexpr int perThread = 20000;
    MessageLanes lanes(GetParam());
    std::vector<std::thread> producers = startThreads(threads, [&](int t) {
        for (int i = 0; i < perThread; ++i) {
            lanes.push(message(t, i), MessageKind::program);
        }
    });
    const std::vector<std::string> taken =
        takeAll(lanes, std::size_t{threads} * std::size_t{perThread});
    for (std::thread& p : producers) {
        p.join();
    }
    ASSERT_EQ(taken.size(), std::size_t{threads} * std::size_t{perThread});
    std::vector<int> next(threads, 0);
    for (const std::string& m : taken) {
        const int t = std::stoi(m.substr(3, 2));
        ASSERT_TRUE(t >= 0 && t < threads) << m;
        ASSERT_EQ(m, message(t, next[static_cast<std::size_t>(t)]++));
    }
}

INSTANTIATE_TEST_SUITE_P(Stamps, MessageLanesOrder,
                         ::testing::Values(Stamps::clock, Stamps::counter),
                         [](const ::testing::TestParamInfo<Stamps>& param) {
                             return param.param == Stamps::clock ? "ByClock" : "ByCounter";
                         });

}  // namespace
