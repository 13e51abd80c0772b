/*
 * Connects to the first address that answers by letting several connects overlap. connectFirst
 * takes the addresses in the order attemptOrder gives, starts the next one once attemptDelay has
 * passed or an attempt has failed, and meanwhile waits on those held in Field. A winner is not in
 * Field when it is returned, and the sockets still inside are closed when Field goes out of scope.
 * The address list must outlive the race and its Outcome, since both point into it.
 */
#include "sockets/connect_race.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "logging/display.h"
#include "logging/logger.h"
#include "sockets/lines.h"

namespace Sockets::Race {

namespace {

using std::chrono::steady_clock;

// Whole milliseconds until deadline, rounded up; 0 once it has passed.
std::int64_t millisecondsLeft(steady_clock::time_point deadline) {
    // Rounding down would turn 0.4 ms into a wait of 0, and connectFirst would spin until the
    // moment came; rounded up it waits 1 ms.
    const auto now = steady_clock::now();
    return deadline <= now ? 0
                           : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
}

struct Attempt {
    Platform::SocketHandle handle;
    const Platform::AddressInfo* entry;
};

// The attempts of one race: the ones in flight, and what the last failure was.
class Field {
  public:
    // Closes the losers on whichever path connectFirst returns; a handle that must survive has to
    // leave through take first.
    ~Field() {
        for (const Attempt& attempt : inFlight) {
            Platform::closeSocket(attempt.handle);
        }
    }
    Field() = default;
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    bool empty() const { return inFlight.empty(); }
    void add(Attempt attempt) { inFlight.push_back(attempt); }

    std::vector<Platform::SocketHandle> handles() const {
        std::vector<Platform::SocketHandle> found;
        found.reserve(inFlight.size());
        for (const Attempt& attempt : inFlight) {
            found.push_back(attempt.handle);
        }
        return found;
    }

    // Takes an attempt out of the field: its socket is the caller's.
    Attempt take(std::size_t index) {
        const Attempt taken = inFlight[index];
        inFlight.erase(inFlight.begin() + static_cast<std::ptrdiff_t>(index));
        return taken;
    }

    // Closes a failed attempt's socket and logs its error.
    void failed(Platform::SocketHandle handle, int error) {
        // error is the caller's copy, so this close cannot change what is logged and kept.
        Platform::closeSocket(handle);
        report(Lines::attemptFailed, {toString(error)}, errorCodeOf(error));
        lastError = error;
    }

    // Every attempt in flight fails with error, in the order they started.
    void allFailed(int error) {
        for (const Attempt& attempt : inFlight) {
            failed(attempt.handle, error);
        }
        // failed leaves the list alone, so without this the destructor would close the same
        // handles again.
        inFlight.clear();
    }

    int lastFailure() const { return lastError; }

  private:
    std::vector<Attempt> inFlight;
    int lastError = 0;
};

}  // namespace

// Alternates between the family of the list's head and the rest, keeping the list's order within
// both: 6a, 6b, 6c, 4a becomes 6a, 4a, 6b, 6c, so a first family that does not work holds the
// other back by one attempt only. An empty list gives an empty order.
std::vector<const Platform::AddressInfo*> attemptOrder(const Platform::AddressInfo* list) {
    std::vector<const Platform::AddressInfo*> first;
    std::vector<const Platform::AddressInfo*> other;
    for (const Platform::AddressInfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        (entry->ai_family == list->ai_family ? first : other).push_back(entry);
    }
    std::vector<const Platform::AddressInfo*> order;
    order.reserve(first.size() + other.size());
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        for (const auto* family : {&first, &other}) {
            if (i < family->size()) {
                order.push_back((*family)[i]);
            }
        }
    }
    return order;
}

// A round either starts one attempt or waits for those in flight, and the first connection ends
// the race. A failed socket or prepare call ends it too, as setUpFailed, even with attempts in
// flight. An empty list gives everyAttemptFailed with error 0.
Outcome connectFirst(const Platform::AddressInfo* list, steady_clock::time_point deadline,
                     const Prepare& prepare) {
    const std::vector<const Platform::AddressInfo*> order = attemptOrder(list);
    Field field;
    std::size_t next = 0;
    auto nextStart = steady_clock::now();
    for (;;) {
        const auto now = steady_clock::now();
        const bool timeUp = deadline != noLimit && now >= deadline;
        // Past the deadline only a first attempt starts, to fail as timed out.
        const bool starts =
            next < order.size() && (timeUp ? next == 0 : field.empty() || now >= nextStart);
        if (starts) {
            const Platform::AddressInfo* entry = order[next++];
            const Platform::SocketHandle handle =
                Platform::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
            if (handle == Platform::invalidSocket) {
                const int error = Platform::lastError();
                report(Lines::connectSocketFailed, {toString(error)}, errorCodeOf(error));
                return {Outcome::setUpFailed, Platform::invalidSocket, nullptr, error};
            }
            if (!prepare(handle)) {
                const int error = Platform::lastError();
                Platform::closeSocket(handle);
                return {Outcome::setUpFailed, Platform::invalidSocket, nullptr, error};
            }
            const int started =
                timeUp ? Platform::connectWithin(handle, entry->ai_addr, entry->ai_addrlen, 0)
                       : Platform::startConnect(handle, entry->ai_addr, entry->ai_addrlen);
            if (started == 0) {
                return {Outcome::connected, handle, entry, 0};
            }
            if (started == Platform::connectInProgress) {
                field.add({handle, entry});
                // A pending attempt gets a head start of attemptDelay before the next begins; a
                // failed one, below, makes the next due at once.
                nextStart = now + attemptDelay;
            } else {
                field.failed(handle, Platform::lastError());
                nextStart = now;
            }
            continue;
        }
        if (field.empty()) {
            return {Outcome::everyAttemptFailed, Platform::invalidSocket, nullptr,
                    field.lastFailure()};
        }
        // Until an attempt finishes, the next one is due or the time is up.
        const auto wakeAt = std::min(next < order.size() ? nextStart : noLimit, deadline);
        // Built afresh from inFlight in the same order, so the index that waitConnects returns
        // fits take.
        const std::vector<Platform::SocketHandle> handles = field.handles();
        const int finished = Platform::waitConnects(
            handles.data(), handles.size(), wakeAt == noLimit ? -1 : millisecondsLeft(wakeAt));
        if (finished >= 0) {
            // Finished means decided, not connected: the attempt leaves the field, and
            // connectOutcome tells whether its handle is returned or closed by failed.
            const Attempt attempt = field.take(static_cast<std::size_t>(finished));
            if (Platform::connectOutcome(attempt.handle) == 0) {
                return {Outcome::connected, attempt.handle, attempt.entry, 0};
            }
            field.failed(attempt.handle, Platform::lastError());
            nextStart = steady_clock::now();
            continue;
        }
        const int error = Platform::lastError();
        // A wait that timed out before the deadline only means the next address is due: nothing
        // fails, and the loop goes round to start it.
        const bool expired = deadline != noLimit && steady_clock::now() >= deadline;
        if (expired || !Platform::isTimeoutError(error)) {
            // The time is up, or the wait itself failed: no attempt in flight can go on.
            field.allFailed(error);
        }
    }
}

}  // namespace Sockets::Race
