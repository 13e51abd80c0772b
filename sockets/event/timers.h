#pragma once

/// @file
/// The deadlines of one event loop: every time-out, deadline and limit of the loop's connections
/// in one structure, so that the loop asks one question before it waits (how long until the
/// next?) and one after (which are due?).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "logging/requires_cxx20.h"

/// The serving of many connections on few threads.
namespace Sockets::Async {

/// Timers of one loop thread, each with a token for the loop to find what it belongs to. An
/// indexed binary min-heap: arming, moving and cancelling cost O(log n) and allocate nothing once
/// the structure has held as many timers at once; a timer is a slot that its owner keeps for as
/// long as it needs one, armed and cancelled as often as it likes. Timers due at the same time
/// expire in the order they were armed. Not safe across threads: the loop's alone.
class Timers {
  public:
    /// The clock of every time here, that of the library's deadlines.
    using Clock = std::chrono::steady_clock;
    /// A time on Clock.
    using TimePoint = Clock::time_point;
    /// A timer's slot.
    using Id = std::uint32_t;

    /// A new timer, not armed, reported with token when it expires.
    Id add(std::uint64_t token);
    /// Releases a timer (cancelled first if armed); its id may be given to a later add.
    void remove(Id id);
    /// Arms the timer to expire at due, or moves it there if it is armed already.
    void arm(Id id, TimePoint due);
    /// Disarms the timer if it is armed; it stays the caller's to arm again.
    void cancel(Id id);
    /// Whether the timer is armed.
    bool armed(Id id) const;
    /// When the timer is due; nullopt when it is not armed.
    std::optional<TimePoint> due(Id id) const;

    /// How many timers are armed.
    std::size_t armedCount() const { return heap.size(); }
    /// The time of the earliest armed timer; nullopt when none is armed.
    std::optional<TimePoint> next() const;
    /// Milliseconds from now until the earliest timer is due, rounded up so that a wait of that
    /// long finds it due; 0 when one is due already; -1 (no limit) when none is armed. For a
    /// poller's wait.
    std::int64_t millisecondsUntilNext(TimePoint now) const;

    /// Disarms every timer due at now or before and calls expired(id, token) for each, earliest
    /// first. expired may arm, cancel, add and remove timers, its own included; a timer it arms
    /// to a time already passed expires in the next call, not in this one, so that a handler that
    /// re-arms at once cannot hold the loop. The count of timers expired.
    template <typename Expired>
    std::size_t expire(TimePoint now, Expired&& expired) {
        const std::uint64_t before = armings;
        std::size_t count = 0;
        while (!heap.empty()) {
            const Slot& top = slots[heap.front()];
            if (top.due > now || top.sequence >= before) {
                break;
            }
            const Id id = heap.front();
            takeOut(0);
            ++count;
            expired(id, slots[id].token);
        }
        return count;
    }

  private:
    // Where a slot that is not armed stands in the heap.
    static constexpr std::uint32_t notArmed = ~std::uint32_t{0};

    struct Slot {
        TimePoint due{};
        // The order of arming, which breaks ties of due; the count of armings before this one.
        std::uint64_t sequence = 0;
        std::uint64_t token = 0;
        // The slot's place in heap, or notArmed.
        std::uint32_t place = notArmed;
        bool inUse = false;
    };

    bool earlier(Id a, Id b) const;
    void put(std::size_t place, Id id);
    void siftUp(std::size_t place);
    void siftDown(std::size_t place);
    void takeOut(std::size_t place);

    std::vector<Slot> slots;
    // The armed slots' ids, the earliest first.
    std::vector<Id> heap;
    // Slots removed, for later adds to take again.
    std::vector<Id> freeIds;
    std::uint64_t armings = 0;
};

}  // namespace Sockets::Async
