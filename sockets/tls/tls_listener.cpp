/*
 * Hands each constructor's address or listener to SocketListener and keeps the server context,
 * which start() copies with the handshake time-out into the Serve handler that runs on each
 * accepted connection.
 */
#include "sockets/tls/tls_listener.h"

#include <utility>

#include "sockets/tls/engine.h"
#include "sockets/tls/exchange.h"

namespace Sockets {

TlsListener::TlsListener(std::uint32_t portNumber, IpVer ipv, TlsServerContext serverContext)
    : SocketListener(portNumber, ipv), context(std::move(serverContext)) {}

TlsListener::TlsListener(TcpPort tcpPort, IpVer ipv, TlsServerContext serverContext)
    : SocketListener(tcpPort, ipv), context(std::move(serverContext)) {}

TlsListener::TlsListener(const std::string& address, TcpPort tcpPort,
                         TlsServerContext serverContext)
    : SocketListener(address, tcpPort), context(std::move(serverContext)) {}

TlsListener::TlsListener(const Endpoint& endpoint, TlsServerContext serverContext)
    : SocketListener(endpoint), context(std::move(serverContext)) {}

TlsListener::TlsListener(SocketListener&& listener, TlsServerContext serverContext)
    : SocketListener(std::move(listener)), context(std::move(serverContext)) {}

#if !defined(_WIN32)
TlsListener TlsListener::inherited(SocketHandle listening, TlsServerContext serverContext) {
    return TlsListener(SocketListener::inherited(listening), std::move(serverContext));
}
#endif

// Needs tls with its socket still open: after a close, peerAddress() would give an empty string.
void TlsListener::handshakeFailed(const TlsSocket& tls) {
    TlsDetail::handshakeFailed(tls.peerAddress(), tls.tlsErrorText());
}

// Serve declares this object before its TlsSocket, so it is destroyed after it: the socket's
// shutdown may still call the TLS library on this thread.
TlsListener::ThreadStateRelease::~ThreadStateRelease() {
    TlsDetail::releaseThreadState();
}

}  // namespace Sockets
