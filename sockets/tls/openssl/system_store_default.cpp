// The system's CA certificates where OpenSSL's own default folders hold them (Linux, the BSDs,
// macOS with an OpenSSL of its own).
#include "sockets/tls/openssl/system_store.h"

namespace Sockets::TlsDetail {

bool trustSystemStore(SSL_CTX* context) {
    return SSL_CTX_set_default_verify_paths(context) == 1;
}

}  // namespace Sockets::TlsDetail
