#pragma once

/// @file
/// The acceptor: a listening socket bound to one endpoint, TCP or local.

#include "logging/requires_cxx20.h"

#include <optional>
#include <string>
#include <system_error>

#include "sockets/endpoint.h"
#include "sockets/socket.h"

namespace Sockets {

/// Binds a socket to an endpoint, listens and accepts: the part of a server below its serving
/// policy (SocketListener serves each accepted connection on a thread of its own). The socket it
/// holds is the listening socket. Each step logs its progress lines, as SocketListener documents
/// them, and returns its failure as an error value, which lastErrorCode() reads too.
///
/// On a local socket path: a socket file that nothing accepts on any more (its server has gone)
/// is removed and the path bound again, with one line saying so; a path where a live server
/// accepts is never taken (Errc::pathInUse), nor a path that names anything but a socket
/// (Errc::notASocket, the file left as it is). Each such failure, and a folder that is missing
/// or not writable (the system's ENOENT or EACCES), logs one line naming the path and the
/// error. The socket file is made with the mode the umask leaves (see UnixEndpoint) and removed
/// by closeListening() and by destruction, if it is still the file this acceptor made.
class Acceptor : public Socket {
  public:
    /// An acceptor for endpoint; creates no socket and logs nothing.
    explicit Acceptor(Endpoint endpoint);
    /// Takes the other's socket, endpoint and socket file; the other holds none of them.
    Acceptor(Acceptor&& other) noexcept;
    /// Closes the socket held before as closeListening() does, then takes the other's.
    Acceptor& operator=(Acceptor&& other) noexcept;
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;
    /// Closes the socket as closeListening() does.
    ~Acceptor() override;

    /// The endpoint it binds.
    const Endpoint& endpoint() const { return where; }

    /// Resolves the endpoint, creates the socket and binds it: the first address that binds is
    /// kept. The error of the last failure (no socket held then), or none.
    std::error_code bind();
    /// Puts the bound socket into the listening state with the system's largest backlog. On
    /// failure the socket is closed; after a bind that bound nothing the error is the bind's.
    std::error_code listen();
    /// Blocks until a connection arrives on listening, or until wake is signalled (null: no
    /// wake). The connection, or a Socket without a handle and the failure in error. Logs
    /// nothing.
    static Socket acceptFrom(SocketHandle listening, Platform::Wake* wake, std::error_code& error);
    /// Closes the listening socket and removes the socket file this acceptor made, if the path
    /// still names that file.
    void closeListening();

  protected:
    /// Where to bind; the port of a TCP endpoint may be set until bind.
    Endpoint where;
    /// On an IPv6 socket: IPv6 clients only (see SocketListener::setIpv6Only).
    bool ipv6Only = false;
    /// Why the last bind holds no socket (the system's error of its last failed call); 0
    /// otherwise.
    int bindError = 0;
    /// Made from an inherited listening socket: start never binds.
    bool inheritedSocket = false;

#if !defined(_WIN32)
    /// Takes a listening socket that the process inherited, as SocketListener::inherited
    /// describes: false, with its line logged and lastError() its reason, when it is refused,
    /// and the handle is left to the caller.
    bool adoptInherited(SocketHandle listening);
#endif
    /// What start does in place of bind and listen on an inherited socket: logs its line, or,
    /// with no socket left, refuses with one and returns false.
    bool useInherited();

  private:
    /// Binds the socket to one entry of a local endpoint, replacing a stale socket file;
    /// failure sets errorCode and lastError().
    bool bindLocal(const std::string& path, const Platform::AddressInfo& entry);
    /// Whether a server accepts on the local address now: a probe connects to it. Only a
    /// refusal counts as none.
    static bool liveServerAt(const Platform::AddressInfo& entry);
    void removeCreatedFile() noexcept;

    /// The socket file the last bind made: its path and identity.
    std::string createdPath;
    std::optional<Platform::PathState> createdFile;
};

}  // namespace Sockets
