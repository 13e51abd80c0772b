#pragma once

/// @file
/// The thread-safe queue that carries messages to the logger's writer.

#include "logging/requires_cxx20.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "logging/message_batch.h"

/// Thread-safe FIFO of strings: any number of producers, a consumer sleeps while it is empty.
/// The items are held back to back in a MessageBatch, so a producer's copy of a message is an
/// append to storage that the consumer hands back, not an allocation of its own.
class BlockingQueue {
  public:
    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    /// Appends a copy of item and wakes one waiting consumer. If the copy fails for lack of
    /// memory, std::bad_alloc reaches the caller and nothing is added.
    void enqueue(const std::string& item) {
        {
            const std::lock_guard<std::mutex> lock(lockSoon(), std::adopt_lock);
            items.pushBack(item);
        }
        // Notify after the lock is released so the woken consumer does not block on it at once.
        condition.notify_one();
    }

    /// Removes and returns the oldest item, waiting as long as the queue is empty; there is no
    /// time limit.
    std::string dequeue() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return !items.empty(); });
        return items.popFront();
    }

    /// Takes every queued item in one critical section, appending them oldest first to batch;
    /// waits first while the queue is empty. Into an empty batch this is a swap, so the queue goes
    /// on with the batch's storage: a consumer that clears each batch and passes it back keeps two
    /// stores in turn.
    void dequeueAll(MessageBatch& batch) {
        std::unique_lock<std::mutex> lock(lockSoon(), std::adopt_lock);
        condition.wait(lock, [this] { return !items.empty(); });
        takeAll(batch);
    }

    /// As dequeueAll, but never waits: false, with nothing taken, when the queue is empty.
    bool tryDequeueAll(MessageBatch& batch) {
        const std::lock_guard<std::mutex> lock(lockSoon(), std::adopt_lock);
        if (items.empty()) {
            return false;
        }
        takeAll(batch);
        return true;
    }

    /// Puts items taken earlier back at the front, oldest first, ahead of everything queued since;
    /// taken is left empty.
    void requeueFront(MessageBatch& taken) {
        if (taken.empty()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            items.prepend(taken);
        }
        taken.clear();
        condition.notify_one();
    }

  private:
    /// Locks the mutex, trying for a short while before sleeping on it: a producer's critical
    /// section is one append and the consumer's a swap, far shorter than a sleep and a wake-up in
    /// the kernel.
    std::mutex& lockSoon() {
        // The pause between tries grows to a cap, so that spinning threads do not keep taking the
        // mutex's cache line from the one that holds it.
        for (int attempt = 0, pauses = 1; attempt < spinTries; ++attempt) {
            if (mutex.try_lock()) {
                return mutex;
            }
            for (int i = 0; i < pauses; ++i) {
                pause();
            }
            pauses = pauses < spinPauseCap ? 2 * pauses : spinPauseCap;
        }
        mutex.lock();
        return mutex;
    }

    static constexpr int spinTries = 16;
    static constexpr int spinPauseCap = 64;

    static void pause() {
// Elsewhere the tries follow each other at once.
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    /// Called with the lock held.
    void takeAll(MessageBatch& batch) {
        if (batch.empty()) {
            batch.swap(items);
        } else {
            batch.append(items);
        }
        items.clear();
    }

    MessageBatch items;
    std::mutex mutex;
    std::condition_variable condition;
};
