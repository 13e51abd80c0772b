#pragma once

/// @file
/// TLS contexts: the settings, certificates and trust that many TLS connections share.

#include "logging/requires_cxx20.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Sockets {

namespace TlsDetail {
struct ContextState;
}  // namespace TlsDetail

/// What a client context and a server context have in common: the TLS library's context, made
/// once and shared by every connection made with it (and by every copy of the object). Only
/// TLS 1.2 and later are spoken. Configure a context before the first connection uses it; from
/// then on any number of threads may make connections with it at once.
///
/// A step that fails (a file that cannot be read, a key that does not match its certificate)
/// returns false, logs "\n  -- TLS context failed: " and the TLS library's reason, and leaves the
/// context unusable: valid() reads false, errorText() gives the reason, and every connection made
/// with it fails its handshake.
class TlsContext {
  public:
    /// True while every step so far succeeded.
    bool valid() const;
    /// The reason of the first step that failed; empty while valid().
    std::string errorText() const;

    /// The certificate chain (the certificate first, then the intermediates) and its private key,
    /// from PEM files. A server presents it; a client presents it when a server asks for one.
    bool useCertificateFiles(const std::string& chainFile, const std::string& keyFile);
    /// The same from PEM text in memory.
    bool useCertificatePem(const std::string& chainPem, const std::string& keyPem);

    /// The cipher suites that TLS 1.2 offers and accepts by default: only forward-secret AEAD
    /// suites, ECDHE with AES-GCM or ChaCha20-Poly1305.
    static constexpr const char* defaultTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";
    /// Replaces the TLS 1.2 cipher suites with an OpenSSL cipher list, for example
    /// "DEFAULT" to let in peers that speak only CBC or static-RSA suites (which have no forward
    /// secrecy or are open to padding attacks). TLS 1.3's suites, all AEAD, stay as they are. A
    /// list that names no suite fails the step.
    bool setTls12Ciphers(const std::string& cipherList);

    /// ALPN. On a client context, the protocols offered in every handshake ("h2", "http/1.1");
    /// on a server context, the protocols it speaks, the one it likes best first: it picks the
    /// first of them that the client offered, and refuses a client that offered only others (the
    /// handshake fails with "no application protocol"). A client that offers none is served
    /// without one. Each name is 1 to 255 bytes; an empty list takes no part in ALPN.
    /// TlsSocket::alpnProtocol() reads the one agreed on.
    bool setAlpnProtocols(const std::vector<std::string>& protocols);
    /// Certificate revocation lists, from a PEM file of one or more CRLs: from then on the peer's
    /// certificate is checked against the CRL of its issuer, and a revoked one fails the handshake
    /// with "certificate verify failed: certificate revoked". Once a context has CRLs, a peer
    /// certificate whose issuer has none among them is refused too ("unable to get certificate
    /// CRL"): give every issuer's CRL. May be called more than once; the lists add up.
    bool useCrlFile(const std::string& path);
    /// The same from PEM text in memory.
    bool useCrlPem(const std::string& pem);

    /// Writes the secrets of every connection made with the context from now on to the file at
    /// path, one line each in the key log format that traffic analysers read (appended; a new
    /// file is readable by its owner alone). Anyone holding the file can decrypt those
    /// connections: for debugging only. Logs "\n  -- TLS secrets are being written to " and the
    /// path. False, with the context left as it was, when the file cannot be opened.
    bool writeKeyLog(const std::string& path);

    /// The shared state, for the library's connections.
    const std::shared_ptr<TlsDetail::ContextState>& state() const { return shared; }

  protected:
    /// A context for the client side (true) or the server side.
    explicit TlsContext(bool client);
    /// Records a failed step, logs its line and returns false. The reason is the TLS library's
    /// unless one is given.
    bool failed(const std::string& step, const std::string& reason = {});
    /// Trusts the CA certificates of a PEM file to verify the peer's certificate.
    bool trustFile(const std::string& path);
    /// Trusts the CA certificates of a directory of PEM files with hashed names (as made by
    /// openssl rehash).
    bool trustDirectory(const std::string& path);
    /// Trusts the CA certificates of PEM text.
    bool trustPem(const std::string& pem);

  private:
    std::shared_ptr<TlsDetail::ContextState> shared;
};

/// The client side's context. By default it trusts the system's store of CA certificates, checks
/// the server's certificate against it and the host name given to the connection against the
/// certificate's names, and sends that name in the handshake (SNI).
class TlsClientContext : public TlsContext {
  public:
    /// Trusts the system's store of CA certificates.
    TlsClientContext();
    /// Trusts only the CA certificates in a PEM file.
    static TlsClientContext trustingCaFile(const std::string& path);
    /// Trusts only the CA certificates in a directory of PEM files with hashed names.
    static TlsClientContext trustingCaDirectory(const std::string& path);
    /// Trusts only the CA certificates in PEM text.
    static TlsClientContext trustingCaPem(const std::string& pem);

    /// Turns verification of the server off: its certificate, its issuer and its name are not
    /// checked, so anyone between the two ends can read and change the traffic. For tests only.
    /// Every connection made with the context then logs
    /// "\n  -- TLS verification is off: the server is not authenticated".
    void insecureSkipVerification();

  private:
    explicit TlsClientContext(bool systemStore);
};

/// The server side's context: the server's certificate chain and key, and, when asked for, the
/// CA certificates that a client's certificate must be signed by. The tickets and sessions it
/// issues resume only with the same context (or a copy of it): a new one, made from the same
/// files, gives every client a full handshake.
class TlsServerContext : public TlsContext {
  public:
    /// The certificate chain and private key from PEM files.
    static TlsServerContext fromFiles(const std::string& chainFile, const std::string& keyFile);
    /// The certificate chain and private key from PEM text in memory.
    static TlsServerContext fromPem(const std::string& chainPem, const std::string& keyPem);

    /// Mutual TLS: every client must present a certificate signed by one of the CA certificates
    /// of the PEM file; a client without one, or with another, fails its handshake.
    bool requireClientCertificates(const std::string& caFile);
    /// The same with the CA certificates as PEM text.
    bool requireClientCertificatesPem(const std::string& caPem);

    /// Clients resume their sessions with a short handshake by default: TLS 1.3 tickets and
    /// TLS 1.2 tickets, for which the server keeps nothing, and TLS 1.2 session IDs, which it
    /// keeps in a cache of at most this many sessions, the oldest dropped first.
    static constexpr std::size_t defaultSessionCacheSize = 1024;
    /// Bounds the cache of TLS 1.2 sessions instead; 0 keeps none (tickets still resume).
    bool setSessionCacheSize(std::size_t sessions);

  private:
    TlsServerContext();
    void requirePeerCertificate();
};

}  // namespace Sockets
