#pragma once

/// @file
/// Where to connect or listen: a TCP host and port, or a local (Unix domain) socket path.

#include "logging/requires_cxx20.h"

#include <string>
#include <variant>

#include "sockets/basics.h"

namespace Sockets {

/// The IP version of a socket: a listener binds the wildcard address of this family.
enum IpVer {
    IP4 = 0,  ///< IPv4
    IP6 = 1,  ///< IPv6
};

/// A TCP endpoint: a host name or numeric address, and a TCP port. To connect, the host is
/// resolved and every address of either family is tried. To listen, an empty host binds the
/// wildcard address of `family`; a given host binds its first address that binds, whatever its
/// family.
struct TcpEndpoint {
    std::string host;    ///< A name, "127.0.0.1", "::1"; empty: the wildcard (listening only).
    TcpPort port{0};     ///< The TCP port; TcpPort{0} lets the system choose when listening.
    IpVer family = IP4;  ///< The family of the wildcard address; unused with a host.
};

/// A local (Unix domain) stream socket: a filesystem path, or on Linux a name in the abstract
/// namespace written with a leading '@' ("@name"), which has no file and vanishes with its last
/// socket. A path holds at most as many bytes as the system's socket address (107 on Linux, 103
/// on macOS and the BSDs, without the terminator; an abstract name one byte fewer than that
/// counts '@').
///
/// A listener on a path creates the socket file with the mode that the process's umask leaves
/// (0777 & ~umask): the umask decides who may connect, so a server that must keep other users
/// out sets a umask of 077 before it listens, or listens in a folder only its users can enter.
/// A socket file left by a server that has gone (nothing accepts on it) is replaced; a path a
/// live server listens on is never taken; a path naming anything other than a socket is never
/// removed. The listener removes the file when it closes, only if it is still the file it made.
struct UnixEndpoint {
    std::string path;  ///< The socket's path, or "@name" for an abstract name (Linux).
};

/// Where to connect or listen.
using Endpoint = std::variant<TcpEndpoint, UnixEndpoint>;

}  // namespace Sockets
