/*
 * Ties the platform's socket start-up and clean-up to one object's lifetime, logging a failed
 * start and the clean-up.
 */
#include "sockets/socket_system.h"

#include "logging/logger.h"

namespace Sockets {

SocketSystem::SocketSystem() {
    const int result = Platform::startup(Platform::makeVersion(2, 2), &startupInfo);
    // The error number is the call's own return value; nonzero means failure, and construction
    // still completes.
    if (result != 0) {
        logLibrary("\n  WSAStartup failed with error = " + toString(result));
    }
}

SocketSystem::~SocketSystem() {
    Platform::cleanup();
    logLibrary("\n  -- Socket System cleaning up\n");
}

}  // namespace Sockets
