// The readiness poller on Linux's epoll, woken through an eventfd.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "sockets/platform/poller.h"
#include "sockets/platform/poller_wait.h"

namespace P = Sockets::Platform;

namespace {

// An interest of 0 gives an empty mask; epoll still reports EPOLLERR and EPOLLHUP for it. EPOLLET
// is not set, which keeps readiness level-triggered.
std::uint32_t nativeInterest(P::Readiness interest) {
    std::uint32_t events = 0;
    if ((interest & P::pollReceive) != 0) {
        events |= EPOLLIN;
    }
    if ((interest & P::pollSend) != 0) {
        events |= EPOLLOUT;
    }
    return events;
}

P::Readiness reported(std::uint32_t events) {
    P::Readiness ready = 0;
    if ((events & EPOLLIN) != 0) {
        ready |= P::pollReceive;
    }
    if ((events & EPOLLOUT) != 0) {
        ready |= P::pollSend;
    }
    if ((events & EPOLLHUP) != 0) {
        ready |= P::pollHangUp;
    }
    if ((events & EPOLLERR) != 0) {
        ready |= P::pollError;
    }
    // A hang-up or an error also wakes loops that look only at the receive or send bit: EPOLLHUP
    // alone becomes 4, then 4 | 1 | 2 = 7.
    if ((ready & (P::pollHangUp | P::pollError)) != 0) {
        ready |= P::pollReceive | P::pollSend;
    }
    return ready;
}

}  // namespace

// Once the constructor ends, both descriptors are open or both are -1, so valid() needs to test
// only epoll.
struct Sockets::Platform::Poller::State {
    int epoll = -1;
    int wake = -1;
    // What each wait hands to epoll_wait; it grows to the largest span a wait was given.
    std::vector<::epoll_event> ready;
};

namespace Sockets::Platform {

// The state is allocated even when the system refuses a descriptor, so the other methods read
// state->epoll without a null check.
Poller::Poller() : state(new State) {
    state->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (state->epoll < 0) {
        return;
    }
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) {
        // close may overwrite errno, and the caller reads the reason for the failure from it
        // afterwards.
        const int error = errno;
        ::close(state->epoll);
        state->epoll = -1;
        errno = error;
        return;
    }
    ::epoll_event event{};
    event.events = EPOLLIN;
    // This token is how wait tells the wake's entry from a socket's.
    event.data.u64 = reservedToken;
    if (::epoll_ctl(state->epoll, EPOLL_CTL_ADD, state->wake, &event) != 0) {
        const int error = errno;
        ::close(state->wake);
        ::close(state->epoll);
        // With epoll at -1 the destructor closes nothing; closing these numbers again could hit
        // descriptors opened since.
        state->wake = state->epoll = -1;
        errno = error;
    }
}

Poller::~Poller() {
    if (valid()) {
        ::close(state->wake);
        ::close(state->epoll);
    }
}

bool Poller::valid() const {
    return state->epoll >= 0;
}

namespace {

int control(int epoll, int operation, SocketHandle s, Readiness interest, std::uint64_t token) {
    if (epoll < 0) {
        errno = EBADF;
        return socketError;
    }
    // A socket with this token would be taken for the wake in wait and never reported.
    if (token == Poller::reservedToken) {
        errno = EINVAL;
        return socketError;
    }
    ::epoll_event event{};
    event.events = nativeInterest(interest);
    event.data.u64 = token;
    return ::epoll_ctl(epoll, operation, s, &event) == 0 ? 0 : socketError;
}

}  // namespace

int Poller::add(SocketHandle s, Readiness interest, std::uint64_t token) {
    return control(state->epoll, EPOLL_CTL_ADD, s, interest, token);
}

int Poller::modify(SocketHandle s, Readiness interest, std::uint64_t token) {
    return control(state->epoll, EPOLL_CTL_MOD, s, interest, token);
}

int Poller::remove(SocketHandle s) {
    if (!valid()) {
        errno = EBADF;
        return socketError;
    }
    ::epoll_event unused{};
    return ::epoll_ctl(state->epoll, EPOLL_CTL_DEL, s, &unused) == 0 ? 0 : socketError;
}

int Poller::wait(std::span<PollEvent> events, std::int64_t milliseconds) {
    if (!valid()) {
        errno = EBADF;
        return socketError;
    }
    // One more than asked for, so that the wake never takes the place of a socket.
    const std::size_t room = events.size() + 1;
    // The buffer only grows and is reused by each wait without a lock, so two waits must not
    // overlap.
    if (state->ready.size() < room) {
        state->ready.resize(room);
    }
    // room is at least 1 even for an empty span, as epoll_wait refuses a maximum of 0.
    const int count = PollerWait::goingOn(milliseconds, [this, room](int timeout) {
        return ::epoll_wait(state->epoll, state->ready.data(), static_cast<int>(room), timeout);
    });
    if (count < 0) {
        return socketError;
    }
    std::size_t filled = 0;
    for (int i = 0; i < count; ++i) {
        const ::epoll_event& event = state->ready[static_cast<std::size_t>(i)];
        // Reading the eventfd sets its counter back to 0, so three wakes before a wait are taken
        // by one read. Left unread, it would stay readable and end each later wait at once.
        if (event.data.u64 == reservedToken) {
            std::uint64_t signals = 0;
            // Non-blocking: a read that finds the count taken already changes nothing.
            [[maybe_unused]] const auto drained = ::read(state->wake, &signals, sizeof signals);
            continue;
        }
        // Without a wake, the extra place may hold a socket: with a span of 2 and three ready,
        // count is 3 and the third is dropped here. Being level-triggered, it is reported again
        // while it stays ready.
        if (filled < events.size()) {
            events[filled++] = PollEvent{event.data.u64, reported(event.events)};
        }
    }
    return static_cast<int>(filled);
}

int Poller::wake() {
    // An eventfd takes an 8-byte integer and adds it to its counter.
    const std::uint64_t one = 1;
    if (!valid()) {
        errno = EBADF;
        return socketError;
    }
    // A counter at its largest is signalled already: the write that would block changes nothing.
    if (::write(state->wake, &one, sizeof one) < 0 && errno != EAGAIN) {
        return socketError;
    }
    return 0;
}

}  // namespace Sockets::Platform
