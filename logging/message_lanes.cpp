#include "logging/message_lanes.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {
using Clock = std::chrono::steady_clock;

std::uint64_t clockStamp() {
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

// True when the steady clock moved between each of many readings in a row: then two messages
// one of which was queued before the other began, with a handover between two threads in
// between, cannot read the same time. A clock that ticks slower than it is read does not.
bool clockOrdersMessages() {
    static const bool fine = [] {
        std::uint64_t last = clockStamp();
        for (int i = 0; i < 1000; ++i) {
            const std::uint64_t now = clockStamp();
            if (now == last) {
                return false;
            }
            last = now;
        }
        return true;
    }();
    return fine;
}
}  // namespace

MessageLanes::MessageLanes(Stamps stamps)
    : byClock(stamps == Stamps::clock || (stamps == Stamps::chosen && clockOrdersMessages())) {}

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

void MessageLanes::Collected::dropTaken(std::vector<Store>& pool) {
    while (!stores.empty() && stores.front().empty()) {
        Store& store = stores.front();
        store.reset();
        if (pool.size() < keptStores && store.entries.capacity() != 0) {
            pool.push_back(std::move(store));
        }
        stores.pop_front();
    }
}

std::size_t MessageLanes::thisThreadsLane() {
    // Threads take the lanes in turn, so that a few busy threads each have one of their own.
    constinit static std::atomic<std::size_t> nextLane{0};
    thread_local const std::size_t lane =
        nextLane.fetch_add(1, std::memory_order_relaxed) % laneCount;
    return lane;
}

// A stamp is read under the lane's lock, after the marks. A message stamped after it in another
// lane that it must precede (queued before this one began) was either in a lane marked filled
// as this read the marks, or collected by the writer before, and its stamp is earlier.
//
// While the marks show only this lane filled and have not changed since the last stamp was read,
// no such message can have come, so the stamp before is as good and costs no reading: one
// producer on its own reads the clock once per round of the writer.
std::uint64_t MessageLanes::stampUnderLock(Store& store, std::size_t index) {
    const std::uint64_t bit = std::uint64_t{1} << index;
    std::uint64_t marks = 0;
    if (store.entries.empty()) {
        marks = filledLanes.fetch_add(markChange + bit) + markChange + bit;
    } else {
        marks = filledLanes.load(std::memory_order_acquire);
        if (marks == store.marks && (marks & laneMarks & ~bit) == 0) {
            return store.entries.back().stamp;
        }
    }
    store.marks = marks;
    return byClock ? clockStamp() : numbers.fetch_add(1);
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
    const std::size_t index = thisThreadsLane();
    Lane& lane = lanes[index];
    bool filledNow = false;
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
        store.entries.push_back(Entry{stampUnderLock(store, index), message.size(), kind, counted});
        store.bytes.append(message);
        filledNow = store.entries.size() == 1;
    }
    // After the lane was marked filled: either the writer sees the mark before it sleeps, or
    // this sees it asleep (both sequentially consistent). A lane that was filled already is the
    // writer's to find before it sleeps.
    if (filledNow && writerAsleep.load()) {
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
    // Read before any lane is locked: whatever is appended to a lane after the writer has
    // collected it is stamped later (the lane's lock orders the two readings).
    cutoff = byClock ? clockStamp() : numbers.load();
    Store fresh;
    for (std::size_t i = 0; i < laneCount; ++i) {
        Collected& mine = taken[i];
        mine.dropTaken(spare);
        if (fresh.entries.capacity() == 0 && !spare.empty()) {
            fresh = std::move(spare.back());
            spare.pop_back();
        }
        Lane& lane = lanes[i];
        {
            const std::lock_guard<SpinLock> guard(lane.lock);
            if (lane.store.entries.empty()) {
                continue;
            }
            // The lane goes on with an emptied store; the writer takes the full one whole.
            std::swap(fresh, lane.store);
            filledLanes.fetch_add(markChange - (std::uint64_t{1} << i));
        }
        mine.stores.push_back(std::move(fresh));
        fresh = Store();
    }
    if (fresh.entries.capacity() != 0) {
        spare.push_back(std::move(fresh));
    }
}

bool MessageLanes::caughtUp() const {
    return std::all_of(taken.begin(), taken.end(), [](const Collected& c) { return c.empty(); });
}

bool MessageLanes::hasWork() const {
    return (filledLanes.load() & laneMarks) != 0 ||
           std::any_of(taken.begin(), taken.end(), [](const Collected& c) { return !c.empty(); }) ||
           droppedUnreported.load() != 0;
}

void MessageLanes::waitForWork() {
    std::unique_lock<std::mutex> lock(sleepMutex);
    writerAsleep.store(true);
    wake.wait(lock, [this] { return hasWork(); });
    writerAsleep.store(false);
}
