// Making and configuring the shared TLS contexts.
#include "sockets/tls/context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "logging/logger.h"
#include "sockets/basics.h"
#include "sockets/lines.h"
#include "sockets/tls/openssl/state.h"
#include "sockets/tls/openssl/system_store.h"

namespace Sockets {

namespace TlsDetail {

// Makes and configures the SSL_CTX that connections share, and records the first thing that goes
// wrong. The constructor creates the context with its defaults; later steps load certificates,
// trusted CAs, cipher lists and ALPN names into it. Most steps check valid() first and go through
// failed() when OpenSSL refuses, so after one failure those steps return at once. Failure texts
// come from queuedErrorText, which takes the oldest entry of the calling thread's OpenSSL error
// queue and empties the rest, so it must run on the thread that made the failing call.
std::string queuedErrorText(const std::string& fallback, long verifyResult) {
    const unsigned long first = ERR_get_error();
    // The other entries go too: SSL_get_error consults this queue, so a leftover would distort the
    // result of a later call.
    ERR_clear_error();
    if (first == 0) {
        return fallback;
    }
    std::string text;
    if (ERR_SYSTEM_ERROR(first)) {
        // A failed system call (a file that cannot be opened): the system's own words for its
        // error number (errno, or on Windows GetLastError's).
        text = errorText(static_cast<int>(ERR_GET_REASON(first)));
    } else {
        const char* reason = ERR_reason_error_string(first);
        // OpenSSL has no text for some codes and then returns null, which must not reach the
        // string.
        text = reason != nullptr ? reason : fallback;
    }
    // The general reason does not say what was wrong with the certificate, so the verify result is
    // added, as in "certificate verify failed: certificate has expired". Callers without a
    // connection pass X509_V_OK, which leaves it out.
    if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
        ERR_GET_REASON(first) == SSL_R_CERTIFICATE_VERIFY_FAILED && verifyResult != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verifyResult);
    }
    return text;
}

}  // namespace TlsDetail

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using MemoryBio = std::unique_ptr<BIO, BioFree>;

// The BIO reads text in place without copying it, so text must outlive the BIO.
MemoryBio readOnlyBio(const std::string& text) {
    return MemoryBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The PEM certificates of text, in order, handed one by one to use; false when there is none or
// use refuses one.
template <typename Use>
bool eachCertificate(const std::string& text, Use use) {
    MemoryBio bio = readOnlyBio(text);
    int count = 0;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        const bool used = use(certificate, count++);
        // Drops the reader's reference whether or not use accepted the certificate; what use calls
        // must therefore take a reference of its own, as the SSL_CTX and X509_STORE calls below
        // do.
        X509_free(certificate);
        if (!used) {
            return false;
        }
    }
    // The end of the text shows as a "no start line" error: not a failure once one was read.
    if (count > 0) {
        ERR_clear_error();
    }
    // When nothing was read the error stays queued, so that the caller's failed() can give it as
    // the reason.
    return count > 0;
}

// The server's choice among the client's ALPN protocols: the first of the server's own that the
// client offered. A client that offered only others is refused.
int selectAlpnProtocol(SSL* /*ssl*/, const unsigned char** out, unsigned char* outLength,
                       const unsigned char* offered, unsigned int offeredLength, void* state) {
    // The state is the pointer that setAlpnProtocols registered, so it must stay alive while
    // handshakes use this callback.
    const std::vector<unsigned char>& ours =
        static_cast<const TlsDetail::ContextState*>(state)->alpnProtocols;
    unsigned char* chosen = nullptr;
    unsigned char chosenLength = 0;
    // The order of the first list decides: with ours "h2", "http/1.1" and an offer of "http/1.1",
    // "h2", the choice is "h2". Without a match the call still sets chosen, so the out parameters
    // are written only after OPENSSL_NPN_NEGOTIATED.
    if (offeredLength > 0 && SSL_select_next_proto(&chosen, &chosenLength, ours.data(),
                                                   static_cast<unsigned int>(ours.size()), offered,
                                                   offeredLength) == OPENSSL_NPN_NEGOTIATED) {
        *out = chosen;
        *outLength = chosenLength;
        return SSL_TLSEXT_ERR_OK;
    }
    // Ends the handshake with an alert. A client that sends no ALPN extension does not get here,
    // since OpenSSL then skips the callback.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

// An OpenSSL failure is recorded, not thrown: the object still exists, and the caller learns of it
// from valid() and errorText().
TlsContext::TlsContext(bool client) : shared(std::make_shared<TlsDetail::ContextState>()) {
    shared->client = client;
    shared->context = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
    if (shared->context == nullptr) {
        failed("making the context");
        return;
    }
    SSL_CTX* context = shared->context;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // sendSome sends what one record holds; a send retried after a time-out may come from
    // another place in the caller's buffer.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // This list governs TLS 1.2 only; the TLS 1.3 suites have a setting of their own and keep
    // OpenSSL's defaults.
    if (SSL_CTX_set_cipher_list(context, defaultTls12Ciphers) != 1) {
        failed("setting the TLS 1.2 cipher suites");
        return;
    }
    if (!client) {
        // TLS 1.3 tickets go out in front of the connection's first write (see sendSome), never
        // right after the handshake: a client that only sends would leave them unread, and
        // closing a socket with unread data resets the connection, which throws away what the
        // client sent last if the server has not taken it yet.
        SSL_CTX_set_num_tickets(context, 0);
        SSL_CTX_sess_set_cache_size(context,
                                    static_cast<long>(TlsServerContext::defaultSessionCacheSize));
        // Sessions of this context only; also required to resume when client certificates are
        // verified.
        static constexpr std::array<unsigned char, 7> sessionContext{'S', 'o', 'c', 'k',
                                                                     'e', 't', 's'};
        SSL_CTX_set_session_id_context(context, sessionContext.data(),
                                       static_cast<unsigned int>(sessionContext.size()));
    }
}

// One failed step makes this false even though the SSL_CTX exists, so that a half-configured
// context does not pass for a ready one.
bool TlsContext::valid() const {
    return shared->context != nullptr && shared->error.empty();
}

std::string TlsContext::errorText() const {
    return shared->error;
}

// Returns false so that a step can end with "return failed(...)". A given reason is for checks
// made here, which leave nothing in OpenSSL's queue; without one the queue is read and emptied.
bool TlsContext::failed(const std::string& step, const std::string& given) {
    const std::string reason =
        given.empty() ? TlsDetail::queuedErrorText("failed", X509_V_OK) : given;
    // Keeps the first failure, while each one is still reported below. A bad ALPN name, for
    // example, gives "setting the ALPN protocols: a protocol name must be 1 to 255 bytes long".
    if (shared->error.empty()) {
        shared->error = step + ": " + reason;
    }
    report(Lines::contextFailed, {step, reason});
    return false;
}

// The chain file holds the context's own certificate first, then its issuers in order. The
// certificate is loaded before the key so that the two can be compared.
bool TlsContext::useCertificateFiles(const std::string& chainFile, const std::string& keyFile) {
    if (!valid()) {
        return false;
    }
    SSL_CTX* context = shared->context;
    if (SSL_CTX_use_certificate_chain_file(context, chainFile.c_str()) != 1) {
        return failed("reading the certificate chain " + chainFile);
    }
    if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return failed("reading the private key " + keyFile);
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        return failed("matching the private key to the certificate");
    }
    return true;
}

bool TlsContext::useCertificatePem(const std::string& chainPem, const std::string& keyPem) {
    if (!valid()) {
        return false;
    }
    SSL_CTX* context = shared->context;
    // Issuers are appended below, so those of an earlier call would otherwise mix with the new
    // ones.
    SSL_CTX_clear_chain_certs(context);
    const bool chained = eachCertificate(chainPem, [context](X509* certificate, int index) {
        // In a text of three certificates, index 0 becomes the context's own, and 1 and 2 are sent
        // after it as its issuers.
        return index == 0 ? SSL_CTX_use_certificate(context, certificate) == 1
                          : SSL_CTX_add1_chain_cert(context, certificate) == 1;
    });
    if (!chained) {
        return failed("reading the certificate chain");
    }
    MemoryBio bio = readOnlyBio(keyPem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) {
        return failed("reading the private key");
    }
    const int used = SSL_CTX_use_PrivateKey(context, key);
    // The context took its own reference if it accepted the key, so this one is released on
    // success and failure alike.
    EVP_PKEY_free(key);
    if (used != 1) {
        return failed("using the private key");
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        return failed("matching the private key to the certificate");
    }
    return true;
}

// OpenSSL skips names it does not know, and the call fails only when no usable suite is left.
bool TlsContext::setTls12Ciphers(const std::string& cipherList) {
    if (!valid()) {
        return false;
    }
    if (SSL_CTX_set_cipher_list(shared->context, cipherList.c_str()) != 1) {
        return failed("setting the TLS 1.2 cipher suites " + cipherList);
    }
    return true;
}

bool TlsContext::setAlpnProtocols(const std::vector<std::string>& protocols) {
    if (!valid()) {
        return false;
    }
    std::vector<unsigned char> wire;
    for (const std::string& protocol : protocols) {
        // Each name is preceded by its length in a single byte, which limits it to 255, and ALPN
        // does not allow an empty name.
        if (protocol.empty() || protocol.size() > 255) {
            return failed("setting the ALPN protocols",
                          "a protocol name must be 1 to 255 bytes long");
        }
        // "h2" and "http/1.1" become 2, 'h', '2', 8 and the eight letters: 12 bytes in all.
        wire.push_back(static_cast<unsigned char>(protocol.size()));
        wire.insert(wire.end(), protocol.begin(), protocol.end());
    }
    SSL_CTX* context = shared->context;
    if (shared->client) {
        // 0 is success here.
        if (SSL_CTX_set_alpn_protos(context, wire.data(), static_cast<unsigned int>(wire.size())) !=
            0) {
            return failed("setting the ALPN protocols");
        }
        return true;
    }
    // Stored before the callback is registered, because selectAlpnProtocol reads the list from the
    // shared state at each handshake.
    shared->alpnProtocols = wire;
    // With an empty list the callback would refuse every client that offers ALPN; removing it lets
    // them connect without an agreed protocol.
    if (wire.empty()) {
        SSL_CTX_set_alpn_select_cb(context, nullptr, nullptr);
    } else {
        SSL_CTX_set_alpn_select_cb(context, selectAlpnProtocol, shared.get());
    }
    return true;
}

bool TlsContext::trustFile(const std::string& path) {
    if (!valid()) {
        return false;
    }
    if (SSL_CTX_load_verify_locations(shared->context, path.c_str(), nullptr) != 1) {
        return failed("reading the CA file " + path);
    }
    return true;
}

// OpenSSL looks certificates up here by the hash of their subject name, and only when a
// verification needs them, so success does not show that the directory holds a usable CA.
bool TlsContext::trustDirectory(const std::string& path) {
    if (!valid()) {
        return false;
    }
    if (SSL_CTX_load_verify_locations(shared->context, nullptr, path.c_str()) != 1) {
        return failed("reading the CA directory " + path);
    }
    return true;
}

bool TlsContext::trustPem(const std::string& pem) {
    if (!valid()) {
        return false;
    }
    // The store is borrowed from the context and must not be freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(shared->context);
    if (!eachCertificate(pem, [store](X509* certificate, int /*index*/) {
            return X509_STORE_add_cert(store, certificate) == 1;
        })) {
        return failed("reading the CA certificates");
    }
    return true;
}

TlsClientContext::TlsClientContext() : TlsClientContext(true) {}

// Without the system store the context starts out trusting no CA, which lets the trusting...
// functions below add just the ones they are given.
TlsClientContext::TlsClientContext(bool systemStore) : TlsContext(true) {
    if (!valid()) {
        return;
    }
    SSL_CTX_set_verify(state()->context, SSL_VERIFY_PEER, nullptr);
    if (systemStore && !TlsDetail::trustSystemStore(state()->context)) {
        failed("reading the system's CA store");
    }
}

// Returns the context even when the file could not be read; the caller must check valid().
TlsClientContext TlsClientContext::trustingCaFile(const std::string& path) {
    TlsClientContext context(false);
    context.trustFile(path);
    return context;
}

TlsClientContext TlsClientContext::trustingCaDirectory(const std::string& path) {
    TlsClientContext context(false);
    context.trustDirectory(path);
    return context;
}

TlsClientContext TlsClientContext::trustingCaPem(const std::string& pem) {
    TlsClientContext context(false);
    context.trustPem(pem);
    return context;
}

// Works without checking valid(), hence the null check. The flag is kept beside OpenSSL's own
// setting because the engine's verificationOff reads it.
void TlsClientContext::insecureSkipVerification() {
    state()->skipVerification = true;
    if (state()->context != nullptr) {
        SSL_CTX_set_verify(state()->context, SSL_VERIFY_NONE, nullptr);
    }
}

TlsServerContext::TlsServerContext() : TlsContext(false) {}

TlsServerContext TlsServerContext::fromFiles(const std::string& chainFile,
                                             const std::string& keyFile) {
    TlsServerContext context;
    context.useCertificateFiles(chainFile, keyFile);
    return context;
}

TlsServerContext TlsServerContext::fromPem(const std::string& chainPem, const std::string& keyPem) {
    TlsServerContext context;
    context.useCertificatePem(chainPem, keyPem);
    return context;
}

// SSL_VERIFY_PEER alone would let in a client that sends no certificate. Both callers have just
// had a trust step succeed, so the SSL_CTX exists.
void TlsServerContext::requirePeerCertificate() {
    SSL_CTX_set_verify(state()->context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       nullptr);
}

bool TlsServerContext::requireClientCertificates(const std::string& caFile) {
    if (!trustFile(caFile)) {
        return false;
    }
    // Tells clients which issuers are accepted, so that one with several certificates picks.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str())) {
        // The context takes ownership of names, so they are not freed here.
        SSL_CTX_set_client_CA_list(state()->context, names);
    }
    // The issuer list is only a hint to clients: failing to load it does not fail the step, and
    // its errors must not linger in the queue.
    ERR_clear_error();
    requirePeerCertificate();
    return true;
}

bool TlsServerContext::setSessionCacheSize(std::size_t sessions) {
    if (!valid()) {
        return false;
    }
    SSL_CTX* context = state()->context;
    if (sessions == 0) {
        // A size of 0 would mean no bound to the TLS library.
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
        return true;
    }
    // Set each time, so that a size given after an earlier 0 turns the cache on again.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    // Where long has 32 bits, 3000000000 would turn negative in the cast; it is cut to 2147483647
    // first.
    SSL_CTX_sess_set_cache_size(context,
                                static_cast<long>(std::min<std::size_t>(sessions, LONG_MAX)));
    return true;
}

// Unlike the file version, this sets no list of accepted issuers for clients to choose by.
bool TlsServerContext::requireClientCertificatesPem(const std::string& caPem) {
    if (!trustPem(caPem)) {
        return false;
    }
    requirePeerCertificate();
    return true;
}

}  // namespace Sockets
