/*
 * Keeps every timer in a slot and the ids of the armed ones in a binary heap, ordered by due time
 * and then by order of arming. Each slot also records its place in the heap, so a timer is moved
 * or taken out without a search. The two must agree: the sifts move ids only through put, which
 * writes both.
 */
#include "sockets/event/timers.h"

#include <cassert>

namespace Sockets::Async {

Timers::Id Timers::add(std::uint64_t token) {
    Id id = static_cast<Id>(slots.size());
    if (freeIds.empty()) {
        slots.emplace_back();
    } else {
        id = freeIds.back();
        freeIds.pop_back();
    }
    // A reused slot still holds its former timer's due time and sequence, so all of it is reset.
    slots[id] = Slot{};
    slots[id].token = token;
    slots[id].inUse = true;
    return id;
}

void Timers::remove(Id id) {
    assert(id < slots.size() && slots[id].inUse);
    // An id left in the heap could expire after its release, or for the slot's next owner.
    cancel(id);
    slots[id].inUse = false;
    freeIds.push_back(id);
}

void Timers::arm(Id id, TimePoint due) {
    assert(id < slots.size() && slots[id].inUse);
    Slot& slot = slots[id];
    slot.due = due;
    // Moving a timer renumbers it too, so it goes behind others due at the same time.
    slot.sequence = armings++;
    if (slot.place == notArmed) {
        heap.push_back(id);
        slot.place = static_cast<std::uint32_t>(heap.size() - 1);
        siftUp(slot.place);
    } else {
        // Moved earlier or later: one of the two sifts leaves it where it stands.
        const std::size_t place = slot.place;
        siftUp(place);
        // The place is read again because siftUp may have changed it.
        siftDown(slots[id].place);
    }
}

void Timers::cancel(Id id) {
    assert(id < slots.size() && slots[id].inUse);
    if (slots[id].place != notArmed) {
        takeOut(slots[id].place);
    }
}

bool Timers::armed(Id id) const {
    return id < slots.size() && slots[id].inUse && slots[id].place != notArmed;
}

std::optional<Timers::TimePoint> Timers::due(Id id) const {
    if (!armed(id)) {
        return std::nullopt;
    }
    return slots[id].due;
}

std::optional<Timers::TimePoint> Timers::next() const {
    if (heap.empty()) {
        return std::nullopt;
    }
    return slots[heap.front()].due;
}

std::int64_t Timers::millisecondsUntilNext(TimePoint now) const {
    if (heap.empty()) {
        return -1;
    }
    const TimePoint earliest = slots[heap.front()].due;
    if (earliest <= now) {
        return 0;
    }
    return std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
}

bool Timers::earlier(Id a, Id b) const {
    const Slot& first = slots[a];
    const Slot& second = slots[b];
    return first.due != second.due ? first.due < second.due : first.sequence < second.sequence;
}

void Timers::put(std::size_t place, Id id) {
    heap[place] = id;
    slots[id].place = static_cast<std::uint32_t>(place);
}

void Timers::siftUp(std::size_t place) {
    const Id id = heap[place];
    while (place > 0) {
        // The children of place p are 2p + 1 and 2p + 2: places 3 and 4 both give 1 here.
        const std::size_t parent = (place - 1) / 2;
        if (!earlier(id, heap[parent])) {
            break;
        }
        put(place, heap[parent]);
        place = parent;
    }
    put(place, id);
}

void Timers::siftDown(std::size_t place) {
    const Id id = heap[place];
    const std::size_t count = heap.size();
    for (;;) {
        std::size_t child = 2 * place + 1;
        if (child >= count) {
            break;
        }
        if (child + 1 < count && earlier(heap[child + 1], heap[child])) {
            ++child;
        }
        if (!earlier(heap[child], id)) {
            break;
        }
        put(place, heap[child]);
        place = child;
    }
    put(place, id);
}

// The last armed timer takes the place of the one taken out, then finds its own.
void Timers::takeOut(std::size_t place) {
    const Id id = heap[place];
    slots[id].place = notArmed;
    const Id last = heap.back();
    heap.pop_back();
    // False when the timer taken out stood last: the pop has already removed it.
    if (place < heap.size()) {
        put(place, last);
        // The last id may come from another branch and be earlier than its new parent, so it may
        // have to rise instead of sink.
        siftUp(place);
        siftDown(slots[last].place);
    }
}

}  // namespace Sockets::Async
