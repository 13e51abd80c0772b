#pragma once

/// @file
/// The client side of TLS: connect, then the handshake, within one time limit.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "sockets/connecter.h"
#include "sockets/tls/context.h"
#include "sockets/tls/tls_socket.h"

namespace Sockets {

namespace TlsDetail {
struct Session;
}  // namespace TlsDetail

/// Connects to a host as SocketConnecter does and then runs the client's TLS handshake, which
/// verifies the server as its context says and checks the certificate against the host it was
/// given. Once connected it is used like any TlsSocket.
///
/// It keeps the session of its connection, once it has one that can be resumed (TLS 1.2 brings it
/// in the handshake, TLS 1.3 in a ticket that comes with the server's first data), and offers it
/// in its next connect to the same host and port: that handshake is a short one, without the
/// certificates, when the server still takes the session (sessionResumed() reads true). A connect
/// to another host or port makes a full handshake, and its session, once it has one, takes the
/// place of the first. A connection that failed gives no session and ends the one it was offered.
class TlsConnecter : public TlsSocket {
  public:
    /// A connecter that makes its connections with context; creates nothing and logs nothing.
    explicit TlsConnecter(TlsClientContext context);

    /// Connects to `address` (a host name or a numeric address) on TCP port `port`, as
    /// SocketConnecter::connectToServer does, then runs the handshake within the handshake
    /// time-out. A connection held before is shut down and closed first. True when both
    /// succeeded. A failed connect logs SocketConnecter's lines; a failed handshake logs
    /// "\n  -- TLS handshake with 127.0.0.1:28195 failed: " and its reason (also in
    /// tlsErrorText()), and leaves no connection. Either failure keeps its cause:
    /// getLastResult() reads socketError, tlsErrorText() the reason ("connect to localhost
    /// failed: Connection refused", "no address found for name.invalid") and lastError() the
    /// system's error number behind it, when there was one.
    bool connectToServer(const std::string& address, TcpPort port);
    /// The same for a port number in the library's own numbering: it reaches the TCP port
    /// tcpPortFor(port) (9070 reaches 28195). A number over 65535 is refused before anything else,
    /// with "\n  -- port number out of range (0 to 65535): " and the number logged: false, and a
    /// connection held before is kept.
    bool connectToServer(const std::string& address, std::uint32_t port);
    /// The same within one time limit for the connect and the handshake together: the connect
    /// (every resolved address) may use all of it, the handshake what is left. A timeout of 0
    /// is no limit for the connect, and the handshake time-out for the handshake; a negative one
    /// leaves no time, and the connect fails at once as timed out.
    bool connectToServer(const std::string& address, TcpPort port,
                         std::chrono::milliseconds timeout);
    /// The same for a port number in the library's own numbering, as above.
    bool connectToServer(const std::string& address, std::uint32_t port,
                         std::chrono::milliseconds timeout);
    /// Connects to a local (Unix domain) socket as SocketConnecter::connectToServer(endpoint)
    /// does, then runs the handshake as above, checking the server's certificate against
    /// serverName (the name the server's certificate is made for, such as "localhost"). A
    /// timeout of 0 is no limit for the connect; the session is kept for the next connect to the
    /// same path and name.
    bool connectToServer(const UnixEndpoint& endpoint, const std::string& serverName,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    /// The time the handshake may take after a connect without a time limit,
    /// TlsSocket::defaultHandshakeTimeout unless set.
    void setHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout = timeout; }

  private:
    /// The handshake checking serverName, with a session kept under where and port.
    bool handshake(const std::string& serverName, const std::string& where, TcpPort port,
                   std::chrono::steady_clock::time_point deadline);
    /// Ends the connection held, keeping its session first.
    void endHeld();
    /// Keeps the session of the connection held, if it can be resumed.
    void keepSession();
    bool keepConnectCause(const std::string& address);

    TlsClientContext context;
    /// The session kept, and the host and port it was made with.
    std::shared_ptr<TlsDetail::Session> session;
    std::string sessionHost;
    TcpPort sessionPort{0};
    /// Where the connection held went.
    std::string heldHost;
    TcpPort heldPort{0};
    std::chrono::milliseconds handshakeTimeout = defaultHandshakeTimeout;
    /// Destroyed with the connecter, it logs SocketConnecter's last line.
    SocketConnecter tcp;
};

}  // namespace Sockets
