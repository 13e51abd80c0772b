/*
 * Forwards the library's general calls to the platform layer, adding only a text for the one error
 * number the system does not have.
 */
#include "sockets/basics.h"

namespace Sockets {

int lastError() {
    return Platform::lastError();
}

std::string errorText(int error) {
    // Caught here because -1000 is no system error number.
    if (error == notResolvedError) {
        return "Host name or service not resolved";
    }
    return Platform::errorText(error);
}

bool isTimeout(int error) {
    return Platform::isTimeoutError(error);
}

void sleepFor(unsigned long milliseconds) {
    Platform::sleepFor(milliseconds);
}

std::size_t descriptorLimit() {
    return Platform::descriptorLimit();
}

void releaseFreeMemory() {
    Platform::releaseFreeMemory();
}

void limitAllocatorPools(std::size_t pools) {
    Platform::limitAllocatorPools(pools);
}

}  // namespace Sockets
