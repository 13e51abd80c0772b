// The default client context on Windows trusts the roots of the system's certificate store.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>

#include "sockets/tls/openssl/state.h"
#include "tests/tls/tls_support.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

namespace {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
// Also drops the reference that the object holds on its certificate.
struct ObjectFree {
    void operator()(X509_OBJECT* object) const { X509_OBJECT_free(object); }
};

TEST(TlsSystemStore, TheDefaultClientContextTrustsEveryRootOfTheCertificateStore) {
    const Sockets::TlsClientContext context;
    ASSERT_TRUE(context.valid()) << context.errorText();
    // Borrowed from the context, which must outlive it; it is not freed here.
    X509_STORE* trusted = SSL_CTX_get_cert_store(context.state()->context);
    const Sockets::TlsClientContext alone = TlsSupport::clientContext();

    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_NE(system, nullptr) << GetLastError();
    std::size_t roots = 0;
    PCCERT_CONTEXT entry = nullptr;
    // Each call frees the entry passed in and returns the next, so entry must not be used after
    // that call. The null that ends the loop leaves nothing to free.
    while ((entry = CertEnumCertificatesInStore(system, entry)) != nullptr) {
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy and the
        // entry's own pointer stays put.
        const unsigned char* der = entry->pbCertEncoded;
        const std::unique_ptr<X509, X509Free> root(
            d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded)));
        // An entry that OpenSSL cannot parse is passed over and not counted as a root.
        if (!root) {
            continue;
        }
        ++roots;
        const std::unique_ptr<X509_OBJECT, ObjectFree> wanted(X509_OBJECT_new());
        // Takes a reference of its own, so root and wanted can each be freed independently.
        ASSERT_EQ(X509_OBJECT_set1_X509(wanted.get(), root.get()), 1);
        EXPECT_NE(X509_OBJECT_retrieve_match(X509_STORE_get0_objects(trusted), wanted.get()),
                  nullptr)
            << "root " << roots << " of the certificate store is not trusted";
    }
    CertCloseStore(system, 0);
    // With no root the loop has compared nothing, so the test reports a skip and not a pass. The
    // skip returns here, leaving out the check below as well.
    if (roots == 0) {
        GTEST_SKIP() << "the system's certificate store holds no root";
    }
    // A context given a CA of its own trusts that one alone.
    EXPECT_EQ(
        sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(alone.state()->context))),
        1);
}

}  // namespace
