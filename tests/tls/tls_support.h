#pragma once

// Contexts made from the test certificates, and both ends of a TLS connection over loopback.

#include <future>
#include <string>
#include <utility>

#include "sockets/tls.h"
#include "tests/sockets/loopback.h"
#include "tests/tls/certificates.h"

namespace TlsSupport {

inline Sockets::TlsServerContext serverContext(const TestCertificates::Pem& pem) {
    return Sockets::TlsServerContext::fromPem(pem.certificate, pem.key);
}

// A server context for localhost, signed by the test root.
inline Sockets::TlsServerContext serverContext() {
    return serverContext(TestCertificates::certificates().server);
}

// A client context that trusts the test root alone.
inline Sockets::TlsClientContext clientContext() {
    return Sockets::TlsClientContext::trustingCaPem(
        TestCertificates::certificates().root.certificate);
}

struct Pair {
    Sockets::TlsSocket client;
    Sockets::TlsSocket server;
};

// Both ends of one TLS connection over IPv4 loopback, after both handshakes ran.
inline Pair connectedPair(const Sockets::TlsServerContext& server = serverContext(),
                          const Sockets::TlsClientContext& client = clientContext(),
                          const std::string& host = "localhost") {
    Loopback::Pair plain = Loopback::connectedPair();
    auto serverSide =
        std::async(std::launch::async, [&server, accepted = std::move(plain.peer)]() mutable {
            return Sockets::TlsSocket::handshakeAsServer(std::move(accepted), server);
        });
    Sockets::TlsSocket clientSide =
        Sockets::TlsSocket::handshakeAsClient(std::move(plain.local), client, host);
    return Pair{std::move(clientSide), serverSide.get()};
}

// A handler written once for plain and TLS connections: echoes strings until the peer closes.
struct Echo {
    template <typename Connection>
    void operator()(Connection&& connection) const {
        for (;;) {
            const std::string text = connection.recvString('\0', 1 << 20);
            if (connection.getLastResult() != 1) {
                return;
            }
            connection.sendString(text, '\0');
        }
    }
};

}  // namespace TlsSupport
