// Certificate revocation lists of a context: the peer's certificate is checked against them.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "sockets/tls/context.h"
#include "sockets/tls/openssl/state.h"

namespace Sockets {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Adds every PEM CRL that bio holds to the context's store and turns the check on; false when
// there is none or the store refuses one.
bool addCrls(SSL_CTX* context, BIO* bio) {
    if (bio == nullptr) {
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int count = 0;
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) {
        const bool added = X509_STORE_add_crl(store, crl) == 1;
        X509_CRL_free(crl);
        if (!added) {
            return false;
        }
        ++count;
    }
    if (count == 0) {
        return false;
    }
    // The end of the text shows as a "no start line" error: not a failure once one was read.
    ERR_clear_error();
    // The peer's own certificate is checked; the CAs above it are trusted as configured.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    return true;
}

}  // namespace

bool TlsContext::useCrlFile(const std::string& path) {
    if (!valid()) {
        return false;
    }
    const std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
    if (!addCrls(shared->context, bio.get())) {
        return failed("reading the CRL file " + path);
    }
    return true;
}

bool TlsContext::useCrlPem(const std::string& pem) {
    if (!valid()) {
        return false;
    }
    const std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!addCrls(shared->context, bio.get())) {
        return failed("reading the CRLs");
    }
    return true;
}

}  // namespace Sockets
