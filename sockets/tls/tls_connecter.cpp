/*
 * Makes a TCP connection with a SocketConnecter, moves its socket into the TlsSocket base and runs
 * the client's handshake there. The overloads all lead to the one that takes a TcpPort and a
 * timeout, which first ends the connection held before.
 */
#include "sockets/tls/tls_connecter.h"

#include <optional>
#include <utility>

#include "logging/logger.h"
#include "sockets/port_text.h"

namespace Sockets {

TlsConnecter::TlsConnecter(TlsClientContext clientContext) : context(std::move(clientContext)) {}

bool TlsConnecter::connectToServer(const std::string& address, TcpPort port) {
    return connectToServer(address, port, std::chrono::milliseconds(0));
}

bool TlsConnecter::connectToServer(const std::string& address, std::uint32_t port) {
    return connectToServer(address, port, std::chrono::milliseconds(0));
}

bool TlsConnecter::connectToServer(const std::string& address, TcpPort port,
                                   std::chrono::milliseconds timeout) {
    // The connection held before ends here, whether or not the next one is made.
    shutDown();
    close();
    if (timeout == std::chrono::milliseconds(0)) {
        if (!tcp.connectToServer(address, port)) {
            return false;
        }
        // The handshake's time starts only now, after a connect that had no limit.
        return handshake(address, std::chrono::steady_clock::now() + handshakeTimeout);
    }
    // Taken before the connect: of a 5 s timeout, a connect that needs 2 s leaves 3 s for the
    // handshake.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!tcp.connectToServer(address, port, timeout)) {
        return false;
    }
    return handshake(address, deadline);
}

bool TlsConnecter::connectToServer(const std::string& address, std::uint32_t port,
                                   std::chrono::milliseconds timeout) {
    // A refused number stops here, before the other overload would close the present connection.
    const std::optional<TcpPort> tcpPort = tcpPortOf(port);
    return tcpPort && connectToServer(address, *tcpPort, timeout);
}

bool TlsConnecter::handshake(const std::string& address,
                             std::chrono::steady_clock::time_point deadline) {
    // Only the Socket part moves; tcp itself stays for the next connect.
    adopt(std::move(static_cast<Socket&>(tcp)), context);
    if (clientHandshake(address, deadline)) {
        return true;
    }
    // Logged before close(), after which peerAddress() is empty.
    logLibrary("\n  -- TLS handshake with " + peerAddress() + " failed: " + tlsErrorText());
    close();
    return false;
}

}  // namespace Sockets
