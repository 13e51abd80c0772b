#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

// Thread-safe FIFO of strings: any number of producers, a consumer sleeps while it is empty.
class BlockingQueue {
  public:
    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    void enqueue(const std::string& item) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(item);
        }
        // Notify after the lock is released so the woken consumer does not block on it at once.
        condition.notify_one();
    }

    std::string dequeue() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return !items.empty(); });
        std::string item = std::move(items.front());
        items.pop_front();
        return item;
    }

  private:
    std::deque<std::string> items;
    std::mutex mutex;
    std::condition_variable condition;
};
