#include "logging/message_lanes.h"

#include <algorithm>
#include <utility>

void MessageLanes::Store::reserveFor(std::size_t length) {
    // Growth by doubling, so that appending stays amortised constant time.
    if (entries.size() == entries.capacity()) {
        entries.reserve(std::max<std::size_t>(64, 2 * entries.capacity()));
    }
    if (bytes.capacity() - bytes.size() < length) {
        bytes.reserve(std::max(bytes.size() + length, 2 * bytes.capacity()));
    }
}

void MessageLanes::Store::reset() {
    if (bytes.capacity() + entries.capacity() * sizeof(Entry) > keptBytes) {
        std::string().swap(bytes);
        std::vector<Entry>().swap(entries);
    }
    bytes.clear();
    entries.clear();
    head = 0;
    offset = 0;
}

void MessageLanes::Store::append(const Store& other) {
    entries.insert(entries.end(), other.entries.begin() + static_cast<std::ptrdiff_t>(other.head),
                   other.entries.end());
    bytes.append(other.bytes, other.offset);
}

std::size_t MessageLanes::thisThreadsLane() {
    // Threads take the lanes in turn, so that a few busy threads each have one of their own.
    constinit static std::atomic<std::size_t> nextLane{0};
    thread_local const std::size_t lane =
        nextLane.fetch_add(1, std::memory_order_relaxed) % laneCount;
    return lane;
}

bool MessageLanes::push(std::string_view message, MessageKind kind) {
    const std::size_t bound =
        kind == MessageKind::sentinel ? 0 : limit.load(std::memory_order_relaxed);
    const bool counted = bound != 0;
    if (counted) {
        const std::size_t before = queuedBytes.fetch_add(message.size(), std::memory_order_relaxed);
        if (before + message.size() > bound) {
            queuedBytes.fetch_sub(message.size(), std::memory_order_relaxed);
            droppedTotal.fetch_add(1, std::memory_order_relaxed);
            droppedUnreported.fetch_add(1);
            if (writerAsleep.load()) {
                wakeWriter();
            }
            return false;
        }
    }
    Lane& lane = lanes[thisThreadsLane()];
    {
        const std::lock_guard<SpinLock> guard(lane.lock);
        Store& store = lane.store;
        try {
            store.reserveFor(message.size());
        } catch (...) {
            if (counted) {
                queuedBytes.fetch_sub(message.size(), std::memory_order_relaxed);
            }
            throw;
        }
        // Numbered under the lane's lock: once the writer holds the lock, every number taken
        // for this lane before is on it.
        const std::uint64_t number = numbers.fetch_add(1);
        store.entries.push_back(Entry{number, message.size(), kind, counted});
        store.bytes.append(message);
    }
    // After the number was taken: either the writer sees the number before it sleeps, or this
    // sees it asleep (both sequentially consistent).
    if (writerAsleep.load()) {
        wakeWriter();
    }
    return true;
}

void MessageLanes::wakeWriter() {
    // Taking the mutex orders this wake-up after the writer's last check, or before it.
    { const std::lock_guard<std::mutex> lock(sleepMutex); }
    wake.notify_one();
}

void MessageLanes::collect() {
    for (std::size_t i = 0; i < laneCount; ++i) {
        Store& mine = taken[i];
        if (mine.empty()) {
            mine.reset();
        }
        Lane& lane = lanes[i];
        const std::lock_guard<SpinLock> guard(lane.lock);
        if (lane.store.entries.empty()) {
            continue;
        }
        if (mine.empty()) {
            // The lane goes on with the writer's emptied store.
            std::swap(mine.bytes, lane.store.bytes);
            std::swap(mine.entries, lane.store.entries);
        } else {
            mine.append(lane.store);
            lane.store.bytes.clear();
            lane.store.entries.clear();
        }
    }
}

void MessageLanes::waitForWork() {
    std::unique_lock<std::mutex> lock(sleepMutex);
    writerAsleep.store(true);
    wake.wait(lock, [this] { return hasWork(); });
    writerAsleep.store(false);
}
