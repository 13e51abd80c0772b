#pragma once

// A listener's claim on the handle of a connection it serves, shared by the connection's Socket
// and the listener's service. The socket gives the handle up under the claim's lock as it closes
// it or hands it on, and a drain shuts the connection down under the same lock: a drain only ever
// touches a handle the connection still owns, never a number the system has since given to an
// unrelated socket or file.

#include <mutex>

#include "sockets/platform/platform.h"

namespace Sockets {

class HandleClaim {
  public:
    explicit HandleClaim(Platform::SocketHandle owned) : handle(owned) {}
    HandleClaim(const HandleClaim&) = delete;
    HandleClaim& operator=(const HandleClaim&) = delete;

    /// Shuts both directions down, unless the socket has given its handle up.
    void shutDownIfOwned() {
        std::lock_guard<std::mutex> lock(mutex);
        if (handle != Platform::invalidSocket) {
            Platform::shutdown(handle, Platform::shutBoth);
        }
    }
    /// Closes the handle; from now on the claim names none.
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        Platform::closeSocket(handle);
        handle = Platform::invalidSocket;
    }
    /// Lets go of the handle without closing it: it is no longer this connection's.
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex);
        handle = Platform::invalidSocket;
    }

  private:
    std::mutex mutex;
    Platform::SocketHandle handle;
};

}  // namespace Sockets
