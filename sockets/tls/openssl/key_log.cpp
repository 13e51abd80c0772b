// A context's key log: the secrets of its connections, written to a file for debugging.
#include <fstream>
#include <mutex>
#include <string>

#include "logging/logger.h"
#include "sockets/lines.h"
#include "sockets/tls/context.h"
#include "sockets/tls/openssl/state.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace Sockets {

namespace {

// Where the TLS library's context keeps a pointer to its key log.
int keyLogIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void writeLine(const SSL* ssl, const char* line) {
    auto* log =
        static_cast<TlsDetail::KeyLog*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keyLogIndex()));
    if (log == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(log->mutex);
    // Each line is on disk before the connection goes on, for a reader that follows the file.
    log->file << line << '\n' << std::flush;
}

// Opens path for appending; a file made here is readable and writable by its owner alone.
bool openForAppend(std::ofstream& file, const std::string& path) {
#if !defined(_WIN32)
    // The file is made with the owner's mode before the stream opens it.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the mode is open's optional argument.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
#endif
    file.open(path, std::ios::out | std::ios::app);
    return file.is_open();
}

}  // namespace

bool TlsContext::writeKeyLog(const std::string& path) {
    if (!valid() || keyLogIndex() < 0) {
        return false;
    }
    auto log = std::make_unique<TlsDetail::KeyLog>();
    if (!openForAppend(log->file, path)) {
        report(Lines::keyLogUnopened, {path});
        return false;
    }
    SSL_CTX* context = shared->context;
    // A second call replaces the first log; like every step, it comes before the context's
    // first connection.
    SSL_CTX_set_ex_data(context, keyLogIndex(), log.get());
    SSL_CTX_set_keylog_callback(context, writeLine);
    shared->keyLog.swap(log);
    report(Lines::keyLogWriting, {path});
    return true;
}

}  // namespace Sockets
