#include "sockets/basics.h"

namespace Sockets {

int lastError() {
    return Platform::lastError();
}

bool isTimeout(int error) {
    return Platform::isTimeoutError(error);
}

void sleepFor(unsigned long milliseconds) {
    Platform::sleepFor(milliseconds);
}

}  // namespace Sockets
