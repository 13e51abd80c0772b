// The socket layer on POSIX sockets.
#include "sockets/platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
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
#include <vector>

#include "sockets/platform/translation.h"
#include "sockets/platform/wake_pipe.h"

namespace P = Sockets::Platform;

namespace {

using namespace Sockets::Platform::Translation;

// What the layer takes beyond POSIX where the system offers it: Linux has all of it, the BSDs
// most, macOS little. Each has a portable path, which a build with SOCKETS_PORTABLE_POSIX takes
// everywhere, so that the paths of the other systems are tested on Linux too. The build defines
// SOCKETS_HAVE_ACCEPT4 where the system declares accept4.

// Close-on-exec set as the socket is made, where no other thread's fork can come between;
// elsewhere it is set with fcntl straight after.
#if defined(SOCK_CLOEXEC) && !SOCKETS_PORTABLE_POSIX
constexpr int closeOnExecType = SOCK_CLOEXEC;
#else
constexpr int closeOnExecType = 0;
#endif

// A send to a peer that has gone raises SIGPIPE, whose default action ends the process. It is
// kept away by a flag of each send (MSG_NOSIGNAL), else by an option of each socket (SO_NOSIGPIPE,
// macOS), else by SigpipeGuard below. The process's disposition of SIGPIPE is the program's and
// is never changed.
#if defined(MSG_NOSIGNAL) && !SOCKETS_PORTABLE_POSIX
constexpr int noSignalFlag = MSG_NOSIGNAL;
#else
constexpr int noSignalFlag = 0;
#endif
#if defined(SO_NOSIGPIPE)
constexpr bool noSigpipeOptionExists = true;
constexpr int noSigpipeOption = SO_NOSIGPIPE;
#else
constexpr bool noSigpipeOptionExists = false;
constexpr int noSigpipeOption = 0;
#endif
constexpr bool noSigpipeBySocket = noSignalFlag == 0 && noSigpipeOptionExists;

// MSG_MORE holds a partial send back until the rest follows; without it the bytes go out as TCP
// would send them anyway, one segment more at most.
#if defined(MSG_MORE) && !SOCKETS_PORTABLE_POSIX
constexpr int moreFlag = MSG_MORE;
#else
constexpr int moreFlag = 0;
#endif

// Keep-alive times for one socket: Linux and FreeBSD name the idle time TCP_KEEPIDLE, macOS
// TCP_KEEPALIVE; OpenBSD has the times for the whole system only.
#if (defined(TCP_KEEPIDLE) || defined(TCP_KEEPALIVE)) && defined(TCP_KEEPINTVL) && \
    defined(TCP_KEEPCNT)
constexpr bool keepAliveTimesPerSocket = true;
#if defined(TCP_KEEPIDLE)
constexpr int keepAliveIdleOption = TCP_KEEPIDLE;
#else
constexpr int keepAliveIdleOption = TCP_KEEPALIVE;
#endif
constexpr int keepAliveIntervalOption = TCP_KEEPINTVL;
constexpr int keepAliveCountOption = TCP_KEEPCNT;
#else
constexpr bool keepAliveTimesPerSocket = false;
constexpr int keepAliveIdleOption = 0;
constexpr int keepAliveIntervalOption = 0;
constexpr int keepAliveCountOption = 0;
#endif

#if (!defined(MSG_NOSIGNAL) || SOCKETS_PORTABLE_POSIX) && !defined(SO_NOSIGPIPE)
// Blocks SIGPIPE in the calling thread while it lives, and takes back a SIGPIPE that the thread's
// failed send raised meanwhile (unless one was waiting already), before it restores the thread's
// signal mask: the signal never reaches the process, and other threads are untouched.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &saved);
        ::sigset_t pending;
        sigemptyset(&pending);
        waitingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        const int error = errno;
        if (raised && !waitingBefore) {
            const ::timespec noWait{0, 0};
            while (sigtimedwait(&pipe, nullptr, &noWait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        errno = error;
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    // A send that failed with EPIPE raised SIGPIPE.
    void sendFailed(int error) { raised = raised || error == EPIPE; }

  private:
    ::sigset_t pipe{};
    ::sigset_t saved{};
    bool waitingBefore = false;
    bool raised = false;
};
#else
// MSG_NOSIGNAL or SO_NOSIGPIPE keeps SIGPIPE away: nothing to do around a send.
class SigpipeGuard {
  public:
    void sendFailed(int /*error*/) {}
};
#endif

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

// Gives a socket just made or accepted what the system could not give it as it was made:
// close-on-exec, so that sockets do not leak into programs this process starts, and SO_NOSIGPIPE
// where that is what keeps SIGPIPE away. A socket that cannot have them is closed.
int prepare(int fd, bool closeOnExecSet) {
    if (fd < 0) {
        return fd;
    }
    bool ready = true;
    if (!closeOnExecSet) {
        const int flags = ::fcntl(fd, F_GETFD);
        ready = flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
    }
    if (ready && noSigpipeBySocket) {
        const int on = 1;
        ready = ::setsockopt(fd, SOL_SOCKET, noSigpipeOption, &on, sizeof on) == 0;
    }
    if (!ready) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// One accept, with close-on-exec set atomically where accept4 can.
int acceptOnce(int fd, ::sockaddr* address, ::socklen_t* length, bool* closeOnExecSet) {
#if SOCKETS_HAVE_ACCEPT4 && defined(SOCK_CLOEXEC) && !SOCKETS_PORTABLE_POSIX
    *closeOnExecSet = true;
    return ::accept4(fd, address, length, SOCK_CLOEXEC);
#else
    *closeOnExecSet = false;
    return ::accept(fd, address, length);
#endif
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
    bool closeOnExecSet = false;
    do {
        accepted = acceptOnce(fd, target, length, &closeOnExecSet);
    } while (accepted < 0 && errno == EINTR);
    accepted = prepare(accepted, closeOnExecSet);
    // accept4 leaves the new socket blocking; a plain accept on the BSDs and macOS hands on the
    // listening socket's O_NONBLOCK, which is taken off again.
    if (accepted >= 0 && !closeOnExecSet) {
        const int mode = ::fcntl(accepted, F_GETFL);
        if (mode < 0 || ::fcntl(accepted, F_SETFL, mode & ~O_NONBLOCK) != 0) {
            const int error = errno;
            ::close(accepted);
            errno = error;
            return -1;
        }
    }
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

// Makes a listening socket non-blocking: accepts wait in poll, and take a connection only when
// one is there (see acceptWatching).
int acceptWithoutBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : P::socketError;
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

void setLastError(int error) {
    errno = error;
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
    return prepare(::socket(nativeFamily, nativeType | closeOnExecType, nativeProtocol),
                   closeOnExecType != 0);
}

int shutdown(SocketHandle s, int how) {
    if (s == invalidSocket) {
        // The system would fail with EBADF, overwriting the error number of an earlier failure.
        return socketError;
    }
    return ::shutdown(s, toNativeHow(how));
}

int closeSocket(SocketHandle s) {
    // Linux, macOS and the BSDs release the descriptor even when close reports EINTR, so it is
    // never retried: a retry could close a descriptor that another thread has just been given.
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
    return acceptWithoutBlocking(s);
}

int adoptListening(SocketHandle s, int* family) {
    const auto option = [s](int name, int* value) {
        ::socklen_t length = sizeof *value;
        return ::getsockopt(s, SOL_SOCKET, name, value, &length) == 0;
    };
    const auto refuse = [](int error) {
        errno = error;
        return socketError;
    };
    int type = 0;
    if (!option(SO_TYPE, &type)) {
        return socketError;
    }
    if (type != SOCK_STREAM) {
        return refuse(EPROTOTYPE);
    }
    ::sockaddr_storage address{};
    ::socklen_t length = sizeof address;
    if (::getsockname(s, reinterpret_cast<::sockaddr*>(&address), &length) != 0) {
        return socketError;
    }
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
        return refuse(EAFNOSUPPORT);
    }
#if defined(SO_PROTOCOL)
    int protocol = 0;
    if (!option(SO_PROTOCOL, &protocol)) {
        return socketError;
    }
    if (protocol != IPPROTO_TCP) {
        return refuse(EPROTONOSUPPORT);
    }
#endif
    int listening = 0;
    if (!option(SO_ACCEPTCONN, &listening)) {
        return socketError;
    }
    if (listening == 0) {
        return refuse(EINVAL);
    }
    const int flags = ::fcntl(s, F_GETFD);
    if (flags < 0 || ::fcntl(s, F_SETFD, flags | FD_CLOEXEC) != 0 ||
        acceptWithoutBlocking(s) != 0) {
        return socketError;
    }
    *family = fromNativeFamily(address.ss_family);
    return 0;
}

SocketHandle accept(SocketHandle s, SocketAddress* address, std::size_t* length) {
    return acceptWatching(s, -1, address, length);
}

Wake* createWake() {
    std::array<int, 2> ends{};
    if (!makeWakePipe(ends)) {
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

SocketHandle acceptPending(SocketHandle s, SocketAddress* address, std::size_t* length) {
    ::socklen_t nativeLength = length != nullptr ? static_cast<::socklen_t>(*length) : 0;
    const int accepted = acceptNow(s, reinterpret_cast<::sockaddr*>(address),
                                   address != nullptr ? &nativeLength : nullptr);
    if (accepted >= 0 && length != nullptr && address != nullptr) {
        *length = nativeLength;
    }
    return accepted;
}

int acceptStoppedError() {
    return EINVAL;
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

int startConnect(SocketHandle s, const SocketAddress* address, std::size_t length) {
    const int mode = ::fcntl(s, F_GETFL);
    if (mode < 0 || ::fcntl(s, F_SETFL, mode | O_NONBLOCK) != 0) {
        return socketError;
    }
    if (::connect(s, native(address), static_cast<::socklen_t>(length)) == 0) {
        return ::fcntl(s, F_SETFL, mode) == 0 ? 0 : socketError;
    }
    // Interrupted by a signal, the connect goes on in the background as one in progress does.
    return errno == EINPROGRESS || errno == EINTR ? connectInProgress : socketError;
}

int waitConnects(const SocketHandle* sockets, std::size_t count, std::int64_t milliseconds) {
    std::vector<::pollfd> watch(count);
    for (std::size_t i = 0; i < count; ++i) {
        watch[i] = {sockets[i], POLLOUT, 0};
    }
    const auto end =
        milliseconds < 0 ? std::chrono::steady_clock::time_point::max() : waitEnd(milliseconds);
    for (;;) {
        int wait = -1;
        if (milliseconds >= 0) {
            const std::int64_t left = std::max<std::int64_t>(millisecondsUntil(end), 0);
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        const int ready = ::poll(watch.data(), static_cast<::nfds_t>(count), wait);
        if (ready > 0) {
            const auto finished = std::find_if(watch.begin(), watch.end(),
                                               [](const ::pollfd& w) { return w.revents != 0; });
            return static_cast<int>(finished - watch.begin());
        }
        if (ready < 0 && errno != EINTR) {
            return socketError;
        }
        if (ready == 0 && wait >= 0 && millisecondsUntil(end) <= 0) {
            errno = ETIMEDOUT;
            return socketError;
        }
    }
}

int connectOutcome(SocketHandle s) {
    int error = 0;
    ::socklen_t length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return socketError;
    }
    if (error != 0) {
        errno = error;
        return socketError;
    }
    const int mode = ::fcntl(s, F_GETFL);
    return mode >= 0 && ::fcntl(s, F_SETFL, mode & ~O_NONBLOCK) == 0 ? 0 : socketError;
}

int send(SocketHandle s, const char* data, std::size_t count, int flags) {
    int nativeFlags = noSignalFlag | ((flags & P::sendNoWait) != 0 ? MSG_DONTWAIT : 0);
    nativeFlags |= (flags & P::sendMore) != 0 ? moreFlag : 0;
    SigpipeGuard sigpipe;
    ::ssize_t sent;
    do {
        sent = ::send(s, data, static_cast<std::size_t>(clamp(count)), nativeFlags);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        sigpipe.sendFailed(errno);
        const bool noRoom =
            (flags & P::sendNoWait) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return noRoom ? 0 : socketError;
    }
    return static_cast<int>(sent);
}

int sendGathered(SocketHandle s, const P::SendPiece* pieces, std::size_t count, int flags) {
    // Empty pieces at the end take no part: one piece left is a plain send.
    while (count > 1 && pieces[count - 1].count == 0) {
        --count;
    }
    if ((flags & P::sendNoWait) != 0 || count <= 1) {
        return count == 0 ? 0 : send(s, pieces[0].data, pieces[0].count, flags);
    }
    std::array<::iovec, P::gatheredPieces> parts{};
    std::size_t used = 0;
    std::size_t room = static_cast<std::size_t>(std::numeric_limits<int>::max());
    for (; used < std::min(count, parts.size()) && room > 0; ++used) {
        const std::size_t taken = std::min(pieces[used].count, room);
        // sendmsg only reads the pieces; iovec has one pointer type for sends and receives.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
        parts[used].iov_base = const_cast<char*>(pieces[used].data);
        parts[used].iov_len = taken;
        room -= taken;
    }
    ::msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = used;
    const int nativeFlags = noSignalFlag | ((flags & P::sendMore) != 0 ? moreFlag : 0);
    SigpipeGuard sigpipe;
    ::ssize_t sent;
    do {
        sent = ::sendmsg(s, &message, nativeFlags);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        sigpipe.sendFailed(errno);
        return socketError;
    }
    return static_cast<int>(sent);
}

int recv(SocketHandle s, char* buffer, std::size_t count, int flags) {
    const int nativeFlags = toNativeReceiveFlags(flags);
    if (nativeFlags < 0) {
        errno = EINVAL;
        return socketError;
    }
    const int waitFlag = (flags & P::receiveNoWait) != 0 ? MSG_DONTWAIT : 0;
    ::ssize_t received;
    do {
        received =
            ::recv(s, buffer, static_cast<std::size_t>(clamp(count)), nativeFlags | waitFlag);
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

int localFamily(SocketHandle s) {
    ::sockaddr_storage address{};
    ::socklen_t length = sizeof address;
    if (::getsockname(s, reinterpret_cast<::sockaddr*>(&address), &length) != 0) {
        return familyUnspec;
    }
    const int family = fromNativeFamily(address.ss_family);
    return family < 0 ? familyUnspec : family;
}

// A local socket has neither segments to hold back nor a peer that can vanish unseen: the TCP
// options have nothing to do there, and succeed. The family is asked only after a refusal, so TCP
// sockets pay nothing for it.
namespace {
int unlessLocal(SocketHandle s) {
    const int error = errno;
    if (localFamily(s) == familyLocal) {
        return 0;
    }
    errno = error;
    return socketError;
}
}  // namespace

int setNoDelay(SocketHandle s, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 ? 0
                                                                                : unlessLocal(s);
}

int setIpv6Only(SocketHandle s, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) == 0 ? 0 : socketError;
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
    if (times != nullptr && !keepAliveTimesPerSocket) {
        errno = ENOPROTOOPT;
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
    const int idle = clampToInt(times->idleSeconds);
    const int interval = clampToInt(times->intervalSeconds);
    const int count = clampToInt(times->count);
    const bool set =
        ::setsockopt(fd, IPPROTO_TCP, keepAliveIdleOption, &idle, sizeof idle) == 0 &&
        ::setsockopt(fd, IPPROTO_TCP, keepAliveIntervalOption, &interval, sizeof interval) == 0 &&
        ::setsockopt(fd, IPPROTO_TCP, keepAliveCountOption, &count, sizeof count) == 0;
    return set ? 0 : unlessLocal(fd);
}

// A blocking call whose time-out ran out fails as a non-blocking one would; a connect past its
// time, or a connection whose peer stopped answering, with ETIMEDOUT.
int setNonBlocking(SocketHandle s, bool on) {
    const int mode = ::fcntl(s, F_GETFL);
    if (mode < 0) {
        return socketError;
    }
    return ::fcntl(s, F_SETFL, on ? mode | O_NONBLOCK : mode & ~O_NONBLOCK) == 0 ? 0 : socketError;
}

bool isWouldBlockError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

int timedOutError() {
    return ETIMEDOUT;
}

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

int localAddress(const char* path, AddressInfo** result) {
    *result = nullptr;
    ::sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    const bool abstract = length > 0 && path[0] == '@';
#if !defined(__linux__)
    if (abstract) {
        return localAbstractUnsupported;
    }
#endif
    // A path needs its terminator; an abstract name's leading zero byte takes the '@''s place.
    if (length == 0 || length + (abstract ? 0 : 1) > sizeof local.sun_path) {
        return localPathTooLong;
    }
    std::memcpy(&local.sun_path[0], path, length);
    std::size_t addressLength = offsetof(::sockaddr_un, sun_path) + length + 1;
    if (abstract) {
        // The name is the bytes after the zero byte, exactly as many as given: no terminator.
        local.sun_path[0] = '\0';
        addressLength = offsetof(::sockaddr_un, sun_path) + length;
    }
    Entry* entry = new Entry{};
    std::memcpy(&entry->address, &local, sizeof local);
    entry->info.ai_family = familyLocal;
    entry->info.ai_socktype = typeStream;
    entry->info.ai_protocol = 0;
    entry->info.ai_addrlen = addressLength;
    entry->info.ai_addr = reinterpret_cast<SocketAddress*>(&entry->address);
    *result = &entry->info;
    return 0;
}

int localPathState(const char* path, PathState* state) {
    *state = PathState{pathAbsent, 0, 0};
    struct ::stat found {};
    if (::lstat(path, &found) != 0) {
        return errno == ENOENT ? 0 : socketError;
    }
    state->kind = S_ISSOCK(found.st_mode) ? pathSocket : pathOther;
    state->device = static_cast<std::uint64_t>(found.st_dev);
    state->file = static_cast<std::uint64_t>(found.st_ino);
    return 0;
}

int removeLocalPath(const char* path) {
    return ::unlink(path) == 0 ? 0 : socketError;
}

int peerCredentials(SocketHandle s, Credentials* credentials) {
#if defined(SO_PEERCRED) && defined(__linux__)
    // A socket of another family has no credentials (Linux would report pid 0, uid -1).
    if (localFamily(s) != familyLocal) {
        if (errno != EBADF && errno != ENOTSOCK) {
            errno = EAFNOSUPPORT;
        }
        return socketError;
    }
    ::ucred peer{};
    ::socklen_t length = sizeof peer;
    if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return socketError;
    }
    *credentials = Credentials{peer.pid, peer.uid, peer.gid};
    return 0;
#else
    (void)s;
    (void)credentials;
    errno = EOPNOTSUPP;
    return socketError;
#endif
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
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        // Network errors of a pending connection that Linux reports through accept; EHOSTDOWN
        // is not POSIX, ENONET only Linux's.
        case ENETDOWN:
        case ENOPROTOOPT:
#if defined(EHOSTDOWN)
        case EHOSTDOWN:
#endif
#if defined(ENONET) && !SOCKETS_PORTABLE_POSIX
        case ENONET:
#endif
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
// libraries have no such call, and the portable build makes none.
void releaseFreeMemory() {
#if defined(__GLIBC__) && !SOCKETS_PORTABLE_POSIX
    ::malloc_trim(0);
#endif
}

void limitAllocatorPools(std::size_t pools) {
#if defined(__GLIBC__) && !SOCKETS_PORTABLE_POSIX
    // A program makes this setting at the start of main, before it starts threads.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::size_t>(pools, INT_MAX)));
#else
    (void)pools;
#endif
}

bool makeWakePipe(std::array<int, 2>& ends) {
#if SOCKETS_HAVE_PIPE2 && !SOCKETS_PORTABLE_POSIX
    return ::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) == 0;
#else
    if (::pipe(ends.data()) != 0) {
        return false;
    }
    for (const int end : ends) {
        const int mode = ::fcntl(end, F_GETFL);
        if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0 || mode < 0 ||
            ::fcntl(end, F_SETFL, mode | O_NONBLOCK) != 0) {
            const int error = errno;
            ::close(ends[0]);
            ::close(ends[1]);
            errno = error;
            return false;
        }
    }
    return true;
#endif
}

}  // namespace Sockets::Platform
