#include "sockets/basics.h"

namespace Sockets {

int lastError() {
    return Platform::lastError();
}

void sleepFor(unsigned long milliseconds) {
    Platform::sleepFor(milliseconds);
}

}  // namespace Sockets
