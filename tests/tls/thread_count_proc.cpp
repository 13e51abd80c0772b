// The threads of this process, from the kernel's own count. Listing /proc/self/task instead can
// come up short while a thread is exiting, which read as "all ended" one moment and "one left"
// the next.
#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/tls/tls_support.h"

std::size_t TlsSupport::threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return static_cast<std::size_t>(std::stoul(line.substr(8)));
        }
    }
    throw std::runtime_error("/proc/self/status has no Threads line");
}
