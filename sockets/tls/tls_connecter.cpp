#include "sockets/tls/tls_connecter.h"

#include <utility>

#include "logging/logger.h"

namespace Sockets {

TlsConnecter::TlsConnecter(TlsClientContext clientContext) : context(std::move(clientContext)) {}

bool TlsConnecter::connectToServer(const std::string& address, std::uint32_t port) {
    if (!tcp.connectToServer(address, port)) {
        return false;
    }
    return handshake(address, std::chrono::steady_clock::now() + handshakeTimeout);
}

bool TlsConnecter::connectToServer(const std::string& address, std::uint32_t port,
                                   std::chrono::milliseconds timeout) {
    if (timeout <= std::chrono::milliseconds(0)) {
        return connectToServer(address, port);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!tcp.connectToServer(address, port, timeout)) {
        return false;
    }
    return handshake(address, deadline);
}

bool TlsConnecter::handshake(const std::string& address,
                             std::chrono::steady_clock::time_point deadline) {
    adopt(std::move(static_cast<Socket&>(tcp)), context);
    if (clientHandshake(address, deadline)) {
        return true;
    }
    logLibrary("\n  -- TLS handshake with " + peerAddress() + " failed: " + tlsErrorText());
    close();
    return false;
}

}  // namespace Sockets
