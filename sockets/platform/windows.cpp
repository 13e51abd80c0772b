// The socket layer on Windows Sockets 2.
#include "sockets/platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>

#include <windows.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <type_traits>

#include "sockets/platform/translation.h"

namespace P = Sockets::Platform;

static_assert(std::is_same_v<::SOCKET, P::SocketHandle>);
static_assert(P::invalidSocket == INVALID_SOCKET);
static_assert(std::is_same_v<::u_long, unsigned long>);

namespace {

using namespace Sockets::Platform::Translation;

int toNativeHow(int how) {
    switch (how) {
        case P::shutReceive:
            return SD_RECEIVE;
        case P::shutSend:
            return SD_SEND;
        case P::shutBoth:
            return SD_BOTH;
        default:
            return -1;
    }
}

// The last socket error of each thread, taken from the system right after the call that failed.
// Windows keeps it in the thread's general last-error value, which any later system call (a
// lock, an allocation, a log message) may overwrite before the library asks for it.
thread_local int lastSocketError = 0;

// Records the error of a failure and returns the failure's result.
template <typename Result>
Result failedWith(int error, Result result) {
    lastSocketError = error;
    return result;
}

// Records the system's error of the call that has just failed.
template <typename Result>
Result failed(Result result) {
    return failedWith(::WSAGetLastError(), result);
}

int checked(int result) {
    return result == SOCKET_ERROR ? failed(P::socketError) : result;
}

P::SocketHandle checked(::SOCKET s) {
    return s == INVALID_SOCKET ? failed(P::invalidSocket) : s;
}

bool isSet(WSAEVENT event) {
    return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Windows ends a blocked accept only when the listening socket is closed, and a thread must not
// close a handle another thread may still be using. So accept waits on two events instead of
// blocking inside the system: one the system sets when a connection is pending, one that the
// layer's shutdown (or close) of the listening socket sets, after which accept fails.
class Listening {
  public:
    Listening() : pending(::WSACreateEvent()), stopped(::WSACreateEvent()) {}
    ~Listening() {
        if (pending != WSA_INVALID_EVENT) {
            ::WSACloseEvent(pending);
        }
        if (stopped != WSA_INVALID_EVENT) {
            ::WSACloseEvent(stopped);
        }
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    bool valid() const { return pending != WSA_INVALID_EVENT && stopped != WSA_INVALID_EVENT; }
    void stop() { ::WSASetEvent(stopped); }
    bool isStopped() const { return isSet(stopped); }

    // Makes the socket signal pending connections; it then no longer blocks in accept.
    bool watch(::SOCKET s) { return ::WSAEventSelect(s, pending, FD_ACCEPT) == 0; }
    void forgetPending() { ::WSAResetEvent(pending); }
    // Sleeps until a connection may be pending, the socket is stopped or wake (if not
    // WSA_INVALID_EVENT) is set, or at most a recheck period. The pending event is taken as a
    // hint only: under Wine, an accept waiting here has been seen to miss a connection that was
    // already queued, for as long as no other came. Trying accept again after a short time takes
    // it whatever the event says.
    bool wait(WSAEVENT wake) {
        constexpr DWORD recheckMilliseconds = 100;
        WSAEVENT events[] = {pending, stopped, wake};
        const DWORD count = wake != WSA_INVALID_EVENT ? 3 : 2;
        return ::WSAWaitForMultipleEvents(count, events, FALSE, recheckMilliseconds, FALSE) !=
               WSA_WAIT_FAILED;
    }

  private:
    WSAEVENT pending;
    WSAEVENT stopped;
};

// The listening sockets of this process. Never destroyed: detached threads may still shut down
// and close sockets while the process exits.
class ListeningSockets {
  public:
    static ListeningSockets& instance() {
        static ListeningSockets* sockets = new ListeningSockets;
        return *sockets;
    }

    std::shared_ptr<Listening> find(::SOCKET s) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = bySocket.find(s);
        return found == bySocket.end() ? nullptr : found->second;
    }

    void add(::SOCKET s, std::shared_ptr<Listening> listening) {
        std::lock_guard<std::mutex> lock(mutex);
        bySocket[s] = std::move(listening);
    }

    std::shared_ptr<Listening> remove(::SOCKET s) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = bySocket.find(s);
        if (found == bySocket.end()) {
            return nullptr;
        }
        std::shared_ptr<Listening> listening = std::move(found->second);
        bySocket.erase(found);
        return listening;
    }

  private:
    std::mutex mutex;
    std::map<::SOCKET, std::shared_ptr<Listening>> bySocket;
};

// Blocking or non-blocking mode; true when the system took it.
bool setBlocking(::SOCKET s, bool blocking) {
    ::u_long nonBlocking = blocking ? 0 : 1;
    // The command's bit pattern does not fit a long; the call takes it as one all the same.
    const long nonBlockingMode = static_cast<long>(FIONBIO);
    return ::ioctlsocket(s, nonBlockingMode, &nonBlocking) == 0;
}

// Undoes what an accepted socket inherits from the watched listening socket: the event
// selection and, with it, non-blocking mode. A socket that cannot be restored is closed.
::SOCKET restoreBlocking(::SOCKET accepted) {
    if (::WSAEventSelect(accepted, nullptr, 0) == 0 && setBlocking(accepted, true)) {
        return accepted;
    }
    const int error = ::WSAGetLastError();
    ::closesocket(accepted);
    ::WSASetLastError(error);
    return INVALID_SOCKET;
}

// Waits for a non-blocking connect in progress to finish, at most until end: 0 when it connected,
// otherwise the error it failed with (WSAETIMEDOUT when the time ran out).
int finishConnect(::SOCKET s, std::chrono::steady_clock::time_point end) {
    for (;;) {
        const std::int64_t left = millisecondsUntil(end);
        if (left <= 0) {
            return WSAETIMEDOUT;
        }
        const std::int64_t wait = left > INT_MAX ? INT_MAX : left;
        ::timeval interval{static_cast<long>(wait / 1000), static_cast<long>(wait % 1000) * 1000};
        ::fd_set connected;
        ::fd_set refused;
        FD_ZERO(&connected);
        FD_ZERO(&refused);
        FD_SET(s, &connected);
        FD_SET(s, &refused);
        // Windows reports a failed connect as an exception of the socket, not as writable.
        const int ready = ::select(0, nullptr, &connected, &refused, &interval);
        if (ready == SOCKET_ERROR) {
            return ::WSAGetLastError();
        }
        if (ready > 0) {
            if (FD_ISSET(s, &refused) == 0) {
                return 0;
            }
            int error = 0;
            int length = sizeof error;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
            return error != 0 ? error : WSAECONNREFUSED;
        }
    }
}

// Waits for a connection on a listening socket of this layer, or for it to be stopped, or for
// wake (WSA_INVALID_EVENT: none), and accepts. A set wake or a stopped socket ends the call
// before it takes a pending connection.
P::SocketHandle acceptWatching(::SOCKET nativeSocket, WSAEVENT wake, P::SocketAddress* address,
                               std::size_t* length) {
    int nativeLength = length != nullptr ? clamp(*length) : 0;
    ::sockaddr* target = reinterpret_cast<::sockaddr*>(address);
    int* targetLength = address != nullptr ? &nativeLength : nullptr;

    const auto listening = ListeningSockets::instance().find(nativeSocket);
    if (listening == nullptr) {
        // Not a listening socket of this layer: the system reports why it cannot accept.
        return checked(::accept(nativeSocket, target, targetLength));
    }
    for (;;) {
        if (listening->isStopped() || (wake != WSA_INVALID_EVENT && isSet(wake))) {
            // As Windows reports a blocking call ended by closing its socket.
            return failedWith(WSAEINTR, P::invalidSocket);
        }
        // Cleared before trying, so a connection that arrives after the try sets it again.
        listening->forgetPending();
        const ::SOCKET accepted = ::accept(nativeSocket, target, targetLength);
        if (accepted != INVALID_SOCKET) {
            if (length != nullptr && address != nullptr) {
                *length = static_cast<std::size_t>(nativeLength);
            }
            return checked(restoreBlocking(accepted));
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK || !listening->wait(wake)) {
            return failed(P::invalidSocket);
        }
    }
}

// SO_RCVTIMEO or SO_SNDTIMEO, which Windows takes in milliseconds; 0 is no limit. Durations
// beyond about 24 days are clamped to that.
int setTimeout(::SOCKET s, int option, std::int64_t milliseconds) {
    if (milliseconds < 0) {
        return failedWith(WSAEINVAL, P::socketError);
    }
    const DWORD value = static_cast<DWORD>(milliseconds > INT_MAX ? INT_MAX : milliseconds);
    return checked(
        ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value));
}

// The system's message for an error number, with the line end FormatMessage puts after it taken
// off. The caller's last error stays as it was.
std::string systemText(int error) {
    const DWORD saved = ::GetLastError();
    std::array<char, 512> buffer{};
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr);
    ::SetLastError(saved);
    std::string text(buffer.data(), length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "Unknown error " + std::to_string(error) : text;
}

// A send that must not block makes its socket non-blocking for that one call, since Windows has
// no flag for it; a receive that another thread begins on the socket meanwhile fails with
// WSAEWOULDBLOCK, which a blocking socket never gives. Such sends are counted, so that recv can
// tell that failure from the one of a socket its owner made non-blocking, and wait instead.
std::atomic<std::uint64_t> noWaitSendsBegun{0};
std::atomic<std::uint64_t> noWaitSendsRunning{0};

// Counts one send in its non-blocking moment, from before the socket leaves blocking mode until
// it is back in it.
class NoWaitSend {
  public:
    NoWaitSend() {
        noWaitSendsBegun.fetch_add(1);
        noWaitSendsRunning.fetch_add(1);
    }
    ~NoWaitSend() { noWaitSendsRunning.fetch_sub(1); }
    NoWaitSend(const NoWaitSend&) = delete;
    NoWaitSend& operator=(const NoWaitSend&) = delete;
};

// The connections this process has shut down, until they are closed. WSAPoll does not end a wait
// that began before its socket was shut down, so waitReady waits in slices and ends once its
// socket is among them: the receive or send that follows then fails at once.
class ShutSockets {
  public:
    // Never destroyed: a detached thread may still close a socket while the process exits.
    static ShutSockets& instance() {
        static ShutSockets* shut = new ShutSockets;
        return *shut;
    }
    void add(::SOCKET s) {
        const std::lock_guard<std::mutex> held(mutex);
        sockets.insert(s);
    }
    void remove(::SOCKET s) {
        const std::lock_guard<std::mutex> held(mutex);
        sockets.erase(s);
    }
    bool contains(::SOCKET s) {
        const std::lock_guard<std::mutex> held(mutex);
        return sockets.find(s) != sockets.end();
    }

  private:
    std::mutex mutex;
    std::set<::SOCKET> sockets;
};

// The longest slice of a wait for a socket: how soon a wait notices that its socket was shut down.
constexpr std::int64_t waitSlice = 100;

}  // namespace

// An event that stays set once it is set.
struct Sockets::Platform::Wake {
    WSAEVENT event;
};

namespace Sockets::Platform {

int startup(std::uint16_t version, StartupInfo* data) {
    ::WSADATA native{};
    const int result = ::WSAStartup(version, &native);
    if (data != nullptr) {
        data->version = native.wVersion;
        data->highVersion = native.wHighVersion;
    }
    return result;
}

int cleanup() {
    return ::WSACleanup();
}

int lastError() {
    return lastSocketError;
}

void setLastError(int error) {
    lastSocketError = error;
    ::WSASetLastError(error);
}

std::string errorText(int error) {
    return systemText(error);
}

SocketHandle socket(int family, int type, int protocol) {
    const int nativeFamily = toNativeFamily(family);
    const int nativeType = toNativeType(type);
    const int nativeProtocol = toNativeProtocol(protocol);
    if (nativeFamily < 0 || nativeType < 0 || nativeProtocol < 0) {
        return failedWith(WSAEINVAL, P::invalidSocket);
    }
    // Not inheritable: sockets do not leak into programs this process starts.
    return checked(::WSASocketW(nativeFamily, nativeType, nativeProtocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

int shutdown(SocketHandle s, int how) {
    if (s == invalidSocket) {
        // The system would fail with WSAENOTSOCK, overwriting the error of an earlier failure.
        return socketError;
    }
    if (how == P::shutReceive || how == P::shutBoth) {
        if (const auto listening = ListeningSockets::instance().find(s)) {
            // A listening socket has no connection to shut down; its waiting accept ends.
            listening->stop();
            return 0;
        }
    }
    const int result = checked(::shutdown(s, toNativeHow(how)));
    if (result == 0 && how != P::shutSend) {
        ShutSockets::instance().add(s);
    }
    if (result == 0 && how == P::shutBoth) {
        // Windows leaves a receive or send blocked in another thread waiting after a shutdown;
        // cancelling the socket's pending calls ends them, as the shutdown does on POSIX.
        // Calls made after the shutdown fail at once.
        ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    }
    return result;
}

int closeSocket(SocketHandle s) {
    // Forgotten before the handle is released, which the system may then hand out again.
    if (const auto listening = ListeningSockets::instance().remove(s)) {
        listening->stop();
    }
    ShutSockets::instance().remove(s);
    return checked(::closesocket(s));
}

// Windows lets a listener take a port whose earlier connections linger in TIME_WAIT without any
// option; SO_REUSEADDR there would let a second socket take a port that is already bound.
int bind(SocketHandle s, const SocketAddress* address, std::size_t length) {
    return checked(::bind(s, native(address), clamp(length)));
}

int listen(SocketHandle s, int backlog) {
    if (::listen(s, backlog == P::backlogMax ? SOMAXCONN : backlog) != 0) {
        return failed(P::socketError);
    }
    if (ListeningSockets::instance().find(s) != nullptr) {
        return 0;
    }
    auto listening = std::make_shared<Listening>();
    if (!listening->valid() || !listening->watch(s)) {
        return failed(P::socketError);
    }
    ListeningSockets::instance().add(s, std::move(listening));
    return 0;
}

SocketHandle accept(SocketHandle s, SocketAddress* address, std::size_t* length) {
    return acceptWatching(s, WSA_INVALID_EVENT, address, length);
}

Wake* createWake() {
    const WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
        return failed(static_cast<Wake*>(nullptr));
    }
    auto* wake = new (std::nothrow) Wake{event};
    if (wake == nullptr) {
        ::WSACloseEvent(event);
        return failedWith(WSA_NOT_ENOUGH_MEMORY, static_cast<Wake*>(nullptr));
    }
    return wake;
}

int signalWake(Wake* wake) {
    return ::WSASetEvent(wake->event) ? 0 : failed(P::socketError);
}

void closeWake(Wake* wake) {
    if (wake == nullptr) {
        return;
    }
    ::WSACloseEvent(wake->event);
    delete wake;
}

SocketHandle acceptOrWake(SocketHandle s, Wake* wake, SocketAddress* address, std::size_t* length) {
    return acceptWatching(s, wake != nullptr ? wake->event : WSA_INVALID_EVENT, address, length);
}

SocketHandle acceptPending(SocketHandle s, SocketAddress* address, std::size_t* length) {
    int nativeLength = length != nullptr ? clamp(*length) : 0;
    if (const auto listening = ListeningSockets::instance().find(s)) {
        // Cleared before trying, as a blocking accept does, so that its later waits stay right.
        listening->forgetPending();
    }
    const ::SOCKET accepted = ::accept(s, reinterpret_cast<::sockaddr*>(address),
                                       address != nullptr ? &nativeLength : nullptr);
    if (accepted == INVALID_SOCKET) {
        return failed(P::invalidSocket);
    }
    if (length != nullptr && address != nullptr) {
        *length = static_cast<std::size_t>(nativeLength);
    }
    return checked(restoreBlocking(accepted));
}

int acceptStoppedError() {
    return WSAEINTR;
}

int connect(SocketHandle s, const SocketAddress* address, std::size_t length) {
    return checked(::connect(s, native(address), clamp(length)));
}

int connectWithin(SocketHandle s, const SocketAddress* address, std::size_t length,
                  std::int64_t milliseconds) {
    if (s == P::invalidSocket) {
        return failedWith(WSAENOTSOCK, P::socketError);
    }
    if (milliseconds <= 0) {
        return failedWith(WSAETIMEDOUT, P::socketError);
    }
    const auto end = waitEnd(milliseconds);
    const ::SOCKET nativeSocket = s;
    if (!setBlocking(nativeSocket, false)) {
        return failed(P::socketError);
    }
    int error = 0;
    if (::connect(nativeSocket, native(address), clamp(length)) != 0) {
        error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            error = finishConnect(nativeSocket, end);
        }
    }
    if (!setBlocking(nativeSocket, true)) {
        return failed(P::socketError);
    }
    return error == 0 ? 0 : failedWith(error, P::socketError);
}

int startConnect(SocketHandle s, const SocketAddress* address, std::size_t length) {
    const ::SOCKET nativeSocket = s;
    if (!setBlocking(nativeSocket, false)) {
        return failed(P::socketError);
    }
    if (::connect(nativeSocket, native(address), clamp(length)) == 0) {
        return setBlocking(nativeSocket, true) ? 0 : failed(P::socketError);
    }
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK ? P::connectInProgress : failedWith(error, P::socketError);
}

// Windows reports a failed connect as an exception of the socket, a successful one as writable;
// select is used for both, since WSAPoll missed failed connects on Windows 10 before 2004.
int waitConnects(const SocketHandle* sockets, std::size_t count, std::int64_t milliseconds) {
    const std::size_t watched = count < FD_SETSIZE ? count : FD_SETSIZE;
    const auto end = waitEnd(milliseconds < 0 ? 0 : milliseconds);
    for (;;) {
        ::fd_set connected;
        ::fd_set refused;
        FD_ZERO(&connected);
        FD_ZERO(&refused);
        for (std::size_t i = 0; i < watched; ++i) {
            FD_SET(sockets[i], &connected);
            FD_SET(sockets[i], &refused);
        }
        ::timeval interval{};
        if (milliseconds >= 0) {
            const std::int64_t left = std::max<std::int64_t>(millisecondsUntil(end), 0);
            const std::int64_t wait = left > INT_MAX ? INT_MAX : left;
            interval = {static_cast<long>(wait / 1000), static_cast<long>(wait % 1000) * 1000};
        }
        const int ready =
            ::select(0, nullptr, &connected, &refused, milliseconds >= 0 ? &interval : nullptr);
        if (ready == SOCKET_ERROR) {
            return failed(P::socketError);
        }
        for (std::size_t i = 0; ready > 0 && i < watched; ++i) {
            if (FD_ISSET(sockets[i], &connected) != 0 || FD_ISSET(sockets[i], &refused) != 0) {
                return static_cast<int>(i);
            }
        }
        if (milliseconds >= 0 && millisecondsUntil(end) <= 0) {
            return failedWith(WSAETIMEDOUT, P::socketError);
        }
    }
}

int connectOutcome(SocketHandle s) {
    const ::SOCKET nativeSocket = s;
    ::fd_set refused;
    FD_ZERO(&refused);
    FD_SET(nativeSocket, &refused);
    ::timeval noWait{0, 0};
    const int failedConnect = ::select(0, nullptr, nullptr, &refused, &noWait);
    if (failedConnect == SOCKET_ERROR) {
        return failed(P::socketError);
    }
    if (failedConnect > 0) {
        int error = 0;
        int length = sizeof error;
        ::getsockopt(nativeSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        return failedWith(error != 0 ? error : WSAECONNREFUSED, P::socketError);
    }
    return setBlocking(nativeSocket, true) ? 0 : failed(P::socketError);
}

// Windows has no counterpart of sendMore. It has no flag for sendNoWait either: the socket is
// non-blocking for that one call (see NoWaitSend).
int send(SocketHandle s, const char* data, std::size_t count, int flags) {
    const ::SOCKET nativeSocket = s;
    if ((flags & P::sendNoWait) == 0) {
        return checked(::send(nativeSocket, data, clamp(count), 0));
    }
    int sent = 0;
    int error = 0;
    {
        const NoWaitSend counted;
        if (!setBlocking(nativeSocket, false)) {
            return failed(P::socketError);
        }
        sent = ::send(nativeSocket, data, clamp(count), 0);
        error = ::WSAGetLastError();
        if (!setBlocking(nativeSocket, true)) {
            return failed(P::socketError);
        }
    }
    if (sent == SOCKET_ERROR) {
        return error == WSAEWOULDBLOCK ? 0 : failedWith(error, P::socketError);
    }
    return sent;
}

int sendGathered(SocketHandle s, const P::SendPiece* pieces, std::size_t count, int flags) {
    // Empty pieces at the end take no part: one piece left is a plain send.
    while (count > 1 && pieces[count - 1].count == 0) {
        --count;
    }
    if ((flags & P::sendNoWait) != 0 || count <= 1) {
        return count == 0 ? 0 : send(s, pieces[0].data, pieces[0].count, flags);
    }
    std::array<::WSABUF, P::gatheredPieces> parts{};
    std::size_t used = 0;
    std::size_t room = static_cast<std::size_t>(INT_MAX);
    for (; used < std::min(count, parts.size()) && room > 0; ++used) {
        const std::size_t taken = std::min(pieces[used].count, room);
        parts[used].buf = const_cast<char*>(pieces[used].data);
        parts[used].len = static_cast<::ULONG>(taken);
        room -= taken;
    }
    ::DWORD sent = 0;
    if (::WSASend(s, parts.data(), static_cast<::DWORD>(used), &sent, 0, nullptr, nullptr) != 0) {
        return failed(P::socketError);
    }
    return static_cast<int>(sent);
}

// A receive that finds the socket in a send's non-blocking moment (see send) waits for data, a
// millisecond at a time, and tries again: once the moment has passed it blocks as it would have,
// under the socket's own time-out. WSAEWOULDBLOCK with no such send under way is the owner's
// non-blocking socket speaking, and is returned.
int recv(SocketHandle s, char* buffer, std::size_t count, int flags) {
    const int nativeFlags = toNativeReceiveFlags(flags);
    if (nativeFlags < 0) {
        return failedWith(WSAEINVAL, P::socketError);
    }
    if ((flags & P::receiveNoWait) != 0) {
        // Windows has no such flag, and making the socket non-blocking would change what a
        // sender in another thread sees: the receive is made only once something is waiting
        // (data, the end of the stream or an error), when it cannot block.
        ::WSAPOLLFD watch{s, POLLRDNORM, 0};
        const int ready = ::WSAPoll(&watch, 1, 0);
        if (ready == SOCKET_ERROR) {
            return failed(P::socketError);
        }
        if (ready == 0) {
            return failedWith(WSAETIMEDOUT, P::socketError);
        }
        return checked(::recv(s, buffer, clamp(count), nativeFlags));
    }
    for (;;) {
        const std::uint64_t begun = noWaitSendsBegun.load();
        const bool running = noWaitSendsRunning.load() != 0;
        const int received = ::recv(s, buffer, clamp(count), nativeFlags);
        if (received != SOCKET_ERROR) {
            return received;
        }
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK || (!running && noWaitSendsBegun.load() == begun)) {
            return failedWith(error, P::socketError);
        }
        ::WSAPOLLFD watch{s, POLLRDNORM, 0};
        ::WSAPoll(&watch, 1, 1);
    }
}

int waitReady(SocketHandle s, int direction, std::int64_t milliseconds) {
    if (s == P::invalidSocket) {
        return failedWith(WSAENOTSOCK, P::socketError);
    }
    const auto end = waitEnd(milliseconds);
    const SHORT events = direction == P::readyToSend ? POLLWRNORM : POLLRDNORM;
    for (;;) {
        const std::int64_t left = millisecondsUntil(end);
        if (left <= 0) {
            // As a receive or send past its SO_RCVTIMEO or SO_SNDTIMEO fails.
            return failedWith(WSAETIMEDOUT, P::socketError);
        }
        if (ShutSockets::instance().contains(s)) {
            return 0;
        }
        ::WSAPOLLFD watch{s, events, 0};
        const int ready = ::WSAPoll(&watch, 1, static_cast<int>(std::min(left, waitSlice)));
        if (ready == SOCKET_ERROR) {
            return failed(P::socketError);
        }
        if (ready > 0) {
            return (watch.revents & POLLNVAL) != 0 ? failedWith(WSAENOTSOCK, P::socketError) : 0;
        }
    }
}

int ioControl(SocketHandle s, long command, unsigned long* argument) {
    if (command != P::commandBytesReadable || argument == nullptr) {
        return failedWith(WSAEINVAL, P::socketError);
    }
    ::u_long readable = 0;
    if (::ioctlsocket(s, FIONREAD, &readable) != 0) {
        return failed(P::socketError);
    }
    *argument = readable;
    return 0;
}

std::uint16_t localPort(SocketHandle s) {
    ::sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(s, reinterpret_cast<::sockaddr*>(&address), &length) != 0) {
        return failed(std::uint16_t{0});
    }
    if (address.ss_family == AF_INET) {
        return ::ntohs(reinterpret_cast<const ::sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ::ntohs(reinterpret_cast<const ::sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

int localFamily(SocketHandle s) {
    ::sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(s, reinterpret_cast<::sockaddr*>(&address), &length) != 0) {
        return failed(P::familyUnspec);
    }
    const int family = fromNativeFamily(address.ss_family);
    return family < 0 ? P::familyUnspec : family;
}

int setNoDelay(SocketHandle s, bool on) {
    const BOOL value = on ? TRUE : FALSE;
    return checked(::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                                sizeof value));
}

int setIpv6Only(SocketHandle s, bool on) {
    const DWORD value = on ? 1 : 0;
    return checked(::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&value),
                                sizeof value));
}

int setReceiveTimeout(SocketHandle s, std::int64_t milliseconds) {
    return setTimeout(s, SO_RCVTIMEO, milliseconds);
}

int setSendTimeout(SocketHandle s, std::int64_t milliseconds) {
    return setTimeout(s, SO_SNDTIMEO, milliseconds);
}

int setNonBlocking(SocketHandle s, bool on) {
    return setBlocking(s, !on) ? 0 : failed(P::socketError);
}

bool isWouldBlockError(int error) {
    return error == WSAEWOULDBLOCK;
}

int timedOutError() {
    return WSAETIMEDOUT;
}

bool isTimeoutError(int error) {
    return error == WSAETIMEDOUT;
}

// The keep-alive times as socket options of IPPROTO_TCP, in seconds (Windows 10 1709 and later).
// mingw-w64's headers do not name them, so their numbers are given here.
constexpr int keepAliveIdle = 3;
constexpr int keepAliveCount = 16;
constexpr int keepAliveInterval = 17;

// Where those options are unknown (older Windows, Wine), the control code of keep-alive takes the
// idle time and the interval, in milliseconds; the count stays the system's.
int setKeepAliveByControl(::SOCKET s, bool on, const KeepAliveTimes& times) {
    const auto milliseconds = [](std::int64_t seconds) {
        constexpr std::int64_t longest = ULONG_MAX / 1000;
        return static_cast<ULONG>((seconds > longest ? longest : seconds) * 1000);
    };
    ::tcp_keepalive values{on ? 1UL : 0UL, milliseconds(times.idleSeconds),
                           milliseconds(times.intervalSeconds)};
    DWORD returned = 0;
    return checked(::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                              nullptr, nullptr));
}

int setKeepAlive(SocketHandle s, bool on, const KeepAliveTimes* times) {
    if (times != nullptr && !validKeepAliveTimes(*times)) {
        return failedWith(WSAEINVAL, P::socketError);
    }
    const ::SOCKET nativeSocket = s;
    const BOOL value = on ? TRUE : FALSE;
    const auto set = [nativeSocket](int level, int option, const auto& given) {
        return ::setsockopt(nativeSocket, level, option, reinterpret_cast<const char*>(&given),
                            sizeof given) == 0;
    };
    if (!set(SOL_SOCKET, SO_KEEPALIVE, value)) {
        return failed(P::socketError);
    }
    if (times == nullptr) {
        return 0;
    }
    const DWORD idle = static_cast<DWORD>(clampToInt(times->idleSeconds));
    if (!set(IPPROTO_TCP, keepAliveIdle, idle)) {
        return ::WSAGetLastError() == WSAENOPROTOOPT
                   ? setKeepAliveByControl(nativeSocket, on, *times)
                   : failed(P::socketError);
    }
    const DWORD interval = static_cast<DWORD>(clampToInt(times->intervalSeconds));
    const DWORD count = static_cast<DWORD>(clampToInt(times->count));
    if (!set(IPPROTO_TCP, keepAliveInterval, interval) ||
        !set(IPPROTO_TCP, keepAliveCount, count)) {
        return failed(P::socketError);
    }
    return 0;
}

int peerEndpoint(SocketHandle s, Endpoint* peer) {
    ::sockaddr_storage address{};
    int length = sizeof address;
    if (::getpeername(s, reinterpret_cast<::sockaddr*>(&address), &length) != 0) {
        return failed(P::socketError);
    }
    return toEndpoint(address, peer) ? 0 : failedWith(WSAEAFNOSUPPORT, P::socketError);
}

int getAddresses(const char* node, const char* service, const AddressInfo* hints,
                 AddressInfo** result) {
    const int code = resolve(node, service, hints, result);
    return code == 0 ? 0 : failedWith(code, code);
}

void freeAddresses(AddressInfo* list) {
    release(list);
}

std::string resolverErrorText(int code) {
    return systemText(code);
}

// Local sockets are left out of the Windows build (see sockets/CMakeLists.txt): each call fails
// as on a system without the family.
int localAddress(const char* /*path*/, AddressInfo** result) {
    *result = nullptr;
    return failedWith(WSAEAFNOSUPPORT, P::socketError);
}

int localPathState(const char* /*path*/, PathState* state) {
    *state = PathState{pathAbsent, 0, 0};
    return failedWith(WSAEAFNOSUPPORT, P::socketError);
}

int removeLocalPath(const char* /*path*/) {
    return failedWith(WSAEAFNOSUPPORT, P::socketError);
}

int peerCredentials(SocketHandle /*s*/, Credentials* /*credentials*/) {
    return failedWith(WSAEAFNOSUPPORT, P::socketError);
}

bool isTransientAcceptError(int error) {
    switch (error) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAEMFILE:
        case WSAENOBUFS:
            return true;
        default:
            return false;
    }
}

void sleepFor(unsigned long milliseconds) {
    ::Sleep(static_cast<DWORD>(milliseconds));
}

// Windows sockets are kernel handles, not entries of a descriptor table: no limit of that kind
// applies to them.
std::size_t descriptorLimit() {
    return 0;
}

void releaseFreeMemory() {
    ::_heapmin();
}

// The process heap is one pool for every thread.
void limitAllocatorPools(std::size_t /*pools*/) {}

}  // namespace Sockets::Platform
