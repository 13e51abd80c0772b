#pragma once

/// @file
/// The client side: a socket that connects to a host and port.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "sockets/endpoint.h"
#include "sockets/socket.h"

namespace Sockets {

/// The client side: resolves a host name and port and connects to the first resolved address
/// that accepts, over whichever family it has; or connects to a local (Unix domain) socket. Once
/// connected it is used like any Socket.
///
/// Where a name has several addresses, their connects race: the first starts at once, each
/// further one 250 ms after the one before, or at once when every attempt started so far has
/// failed; the addresses are taken in the resolver's order with the families taking turns (the
/// first address's family first). The first attempt to connect wins and the others are closed,
/// so a silent address costs 250 ms, not the system's whole connect time-out.
///
/// Options and deadlines set on a connecter before it connects (setNoDelay, setReceiveTimeout,
/// setSendTimeout, setKeepAlive, setReceiveDeadline, setSendDeadline) are kept and set on every
/// socket it makes, before that socket connects, and they stay with the connecter for its next
/// connection. Such a setter returns true without a socket, and false only for a value it would
/// refuse on any socket (a negative time-out, a keep-alive time below 1). Should the system refuse
/// one on a new socket, its line is logged, that socket closed, and connectToServer returns false
/// without trying further addresses, as when a socket cannot be made.
class SocketConnecter : public Socket {
  public:
    /// A connecter without a socket; creates nothing and logs nothing.
    SocketConnecter();
    /// Takes the other connecter's socket, releasing the one held before.
    SocketConnecter& operator=(SocketConnecter&& other) noexcept = default;
    /// Logs "\n  -- SocketConnecter instance destroyed", then shuts down and closes the socket.
    ~SocketConnecter() override;

    /// Moves the connection and the options kept for the next one.
    SocketConnecter(SocketConnecter&& other) noexcept;
    /// Connects to `address` (a host name or a numeric address) on TCP port `port`, racing the
    /// resolved addresses as above; a socket held before is released first. Returns true when
    /// connected; nothing is logged then. On failure returns false with no socket left open,
    /// after logging the resolver's failure ("\n  -- getaddrinfo failed with error: " and its
    /// code, then its text; getLastResult() reads notResolved and lastError() notResolvedError),
    /// or one "\n  -- WSAGetLastError returned " line per failed address, in the order they
    /// failed, and then "\n  -- unable to connect to server, error = " with the error number of
    /// the last failure (which lastError() reads too). It blocks for as long as the system takes
    /// to connect or refuse; retrying is the caller's business.
    bool connectToServer(const std::string& address, TcpPort port);
    /// The same for a port number in the library's own numbering: it reaches the TCP port
    /// tcpPortFor(port), its two bytes exchanged (9070 reaches 28195). A number over 65535 is
    /// refused before anything else, with "\n  -- port number out of range (0 to 65535): " and
    /// the number logged: false, and a socket held before is kept.
    bool connectToServer(const std::string& address, std::uint32_t port);
    /// The same within `timeout` for the whole race: once it is spent no further address is
    /// tried, and every attempt still in flight fails as a refused one does, each with its
    /// "\n  -- WSAGetLastError returned " line, then the final
    /// "\n  -- unable to connect to server, error = " line, all with the system's "timed out"
    /// number (110 on Linux, 10060 on Windows; isTimeout(lastError()) is true). The
    /// socket is blocking once connected. A timeout of 0 is no limit, as in the form without
    /// one; a negative one leaves no time: the first attempt fails at once as timed out.
    bool connectToServer(const std::string& address, TcpPort port,
                         std::chrono::milliseconds timeout);
    /// The same for a port number in the library's own numbering, as above.
    bool connectToServer(const std::string& address, std::uint32_t port,
                         std::chrono::milliseconds timeout);
    /// Connects to an endpoint: a TcpEndpoint as the forms above (its family is unused), or a
    /// UnixEndpoint's path or abstract name. Failures log the lines above: for a local path,
    /// one "\n  -- WSAGetLastError returned " line and the final one, with the system's error
    /// (ENOENT for no socket file, ECONNREFUSED where nothing listens on it); a path longer
    /// than the socket address holds, or an abstract name where the system has none, logs one
    /// line naming the path and gives getLastResult() notResolved, with lastErrorCode()
    /// Errc::pathTooLong or Errc::abstractUnsupported. lastErrorCode() tells every failure.
    bool connectToServer(const Endpoint& endpoint);
    /// The same within `timeout`, as above.
    bool connectToServer(const Endpoint& endpoint, std::chrono::milliseconds timeout);

  private:
    bool connectTo(const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline);
};

}  // namespace Sockets
