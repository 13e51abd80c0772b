#pragma once

/// @file
/// A TLS connection served by an event loop: the handshake and the operations of a TlsSocket as
/// awaitable operations, which wait in the loop instead of a thread.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "sockets/event/event_listener.h"
#include "sockets/event/loop_socket.h"
#include "sockets/event/task.h"
#include "sockets/tls/context.h"
#include "sockets/tls/tls_socket.h"

namespace Sockets::TlsDetail {
struct ConnectionState;
}  // namespace Sockets::TlsDetail

namespace Sockets::Async {

/// TLS over a LoopSocket, which keeps the socket and its watch in the loop and must outlive this
/// connection. Every operation is awaited on the loop's thread, one receive and one send at a
/// time, and gives what TlsSocket's operation of the same name gives: the same results
/// (getLastResult() 1, 0 after the peer's close-notify, truncated when its socket closed without
/// one, socketError, tooLong), the same tlsErrorText() and lastErrorCode(). A wait for the
/// socket is a wait in the loop under the time-out and deadline of its direction (and the
/// handshake's limit), never a blocked thread; one that runs out fails with "receive timed out"
/// (or "send timed out") and the connection stays usable.
///
/// The engine gives its buffers back while they are empty, so that an idle connection holds
/// the TLS library's connection state and no record buffer.
class LoopTlsSocket {
  public:
    using TimePoint = LoopSocket::TimePoint;

    static constexpr int tooLong = TlsSocket::tooLong;
    static constexpr int truncated = TlsSocket::truncated;

    /// The server's side over plain, with context; handshake() runs it.
    LoopTlsSocket(LoopSocket& plain, const TlsContext& context);
    /// The client's side, verifying the server against host as TlsSocket::handshakeAsClient
    /// does; handshake() runs it.
    LoopTlsSocket(LoopSocket& plain, const TlsClientContext& context, const std::string& host);
    /// Closes the socket (without a close-notify; shutDown() sends it).
    ~LoopTlsSocket();
    LoopTlsSocket(const LoopTlsSocket&) = delete;
    LoopTlsSocket& operator=(const LoopTlsSocket&) = delete;

    /// The handshake, within limit; true when it succeeded. On failure tlsErrorText() and
    /// lastErrorCode() say why, as after TlsSocket's; a fatal alert sent to the peer is given a
    /// moment to be read before the call returns.
    Task<bool> handshake(std::chrono::milliseconds limit = TlsSocket::defaultHandshakeTimeout);

    /// True while the socket is held and the handshake succeeded.
    bool validState() const;

    /// One message up to its terminator, as TlsSocket::recvString: tooLong after taking
    /// maxLength + 1 bytes, nothing taken beyond the terminator, and the empty string with
    /// truncated for a message that a cut connection ended.
    Task<std::string> recvString(char terminator,
                                 std::size_t maxLength = std::numeric_limits<std::size_t>::max());
    /// str and its terminator, in one record when they fit in one. str must outlive the await.
    Task<bool> sendString(const std::string& str, char terminator);
    /// One receive of up to `bytes` bytes: the count, 0 after the close-notify, or socketError.
    Task<int> recvSome(std::size_t bytes, char* buffer);
    /// Exactly `bytes` bytes, or false when the stream ends or a receive fails first; and
    /// exactly `bytes` bytes sent, or false when a send fails or its time runs out.
    Task<bool> recvBuffer(std::size_t bytes, char* buffer);
    Task<bool> sendBuffer(std::size_t bytes, const char* data);

    /// The outcome of the last receive or of the handshake.
    int getLastResult() const;
    std::error_code lastErrorCode() const;
    std::string tlsErrorText() const;
    /// The peer as "127.0.0.1:54321", read when the connection began.
    std::string peerAddress() const;
    std::string protocolVersion() const;

    /// How long each wait of a receive, or of a send, may take; 0 for no limit. False for a
    /// negative duration.
    bool setReceiveTimeout(std::chrono::milliseconds timeout);
    bool setSendTimeout(std::chrono::milliseconds timeout);
    /// Bound every later receive, or send; TimePoint::max() clears it.
    void setReceiveDeadline(TimePoint deadline);
    void setSendDeadline(TimePoint deadline);
    /// Set on the socket.
    bool setNoDelay(bool on);
    bool setKeepAlive(bool on, std::chrono::seconds idle, std::chrono::seconds interval, int count);

    /// Sends the close-notify when the socket has room for it now (it is one short record; the
    /// call never waits), then shuts both directions down; returns validState().
    bool shutDown();
    /// Closes the socket; a second close does nothing.
    void close();

  private:
    LoopSocket& plain;
    std::unique_ptr<TlsDetail::ConnectionState> connection;
    bool server = true;
};

/// The server's side of one connection on a loop: the handshake within handshakeLimit, then
/// handler with the connection. A failed handshake logs TlsListener's line
/// ("\n  -- TLS handshake with [::1]:54321 failed: " and the reason), counts in the
/// failedHandshakes of the listener whose loop runs it, and ends the connection without calling
/// handler.
Task<void> serveTls(LoopSocket& plain, TlsServerContext context,
                    std::chrono::milliseconds handshakeLimit,
                    std::function<Task<void>(LoopTlsSocket&)> handler);

/// An EventListener's handler that serves TLS: each connection by serveTls with context,
/// handshakeLimit and handler, so that a failed handshake logs its line and counts in the
/// listener's failedHandshakes.
EventListener::Handler tlsHandler(const TlsServerContext& context,
                                  std::chrono::milliseconds handshakeLimit,
                                  std::function<Task<void>(LoopTlsSocket&)> handler);

}  // namespace Sockets::Async
