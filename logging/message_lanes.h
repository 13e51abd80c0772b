#pragma once

/// @file
/// The logger's queue: messages from any number of threads, taken by one writer in an order that
/// keeps each thread's order and the order of messages one of which was queued before the other
/// began, with nothing that every producer writes.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
///
/// Each message is stamped, under its lane's lock, with a reading of the steady clock (or, while
/// no other lane holds messages, with the stamp before it in its lane: see stampUnderLock); the
/// writer merges the lanes by stamp. A message queued before another began was stamped earlier, so
/// the merge keeps that order, and the order of each thread; messages queued at the same time by
/// different threads may come in either order. That holds while the clock moves between any two
/// of its readings; where it is coarser (a tick longer than a reading), a stamp is a number from
/// one shared counter instead, which orders the messages the same way at the price of a write
/// that every producer shares.
///
/// Before it collects, the writer takes a stamp of its own, the cutoff: a message stamped after
/// the writer has collected its lane is stamped after the cutoff, so every message stamped before
/// it is at hand, and the writer takes those in order without waiting for any other.
///
/// Producers: push, from any thread. Everything else belongs to one writer thread at a time.
class MessageLanes {
  public:
    /// How messages are stamped.
    enum class Stamps : std::uint8_t {
        chosen,   ///< by the clock where it is fine enough, otherwise by the counter
        clock,    ///< by the steady clock
        counter,  ///< by the shared counter
    };

    /// An empty queue that stamps its messages as stamps says (the logger's chooses).
    explicit MessageLanes(Stamps stamps = Stamps::chosen);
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

    /// Writer: takes the cutoff, then moves what the producers have appended into the writer's
    /// own store.
    void collect();

    /// Writer: calls visitor(std::string_view text, MessageKind kind, std::size_t count) with
    /// the collected messages stamped before the cutoff, in order, for as long as visitor returns
    /// true. Consecutive messages of one lane and one kind come as one call: text holds their
    /// count messages back to back (a sentinel always comes alone). The visited messages are
    /// taken; their text stays valid until the next collect.
    template <typename Visit>
    void take(Visit&& visitor);

    /// Writer: the taken messages are printed, so their bytes no longer count against the limit.
    void release() {
        if (takenCounted != 0) {
            queuedBytes.fetch_sub(takenCounted, std::memory_order_relaxed);
            takenCounted = 0;
        }
    }

    /// Writer: true when every message collected so far has been taken.
    bool caughtUp() const;

    /// Writer: true when messages are queued or drops are unreported. Reads no line that the
    /// producers write for every message, so the writer may poll it.
    bool hasWork() const;

    /// Writer: sleeps until there is work (see hasWork); returns at once if there is.
    void waitForWork();

  private:
    static constexpr std::size_t laneCount = 16;
    /// What a store keeps for reuse once emptied; a burst's larger store is given back.
    static constexpr std::size_t keptBytes = std::size_t{64} << 10;
    /// How many emptied stores the writer keeps for the lanes to go on with.
    static constexpr std::size_t keptStores = laneCount;

    struct Entry {
        std::uint64_t stamp;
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
        /// The lanes' marks as the last stamp of a producer was read (see stampUnderLock).
        std::uint64_t marks = 0;

        bool empty() const { return head == entries.size(); }
        std::uint64_t headStamp() const { return entries[head].stamp; }
        /// Makes room for one more message of length bytes, so that the append cannot fail.
        void reserveFor(std::size_t length);
        /// Empties the store, keeping its storage unless that is large.
        void reset();
    };

    struct alignas(64) Lane {
        SpinLock lock;
        Store store;
    };

    /// What the writer has collected from one lane, oldest first: a collect adds the lane's
    /// store whole, so messages left behind by the cutoff are never copied.
    struct Collected {
        std::deque<Store> stores;
        /// Its stores are taken in order, so it is empty once the newest is.
        bool empty() const { return stores.empty() || stores.back().empty(); }
        /// Drops the stores at the front that are taken, keeping them in pool for reuse.
        void dropTaken(std::vector<Store>& pool);
    };

    static std::size_t thisThreadsLane();
    /// The stamp of a message being appended to store, the store of lane index, under its lock.
    std::uint64_t stampUnderLock(Store& store, std::size_t index);
    void wakeWriter();

    std::array<Lane, laneCount> lanes;
    /// Which lanes hold messages (bit i for lane i), and above them a count of the changes: a
    /// lane is marked by the producer that fills it while empty and unmarked by the writer as it
    /// collects it, both under the lane's lock. Changed once per round, not once per message, so
    /// the writer may poll it.
    alignas(64) std::atomic<std::uint64_t> filledLanes{0};
    static constexpr std::uint64_t laneMarks = (std::uint64_t{1} << laneCount) - 1;
    static constexpr std::uint64_t markChange = std::uint64_t{1} << laneCount;
    /// The clock is fine enough to order the messages; otherwise the counter below does.
    alignas(64) const bool byClock;
    std::atomic<std::uint64_t> numbers{0};
    alignas(64) std::atomic<std::size_t> limit{0};
    std::atomic<std::size_t> queuedBytes{0};
    std::atomic<std::uint64_t> droppedTotal{0};
    std::atomic<std::uint64_t> droppedUnreported{0};

    /// Set while the writer sleeps or is about to; producers read it after filling a lane.
    alignas(64) std::atomic<bool> writerAsleep{false};
    std::mutex sleepMutex;
    std::condition_variable wake;

    // The writer's side, on lines of its own: it writes them every round.
    alignas(64) std::array<Collected, laneCount> taken;
    std::vector<Store> spare;
    std::uint64_t cutoff = 0;
    std::size_t takenCounted = 0;
};

template <typename Visit>
void MessageLanes::take(Visit&& visitor) {
    // The lanes that hold messages, each at its oldest store that is not yet taken, with the
    // stamp of the message at its head; few, as a lane is a busy thread's.
    struct Active {
        Collected* lane;
        std::size_t index;
        Store* store;
        std::uint64_t stamp;
    };
    std::array<Active, laneCount> active{};
    std::size_t activeCount = 0;
    for (Collected& c : taken) {
        for (std::size_t s = 0; s < c.stores.size(); ++s) {
            if (!c.stores[s].empty()) {
                active[activeCount++] = Active{&c, s, &c.stores[s], c.stores[s].headStamp()};
                break;
            }
        }
    }
    for (;;) {
        // The lane with the earliest message, and the earliest stamp of the others: its
        // messages before that stamp come next, as one run.
        std::size_t from = activeCount;
        std::uint64_t earliest = cutoff;
        std::uint64_t bound = cutoff;
        for (std::size_t i = 0; i < activeCount; ++i) {
            const std::uint64_t s = active[i].stamp;
            if (s < earliest) {
                bound = earliest;
                earliest = s;
                from = i;
            } else if (s < bound) {
                bound = s;
            }
        }
        if (from == activeCount) {
            return;
        }
        Active& lane = active[from];
        Store& store = *lane.store;
        const Entry* entry = store.entries.data() + store.head;
        const Entry* const end = store.entries.data() + store.entries.size();
        const MessageKind kind = entry->kind;
        std::size_t length = 0;
        const Entry* const first = entry;
        do {
            length += entry->length;
            if (entry->counted) {
                takenCounted += entry->length;
            }
            ++entry;
        } while (kind != MessageKind::sentinel && entry != end && entry->kind == kind &&
                 entry->stamp < bound);
        const auto count = static_cast<std::size_t>(entry - first);
        const std::string_view text(store.bytes.data() + store.offset, length);
        store.head += count;
        store.offset += length;
        if (entry != end) {
            lane.stamp = entry->stamp;
        } else if (++lane.index < lane.lane->stores.size()) {
            // On to the lane's next store, which a later collect added.
            lane.store = &lane.lane->stores[lane.index];
            lane.stamp = lane.store->headStamp();
        } else {
            lane = active[--activeCount];
        }
        if (!visitor(text, kind, count)) {
            return;
        }
    }
}
