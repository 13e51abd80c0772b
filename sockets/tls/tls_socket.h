#pragma once

/// @file
/// A TLS connection: the operations of a Socket, encrypted.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "sockets/socket.h"
#include "sockets/socket_reader.h"
#include "sockets/tls/context.h"
#include "sockets/tls/layer.h"

namespace Sockets {

namespace TlsDetail {
struct ConnectionState;
}  // namespace TlsDetail

/// One TLS connection over a connected Socket that it owns. It is a Sockets::Connection: the
/// operations of a Socket with the same contracts, on the decrypted stream (strings and buffers,
/// single sends and receives, the time-outs and deadlines, the peer's address and the local port),
/// so that code written against the contract (a handler, a SocketReader) runs over it unchanged.
/// The options, limits, handle and port are the wrapped socket's (ConnectionLayer); the time-outs
/// and deadlines bound every wait for TLS records, and one that runs out fails the call with
/// socketError and "receive timed out" (or "send timed out"), after which the call can be made
/// again. Set before a connection exists, they are kept and set once the handshake is done. Moved,
/// never copied; destruction sends the TLS close-notify, shuts the socket down and closes it.
/// Nothing here throws.
///
/// Threads: as on a Socket, one thread may receive while one other thread sends. The TLS
/// library is called only under the connection's lock, never held while a thread waits for the
/// socket, so neither direction waits for the other. shutDown() from another thread ends a
/// receive or send blocked in one, on every system: it fails, a receive with "receive ended: the
/// connection was shut down". Every other use (an option, close, a move) is one thread at a
/// time: close only once the woken call has returned.
///
/// Every receive records its outcome for getLastResult(): 1 when it got what it asked for, 0
/// when the peer ended the stream with a close-notify, truncated when the peer's socket closed
/// without one (the data may have been cut short), socketError on any other failure (a time-out
/// included), and, after a bounded recvString, tooLong. No TLS failure reads as success or as an
/// orderly close; tlsErrorText() gives its reason.
///
/// A connection comes from TlsConnecter::connectToServer, from a TlsListener's handler, or from
/// handshakeAsClient and handshakeAsServer over a Socket connected in another way.
class TlsSocket : public ConnectionLayer<TlsSocket> {
  public:
    /// getLastResult() after a bounded recvString whose message was longer than its bound.
    static constexpr int tooLong = Socket::tooLong;
    /// getLastResult() after a receive that met the end of the peer's socket without the TLS
    /// close-notify: the peer went, or someone between cut the connection.
    static constexpr int truncated = SocketReader::truncated;
    /// The handshake's time limit unless one is given: 5 seconds.
    static constexpr std::chrono::milliseconds defaultHandshakeTimeout{5000};

    /// A connection that holds no socket.
    TlsSocket();
    /// Takes the other connection; the other is left holding none.
    TlsSocket(TlsSocket&& other) noexcept;
    /// Shuts down and closes the connection held before, then takes the other one.
    TlsSocket& operator=(TlsSocket&& other) noexcept;
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;
    /// shutDown(), then close().
    virtual ~TlsSocket();

    /// The client's handshake over a connected socket, within timeout: verifies the server's
    /// certificate against the context's trust and against host (a name, or an IPv4 or IPv6
    /// address), and sends host as SNI unless it is an address. On failure the result is not
    /// validState(), tlsErrorText() gives the reason, and it still holds the socket (for
    /// peerAddress()) until it is destroyed. Logs nothing but the context's line when
    /// verification is off.
    static TlsSocket handshakeAsClient(Socket&& connected, const TlsClientContext& context,
                                       const std::string& host,
                                       std::chrono::milliseconds timeout = defaultHandshakeTimeout);
    /// The server's handshake over an accepted socket, within timeout; as handshakeAsClient.
    static TlsSocket handshakeAsServer(Socket&& accepted, const TlsServerContext& context,
                                       std::chrono::milliseconds timeout = defaultHandshakeTimeout);

    /// True while the connection holds a socket on which the handshake succeeded.
    bool validState() const;
    /// Sends the close-notify (unless the connection failed), then shuts down both directions of
    /// the socket; returns validState(). The close-notify's send is bound by the send time-out.
    bool shutDown();
    /// Sends the close-notify, then shuts down the sending direction: the peer sees an orderly
    /// end, and this end can still receive. Returns validState().
    bool shutDownSend();
    /// Shuts down the receiving direction of the socket; returns validState().
    bool shutDownRecv();
    /// Closes the socket, if one is held; a second close does nothing.
    void close();
    /// The connected peer as "127.0.0.1:54321" or "[::1]:54321", as it was when the handshake
    /// began (so still known after the peer has gone); empty once no socket is held.
    std::string peerAddress() const;
    /// The outcome of the last receive or handshake, as above.
    int getLastResult() const;
    /// The last failure of the handshake or of the connect before it as a value: Errc::timedOut
    /// when its time ran out, Errc::peerNotVerified when the peer's certificate or name did not
    /// verify, Errc::closed when the peer ended the connection during it, Errc::handshakeFailed
    /// for any other fault of the protocol (or an unusable context), and the system's error when
    /// a socket call failed; no error after a handshake that succeeded.
    std::error_code lastErrorCode() const;
    /// The reason of the last TLS failure ("certificate verify failed: hostname mismatch",
    /// "unexpected eof while reading", "receive timed out"); empty when none failed.
    std::string tlsErrorText() const;
    /// The protocol agreed on: "TLSv1.3", "TLSv1.2"; empty before a handshake.
    std::string protocolVersion() const;
    /// True when the handshake resumed an earlier session (a short handshake, without the
    /// certificates) instead of making a new one.
    bool sessionResumed() const;
    /// The ALPN protocol agreed on ("h2"); empty when none was (or before a handshake).
    std::string alpnProtocol() const;

    /// One send of up to `bytes` bytes, at most one TLS record's worth: the count sent, or
    /// socketError.
    int sendSome(std::size_t bytes, const char* data);
    /// One receive of up to `bytes` bytes: the count received, 0 after the peer's close-notify, or
    /// socketError (a truncation included: getLastResult() tells them apart).
    int recvSome(std::size_t bytes, char* buffer);
    /// Sends str and its terminator, in one record when they fit in one.
    bool sendString(const std::string& str, char terminator);
    using ConnectionLayer<TlsSocket>::recvString;
    /// One string message with the contract of Socket::recvString with its bound (tooLong after
    /// taking maxLength + 1 bytes); it takes nothing from the decrypted stream beyond the
    /// terminator. A message that a truncation cut short returns the empty string, with
    /// getLastResult() truncated: a cut connection is never taken for the end of a message.
    std::string recvString(char terminator, std::size_t maxLength);

  protected:
    /// Adopts a connected socket for a handshake of the given context.
    void adopt(Socket&& connected, const TlsContext& context);
    /// The client's handshake on the adopted socket; true when it succeeded.
    bool clientHandshake(const std::string& host, std::chrono::steady_clock::time_point deadline);
    /// The connection held, for the connecter's sessions; null when none.
    TlsDetail::ConnectionState* heldConnection() const { return connection.get(); }
    /// Records a connect that failed before any handshake: getLastResult() socketError,
    /// tlsErrorText() reason, and errorNumber for causeError().
    void connectFailed(const std::string& reason, int errorNumber);
    /// The system's error number behind the last failure (0 when none was seen), which a failed
    /// connect leaves in lastError().
    int causeError() const;

  private:
    friend class ConnectionLayer<TlsSocket>;
    /// The wrapped socket and the limits kept, for ConnectionLayer; null when none is held.
    Socket* transport() const;
    LayerLimits* limits() const;

    bool serverHandshake(std::chrono::steady_clock::time_point deadline);
    bool handshake(std::chrono::steady_clock::time_point deadline, bool server);

    std::unique_ptr<TlsDetail::ConnectionState> connection;
};

}  // namespace Sockets
