// The TLS engine on OpenSSL 3: one connection's calls.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <span>

#include "sockets/tls/engine.h"
#include "sockets/tls/openssl/state.h"

namespace Sockets::TlsDetail {

namespace {

// Runs one connection's TLS calls on the SSL object in its EngineSession. startSession creates
// that object over the connection's BIO, and startClient or startServer must give it a side before
// the handshake and the transfers. When a call does not succeed, outcome turns its result into
// what to wait for or report. The reasons travel in the thread's OpenSSL error queue, so the queue
// must be empty before a call, outcome must follow on the same thread, and takeFailureText comes
// last because it empties the queue.
int clampedCount(std::size_t bytes) {
    return static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
}

bool isAddressLiteral(const std::string& host) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
    ASN1_OCTET_STRING_free(address);
    ERR_clear_error();
    return address != nullptr;
}

}  // namespace

void EngineSessionFree::operator()(EngineSession* session) const noexcept {
    std::default_delete<EngineSession>{}(session);
}

// Returns null with reason filled in on failure; whatever was made by then is freed with the
// session.
EngineSessionPointer startSession(ConnectionState& connection, const ContextState& context,
                                  std::string& reason) {
    ERR_clear_error();
    EngineSessionPointer session(new EngineSession);
    session->ssl.reset(SSL_new(context.context));
    BIO* bio = session->ssl != nullptr ? socketBio(connection) : nullptr;
    if (bio == nullptr) {
        reason = queuedErrorText("out of memory", X509_V_OK);
        return nullptr;
    }
    // The same BIO serves both directions, and the SSL object takes over its single reference.
    SSL_set_bio(session->ssl.get(), bio, bio);
    // Each receive takes what the socket holds, up to the read buffer's size (a little more than a
    // record): about one receive per record, where a record's header and its body would take one
    // each.
    SSL_set_read_ahead(session->ssl.get(), 1);
    return session;
}

void releaseBuffersWhileIdle(EngineSession& session) {
    SSL_set_mode(session.ssl.get(), SSL_MODE_RELEASE_BUFFERS);
}

void releaseEmptyBuffers(EngineSession& session) {
    // OpenSSL refuses this while a record is still being read or written, so no pending data is
    // lost.
    SSL_free_buffers(session.ssl.get());
}

bool verificationOff(const ContextState& context) {
    return context.skipVerification;
}

// Must run before the handshake, which compares the certificate with the name or address set here.
void startClient(EngineSession& session, const std::string& host) {
    SSL* ssl = session.ssl.get();
    SSL_set_connect_state(ssl);
    if (isAddressLiteral(host)) {
        // An address is checked against the certificate's IP addresses and never sent as SNI.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, host.c_str());
        // SSL_set_tlsext_host_name, without the macro's cast; the name is copied.
        std::string name = host;
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data());
    }
}

void startServer(EngineSession& session) {
    SSL_set_accept_state(session.ssl.get());
}

int handshake(EngineSession& session) {
    return SSL_do_handshake(session.ssl.get());
}

int read(EngineSession& session, char* buffer, std::size_t bytes) {
    // SSL_read takes an int, so a larger request is cut to INT_MAX; the caller must go by the
    // count returned.
    return SSL_read(session.ssl.get(), buffer, clampedCount(bytes));
}

int peek(EngineSession& session, char* buffer, std::size_t bytes) {
    return SSL_peek(session.ssl.get(), buffer, clampedCount(bytes));
}

// With the context's partial writes, one call sends at most one record: of 40000 bytes, 16384 at
// first. After wantSend the retry must offer the same bytes again, though they may have moved.
int write(EngineSession& session, const char* data, std::size_t bytes) {
    return SSL_write(session.ssl.get(), data, clampedCount(bytes));
}

int sendCloseNotify(EngineSession& session) {
    // 0 says the close-notify went and the peer's has not come yet, which is all a sending end
    // waits for.
    const int sent = SSL_shutdown(session.ssl.get());
    // Negative results pass unchanged, so that outcome can still interpret them.
    return sent >= 0 ? 1 : sent;
}

Outcome outcome(const EngineSession& session, int result) {
    switch (SSL_get_error(session.ssl.get(), result)) {
        case SSL_ERROR_WANT_READ:
            return Outcome::wantReceive;
        case SSL_ERROR_WANT_WRITE:
            return Outcome::wantSend;
        case SSL_ERROR_ZERO_RETURN:
            return Outcome::closeNotify;
        case SSL_ERROR_SYSCALL:
            // Only peeks, so that the entry is still there for takeFailureText.
            return ERR_peek_error() == 0 ? Outcome::socketFailed : Outcome::failed;
        case SSL_ERROR_SSL:
            return Outcome::alertSent;
        default:
            return Outcome::failed;
    }
}

// Because of read-ahead, bytes may already have left the socket, and waiting for it to become
// readable could then last forever. SSL_has_pending also counts bytes not yet decrypted, so true
// does not promise application data.
bool holdsReceived(const EngineSession& session) {
    return SSL_has_pending(session.ssl.get()) == 1;
}

// Frees OpenSSL's state for the calling thread only, so it has to run on the thread that is done
// with TLS.
void releaseThreadState() {
    OPENSSL_thread_stop();
}

void forgetFailures() {
    // The queue is almost always empty already, and looking at it costs far less than clearing it.
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

bool failedVerification(const EngineSession& session) {
    if (SSL_get_verify_result(session.ssl.get()) != X509_V_OK) {
        return true;
    }
    // A client that sent no certificate leaves the verify result at X509_V_OK, so the queue has to
    // be checked as well, before takeFailureText empties it.
    const unsigned long queued = ERR_peek_error();
    const int reason = ERR_GET_REASON(queued);
    return ERR_GET_LIB(queued) == ERR_LIB_SSL &&
           (reason == SSL_R_CERTIFICATE_VERIFY_FAILED ||
            reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE);
}

std::string takeFailureText(const EngineSession& session, const std::string& fallback,
                            bool withVerification) {
    return queuedErrorText(fallback,
                           withVerification ? SSL_get_verify_result(session.ssl.get()) : X509_V_OK);
}

std::string protocolVersion(const EngineSession& session) {
    return SSL_get_version(session.ssl.get());
}

bool sessionResumed(const EngineSession& session) {
    return SSL_session_reused(session.ssl.get()) == 1;
}

std::string alpnProtocol(const EngineSession& session) {
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(session.ssl.get(), &name, &length);
    // The name is not null-terminated and belongs to OpenSSL, so it is copied by length; with no
    // protocol agreed it is null and the result is empty.
    const std::span<const unsigned char> agreed(name, name != nullptr ? length : 0);
    return {agreed.begin(), agreed.end()};
}

bool ticketsFollowHandshake(const EngineSession& session) {
    return SSL_version(session.ssl.get()) == TLS1_3_VERSION;
}

// Only requests the ticket, which goes out with the next write; it needs a TLS 1.3 server whose
// handshake is complete.
void sendTicket(EngineSession& session) {
    SSL_new_session_ticket(session.ssl.get());
}

// Must come before the handshake; after false, the connection can still do a full one.
bool offerSession(EngineSession& session, const Session& kept) {
    return SSL_SESSION_is_resumable(kept.session) == 1 &&
           SSL_set_session(session.ssl.get(), kept.session) == 1;
}

std::shared_ptr<Session> resumableSession(const EngineSession& session,
                                          const std::shared_ptr<Session>& kept) {
    SSL_SESSION* current = SSL_get0_session(session.ssl.get());
    // A TLS 1.3 client has nothing resumable until a ticket has arrived, so this can be null right
    // after the handshake.
    if (current == nullptr || SSL_SESSION_is_resumable(current) != 1) {
        return nullptr;
    }
    if (kept && kept->session == current) {
        return kept;
    }
    // SSL_get0_session only lends the pointer, so the new Session needs a reference of its own.
    SSL_SESSION_up_ref(current);
    return std::make_shared<Session>(current);
}

}  // namespace Sockets::TlsDetail
