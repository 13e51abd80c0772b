#pragma once

// The TLS library's objects behind the public classes, and the helpers that turn its errors into
// text. Only the TLS sources include this header.

#include <openssl/ssl.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace Sockets::TlsDetail {

// The open key log file of a context; lines from many connections at once go in whole.
struct KeyLog {
    KeyLog() = default;
    KeyLog(const KeyLog&) = delete;
    KeyLog& operator=(const KeyLog&) = delete;
    ~KeyLog() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }

    std::mutex mutex;
    std::FILE* file = nullptr;
};

struct ContextState {
    ContextState() = default;
    ContextState(const ContextState&) = delete;
    ContextState& operator=(const ContextState&) = delete;
    ~ContextState() { SSL_CTX_free(context); }

    SSL_CTX* context = nullptr;
    bool client = false;
    bool skipVerification = false;
    std::string error;
    // Set by writeKeyLog; lives as long as the TLS library's context that writes to it.
    std::unique_ptr<KeyLog> keyLog;
};

// The reason of the TLS library's oldest queued error, emptying the queue; fallback when none is
// queued. A failed certificate verification gives its cause too: "certificate verify failed:
// hostname mismatch".
std::string queuedErrorText(const std::string& fallback, long verifyResult);

}  // namespace Sockets::TlsDetail
