#pragma once

#include "sockets/platform/platform.h"

namespace Sockets {

// Brackets a program's use of the socket layer: construction starts it, destruction cleans it up.
class SocketSystem {
  public:
    SocketSystem();
    ~SocketSystem();
    SocketSystem(const SocketSystem&) = delete;
    SocketSystem& operator=(const SocketSystem&) = delete;

  private:
    Platform::StartupInfo startupInfo{};
};

}  // namespace Sockets
