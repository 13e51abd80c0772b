// The readiness poller on POSIX poll, for systems without epoll and for the portable build;
// woken through a pipe.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "sockets/platform/poll_table.h"
#include "sockets/platform/poller.h"
#include "sockets/platform/poller_wait.h"
#include "sockets/platform/wake_pipe.h"

namespace P = Sockets::Platform;

struct Sockets::Platform::Poller::State {
    explicit State(const std::array<int, 2>& ends)
        : readEnd(ends[0]), writeEnd(ends[1]), table(ends[0]) {}
    int readEnd;
    int writeEnd;
    PollTable::Table<::pollfd, int> table;
};

namespace Sockets::Platform::PollSystem {

constexpr PollTable::Errors errors{EBADF, EEXIST, ENOENT, EINVAL};

int fail(int error) {
    errno = error;
    return socketError;
}

bool isSocket(SocketHandle s) {
    return ::fcntl(s, F_GETFD) >= 0;
}

int pollFor(auto& state, std::int64_t milliseconds) {
    return PollerWait::goingOn(milliseconds, [&state](int timeout) {
        return ::poll(state.table.data(), static_cast<::nfds_t>(state.table.size()), timeout);
    });
}

void drainWake(auto& state) {
    std::array<char, 64> signals{};
    while (::read(state.readEnd, signals.data(), signals.size()) > 0) {
    }
}

int signalWake(auto& state) {
    const char signal = 1;
    // A full pipe is signalled already: the write that would block changes nothing.
    if (::write(state.writeEnd, &signal, 1) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return socketError;
    }
    return 0;
}

}  // namespace Sockets::Platform::PollSystem

#include "sockets/platform/poll_poller.h"

namespace Sockets::Platform {

Poller::Poller() {
    std::array<int, 2> ends{-1, -1};
    if (makeWakePipe(ends)) {
        state = std::make_unique<State>(ends);
    }
}

Poller::~Poller() {
    if (valid()) {
        ::close(state->readEnd);
        ::close(state->writeEnd);
    }
}

}  // namespace Sockets::Platform
