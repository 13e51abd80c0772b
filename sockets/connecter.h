#pragma once

#include <cstdint>
#include <string>

#include "sockets/socket.h"

namespace Sockets {

// The client side: resolves a host name and port and connects to the first address that accepts.
class SocketConnecter : public Socket {
  public:
    SocketConnecter();
    SocketConnecter(SocketConnecter&& other) noexcept = default;
    SocketConnecter& operator=(SocketConnecter&& other) noexcept = default;
    ~SocketConnecter() override;

    bool connectToServer(const std::string& address, std::uint32_t port);
};

}  // namespace Sockets
