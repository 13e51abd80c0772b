#pragma once

// What the TLS benchmarks share: one pair of contexts made from the test certificates, loopback
// connections, and OpenSSL's own connection over a descriptor with those contexts (so the same
// protocol version and cipher as the library's). Both contexts key their handshakes with X25519,
// whatever the system's configuration puts first (a P-384 key share costs about 1 ms on each side
// and would hide all else a handshake does); P-256 stays for TLS 1.2's ECDSA certificate.

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "sockets/sockets.h"
#include "sockets/tls.h"
#include "sockets/tls/openssl/state.h"
#include "tests/support/raw_peer.h"
#include "tests/tls/certificates.h"

namespace TlsBench {

template <typename Context>
Context keyedWithX25519(Context context) {
    SSL_CTX_set1_groups_list(context.state()->context, "X25519:P-256");
    return context;
}

inline const Sockets::TlsServerContext& serverContext() {
    static const Sockets::TlsServerContext context = [] {
        const TestCertificates::Pem& pem = TestCertificates::certificates().server;
        return keyedWithX25519(Sockets::TlsServerContext::fromPem(pem.certificate, pem.key));
    }();
    return context;
}

inline const Sockets::TlsClientContext& clientContext() {
    static const Sockets::TlsClientContext context =
        keyedWithX25519(Sockets::TlsClientContext::trustingCaPem(
            TestCertificates::certificates().root.certificate));
    return context;
}

// The client context for a benchmark's argument: 12 speaks TLS 1.2 at most, 13 TLS 1.3.
inline const Sockets::TlsClientContext& clientContext(std::int64_t version) {
    static const Sockets::TlsClientContext tls12 = [] {
        Sockets::TlsClientContext context =
            keyedWithX25519(Sockets::TlsClientContext::trustingCaPem(
                TestCertificates::certificates().root.certificate));
        SSL_CTX_set_max_proto_version(context.state()->context, TLS1_2_VERSION);
        return context;
    }();
    return version == 12 ? tls12 : clientContext();
}

// Both ends of one plain loopback connection.
struct PlainPair {
    Sockets::Socket client{Sockets::invalidSocket};
    Sockets::Socket server{Sockets::invalidSocket};
};

class Loopback {
  public:
    Loopback() {
        listener.bind();
        listener.listen();
    }
    PlainPair pair() {
        PlainPair made;
        made.client = TestSupport::rawConnect("127.0.0.1", listener.localPort());
        made.server = listener.accept();
        return made;
    }
    // The listening port, and the next connection made to it, for clients that connect by
    // themselves.
    std::uint16_t port() const { return listener.localPort().number(); }
    Sockets::Socket accept() { return listener.accept(); }

  private:
    Sockets::SocketListener listener{0, Sockets::IP4};
};

// One raw OpenSSL connection over a descriptor, with the library's contexts.
struct RawSsl {
    SSL* ssl;
    explicit RawSsl(const Sockets::TlsContext& context, Sockets::SocketHandle fd)
        : ssl(SSL_new(context.state()->context)) {
        SSL_set_fd(ssl, static_cast<int>(fd));
    }
    RawSsl(const RawSsl&) = delete;
    RawSsl& operator=(const RawSsl&) = delete;
    ~RawSsl() { SSL_free(ssl); }
};

// The client's handshake as the library makes it: the server's name checked against its
// certificate.
inline bool rawClientHandshake(RawSsl& raw) {
    SSL_set1_host(raw.ssl, "localhost");
    return SSL_connect(raw.ssl) == 1;
}

// "TLSv1.3 TLS_AES_256_GCM_SHA384": what a connection agreed on.
inline std::string agreed(const SSL* ssl) {
    return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
}

}  // namespace TlsBench
