// The threads of this process, as /proc lists them.
#include <cstddef>
#include <filesystem>
#include <iterator>

#include "tests/tls/tls_support.h"

std::size_t TlsSupport::threadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}
