#pragma once

/// @file
/// Start-up and clean-up of the system's socket layer.

#include "logging/requires_cxx20.h"

#include "sockets/platform/platform.h"

namespace Sockets {

/// Brackets a program's use of the socket layer: construct one, as a local of main, before any
/// socket, and destroy it after the last one.
class SocketSystem {
  public:
    /// Starts the socket layer (Windows Sockets 2.2 on Windows; nothing to do on POSIX). Never
    /// throws: a failed start logs "\n  WSAStartup failed with error = " and the error number,
    /// and later socket calls then fail and report for themselves.
    SocketSystem();
    /// Cleans the socket layer up and logs "\n  -- Socket System cleaning up\n".
    ~SocketSystem();
    SocketSystem(const SocketSystem&) = delete;
    SocketSystem& operator=(const SocketSystem&) = delete;

  private:
    Platform::StartupInfo startupInfo{};
};

}  // namespace Sockets
