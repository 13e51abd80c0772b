#pragma once

/// @file
/// TLS contexts: the settings, certificates and trust that many TLS connections share.

#include "logging/requires_cxx20.h"

#include <memory>
#include <string>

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
    /// Records a failed step, logs its line and returns false.
    bool failed(const std::string& step);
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
/// CA certificates that a client's certificate must be signed by.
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

  private:
    TlsServerContext();
    void requirePeerCertificate();
};

}  // namespace Sockets
