#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "logging/blocking_queue.h"

namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, DequeueOnEmptyQueueWaitsForAnotherThreadsEnqueue) {
    BlockingQueue queue;
    std::promise<std::string> taken;
    std::future<std::string> result = taken.get_future();
    std::thread consumer([&] { taken.set_value(queue.dequeue()); });

    // Nothing is queued yet, so the consumer must still be waiting.
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);

    queue.enqueue("the item");
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), "the item");
    consumer.join();
}

TEST(BlockingQueue, ItemsLeaveOldestFirstAndAnEmptyStringIsAnOrdinaryItem) {
    const std::vector<std::string> items = {"first", "", "second", "", "", "last"};
    BlockingQueue queue;
    for (const std::string& item : items) {
        queue.enqueue(item);
    }
    // Everything is queued before the consumer arrives: no dequeue may block.
    for (const std::string& item : items) {
        EXPECT_EQ(queue.dequeue(), item);
    }
}

TEST(BlockingQueue, QueuedItemIsIndependentOfTheProducersString) {
    // Long enough to live on the heap, so a shared buffer would show.
    const std::string original = "a message longer than any small-string buffer";
    BlockingQueue queue;

    std::string changed = original;
    queue.enqueue(changed);
    changed[0] = 'X';
    changed += " and more";

    {
        std::string destroyed = original;
        queue.enqueue(destroyed);
        destroyed.clear();
        destroyed.shrink_to_fit();
    }

    EXPECT_EQ(queue.dequeue(), original);
    EXPECT_EQ(queue.dequeue(), original);
}

}  // namespace
