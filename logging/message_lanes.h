#pragma once

/// @file
/// The logger's queue: messages from any number of threads, taken by one writer in the order in
/// which they were queued, with no lock that every producer takes.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/spin_lock.h"

/// What a queued message is to the writer.
enum class MessageKind : std::uint8_t {
    program,   ///< one of the program's messages
    library,   ///< one of the library's own lines
    sentinel,  ///< the end of the writer
};

/// A queue of messages in lanes: a producer appends to the lane of its thread, under that lane's
/// lock, which it shares only with the writer (and with the threads that hash to the same lane).
/// Each message takes a number from one counter as it is appended, so the writer can put the
/// lanes back into one order: the order in which the messages took their numbers, which keeps
/// the order of each thread, and of any two messages one of which was queued before the other
/// began. The writer takes messages in that order only while they come without a gap; a message
/// whose number is taken but not yet appended holds back the ones after it until it arrives.
///
/// Producers: push, from any thread. Everything else belongs to one writer thread at a time.
class MessageLanes {
  public:
    MessageLanes() = default;
    MessageLanes(const MessageLanes&) = delete;
    MessageLanes& operator=(const MessageLanes&) = delete;

    /// Appends a copy of message, and wakes the writer if it sleeps. With a limit set, a message
    /// that would take the queued bytes past it is dropped and counted (a sentinel never is);
    /// false then. If the copy fails for lack of memory, std::bad_alloc reaches the caller and
    /// nothing is queued.
    bool push(std::string_view message, MessageKind kind);

    /// The most bytes of messages queued and not yet printed; 0 is no limit.
    void setLimit(std::size_t bytes) { limit.store(bytes, std::memory_order_relaxed); }
    /// How many messages the limit has dropped, in all.
    std::uint64_t dropped() const { return droppedTotal.load(std::memory_order_relaxed); }
    /// How many messages the limit has dropped since the last call; for the writer's report.
    std::uint64_t takeUnreportedDrops() { return droppedUnreported.exchange(0); }

    /// Writer: moves what the producers have appended into the writer's own store.
    void collect();

    /// Writer: calls visitor(std::string_view message, MessageKind kind) with each message in
    /// order for as long as the next one is at hand and visitor returns true. The visited
    /// messages are taken; their text stays valid until the next collect.
    template <typename Visit>
    void take(Visit&& visitor);

    /// Writer: the taken messages are printed, so their bytes no longer count against the limit.
    void release() {
        if (takenCounted != 0) {
            queuedBytes.fetch_sub(takenCounted, std::memory_order_relaxed);
            takenCounted = 0;
        }
    }

    /// Writer: true when every message queued so far has been taken.
    bool caughtUp() const { return numbers.load() == next; }

    /// Writer: true when messages are queued or drops are unreported.
    bool hasWork() const { return !caughtUp() || droppedUnreported.load() != 0; }

    /// Writer: sleeps until there is work (see hasWork); returns at once if there is.
    void waitForWork();

  private:
    static constexpr std::size_t laneCount = 16;
    /// What a lane's stores keep for reuse once emptied; a burst's larger store is given back.
    static constexpr std::size_t keptBytes = std::size_t{64} << 10;

    struct Entry {
        std::uint64_t number;
        std::size_t length;
        MessageKind kind;
        bool counted;  ///< its bytes count against the limit
    };

    /// Messages stored back to back, with their entries; the writer takes them from head.
    struct Store {
        std::string bytes;
        std::vector<Entry> entries;
        std::size_t head = 0;
        std::size_t offset = 0;

        bool empty() const { return head == entries.size(); }
        /// Makes room for one more message of length bytes, so that the append cannot fail.
        void reserveFor(std::size_t length);
        /// Empties the store, keeping its storage unless that is large.
        void reset();
        /// Appends the messages of other not yet taken.
        void append(const Store& other);
    };

    struct alignas(64) Lane {
        SpinLock lock;
        Store store;
    };

    static std::size_t thisThreadsLane();
    void wakeWriter();

    std::array<Lane, laneCount> lanes;
    /// The next message's number; on a cache line of its own, which every producer takes.
    alignas(64) std::atomic<std::uint64_t> numbers{0};
    alignas(64) std::atomic<std::size_t> limit{0};
    std::atomic<std::size_t> queuedBytes{0};
    std::atomic<std::uint64_t> droppedTotal{0};
    std::atomic<std::uint64_t> droppedUnreported{0};

    /// Set while the writer sleeps or is about to; producers read it after taking a number.
    alignas(64) std::atomic<bool> writerAsleep{false};
    std::mutex sleepMutex;
    std::condition_variable wake;

    // The writer's side.
    std::array<Store, laneCount> taken;
    std::uint64_t next = 0;
    std::size_t takenCounted = 0;
    std::size_t lastLane = 0;
};

template <typename Visit>
void MessageLanes::take(Visit&& visitor) {
    for (;;) {
        // The lane of the last message is the likeliest to hold the next one as well.
        Store* from = nullptr;
        if (!taken[lastLane].empty() &&
            taken[lastLane].entries[taken[lastLane].head].number == next) {
            from = &taken[lastLane];
        } else {
            for (std::size_t i = 0; i < laneCount; ++i) {
                if (!taken[i].empty() && taken[i].entries[taken[i].head].number == next) {
                    from = &taken[i];
                    lastLane = i;
                    break;
                }
            }
        }
        if (from == nullptr) {
            return;
        }
        const Entry& entry = from->entries[from->head++];
        const std::string_view message(from->bytes.data() + from->offset, entry.length);
        from->offset += entry.length;
        ++next;
        if (entry.counted) {
            takenCounted += entry.length;
        }
        if (!visitor(message, entry.kind)) {
            return;
        }
    }
}
