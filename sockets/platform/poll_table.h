#pragma once

// For the poll-style pollers only (poll on POSIX, WSAPoll on Windows), included after the system's
// headers: the array of entries the call takes, with each socket's token beside it. Both systems
// name the entry's fields and bits alike (fd, events, revents; POLLIN, POLLOUT, POLLHUP, POLLERR,
// POLLNVAL), so the table is written once over the entry type.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "sockets/platform/poller.h"

namespace Sockets::Platform::PollTable {

/// What a change of the table came to.
enum class Change { done, alreadyWatched, notWatched, reservedToken };

/// The error numbers a poll-style poller's system fails its calls with.
struct Errors {
    int notValid;        ///< A call on a poller that the system gave nothing.
    int alreadyWatched;  ///< An add of a socket watched already.
    int notWatched;      ///< A modify or remove of a socket not watched.
    int reservedToken;   ///< The token the poller keeps for its wake.
};

/// The entries of a poll-style call (Entry: pollfd or WSAPOLLFD) and their tokens; the wake's
/// entry first.
template <typename Entry, typename Handle>
class Table {
  public:
    /// The wake's handle takes the first entry, watched for receiving, for as long as the table
    /// lives.
    explicit Table(Handle wake) { append(wake, pollReceive, Poller::reservedToken); }

    /// Appends an entry for s; what it came to.
    Change add(Handle s, Readiness interest, std::uint64_t token) {
        if (token == Poller::reservedToken) {
            return Change::reservedToken;
        }
        if (index.contains(s)) {
            return Change::alreadyWatched;
        }
        append(s, interest, token);
        return Change::done;
    }

    /// Changes the entry of s; what it came to.
    Change modify(Handle s, Readiness interest, std::uint64_t token) {
        if (token == Poller::reservedToken) {
            return Change::reservedToken;
        }
        const auto found = index.find(s);
        if (found == index.end()) {
            return Change::notWatched;
        }
        entries[found->second].events = nativeInterest(interest);
        tokens[found->second] = token;
        return Change::done;
    }

    /// The last entry takes the place of the one removed: no entry moves but that one.
    Change remove(Handle s) {
        const auto found = index.find(s);
        if (found == index.end()) {
            return Change::notWatched;
        }
        const std::size_t place = found->second;
        index.erase(found);
        if (place + 1 != entries.size()) {
            entries[place] = entries.back();
            tokens[place] = tokens.back();
            index[static_cast<Handle>(entries[place].fd)] = place;
        }
        entries.pop_back();
        tokens.pop_back();
        return Change::done;
    }

    /// The entries, for the system's call.
    Entry* data() { return entries.data(); }
    /// How many entries there are, the wake's included.
    std::size_t size() const { return entries.size(); }

    /// Whether the call found the wake signalled.
    bool woken() const { return entries.front().revents != 0; }

    /// Fills events with the entries the call found ready, beginning where the last collection
    /// stopped, so that a span shorter than the ready sockets does not leave the last ones
    /// unreported for ever. The count filled.
    std::size_t collect(std::span<PollEvent> events) {
        const std::size_t watched = entries.size() - 1;
        std::size_t filled = 0;
        for (std::size_t looked = 0; looked < watched && filled < events.size(); ++looked) {
            next = next % watched + 1;
            const Entry& entry = entries[next];
            if (entry.revents != 0) {
                events[filled++] = PollEvent{tokens[next], reported(entry)};
            }
        }
        return filled;
    }

  private:
    static short nativeInterest(Readiness interest) {
        short events = 0;
        if ((interest & pollReceive) != 0) {
            events |= POLLIN;
        }
        if ((interest & pollSend) != 0) {
            events |= POLLOUT;
        }
        return events;
    }

    static Readiness reported(const Entry& entry) {
        Readiness ready = 0;
        if ((entry.revents & POLLIN) != 0) {
            ready |= pollReceive;
        }
        if ((entry.revents & POLLOUT) != 0) {
            ready |= pollSend;
        }
        if ((entry.revents & POLLHUP) != 0) {
            ready |= pollHangUp;
        }
        if ((entry.revents & (POLLERR | POLLNVAL)) != 0) {
            ready |= pollError;
        }
        if ((ready & (pollHangUp | pollError)) != 0) {
            ready |= pollReceive | pollSend;
        }
        return ready;
    }

    void append(Handle s, Readiness interest, std::uint64_t token) {
        Entry entry{};
        entry.fd = s;
        entry.events = nativeInterest(interest);
        index.emplace(s, entries.size());
        entries.push_back(entry);
        tokens.push_back(token);
    }

    std::vector<Entry> entries;
    std::vector<std::uint64_t> tokens;
    std::unordered_map<Handle, std::size_t> index;
    /// The entry the last collection looked at last.
    std::size_t next = 0;
};

}  // namespace Sockets::Platform::PollTable
