#pragma once

/// @file
/// The socket layer the library is written against: one neutral vocabulary of handles, constants
/// and calls, implemented once per operating system (posix.cpp, windows.cpp). Nothing above this
/// header knows which system it runs on.
///
/// No name here is one that a system header defines as a macro, so this header and the system's
/// networking headers can be included together, in either order. Programs use the library's
/// classes and sockets/basics.h; this layer is for the library and its tests.

#include "logging/requires_cxx20.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

/// The system's socket layer in the library's own names.
namespace Sockets::Platform {

/// A socket handle of the system, its own type: a descriptor (int) on POSIX, a SOCKET (the
/// unsigned integer of pointer width) on Windows, so that system calls take it as it is. Named
/// here without the system's headers, which define SOCKET.
#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif
/// The handle of no socket (all bits set: -1 on POSIX, INVALID_SOCKET on Windows).
inline constexpr SocketHandle invalidSocket = static_cast<SocketHandle>(~SocketHandle{0});
/// The result of a failed call.
inline constexpr int socketError = -1;

/// shutdown: the receiving direction.
inline constexpr int shutReceive = 0;
/// shutdown: the sending direction.
inline constexpr int shutSend = 1;
/// shutdown: both directions.
inline constexpr int shutBoth = 2;

// Address families, socket types, protocols and resolver flags, in the library's own numbering;
// each implementation translates them to its system's values.

/// Any address family (resolver hints).
inline constexpr int familyUnspec = 0;
/// IPv4.
inline constexpr int familyInet = 4;
/// IPv6.
inline constexpr int familyInet6 = 6;
/// A local (Unix domain) socket; its protocol is 0.
inline constexpr int familyLocal = 1;
/// A stream socket.
inline constexpr int typeStream = 1;
/// TCP.
inline constexpr int protocolTcp = 6;
/// Resolver flag: a wildcard address to bind, when no host is given.
inline constexpr int flagPassive = 1;

/// The largest backlog the system allows.
inline constexpr int backlogMax = 0x7fffffff;

/// Command of ioControl: the number of bytes a receive can take at once.
inline constexpr long commandBytesReadable = 1;

/// A socket address; its bytes are read only by the implementation.
struct SocketAddress;

/// One entry of the resolver's list, in the library's numbering.
struct AddressInfo {
    int ai_flags;            ///< Resolver flags (flagPassive).
    int ai_family;           ///< familyInet or familyInet6 (familyUnspec in hints).
    int ai_socktype;         ///< typeStream.
    int ai_protocol;         ///< protocolTcp.
    std::size_t ai_addrlen;  ///< The length of ai_addr's bytes.
    char* ai_canonname;      ///< Unused: always null.
    SocketAddress* ai_addr;  ///< The address, for bind and connect.
    AddressInfo* ai_next;    ///< The next entry, or null.
};

/// Filled by start-up; the library keeps it and reads nothing from it.
struct StartupInfo {
    std::uint16_t version;      ///< The version in use.
    std::uint16_t highVersion;  ///< The highest version the system offers.
};

/// A version word for startup: makeVersion(2, 2) is 0x0202.
constexpr std::uint16_t makeVersion(std::uint8_t low, std::uint8_t high) {
    return static_cast<std::uint16_t>(low | (high << 8));
}

/// Starts this process's use of the socket layer; 0 on success, otherwise an error number.
int startup(std::uint16_t version, StartupInfo* data);
/// Ends this process's use of the socket layer.
int cleanup();
/// The last socket error of the calling thread, in the system's own numbering.
int lastError();
/// Sets the calling thread's last socket error, as a failed call would: a caller whose own work
/// after a failure made further calls puts the failure's number back for its caller to read.
void setLastError(int error);
/// The system's text for an error number of lastError(), without a line end (strerror on POSIX,
/// FormatMessage on Windows); a number the system does not know gets a text that says so.
std::string errorText(int error);

/// A new socket, or invalidSocket. Sockets are not inherited by programs the process starts.
SocketHandle socket(int family, int type, int protocol);
/// Shuts down one direction or both (shutReceive, shutSend, shutBoth); on a listening socket it
/// makes a blocked accept fail where the system allows (see accept). Shutting both directions of
/// a connection down ends a receive or send blocked on it in another thread, on every system.
/// On invalidSocket it fails at once and leaves the calling thread's error number as it was.
int shutdown(SocketHandle s, int how);
/// Releases the handle.
int closeSocket(SocketHandle s);

/// Binds the socket to an address. A server can bind its port again at once after earlier
/// connections closed (their ports linger in TIME_WAIT), but never a port that another socket
/// holds. On POSIX that takes address reuse, which bind sets first.
int bind(SocketHandle s, const SocketAddress* address, std::size_t length);
/// Puts a bound socket into the listening state (backlogMax: the system's largest backlog). The
/// socket may be made non-blocking for the layer's own waits; accept still blocks.
int listen(SocketHandle s, int backlog);
#if !defined(_WIN32)
/// Takes a listening socket that the process inherited (from a service manager, say) for use as
/// listen leaves its own: it must be a TCP socket of IPv4 or IPv6 in the listening state. Sets it
/// close-on-exec and stores its family (familyInet or familyInet6). 0, or socketError with the
/// reason in lastError(): the system's own error for a handle that is no socket, EPROTOTYPE for
/// one that is not a stream, EAFNOSUPPORT for another family, EPROTONOSUPPORT for a stream of
/// another protocol, EINVAL for a socket that does not listen; the socket is left as it was.
/// Not on Windows, whose processes pass sockets on through WSADuplicateSocket, not as handles
/// they inherit.
int adoptListening(SocketHandle s, int* family);
#endif
/// Blocks until a connection is pending; a blocked call fails once another thread shuts the
/// listening socket down on the systems that end it so (Linux; Windows through this layer), but
/// not on all of them: acceptOrWake is the call that another thread can always end. The peer's
/// address is stored when address is not null.
SocketHandle accept(SocketHandle s, SocketAddress* address, std::size_t* length);

/// A signal that one thread sets to end another's wait for a connection; opaque, each system
/// keeps its own object behind it.
struct Wake;
/// A new wake, not yet signalled; null, with the error number in lastError(), when the system
/// has no room for one.
Wake* createWake();
/// Signals the wake: an acceptOrWake waiting on it ends, and so does every later one. 0 or
/// socketError.
int signalWake(Wake* wake);
/// Releases the wake (null: nothing); no thread may still be waiting on it.
void closeWake(Wake* wake);
/// As accept, except that the wait also ends once wake is signalled (null: no wake), however the
/// system treats a listening socket shut down under a blocked accept. A signalled wake ends the
/// call before it takes a pending connection: invalidSocket, with lastError() the error of an
/// accept ended by its socket's closing (EINVAL on POSIX, WSAEINTR on Windows).
SocketHandle acceptOrWake(SocketHandle s, Wake* wake, SocketAddress* address, std::size_t* length);
/// Takes a connection that is pending on a listening socket without waiting for one: the new
/// socket (blocking, as accept leaves it), or invalidSocket, with isWouldBlockError(lastError())
/// true when none is pending. For a loop that waits for the listening socket in a poller.
SocketHandle acceptPending(SocketHandle s, SocketAddress* address, std::size_t* length);
/// The error number of an accept ended by its listening socket's closing or by a wake (EINVAL on
/// POSIX, WSAEINTR on Windows): what a listener that stops accepting reports.
int acceptStoppedError();
/// Connects to an address; 0 or socketError. A call interrupted by a signal finishes.
int connect(SocketHandle s, const SocketAddress* address, std::size_t length);
/// Connects as connect does, waiting at most `milliseconds` for the peer's answer; the socket is
/// blocking again when it returns. A connect that runs out of time fails with the system's
/// timed-out error (ETIMEDOUT, WSAETIMEDOUT), and one given no time (0 or less) fails so at once.
int connectWithin(SocketHandle s, const SocketAddress* address, std::size_t length,
                  std::int64_t milliseconds);

/// startConnect: the system is connecting; waitConnects tells when it has finished.
inline constexpr int connectInProgress = 1;
/// Starts a connect and returns without waiting for the peer: the socket is non-blocking until
/// connectOutcome. 0 when it connected at once (the socket blocking again), connectInProgress
/// while the system connects, or socketError when it failed at once (the socket may be closed).
int startConnect(SocketHandle s, const SocketAddress* address, std::size_t length);
/// Waits up to `milliseconds` (a negative time: no limit) until one of the `count` sockets whose
/// connects are in progress has finished, connected or failed: that socket's index. Once the time
/// has passed, with none finished, it fails with the timed-out error that connectWithin gives
/// (ETIMEDOUT, WSAETIMEDOUT); 0 looks without waiting. A wait interrupted by a signal goes on for
/// what is left. Windows watches the first 64 sockets only.
int waitConnects(const SocketHandle* sockets, std::size_t count, std::int64_t milliseconds);
/// The outcome of a connect that waitConnects found finished: 0 when it connected, the socket
/// blocking again, or socketError with the connect's own error (a refusal, an unreachable host).
int connectOutcome(SocketHandle s);

/// Flag of send: more data follows at once, so the system may hold these bytes back and send them
/// in one segment with the next send that lacks the flag. Systems without such a hint ignore it.
inline constexpr int sendMore = 1;
/// Flag of send: take what room the system has and never block; with no room at all the send
/// returns 0.
inline constexpr int sendNoWait = 2;

/// Direction of waitReady: a receive can go on.
inline constexpr int readyToReceive = 0;
/// Direction of waitReady: a send can go on.
inline constexpr int readyToSend = 1;
/// Waits up to `milliseconds` until a receive (data, the end of the stream or an error is
/// waiting) or a send (room in the system's buffer, or an error) can go on without blocking.
/// 0 when it can; socketError otherwise. A wait that runs out of time fails with the error that
/// isTimeoutError recognises, and one given no time (0 or less) fails so at once, without asking
/// the system. A handle that is no socket fails with the system's error for it, whatever the
/// time. A wait interrupted by a signal goes on for what is left. Shutting the connection down
/// (its receiving direction, or both) from another thread ends the wait as ready, on every
/// system: POSIX systems end a poll on a socket shut down under it; on Windows the wait looks
/// every 100 ms whether this process has shut its socket down.
int waitReady(SocketHandle s, int direction, std::int64_t milliseconds);

/// Puts s in non-blocking mode (on) or back in blocking mode: in non-blocking mode a receive with
/// nothing waiting and a send with no room fail at once, with the error that isWouldBlockError
/// recognises, for a loop that waits in a poller instead. 0 or socketError. On Windows a send
/// with sendNoWait leaves the socket blocking afterwards: a non-blocking socket needs no such flag.
int setNonBlocking(SocketHandle s, bool on);
/// Whether an error number from lastError() is that of a call on a non-blocking socket that
/// would have had to wait (EAGAIN, EWOULDBLOCK; WSAEWOULDBLOCK).
bool isWouldBlockError(int error);
/// The error number of a wait that ran out of its time (ETIMEDOUT, WSAETIMEDOUT), which
/// isTimeoutError recognises.
int timedOutError();

/// One send; counts above the largest int are clamped. The count sent, or socketError. A send to
/// a peer that has gone fails with socketError and never raises a signal.
int send(SocketHandle s, const char* data, std::size_t count, int flags);
/// One piece of a gathered send: count bytes from data.
struct SendPiece {
    const char* data = nullptr;  ///< the first byte
    std::size_t count = 0;       ///< how many bytes
};
/// The most pieces one sendGathered takes; the ones past it wait for the next call.
inline constexpr std::size_t gatheredPieces = 16;
/// One send of the `count` pieces in order, as if they lay in one buffer (flags as send's, but
/// sendNoWait sends from the first piece alone): one system call where the system has a gathered
/// send. The count sent, which may end inside any piece and is clamped to the largest int, or
/// socketError. Never raises a signal.
int sendGathered(SocketHandle s, const SendPiece* pieces, std::size_t count, int flags);
/// One receive (flags: 0, receivePeek, receiveNoWait); the count received, 0 at the end of the
/// stream, or socketError.
int recv(SocketHandle s, char* buffer, std::size_t count, int flags);
/// A control query: commandBytesReadable stores the bytes waiting in argument; 0 or socketError.
int ioControl(SocketHandle s, long command, unsigned long* argument);

/// Flag of recv: copy out what is waiting without taking it from the stream, so that the next
/// receive sees the same bytes. recv fails with an invalid-argument error on flags it does not
/// know.
inline constexpr int receivePeek = 1;
/// Flag of recv: take what is waiting and never block. With nothing waiting the receive fails
/// with the error that isTimeoutError recognises, as a receive past its time-out does.
inline constexpr int receiveNoWait = 2;

/// The local TCP port a socket is bound to, in host byte order; 0 when it has none.
std::uint16_t localPort(SocketHandle s);
/// The family of a socket's local address, familyInet or familyInet6; familyUnspec when the
/// socket has none yet or is of another family.
int localFamily(SocketHandle s);

/// TCP_NODELAY on or off; 0 on success or socketError, with the error number in lastError().
int setNoDelay(SocketHandle s, bool on);
/// IPV6_V6ONLY on an IPv6 socket, before it is bound: on, it takes IPv6 alone; off, IPv4 too
/// (as IPv4-mapped addresses). Set explicitly, since the systems' defaults differ (off on Linux,
/// on on Windows). 0 on success or socketError.
int setIpv6Only(SocketHandle s, bool on);
/// Milliseconds a blocked receive waits before it fails with an error that isTimeoutError
/// recognises; 0 for no limit. A negative duration is refused as an invalid argument and leaves
/// the setting as it was; one beyond the system's range is clamped to its longest. 0 on success
/// or socketError.
int setReceiveTimeout(SocketHandle s, std::int64_t milliseconds);
/// As setReceiveTimeout, for sends.
int setSendTimeout(SocketHandle s, std::int64_t milliseconds);
/// Whether error is one that a call which ran out of time fails with: a receive or send past its
/// time-out, a waitReady or connectWithin past its time, a connection the system gave up on.
bool isTimeoutError(int error);

/// The times of keep-alive probes: seconds of idleness before the first, seconds between probes,
/// and how many unanswered probes end the connection.
struct KeepAliveTimes {
    std::int64_t idleSeconds;      ///< Idleness before the first probe.
    std::int64_t intervalSeconds;  ///< Time between probes.
    std::int64_t count;            ///< Unanswered probes that end the connection.
};
/// Whether every time and the count are at least 1, as setKeepAlive requires.
constexpr bool validKeepAliveTimes(const KeepAliveTimes& times) {
    return times.idleSeconds >= 1 && times.intervalSeconds >= 1 && times.count >= 1;
}
/// SO_KEEPALIVE on or off and, when times is not null, the probes' times. A time or count below
/// 1 is refused as an invalid argument before the handle is looked at; one beyond the system's
/// range is refused by the system. 0 on success or socketError.
int setKeepAlive(SocketHandle s, bool on, const KeepAliveTimes* times);

/// One end of a connection: its family, its address as numeric text and its port.
struct Endpoint {
    /// familyInet or familyInet6.
    int family;
    /// Room for the longest IPv6 text, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", and its
    /// terminator.
    std::array<char, 46> address;
    /// In host byte order.
    std::uint16_t port;
};
/// The connected peer of s into peer; 0 on success or socketError (no connection).
int peerEndpoint(SocketHandle s, Endpoint* peer);

/// Resolves node (null for the wildcard address) and service into a list of the library's
/// entries, in the resolver's order. The resolver's result code: 0 on success, otherwise its
/// own error number.
int getAddresses(const char* node, const char* service, const AddressInfo* hints,
                 AddressInfo** result);
/// Frees a list that getAddresses made.
void freeAddresses(AddressInfo* list);
/// The resolver's text for a result code of getAddresses, without a line end (gai_strerror on
/// POSIX; FormatMessage on Windows, whose resolver codes are socket error numbers).
std::string resolverErrorText(int code);

/// localAddress: the path is longer than a local socket address holds.
inline constexpr int localPathTooLong = 1;
/// localAddress: an abstract name ("@name") on a system without them.
inline constexpr int localAbstractUnsupported = 2;
/// The local socket address of path (a leading '@' names an abstract socket on Linux), as a list
/// of one entry of familyLocal that freeAddresses frees. 0; localPathTooLong or
/// localAbstractUnsupported; or socketError, with the reason in lastError(), where the system
/// has no local sockets.
int localAddress(const char* path, AddressInfo** result);

/// localPathState: nothing at the path.
inline constexpr int pathAbsent = 0;
/// localPathState: a socket file.
inline constexpr int pathSocket = 1;
/// localPathState: a file of another kind (a regular file, a folder, ...).
inline constexpr int pathOther = 2;
/// What a path names, and which file it is: equal device and file numbers are the same file.
struct PathState {
    int kind;              ///< pathAbsent, pathSocket or pathOther.
    std::uint64_t device;  ///< The device that holds the file (0 when absent).
    std::uint64_t file;    ///< The file's number on its device (0 when absent).
};
/// What path names now, without following a last symbolic link. 0 (pathAbsent when nothing is
/// there), or socketError with the reason in lastError() (a folder that cannot be searched).
int localPathState(const char* path, PathState* state);
/// Removes the file at path; 0 or socketError.
int removeLocalPath(const char* path);

/// Who runs the peer of a local socket connection, as the system recorded it when it connected.
struct Credentials {
    std::int64_t processId;  ///< The peer's process.
    std::uint32_t userId;    ///< Its effective user.
    std::uint32_t groupId;   ///< Its effective group.
};
/// The credentials of a local socket's peer: 0, or socketError with the reason in lastError()
/// (not a local socket, or a system that does not tell).
int peerCredentials(SocketHandle s, Credentials* credentials);

/// Whether a failed accept leaves the listening socket usable, so that accepting again may
/// succeed later (descriptor or buffer shortage, a connection aborted before it was accepted).
bool isTransientAcceptError(int error);

/// Suspends the calling thread for the given number of milliseconds.
void sleepFor(unsigned long milliseconds);

/// The most descriptors (files and sockets) the process may hold open at once; 0 when the system
/// sets no such limit, as Windows does for sockets.
std::size_t descriptorLimit();

/// Gives the memory allocator's free pages back to the system, from every thread's pool, without
/// changing how it allocates; for a process whose many threads have freed much memory.
void releaseFreeMemory();

/// Caps the pools the memory allocator keeps for the process's threads (glibc makes up to eight
/// per core, each keeping what its threads freed); a setting of the whole process, for a program
/// to make before it starts threads. Systems whose allocator has no such pools ignore it.
void limitAllocatorPools(std::size_t pools);

}  // namespace Sockets::Platform
