/*
 * Ties the platform socket layer's start-up and clean-up to one object's lifetime, reporting both.
 */
#include "sockets/socket_system.h"

#include "logging/logger.h"
#include "sockets/lines.h"

namespace Sockets {

SocketSystem::SocketSystem() {
    const int result = Platform::startup(Platform::makeVersion(2, 2), &startupInfo);
    if (result != 0) {
        // The start-up call returns its error number directly, so result supplies both text and
        // code.
        report(Lines::startupFailed, {toString(result)}, errorCodeOf(result));
    }
}

SocketSystem::~SocketSystem() {
    Platform::cleanup();
    report(Lines::socketSystemCleaning);
}

}  // namespace Sockets
