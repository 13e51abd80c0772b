#pragma once

/// @file
/// The client side: a socket that connects to a host and port.

#include "logging/requires_cxx20.h"

#include <cstdint>
#include <string>

#include "sockets/socket.h"

namespace Sockets {

/// The client side: resolves a host name and port and connects to the first resolved address
/// that accepts, over whichever family it has. Once connected it is used like any Socket.
class SocketConnecter : public Socket {
  public:
    /// A connecter without a socket; creates nothing and logs nothing.
    SocketConnecter();
    /// Takes the other connecter's socket; the other is left without one.
    SocketConnecter(SocketConnecter&& other) noexcept = default;
    /// Takes the other connecter's socket, releasing the one held before.
    SocketConnecter& operator=(SocketConnecter&& other) noexcept = default;
    /// Logs "\n  -- SocketConnecter instance destroyed", then shuts down and closes the socket.
    ~SocketConnecter() override;

    /// Connects to `address` (a host name or a numeric address) on the TCP port that `port`
    /// reaches (its two bytes swapped: see tcpPortFor), trying every resolved address in order;
    /// a socket held before is released first. Returns true when connected; nothing is logged
    /// then. On failure returns false with no socket left open, after logging the resolver's
    /// failure ("\n  -- getaddrinfo failed with error: " and its code), or one
    /// "\n  -- WSAGetLastError returned " line per refused address and then
    /// "\n  -- unable to connect to server, error = " with the error number. It blocks for as
    /// long as the system takes to connect or refuse; retrying is the caller's business.
    bool connectToServer(const std::string& address, std::uint32_t port);
};

}  // namespace Sockets
