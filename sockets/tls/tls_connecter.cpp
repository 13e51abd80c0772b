/*
 * Connects over TCP or a local path with tcp, moves the socket into the TlsSocket base and runs
 * the client's handshake there by a deadline. A connect with a usable port first ends the
 * connection held and only then collects its session, since a ticket may come long after the
 * handshake. That session waits under its host and port until a handshake to the same place offers
 * it. Connect and handshake failures alike leave their cause in the base.
 */
#include "sockets/tls/tls_connecter.h"

#include <optional>
#include <utility>

#include "logging/logger.h"
#include "sockets/lines.h"
#include "sockets/port_text.h"
#include "sockets/tls/connection.h"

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
    endHeld();
    if (timeout == std::chrono::milliseconds(0)) {
        if (!tcp.connectToServer(address, port)) {
            return keepConnectCause(address);
        }
        // The clock starts only now, so a slow connect without a limit takes nothing from the
        // handshake's time.
        return handshake(address, address, port,
                         std::chrono::steady_clock::now() + handshakeTimeout);
    }
    // Taken after endHeld(), so closing the old connection does not use up the new one's time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!tcp.connectToServer(address, port, timeout)) {
        return keepConnectCause(address);
    }
    return handshake(address, address, port, deadline);
}

bool TlsConnecter::connectToServer(const UnixEndpoint& endpoint, const std::string& serverName,
                                   std::chrono::milliseconds timeout) {
    endHeld();
    const auto start = std::chrono::steady_clock::now();
    if (!tcp.connectToServer(Endpoint{endpoint}, timeout)) {
        return keepConnectCause(endpoint.path);
    }
    // With a timeout of 5 s and a connect that took 2 s, the handshake has 3 s left. A timeout of
    // 0 needs its own case: start + 0 would already be past.
    const auto deadline = timeout == std::chrono::milliseconds(0)
                              ? std::chrono::steady_clock::now() + handshakeTimeout
                              : start + timeout;
    return handshake(serverName, endpoint.path, TcpPort{0}, deadline);
}

void TlsConnecter::endHeld() {
    // The connection held before ends here, whether or not the next one is made.
    keepSession();
    shutDown();
    close();
}

// Keeps the cause of a failed connect where a failed handshake keeps its own: the result, the
// reason and the error number.
bool TlsConnecter::keepConnectCause(const std::string& address) {
    // Read before anything else and set again at the end, because the calls between may overwrite
    // it.
    const int error = Platform::lastError();
    if (tcp.getLastResult() == Socket::notResolved) {
        TlsSocket::connectFailed("no address found for " + address, error);
    } else {
        TlsSocket::connectFailed("connect to " + address + " failed: " + errorText(error), error);
    }
    Platform::setLastError(error);
    return false;
}

bool TlsConnecter::connectToServer(const std::string& address, std::uint32_t port,
                                   std::chrono::milliseconds timeout) {
    const std::optional<TcpPort> tcpPort = tcpPortOf(port);
    return tcpPort && connectToServer(address, *tcpPort, timeout);
}

bool TlsConnecter::handshake(const std::string& serverName, const std::string& where, TcpPort port,
                             std::chrono::steady_clock::time_point deadline) {
    adopt(std::move(static_cast<Socket&>(tcp)), context);
    // A local path's session is kept under the path and the name it checked.
    heldHost = where == serverName ? where : where + "\n" + serverName;
    heldPort = port;
    // Asked for after adopt(), which replaces the connection's state with a fresh one.
    TlsDetail::ConnectionState* held = heldConnection();
    if (session && sessionHost == heldHost && sessionPort == port && held->engine) {
        TlsDetail::offerSession(*held->engine, *session);
    }
    if (clientHandshake(serverName, deadline)) {
        return true;
    }
    // Reported before close(), since peerAddress() is empty once the socket is closed.
    report(Lines::handshakeFailed, {peerAddress(), tlsErrorText()}, Errc::handshakeFailed,
           peerAddress());
    close();
    // What the handshake's socket calls failed with, not what the log and the close left.
    if (causeError() != 0) {
        Platform::setLastError(causeError());
    }
    return false;
}

void TlsConnecter::keepSession() {
    const TlsDetail::ConnectionState* held = heldConnection();
    if (held == nullptr || !held->engine) {
        return;
    }
    if (held->broken) {
        // A failed connection's session is not resumed, nor the one it was offered.
        if (heldHost == sessionHost && heldPort == sessionPort) {
            session.reset();
        }
        return;
    }
    std::shared_ptr<TlsDetail::Session> current =
        held->established ? TlsDetail::resumableSession(*held->engine, session) : nullptr;
    // Nothing to resume leaves the earlier session in place, as after a failed connect, where
    // connectFailed() has cleared established.
    if (!current) {
        return;
    }
    session = std::move(current);
    sessionHost = heldHost;
    sessionPort = heldPort;
}

}  // namespace Sockets
