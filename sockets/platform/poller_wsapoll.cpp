// The readiness poller on Windows' WSAPoll. WSAPoll waits on sockets alone, so the wake is a UDP
// socket connected to itself on loopback: a datagram sent to it makes it readable.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>

#include "sockets/platform/poll_table.h"
#include "sockets/platform/poller.h"

namespace {

// A non-blocking UDP socket on 127.0.0.1 that is connected to its own address, or INVALID_SOCKET
// with the reason in WSAGetLastError().
SOCKET makeWakeSocket() {
    const SOCKET s =
        ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return s;
    }
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long nonBlocking = 1;
    if (::bind(s, reinterpret_cast<const ::sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<::sockaddr*>(&address), &length) != 0 ||
        ::connect(s, reinterpret_cast<const ::sockaddr*>(&address), sizeof address) != 0 ||
        ::ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking) != 0) {
        const int error = ::WSAGetLastError();
        ::closesocket(s);
        ::WSASetLastError(error);
        return INVALID_SOCKET;
    }
    return s;
}

}  // namespace

struct Sockets::Platform::Poller::State {
    explicit State(SOCKET wakeSocket) : wake(wakeSocket), table(wakeSocket) {}
    SOCKET wake;
    PollTable::Table<::WSAPOLLFD, SOCKET> table;
};

namespace Sockets::Platform::PollSystem {

constexpr PollTable::Errors errors{WSAENOTSOCK, WSAEINVAL, WSAENOTSOCK, WSAEINVAL};

// The layer keeps each thread's last error itself (see lastError), so every failure is recorded
// through it.
int fail(int error) {
    setLastError(error);
    return socketError;
}

int failed() {
    return fail(::WSAGetLastError());
}

bool isSocket(SocketHandle s) {
    int type = 0;
    int length = sizeof type;
    if (::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                     &length) != 0) {
        failed();
        return false;
    }
    return true;
}

int pollFor(auto& state, std::int64_t milliseconds) {
    const INT timeout = milliseconds < 0         ? -1
                        : milliseconds > INT_MAX ? INT_MAX
                                                 : static_cast<INT>(milliseconds);
    const int count =
        ::WSAPoll(state.table.data(), static_cast<ULONG>(state.table.size()), timeout);
    return count == SOCKET_ERROR ? failed() : count;
}

void drainWake(auto& state) {
    std::array<char, 64> signal{};
    while (::recv(state.wake, signal.data(), static_cast<int>(signal.size()), 0) > 0) {
    }
}

int signalWake(auto& state) {
    const char signal = 1;
    // A full buffer is signalled already: the send that would block changes nothing.
    if (::send(state.wake, &signal, 1, 0) == SOCKET_ERROR &&
        ::WSAGetLastError() != WSAEWOULDBLOCK) {
        return failed();
    }
    return 0;
}

}  // namespace Sockets::Platform::PollSystem

#include "sockets/platform/poll_poller.h"

namespace Sockets::Platform {

Poller::Poller() {
    const SOCKET wake = makeWakeSocket();
    if (wake == INVALID_SOCKET) {
        PollSystem::failed();
        return;
    }
    state = std::make_unique<State>(wake);
}

Poller::~Poller() {
    if (valid()) {
        ::closesocket(state->wake);
    }
}

}  // namespace Sockets::Platform
