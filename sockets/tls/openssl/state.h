#pragma once

// OpenSSL's objects behind the public classes and the engine, and the helpers that turn its
// errors into text. Only the OpenSSL engine's sources (and tests that reach OpenSSL's context)
// include this header.

#include <openssl/ssl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Sockets::TlsDetail {

// The open key log file of a context; lines from many connections at once go in whole.
struct KeyLog {
    std::mutex mutex;
    std::ofstream file;
};

struct ContextState {
    ContextState() = default;
    ContextState(const ContextState&) = delete;
    ContextState& operator=(const ContextState&) = delete;
    ~ContextState() { SSL_CTX_free(context); }

    SSL_CTX* context = nullptr;
    bool client = false;
    bool skipVerification = false;
    std::string error;
    // Set by writeKeyLog; lives as long as the TLS library's context that writes to it.
    std::unique_ptr<KeyLog> keyLog;
    /// A server's ALPN protocols in order of preference, in the wire's form (each name after its
    /// length byte); empty when it takes part in no ALPN.
    std::vector<unsigned char> alpnProtocols;
};

// A session a client keeps to resume it: one reference to the TLS library's session.
struct Session {
    explicit Session(SSL_SESSION* held) : session(held) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { SSL_SESSION_free(session); }

    SSL_SESSION* session;
};

// The reason of the TLS library's oldest queued error, emptying the queue; fallback when none is
// queued. A failed certificate verification gives its cause too: "certificate verify failed:
// hostname mismatch".
std::string queuedErrorText(const std::string& fallback, long verifyResult);

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The engine's half of one connection: OpenSSL's connection object.
struct EngineSession {
    std::unique_ptr<SSL, SslFree> ssl;
};

struct ConnectionState;

// A BIO that moves OpenSSL's bytes through connection's socket without ever blocking: where the
// socket has nothing to give or no room, it asks OpenSSL to try again, and the TlsSocket waits
// for the socket, under its own time-outs and deadlines, before it does.
BIO* socketBio(ConnectionState& connection);

}  // namespace Sockets::TlsDetail
