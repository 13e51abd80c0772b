// Certificates for the TLS tests, made with OpenSSL's API: EC P-256 keys, SHA-256 signatures.
#include "tests/tls/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace TestCertificates {

namespace {

// The live OpenSSL objects are kept beside the PEM text because signing another certificate or
// revoking this one needs them; callers outside get only the text.
struct Made {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;
    Pem pem;
};

// Filled by position in the calls below, as in {"localhost", localNames, false, false, -30, -1},
// so a new field belongs at the end or shifts the meaning of those lists.
struct Request {
    std::string commonName;
    std::string altNames;  // "DNS:localhost,IP:127.0.0.1", or empty
    bool authority = false;
    // Has no effect when authority is set: make() gives an authority no extended key usage.
    bool clientUse = false;
    // Both limits are days counted from now, negative for the past. The default start of yesterday
    // makes a certificate valid at once.
    long fromDays = -1;
    long untilDays = 30;
    bool rsa = false;  // an RSA key in place of EC P-256
};

// The exception leaves through certificates() or rsaServer(); their static stays unset then, and
// the next call tries again.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("making a test certificate failed at ") + what);
    }
}

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
    check(extension != nullptr, "an extension");
    // Adds a copy at the end of the list (-1), so the extension made here is still ours to free.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// The text written to a memory BIO, which is freed.
std::string takeText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text has to be copied before the BIO is freed.
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

// Writes the certificate if there is one and the key otherwise, so callers pass null for the
// other. The key is written unencrypted.
std::string toPem(X509* certificate, EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (certificate != nullptr) {
        PEM_write_bio_X509(bio, certificate);
    } else {
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    return takeText(bio);
}

// Makes a key and a certificate for it, signed by issuer, or by its own key when issuer is null.
Made make(const Request& request, const Made* issuer) {
    // Counts across all issuers. A CRL entry names a certificate by its serial number, so a
    // repeated one would revoke a second certificate of the same root.
    static long serial = 1;
    Made made;
    made.key.reset(request.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(made.key != nullptr, "the key");
    made.certificate.reset(X509_new(), X509_free);
    X509* certificate = made.certificate.get();
    // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    // The offset is in seconds: -30 days gives -2592000.
    X509_gmtime_adj(X509_getm_notBefore(certificate), request.fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), request.untilDays * 86400);
    X509_set_pubkey(certificate, made.key.get());
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(request.commonName.c_str()),
                               -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer->certificate.get() : certificate;
    // For a self-signed certificate this reads back the subject set just above, so the subject
    // must come first.
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));

    X509V3_CTX context;
    X509V3_set_ctx(&context, signer, certificate, nullptr, nullptr, 0);
    addExtension(certificate, &context, NID_basic_constraints,
                 request.authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(certificate, &context, NID_key_usage,
                 request.authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    // Hashes the public key already set on the certificate. The next extension copies this
    // identifier from the issuer, which has one because every certificate made here gets it.
    addExtension(certificate, &context, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
        addExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
    }
    if (!request.authority) {
        addExtension(certificate, &context, NID_ext_key_usage,
                     request.clientUse ? "clientAuth" : "serverAuth");
    }
    if (!request.altNames.empty()) {
        addExtension(certificate, &context, NID_subject_alt_name, request.altNames);
    }
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : made.key.get();
    // Signing comes last because the signature covers every field and extension set before it. The
    // call returns the signature's length, or 0 on failure.
    check(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "the signature");
    made.pem.certificate = toPem(certificate, nullptr);
    made.pem.key = toPem(nullptr, made.key.get());
    return made;
}

// A CRL of issuer, revoking each certificate of revoked for a key compromise.
std::string makeCrl(const Made& issuer, const std::initializer_list<const Made*>& revoked) {
    const std::shared_ptr<X509_CRL> crl(X509_CRL_new(), X509_CRL_free);
    check(crl != nullptr, "the CRL");
    // Again counted from zero: 1 means a v2 CRL, which the reason extension on its entries
    // requires.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.certificate.get()));
    // Given null, the call allocates a new time, which the pointer frees; the setters below take
    // copies.
    const std::shared_ptr<ASN1_TIME> lastUpdate(X509_gmtime_adj(nullptr, -86400), ASN1_TIME_free);
    const std::shared_ptr<ASN1_TIME> nextUpdate(X509_gmtime_adj(nullptr, 30 * 86400),
                                                ASN1_TIME_free);
    X509_CRL_set1_lastUpdate(crl.get(), lastUpdate.get());
    X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get());
    for (const Made* made : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(made->certificate.get()));
        X509_REVOKED_set_revocationDate(entry, lastUpdate.get());
        ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
        ASN1_ENUMERATED_set(reason, 1);  // keyCompromise
        X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason, 0, 0);
        ASN1_ENUMERATED_free(reason);
        // The list takes ownership of entry, so it is not freed here, unlike reason, which was
        // only encoded into it.
        check(X509_CRL_add0_revoked(crl.get(), entry) == 1, "a CRL entry");
    }
    // Orders the entries by serial number, which must happen before signing since the signature
    // covers the list.
    X509_CRL_sort(crl.get());
    check(X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0, "the CRL's signature");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(bio, crl.get());
    return takeText(bio);
}

const std::string localNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

// One root per process, shared by certificates() and rsaServer(), so a client that trusts
// Set::root accepts the RSA server's chain too.
const Made& testRoot() {
    static const Made root = make({"Sockets Test Root", "", true}, nullptr);
    return root;
}

// Certificates that only need handing out are reduced to PEM at once; the roots and the two
// revoked ones stay whole until they have signed or been listed in the CRL.
Set makeSet() {
    Set set;
    const Made& root = testRoot();
    const Made otherRoot = make({"Sockets Other Root", "", true}, nullptr);
    set.root = root.pem;
    set.otherRoot = otherRoot.pem;
    set.server = make({"localhost", localNames}, &root).pem;
    // Valid from 30 days ago until yesterday.
    set.expired = make({"localhost", localNames, false, false, -30, -1}, &root).pem;
    set.otherHost = make({"other.example", "DNS:other.example"}, &root).pem;
    set.selfSigned = make({"localhost", localNames}, nullptr).pem;
    set.client = make({"test client", "", false, true}, &root).pem;
    set.strangeClient = make({"strange client", "", false, true}, &otherRoot).pem;
    const Made revokedServer = make({"localhost", localNames}, &root);
    const Made revokedClient = make({"revoked client", "", false, true}, &root);
    set.revokedServer = revokedServer.pem;
    set.revokedClient = revokedClient.pem;
    set.rootCrl = makeCrl(root, {&revokedServer, &revokedClient});
    return set;
}

}  // namespace

// The set is built by the first call, while other threads calling meanwhile wait; the reference
// stays good until the process exits.
const Set& certificates() {
    static const Set set = makeSet();
    return set;
}

const Pem& rsaServer() {
    static const Pem pem =
        make({"localhost", localNames, false, false, -1, 30, true}, &testRoot()).pem;
    return pem;
}

// The process id keeps test programs running side by side apart, but within one process a repeated
// name overwrites the earlier file. Nothing here deletes it.
std::string writeTemporary(const std::string& name, const std::string& text) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("sockets-tls-" + std::to_string(getpid()) + "-" + name);
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the path is returned.
    std::ofstream(path) << text;
    return path.string();
}

}  // namespace TestCertificates
