#pragma once

/// @file
/// The socket: a handle of its own, its data transfer and its options.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "sockets/basics.h"
#include "sockets/endpoint.h"
#include "sockets/platform/platform.h"

namespace Sockets {

class HandleClaim;
class ListenService;

/// Who runs the peer of a local (Unix domain) socket connection, as the system recorded it when
/// the connection was made.
struct PeerCredentials {
    std::int64_t processId;  ///< The peer's process.
    std::uint32_t userId;    ///< Its effective user.
    std::uint32_t groupId;   ///< Its effective group.
};

/// Owns one stream-socket (TCP or local) handle and the address settings it is made from. Moved,
/// never copied; destruction shuts the socket down and closes it, and release() hands the handle on
/// instead. Nothing here throws: an operation reports failure through its result.
///
/// Threads: one thread may receive (recvBuffer, recvSome, recvString) while one other thread
/// sends (sendBuffer, sendSome, sendString) on the same connected socket, as a chat server's
/// reader and writer do; the two directions share nothing. Every other use is one thread at a
/// time: two senders, two receivers, or an option, shutDown, close, release or a move beside a
/// transfer need the caller's own lock, except that shutDown() from another thread is the way to
/// wake a receive or send blocked in one: on every system it fails or ends at once (a receive
/// reads the end of the stream on POSIX, an error on Windows); close the socket only once it has
/// returned. A socket changes threads by being moved.
///
/// Strings travel as their bytes followed by one terminator byte chosen by the caller; buffers as
/// exactly the number of bytes both ends agreed on. A connected socket comes from
/// SocketConnecter::connectToServer or SocketListener::accept.
class Socket {
  public:
    /// getLastResult() after a bounded recvString whose message was longer than its bound.
    static constexpr int tooLong = -2;
    /// getLastResult() after connectToServer or bind when the resolver found no address for the
    /// host and port (its own code is logged, with its text).
    static constexpr int notResolved = -3;

    /// A socket without a handle, for the given IP version; creates nothing.
    explicit Socket(IpVer ipver);
    /// Takes ownership of a handle made elsewhere (invalidSocket for none); ipVer() reads the
    /// family of its socket (IP4 for none).
    explicit Socket(SocketHandle s);
    /// Takes the other socket's handle; the other is left holding none.
    Socket(Socket&& other) noexcept;
    /// Shuts down and closes the handle held before, then takes the other socket's; assigning a
    /// socket to itself changes nothing.
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    /// shutDown(), then close(). Destroying a socket that holds no handle changes nothing, not
    /// even the calling thread's error number (lastError()).
    virtual ~Socket();

    /// True while the socket holds a handle.
    bool validState() const { return handle != invalidSocket; }
    /// Shuts down both directions; returns validState(). A refused shutdown is not reported. The
    /// shutdown operations leave lastError() as it was on a socket that holds no handle.
    bool shutDown();
    /// Shuts down the sending direction: the peer sees the end of the stream and can still send.
    /// Returns validState().
    bool shutDownSend();
    /// Shuts down the receiving direction; returns validState().
    bool shutDownRecv();
    /// Closes the handle, if one is held, and forgets it; a second close does nothing.
    void close();
    /// Hands the handle to the caller and leaves the socket holding none, with no shutdown and no
    /// close: the connection stays as it is, and closing the handle is the caller's business
    /// from then on (or a Socket's made from it). invalidSocket when none is held.
    SocketHandle release() noexcept;
    /// The handle, for calls of the system's own (invalidSocket when none is held).
    SocketHandle getHandle() const { return handle; }
    /// The local TCP port the socket is bound to (TcpPort{0} when it is bound to none), which
    /// connectToServer takes as it is: connectToServer(host, listener.localPort()) reaches the
    /// listener.
    TcpPort localPort() const { return TcpPort{Platform::localPort(handle)}; }
    /// The outcome recorded by the last operation that records one. After recvString: 1 when the
    /// terminator arrived, 0 when the peer closed, socketError after an error (a time-out
    /// included), tooLong when the message exceeded the bound. After connectToServer, bind or
    /// listen: the result of their last system call (0 or socketError), or notResolved when the
    /// resolver failed.
    int getLastResult() const { return lastResult; }
    /// Why the last resolve, connect, bind, listen or accept of this socket failed, as an error
    /// value: the system's error number in std::system_category(), or a value of Errc
    /// (Errc::notResolved where getLastResult() reads notResolved, Errc::pathInUse for a local
    /// socket path a live server holds). Cleared when such an operation succeeds; a transfer
    /// leaves it as it is.
    std::error_code lastErrorCode() const { return errorCode; }
    /// The IP version, to read or change. A connected socket, accepted or made by a connecter,
    /// reads the family of its connection: IP6 over IPv6, including an IPv4 client of a
    /// dual-stack IPv6 listener, which the system connects through an IPv6 socket.
    IpVer& ipVer() { return ipVersion; }

    /// Sends exactly `bytes` bytes, calling the system as often as it takes. False when the
    /// socket holds no handle or a send fails (what went out before stays sent); true at once
    /// for 0 bytes. Logs nothing.
    bool sendBuffer(size_t bytes, const char* data);
    /// Receives exactly `bytes` bytes into buffer, blocking until they are all there. False when
    /// the peer closes or a receive fails first; the bytes that did arrive are then at the start
    /// of buffer. True at once for 0 bytes. Logs nothing.
    bool recvBuffer(size_t bytes, char* buffer);
    /// One send of up to `bytes` bytes: the count sent, or socketError.
    int sendSome(size_t bytes, const char* data);
    /// One receive of up to `bytes` bytes: the count received, 0 when the peer has closed, or
    /// socketError.
    int recvSome(size_t bytes, char* buffer);
    /// Sends str and then the terminator, in a send of its own (str must not contain it). False
    /// when a send fails; a peer that has gone makes it fail, never raises a signal. Logs
    /// nothing.
    bool sendString(const std::string& str, char terminator);
    /// Receives one string message and returns it without its terminator, blocking until it has
    /// arrived. A close or an error ends it early with what had arrived (getLastResult() tells
    /// which; an empty result alone cannot). Takes nothing from the stream beyond the terminator:
    /// it looks at what is waiting first, so a message that is already there costs two system
    /// calls. No length limit: see the bounded form for input from peers you do not control.
    std::string recvString(char terminator);
    /// The same, except that a message longer than maxLength bytes returns the empty string with
    /// getLastResult() == tooLong, after taking exactly maxLength + 1 of its bytes from the
    /// stream. The framing is then lost: the caller closes the connection. It never holds much
    /// more memory than the bound.
    std::string recvString(char terminator, size_t maxLength);
    /// How many bytes a receive could take now without waiting; 0 when the query fails.
    size_t bytesWaiting();
    /// Polls bytesWaiting() every pollInterval milliseconds for up to timeout milliseconds: true
    /// as soon as data is waiting, false when the time is up. A pollInterval of 0 polls once.
    bool waitForData(size_t timeout, size_t pollInterval);

    /// Sends small writes at once (TCP_NODELAY) instead of holding them back until earlier data
    /// is acknowledged; off until set. A refused setting returns false and logs
    /// "\n  -- setNoDelay failed with error: " and the system's error number. On a local socket,
    /// which holds nothing back, it has nothing to do and succeeds.
    bool setNoDelay(bool on);
    /// How long a receive may block; 0 for no limit, the default. A negative duration is refused
    /// (false, the setting stays as it was); one beyond the system's range is clamped to its
    /// longest (about 24 days on Windows). A receive that runs out of time fails as on any
    /// error: recvString returns what it had, with getLastResult() socketError; recvBuffer
    /// returns false, recvSome socketError; isTimeout(lastError()) is then true on the thread
    /// that made the call.
    /// On POSIX the connection stays intact and the receive may be made again. Windows leaves a
    /// socket whose receive timed out in an undefined state: there, close it.
    /// A refused setting returns false and logs one line ending in the system's error number.
    bool setReceiveTimeout(std::chrono::milliseconds timeout);
    /// How long a send may block; 0 for no limit, the default. As setReceiveTimeout: a send that
    /// runs out of time fails (sendBuffer and sendString false, sendSome socketError) with
    /// isTimeout(lastError()) true. On POSIX a timed-out send has sent exactly what its counts
    /// said; on Windows a send that reports the failure may have sent part of its data, so
    /// close the socket there.
    bool setSendTimeout(std::chrono::milliseconds timeout);
    /// Keep-alive probes (SO_KEEPALIVE) on or off, off until set: once the connection has been
    /// idle for a while the system probes the peer, and a peer that has gone silently (a host
    /// that crashed, a link cut) ends the connection with a time-out error instead of leaving
    /// receives blocked for ever. The times of the probes are the system's (Linux: two hours of
    /// idleness, then nine probes 75 s apart). A refused setting returns false and logs
    /// "\n  -- setKeepAlive failed with error: " and the system's error number. On a local
    /// socket, whose peer's end the system always sees, the probes' times have nothing to do
    /// and succeed.
    bool setKeepAlive(bool on);
    /// The same with the probes' times: `idle` before the first probe, `interval` between
    /// probes, and `count` unanswered probes that end the connection. Each must be at least 1
    /// (refused as an invalid argument otherwise); the system refuses what lies beyond its range
    /// (Linux: 32767 s, 127 probes). Linux, the BSDs and macOS take all three, and so does
    /// Windows from 10 (1709) on; where Windows knows only its keep-alive control code (older
    /// versions, Wine), the idle time and the interval are set through it and the count stays the
    /// system's.
    bool setKeepAlive(bool on, std::chrono::seconds idle, std::chrono::seconds interval, int count);
    /// Bounds every receive on the socket until it is moved: recvSome, recvString, recvBuffer and
    /// a SocketReader's receives each wait at most until the deadline, however the bytes trickle
    /// in, and at the deadline end as a time-out does (the same results, isTimeout(lastError())
    /// true). A deadline already past fails the next receive at once, even with data waiting.
    /// With a receive time-out as well, each wait ends at whichever comes first.
    /// time_point::max(), the default, clears it: receives block as without one. The socket keeps
    /// the deadline itself and its connection stays intact when it passes, on every system: a
    /// later deadline lets the receives go on. False on a socket that holds no handle, with
    /// "\n  -- setReceiveDeadline failed with error: " and the system's error number.
    bool setReceiveDeadline(std::chrono::steady_clock::time_point deadline);
    /// The same for every send: sendSome, sendString and sendBuffer wait for room in the system's
    /// buffer at most until the deadline and hand the system only what fits, so a send never
    /// blocks past it; what went out before the deadline stays sent, as sendSome's and
    /// sendBuffer's counts say.
    bool setSendDeadline(std::chrono::steady_clock::time_point deadline);
    /// The connected peer as "127.0.0.1:54321" or "[::1]:54321"; empty when the socket holds no
    /// connection. An IPv4 peer of a dual-stack IPv6 socket shows as the system gives it,
    /// "[::ffff:127.0.0.1]:54321". A query: it logs nothing.
    /// A local socket's peer has no such address: empty there too (see peerCredentials).
    std::string peerAddress() const;
    /// The credentials of a local socket connection's peer (SO_PEERCRED, Linux); nothing for a
    /// TCP connection, a socket that holds none, or a system that does not tell. A query: it
    /// logs nothing.
    std::optional<PeerCredentials> peerCredentials() const;

  protected:
    /// Sets ipVersion to the family of the handle's socket: IP6 for an IPv6 socket, IP4 otherwise.
    void takeIpVerOfHandle();

    /// The handle this socket owns; invalidSocket when it holds none.
    SocketHandle handle;
    /// See getLastResult().
    int lastResult;
    /// See lastErrorCode().
    std::error_code errorCode;
    /// See ipVer().
    IpVer ipVersion;
    /// Set by a connecter: while the socket holds no handle, options and deadlines are kept, to
    /// be set on the next handle it makes (applySettings), instead of being refused.
    bool settingsWaitForHandle = false;
    /// Sets on the handle every option set on this socket so far; false, with the refused
    /// option's line logged, when the system refuses one.
    bool applySettings();

  private:
    friend class ListenService;

    /// The value of a deadline that is not set.
    static constexpr auto noDeadline = std::chrono::steady_clock::time_point::max();

    void takeSettings(const Socket& other) noexcept;
    /// True while options are only to be kept, not set (settingsWaitForHandle, and no handle).
    bool keepsSettingsOnly() const { return settingsWaitForHandle && !validState(); }
    bool keepDeadline(std::chrono::steady_clock::time_point& kept,
                      std::chrono::steady_clock::time_point deadline, int direction,
                      const char* operation);
    /// One receive or send. Without a deadline it is the system's call alone, inline, so that
    /// sockets without one pay nothing for deadlines; with one, the call waits for readiness
    /// first (receiveWithin, transmitWithin).
    int receive(char* buffer, size_t count, int flags) {
        return receiveDeadline == noDeadline ? Platform::recv(handle, buffer, count, flags)
                                             : receiveWithin(buffer, count, flags);
    }
    int transmit(const char* data, size_t count, int flags) {
        return sendDeadline == noDeadline ? Platform::send(handle, data, count, flags)
                                          : transmitWithin(data, count, flags);
    }
    int receiveWithin(char* buffer, size_t count, int flags);
    int transmitWithin(const char* data, size_t count, int flags);
    /// Waits until the socket is ready in direction, at most until deadline and for timeout
    /// (0: none); false, with the time-out's error, when it is not.
    bool waitUntil(int direction, std::chrono::steady_clock::time_point deadline,
                   std::chrono::milliseconds timeout);

    std::chrono::steady_clock::time_point receiveDeadline = noDeadline;
    std::chrono::steady_clock::time_point sendDeadline = noDeadline;
    /// The options as last set through their setters; empty: never set.
    std::chrono::milliseconds receiveTimeout{0};
    std::chrono::milliseconds sendTimeout{0};
    std::optional<bool> noDelay;
    std::optional<bool> keepAlive;
    std::optional<Platform::KeepAliveTimes> keepAliveTimes;
    /// Set on a connection a listener serves: a drain may shut it down while this socket owns
    /// the handle. Goes with the handle when the socket is moved.
    std::shared_ptr<HandleClaim> claim;
};

}  // namespace Sockets
