// The system's CA certificates on Windows: the certificate store's trusted roots ("ROOT", the
// current user's view, which includes the machine's), copied one by one into OpenSSL's store.
// OpenSSL's own default folders mean nothing there.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "sockets/tls/openssl/system_store.h"

namespace Sockets::TlsDetail {

bool trustSystemStore(SSL_CTX* context) {
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (system == nullptr) {
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    PCCERT_CONTEXT entry = nullptr;
    while ((entry = CertEnumCertificatesInStore(system, entry)) != nullptr) {
        const unsigned char* der = entry->pbCertEncoded;
        X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
        // A root OpenSSL cannot read, or one already added, is passed over: the others still
        // serve.
        if (certificate != nullptr) {
            X509_STORE_add_cert(store, certificate);
            X509_free(certificate);
        }
    }
    ERR_clear_error();
    CertCloseStore(system, 0);
    return true;
}

}  // namespace Sockets::TlsDetail
