#include "sockets/tls/tls_connecter.h"

#include <utility>

#include "logging/logger.h"

namespace Sockets {

TlsConnecter::TlsConnecter(TlsClientContext clientContext) : context(std::move(clientContext)) {}

bool TlsConnecter::connectToServer(const std::string& address, std::uint32_t port) {
    const auto deadline = std::chrono::steady_clock::now() + handshakeTimeout;
    if (!tcp.connectToServer(address, port)) {
        return false;
    }
    adopt(std::move(static_cast<Socket&>(tcp)), context);
    if (clientHandshake(address, deadline)) {
        return true;
    }
    logWrite("\n  -- TLS handshake with " + peerAddress() + " failed: " + tlsErrorText());
    close();
    return false;
}

}  // namespace Sockets
