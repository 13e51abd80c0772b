/*
 * Checks the two text containers from the logging library. The queue tests drive it mostly from
 * one thread, since order, requeueing and copying need no second one; only the test of blocking
 * takes starts a consumer thread. The batch is tested alone too, against a model deque and for how
 * much storage it holds on to. Whole batches are compared through one helper that copies their
 * items out and leaves the batch as it was, so a test can look at the same batch repeatedly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/blocking_queue.h"
#include "logging/message_batch.h"

namespace {

using namespace std::chrono_literals;

using Items = std::vector<std::string>;

// Copies each viewed item into a string of its own, so the result stays valid after the batch
// changes or is destroyed. The visitor returns true throughout, because false would end the visit
// early.
Items contents(const MessageBatch& batch) {
    Items items;
    batch.visit([&](std::string_view item) {
        items.emplace_back(item);
        return true;
    });
    return items;
}

TEST(BlockingQueue, TakingFromAnEmptyQueueWaitsForAnotherThreadsEnqueue) {
    // Both blocking takes return their items in the same form, so one loop body can check them
    // alike.
    const struct {
        const char* name;
        std::function<Items(BlockingQueue&)> take;
    } cases[] = {
        {"dequeue", [](BlockingQueue& queue) { return Items{queue.dequeue()}; }},
        {"dequeueAll",
         [](BlockingQueue& queue) {
             MessageBatch batch;
             queue.dequeueAll(batch);
             return contents(batch);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockingQueue queue;
        std::promise<Items> taken;
        std::future<Items> result = taken.get_future();
        // The thread refers to this iteration's queue, promise and case, so it has to be joined
        // before they go out of scope.
        std::thread consumer([&] { taken.set_value(c.take(queue)); });

        // Nothing is queued yet, so the consumer must still be waiting.
        EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);

        queue.enqueue("the item");
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), Items{"the item"});
        consumer.join();
    }
}

TEST(BlockingQueue, DequeueAllTakesEverythingQueuedOldestFirst) {
    BlockingQueue queue;
    for (const char* item : {"a", "", "b", "c", "d"}) {
        queue.enqueue(item);
    }
    // One item taken alone first: the batch then starts part way into the queue's storage.
    EXPECT_EQ(queue.dequeue(), "a");

    MessageBatch batch;
    queue.dequeueAll(batch);
    // The extra parentheses keep the commas between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(contents(batch), (Items{"", "b", "c", "d"}));
    // A try on an empty queue reports false and leaves the batch's four items as they were.
    EXPECT_FALSE(queue.tryDequeueAll(batch));
    EXPECT_EQ(contents(batch), (Items{"", "b", "c", "d"}));

    // Into a batch that still holds items, new ones go behind them.
    queue.enqueue("e");
    EXPECT_TRUE(queue.tryDequeueAll(batch));
    EXPECT_EQ(contents(batch), (Items{"", "b", "c", "d", "e"}));
    EXPECT_FALSE(queue.tryDequeueAll(batch));
}

TEST(BlockingQueue, RequeuedItemsComeBeforeEverythingQueuedSince) {
    BlockingQueue queue;
    queue.enqueue("first");
    queue.enqueue("second");
    MessageBatch taken;
    queue.dequeueAll(taken);
    queue.enqueue("third");
    // The queue now runs first, second, third: the returned items keep their own order ahead of
    // the later one, and the batch that carried them ends up empty.
    queue.requeueFront(taken);
    EXPECT_TRUE(taken.empty());

    EXPECT_EQ(queue.dequeue(), "first");
    queue.enqueue("fourth");
    MessageBatch rest;
    queue.dequeueAll(rest);
    EXPECT_EQ(contents(rest), (Items{"second", "third", "fourth"}));
}

// MessageBatch against a deque of strings, through a long run of mixed operations that grows it,
// takes from it part way, empties it and refills it.
TEST(MessageBatch, BehavesAsADequeOfStrings) {
    MessageBatch batch;
    std::deque<std::string> model;
    // A fixed seed repeats the same run, so a failure reported at some step can be reproduced.
    std::mt19937 random(9070);
    const auto text = [&] {
        // Lengths run from 0 to 39, so empty items turn up among the others.
        return std::string(random() % 40, static_cast<char>('a' + random() % 26));
    };
    for (int step = 0; step < 20000; ++step) {
        // On average a step adds about 4/6 of an item and asks to remove 4.5/6, so the batch keeps
        // falling back to empty and being refilled.
        switch (random() % 6) {
            case 0:
            case 1:
            case 2: {
                const std::string item = text();
                batch.pushBack(item);
                model.push_back(item);
                break;
            }
            case 3:
                // Popping is tried only when there is an item to take.
                if (!model.empty()) {
                    ASSERT_EQ(batch.popFront(), model.front());
                    model.pop_front();
                }
                break;
            case 4: {
                const size_t count = random() % 8;
                // The count, 0 to 7, may exceed what is held. The model is clamped to its size, so
                // the batch must likewise just become empty: dropping 7 from 3 leaves 0.
                batch.dropFront(count);
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(count, model.size())));
                break;
            }
            default: {
                MessageBatch other;
                other.pushBack("x");
                other.pushBack(text());
                // Dropping "x" and popping the text empties this batch after use, so the item
                // pushed next is joined from a batch that has already been taken from, not from a
                // fresh one.
                other.dropFront(1);
                const std::string item = other.popFront();
                other.pushBack(item);
                if (random() % 2 == 0) {
                    batch.append(other);
                    model.push_back(item);
                } else {
                    batch.prepend(other);
                    model.push_front(item);
                }
                break;
            }
        }
        // Sizes are compared after every step, which ties a miscount to the operation that caused
        // it; the full contents are compared once, after the loop.
        ASSERT_EQ(batch.size(), model.size()) << "step " << step;
        ASSERT_EQ(batch.empty(), model.empty());
    }
    EXPECT_EQ(contents(batch), Items(model.begin(), model.end()));
    batch.clear();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(contents(batch), Items{});
}

TEST(MessageBatch, StorageStaysBoundedAndABurstIsGivenBack) {
    const std::string message(54, 'm');
    MessageBatch batch;

    // Used as a queue that never runs empty, the batch reclaims what was taken from it.
    for (int i = 0; i < 100; ++i) {
        batch.pushBack(message);
    }
    // Pushing before popping keeps 100 or 101 messages held, about 5,400 characters, while 10.8
    // million pass through. Storage that grew with the traffic would break the 64 KiB bound below.
    for (int i = 0; i < 200000; ++i) {
        batch.pushBack(message);
        ASSERT_EQ(batch.popFront(), message);
    }
    EXPECT_LT(batch.storage(), size_t{64} << 10);

    // A small batch keeps its storage when cleared; one left by a burst gives it back.
    batch.clear();
    EXPECT_GT(batch.storage(), 0u);
    for (int i = 0; i < 100000; ++i) {
        batch.pushBack(message);
    }
    // Confirms that the burst really outgrew the limit; otherwise the check after the clear would
    // prove nothing.
    ASSERT_GT(batch.storage(), MessageBatch::keptCapacity);
    batch.clear();
    EXPECT_LE(batch.storage(), MessageBatch::keptCapacity);
}

TEST(MessageBatch, VisitStopsWhereTheVisitorSays) {
    MessageBatch batch;
    for (const char* item : {"one", "quit", "three"}) {
        batch.pushBack(item);
    }
    Items seen;
    const size_t visited = batch.visit([&](std::string_view item) {
        seen.emplace_back(item);
        return item != "quit";
    });
    // The item on which the visitor returns false is counted as visited, hence 2 and not 1.
    EXPECT_EQ(visited, 2u);
    EXPECT_EQ(seen, (Items{"one", "quit"}));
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
    // Writing in place would alter the queued item if the two strings shared a buffer.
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
