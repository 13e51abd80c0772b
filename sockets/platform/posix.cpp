// The socket layer on POSIX sockets.
#include "sockets/platform/platform.h"

#include <arpa/inet.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <limits>
#include <new>
#include <string>

#include "sockets/platform/translation.h"

namespace P = Sockets::Platform;

namespace {

using namespace Sockets::Platform::Translation;

int toNativeHow(int how) {
    switch (how) {
        case P::shutReceive:
            return SHUT_RD;
        case P::shutSend:
            return SHUT_WR;
        case P::shutBoth:
            return SHUT_RDWR;
        default:
            return -1;
    }
}

// Waits for a connect in progress to finish and takes its outcome; with time_point::max() as end
// it waits as long as the system takes. A connect interrupted by a signal goes on in the
// background the same way, and calling connect again would fail with EALREADY.
int finishConnect(int fd, std::chrono::steady_clock::time_point end) {
    ::pollfd watch{fd, POLLOUT, 0};
    for (;;) {
        int wait = -1;
        if (end != std::chrono::steady_clock::time_point::max()) {
            const std::int64_t left = millisecondsUntil(end);
            if (left <= 0) {
                errno = ETIMEDOUT;
                return P::socketError;
            }
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        const int ready = ::poll(&watch, 1, wait);
        if (ready > 0) {
            break;
        }
        if (ready < 0 && errno != EINTR) {
            return P::socketError;
        }
    }
    int error = 0;
    ::socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return P::socketError;
    }
    if (error != 0) {
        errno = error;
        return P::socketError;
    }
    return 0;
}

// SO_RCVTIMEO or SO_SNDTIMEO; 0 milliseconds is no limit, as the system takes a zero interval.
int setTimeout(int fd, int option, std::int64_t milliseconds) {
    if (milliseconds < 0) {
        errno = EINVAL;
        return P::socketError;
    }
    // Only a 32-bit time_t can be too short for a duration the caller can ask.
    constexpr auto longest = static_cast<std::int64_t>(std::numeric_limits<std::time_t>::max());
    const std::int64_t seconds = milliseconds / 1000 > longest ? longest : milliseconds / 1000;
    ::timeval interval{};
    interval.tv_sec = static_cast<std::time_t>(seconds);
    interval.tv_usec = static_cast<::suseconds_t>((milliseconds % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, option, &interval, sizeof interval) == 0 ? 0
                                                                                 : P::socketError;
}

// strerror_r comes in two forms: the GNU one returns the text (in buffer or elsewhere), the
// POSIX one fills buffer and returns 0 on success.
[[maybe_unused]] const char* textOf(const char* text, const char* /*buffer*/) {
    return text;
}
[[maybe_unused]] const char* textOf(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}

// One accept without waiting on a non-blocking listening socket; the accepted socket blocks.
int acceptNow(int fd, ::sockaddr* target, ::socklen_t* length) {
    int accepted;
    do {
        accepted = ::accept4(fd, target, length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    return accepted;
}

// Waits until the listening socket fd has a connection (or a failure) to report, or the wake's
// pipe has become readable: true for the wake. A failed wait returns false with errno set, and
// the accept that follows reports it.
bool wokenBeforeReady(int fd, int wakeFd) {
    // A negative descriptor is ignored by poll: no wake.
    std::array<::pollfd, 2> watch{{{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
    int ready;
    do {
        ready = ::poll(watch.data(), watch.size(), -1);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && watch[1].revents != 0;
}

// Waits for a connection, or for the wake, and accepts. The listening socket is non-blocking,
// so a connection that goes away between the wait and the accept costs another wait, never an
// accept that blocks past the wake. The wake is looked at first: once signalled it ends the call
// with connections still pending.
P::SocketHandle acceptWatching(P::SocketHandle s, int wakeFd, P::SocketAddress* address,
                               std::size_t* length) {
    const int fd = s;
    ::socklen_t nativeLength = length != nullptr ? static_cast<::socklen_t>(*length) : 0;
    ::sockaddr* target = reinterpret_cast<::sockaddr*>(address);
    ::socklen_t* targetLength = address != nullptr ? &nativeLength : nullptr;
    for (;;) {
        if (wokenBeforeReady(fd, wakeFd)) {
            // As an accept on a socket that no longer listens.
            errno = EINVAL;
            return P::invalidSocket;
        }
        const int accepted = acceptNow(fd, target, targetLength);
        if (accepted >= 0) {
            if (length != nullptr && address != nullptr) {
                *length = nativeLength;
            }
            return accepted;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return P::invalidSocket;
        }
    }
}

}  // namespace

// A pipe whose read end becomes readable, for good, once a byte is written to it.
struct Sockets::Platform::Wake {
    int readEnd;
    int writeEnd;
};

namespace Sockets::Platform {

int startup(std::uint16_t version, StartupInfo* data) {
    if (data != nullptr) {
        data->version = version;
        data->highVersion = version;
    }
    return 0;
}

int cleanup() {
    return 0;
}

int lastError() {
    return errno;
}

std::string errorText(int error) {
    std::array<char, 256> buffer{};
    const char* text = textOf(::strerror_r(error, buffer.data(), buffer.size()), buffer.data());
    return text != nullptr ? std::string(text) : "Unknown error " + std::to_string(error);
}

SocketHandle socket(int family, int type, int protocol) {
    const int nativeFamily = toNativeFamily(family);
    const int nativeType = toNativeType(type);
    const int nativeProtocol = toNativeProtocol(protocol);
    if (nativeFamily < 0 || nativeType < 0 || nativeProtocol < 0) {
        errno = EINVAL;
        return invalidSocket;
    }
    // Close-on-exec keeps sockets from leaking into programs this process starts.
    return ::socket(nativeFamily, nativeType | SOCK_CLOEXEC, nativeProtocol);
}

int shutdown(SocketHandle s, int how) {
    if (s == invalidSocket) {
        // The system would fail with EBADF, overwriting the error number of an earlier failure.
        return socketError;
    }
    return ::shutdown(s, toNativeHow(how));
}

int closeSocket(SocketHandle s) {
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    return ::close(s);
}

int bind(SocketHandle s, const SocketAddress* address, std::size_t length) {
    const int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return socketError;
    }
    return ::bind(s, native(address), static_cast<::socklen_t>(length));
}

int listen(SocketHandle s, int backlog) {
    if (::listen(s, backlog == backlogMax ? SOMAXCONN : backlog) != 0) {
        return socketError;
    }
    // Accepts wait in poll, and take a connection only when one is there (see acceptWatching).
    const int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : socketError;
}

SocketHandle accept(SocketHandle s, SocketAddress* address, std::size_t* length) {
    return acceptWatching(s, -1, address, length);
}

Wake* createWake() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        return nullptr;
    }
    auto* wake = new (std::nothrow) Wake{ends[0], ends[1]};
    if (wake == nullptr) {
        ::close(ends[0]);
        ::close(ends[1]);
        errno = ENOMEM;
    }
    return wake;
}

int signalWake(Wake* wake) {
    const char byte = 1;
    ::ssize_t written;
    do {
        written = ::write(wake->writeEnd, &byte, 1);
    } while (written < 0 && errno == EINTR);
    // A full pipe is readable already: signalled.
    return written == 1 || errno == EAGAIN ? 0 : socketError;
}

void closeWake(Wake* wake) {
    if (wake == nullptr) {
        return;
    }
    ::close(wake->readEnd);
    ::close(wake->writeEnd);
    delete wake;
}

SocketHandle acceptOrWake(SocketHandle s, Wake* wake, SocketAddress* address, std::size_t* length) {
    return acceptWatching(s, wake != nullptr ? wake->readEnd : -1, address, length);
}

int connect(SocketHandle s, const SocketAddress* address, std::size_t length) {
    if (::connect(s, native(address), static_cast<::socklen_t>(length)) == 0) {
        return 0;
    }
    return errno == EINTR ? finishConnect(s, std::chrono::steady_clock::time_point::max())
                          : socketError;
}

int connectWithin(SocketHandle s, const SocketAddress* address, std::size_t length,
                  std::int64_t milliseconds) {
    const int fd = s;
    if (fd < 0) {
        errno = EBADF;
        return socketError;
    }
    if (milliseconds <= 0) {
        errno = ETIMEDOUT;
        return socketError;
    }
    const auto end = waitEnd(milliseconds);
    const int mode = ::fcntl(fd, F_GETFL);
    if (mode < 0 || ::fcntl(fd, F_SETFL, mode | O_NONBLOCK) != 0) {
        return socketError;
    }
    int result = ::connect(fd, native(address), static_cast<::socklen_t>(length));
    if (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        result = finishConnect(fd, end);
    }
    const int error = errno;
    if (::fcntl(fd, F_SETFL, mode) != 0) {
        return socketError;
    }
    errno = error;
    return result == 0 ? 0 : socketError;
}

int send(SocketHandle s, const char* data, std::size_t count, int flags) {
    // MSG_NOSIGNAL: a peer that has gone makes the send fail instead of raising SIGPIPE.
    int nativeFlags = MSG_NOSIGNAL | ((flags & P::sendNoWait) != 0 ? MSG_DONTWAIT : 0);
#ifdef MSG_MORE
    nativeFlags |= (flags & P::sendMore) != 0 ? MSG_MORE : 0;
#endif
    ::ssize_t sent;
    do {
        sent = ::send(s, data, static_cast<std::size_t>(clamp(count)), nativeFlags);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const bool noRoom =
            (flags & P::sendNoWait) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return noRoom ? 0 : socketError;
    }
    return static_cast<int>(sent);
}

int recv(SocketHandle s, char* buffer, std::size_t count, int flags) {
    const int nativeFlags = toNativeReceiveFlags(flags);
    if (nativeFlags < 0) {
        errno = EINVAL;
        return socketError;
    }
    ::ssize_t received;
    do {
        received = ::recv(s, buffer, static_cast<std::size_t>(clamp(count)), nativeFlags);
    } while (received < 0 && errno == EINTR);
    return received < 0 ? socketError : static_cast<int>(received);
}

int waitReady(SocketHandle s, int direction, std::int64_t milliseconds) {
    const int fd = s;
    if (fd < 0) {
        errno = EBADF;
        return socketError;
    }
    const auto end = waitEnd(milliseconds);
    ::pollfd watch{fd, static_cast<short>(direction == P::readyToSend ? POLLOUT : POLLIN), 0};
    for (;;) {
        const std::int64_t left = millisecondsUntil(end);
        if (left <= 0) {
            // As a receive or send past its SO_RCVTIMEO or SO_SNDTIMEO fails.
            errno = EAGAIN;
            return socketError;
        }
        const int ready = ::poll(&watch, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (ready > 0) {
            if ((watch.revents & POLLNVAL) != 0) {
                errno = EBADF;
                return socketError;
            }
            return 0;
        }
        if (ready < 0 && errno != EINTR) {
            return socketError;
        }
    }
}

int ioControl(SocketHandle s, long command, unsigned long* argument) {
    if (command != P::commandBytesReadable || argument == nullptr) {
        errno = EINVAL;
        return socketError;
    }
    int readable = 0;
    if (::ioctl(s, FIONREAD, &readable) != 0) {
        return socketError;
    }
    *argument = static_cast<unsigned long>(readable);
    return 0;
}

std::uint16_t localPort(SocketHandle s) {
    ::sockaddr_storage address{};
    ::socklen_t length = sizeof address;
    if (::getsockname(s, reinterpret_cast<::sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const ::sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const ::sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

int setNoDelay(SocketHandle s, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 ? 0 : socketError;
}

int setReceiveTimeout(SocketHandle s, std::int64_t milliseconds) {
    return setTimeout(s, SO_RCVTIMEO, milliseconds);
}

int setSendTimeout(SocketHandle s, std::int64_t milliseconds) {
    return setTimeout(s, SO_SNDTIMEO, milliseconds);
}

int setKeepAlive(SocketHandle s, bool on, const KeepAliveTimes* times) {
    if (times != nullptr && !validKeepAliveTimes(*times)) {
        errno = EINVAL;
        return socketError;
    }
    const int fd = s;
    const int value = on ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) != 0) {
        return socketError;
    }
    if (times == nullptr) {
        return 0;
    }
#ifdef TCP_KEEPIDLE
    const int idleOption = TCP_KEEPIDLE;
#else
    const int idleOption = TCP_KEEPALIVE;  // the BSDs' and macOS's name
#endif
    const int idle = clampToInt(times->idleSeconds);
    const int interval = clampToInt(times->intervalSeconds);
    const int count = clampToInt(times->count);
    const bool set =
        ::setsockopt(fd, IPPROTO_TCP, idleOption, &idle, sizeof idle) == 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
    return set ? 0 : socketError;
}

// A blocking call whose time-out ran out fails as a non-blocking one would; a connect past its
// time, or a connection whose peer stopped answering, with ETIMEDOUT.
bool isTimeoutError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT;
}

int peerEndpoint(SocketHandle s, Endpoint* peer) {
    ::sockaddr_storage address{};
    ::socklen_t length = sizeof address;
    if (::getpeername(s, reinterpret_cast<::sockaddr*>(&address), &length) != 0) {
        return socketError;
    }
    if (!toEndpoint(address, peer)) {
        errno = EAFNOSUPPORT;
        return socketError;
    }
    return 0;
}

int getAddresses(const char* node, const char* service, const AddressInfo* hints,
                 AddressInfo** result) {
    return resolve(node, service, hints, result);
}

void freeAddresses(AddressInfo* list) {
    release(list);
}

std::string resolverErrorText(int code) {
    return ::gai_strerror(code);
}

bool isTransientAcceptError(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ECONNABORTED:
        case EPROTO:
        case ENOBUFS:
        case ENOMEM:
        case EPERM:
        case EAGAIN:
        // Network errors of a pending connection that Linux reports through accept.
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

void sleepFor(unsigned long milliseconds) {
    ::timespec remaining{static_cast<std::time_t>(milliseconds / 1000),
                         static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::size_t descriptorLimit() {
    ::rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

// glibc keeps what threads free in per-thread arenas and returns little of it by itself; other C
// libraries have no such call.
void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void limitAllocatorPools(std::size_t pools) {
#if defined(__GLIBC__)
    // A program makes this setting at the start of main, before it starts threads.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::size_t>(pools, INT_MAX)));
#else
    (void)pools;
#endif
}

}  // namespace Sockets::Platform
