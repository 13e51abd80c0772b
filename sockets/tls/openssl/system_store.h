#pragma once

// The system's trusted CA certificates, added to a client context's trust store. Each system has
// a source file of its own, which CMake picks.

#include <openssl/ssl.h>

namespace Sockets::TlsDetail {

// Adds the system's CA certificates to context's trust store; false when the store cannot be
// read.
bool trustSystemStore(SSL_CTX* context);

}  // namespace Sockets::TlsDetail
