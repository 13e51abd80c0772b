#pragma once

// For the poll-style pollers only (poll on POSIX, WSAPoll on Windows): Poller's operations, written
// once over what each system's source defines before it includes this header (one such source is
// in a build):
//   Poller::State, with a member `table` (a PollTable::Table of the system's entries);
//   in namespace PollSystem: `errors` (PollTable::Errors); `int fail(int error)`, which records the
//   calling thread's error and returns socketError; `bool isSocket(SocketHandle)`, false with the
//   system's error recorded; and, each taking the State (whose name is Poller's own), `int
//   pollFor(auto& state, std::int64_t milliseconds)`, the system's poll over the table (a count,
//   or socketError), `void drainWake(auto& state)` and `int signalWake(auto& state)`.
// The constructor and the destructor are each system's own.

#include <cstdint>
#include <span>

#include "sockets/platform/poll_table.h"
#include "sockets/platform/poller.h"

namespace Sockets::Platform {

namespace {

int resultOf(PollTable::Change change) {
    switch (change) {
        case PollTable::Change::done:
            return 0;
        case PollTable::Change::alreadyWatched:
            return PollSystem::fail(PollSystem::errors.alreadyWatched);
        case PollTable::Change::reservedToken:
            return PollSystem::fail(PollSystem::errors.reservedToken);
        case PollTable::Change::notWatched:
            break;
    }
    return PollSystem::fail(PollSystem::errors.notWatched);
}

}  // namespace

bool Poller::valid() const {
    return state != nullptr;
}

int Poller::add(SocketHandle s, Readiness interest, std::uint64_t token) {
    if (!valid()) {
        return PollSystem::fail(PollSystem::errors.notValid);
    }
    /// The system's poll would report a handle that is no socket at every wait, or fail every
    /// wait on it; it is refused now, as epoll refuses it.
    if (!PollSystem::isSocket(s)) {
        return socketError;
    }
    return resultOf(state->table.add(s, interest, token));
}

int Poller::modify(SocketHandle s, Readiness interest, std::uint64_t token) {
    if (!valid()) {
        return PollSystem::fail(PollSystem::errors.notValid);
    }
    return resultOf(state->table.modify(s, interest, token));
}

int Poller::remove(SocketHandle s) {
    if (!valid()) {
        return PollSystem::fail(PollSystem::errors.notValid);
    }
    return resultOf(state->table.remove(s));
}

int Poller::wait(std::span<PollEvent> events, std::int64_t milliseconds) {
    if (!valid()) {
        return PollSystem::fail(PollSystem::errors.notValid);
    }
    const int count = PollSystem::pollFor(*state, milliseconds);
    if (count < 0) {
        return socketError;
    }
    const bool woken = state->table.woken();
    if (woken) {
        PollSystem::drainWake(*state);
    }
    /// Nothing but the wake, or nothing at all: no entry to look at.
    return count > (woken ? 1 : 0) ? static_cast<int>(state->table.collect(events)) : 0;
}

int Poller::wake() {
    if (!valid()) {
        return PollSystem::fail(PollSystem::errors.notValid);
    }
    return PollSystem::signalWake(*state);
}

}  // namespace Sockets::Platform
