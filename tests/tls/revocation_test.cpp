// Certificate revocation lists: a revoked server or client certificate is refused with its reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/tls/tls_support.h"

namespace {

using Sockets::TlsContext;
using TestCertificates::Pem;
using TestCertificates::Set;
using testing::HasSubstr;

enum class Form { file, pem };

// One row of the table. The certificates are pointers to members of Set, so a row can name one
// before any certificate is at hand; the test picks it out with set.*.
struct RevocationCase {
    const char* name;
    Pem Set::*serverCertificate;
    Pem Set::*clientCertificate;  // nullptr: no mutual TLS
    bool clientChecks;            // the CRL is given to the client; otherwise to the server
    Form form;
    bool served;
};

// Takes the base class so that one helper serves both client and server contexts.
bool giveCrl(TlsContext& context, Form form) {
    const std::string& crl = TestCertificates::certificates().rootCrl;
    if (form == Form::pem) {
        return context.useCrlPem(crl);
    }
    const std::string path = TestCertificates::writeTemporary("root.crl", crl);
    const bool given = context.useCrlFile(path);
    // Removed whether or not the list was accepted, and before any handshake. The file rows
    // therefore also show that the context keeps what it read and does not go back to the path.
    std::filesystem::remove(path);
    return given;
}

class Revocation : public testing::TestWithParam<RevocationCase> {};

TEST_P(Revocation, RefusesARevokedCertificateWithItsReason) {
    const RevocationCase& c = GetParam();
    const Set& set = TestCertificates::certificates();
    TestSupport::LogCapture log;
    Sockets::TlsServerContext server = TlsSupport::serverContext(set.*c.serverCertificate);
    Sockets::TlsClientContext client = TlsSupport::clientContext();
    if (c.clientCertificate != nullptr) {
        ASSERT_TRUE(server.requireClientCertificatesPem(set.root.certificate));
        const Pem& pem = set.*c.clientCertificate;
        ASSERT_TRUE(client.useCertificatePem(pem.certificate, pem.key));
    }
    // The cast gives both branches the common base type, without which the conditional would not
    // compile. The list goes in before the listener and the connecter are made from the contexts.
    ASSERT_TRUE(giveCrl(c.clientChecks ? static_cast<TlsContext&>(client) : server, c.form));

    Sockets::TlsListener listener(0, Sockets::IP4, server);
    ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
    Sockets::TlsConnecter connecter(client);
    bool served = connecter.connectToServer("localhost", Sockets::TcpPort(listener.localPort()));
    // In TLS 1.3 the client's handshake ends before the server has checked its certificate.
    served = served && connecter.sendString("ping", '\0') && connecter.recvString('\0') == "ping";
    EXPECT_EQ(served, c.served) << connecter.tlsErrorText();
    // Here the client does the checking, so the full reason stands in its own error text.
    if (!c.served && c.clientChecks) {
        EXPECT_THAT(connecter.tlsErrorText(),
                    HasSubstr("certificate verify failed: certificate revoked"));
    }
    // Here the server does the checking. The client learns of it only through the alert, which
    // says no more than that the certificate is revoked; the full reason is in the server's log,
    // which may be written later, hence the wait.
    if (!c.served && !c.clientChecks) {
        EXPECT_THAT(connecter.tlsErrorText(), HasSubstr("revoked"));
        EXPECT_TRUE(log.waitFor("certificate verify failed: certificate revoked")) << log.text();
    }
}

// The two good rows load the same list with a certificate that must pass, so the refusals in the
// other four come from the revocation and not from the mere presence of a list.
INSTANTIATE_TEST_SUITE_P(
    Crl, Revocation,
    testing::Values(
        RevocationCase{"revokedServerFile", &Set::revokedServer, nullptr, true, Form::file, false},
        RevocationCase{"revokedServerPem", &Set::revokedServer, nullptr, true, Form::pem, false},
        RevocationCase{"goodServer", &Set::server, nullptr, true, Form::pem, true},
        RevocationCase{"revokedClientFile", &Set::server, &Set::revokedClient, false, Form::file,
                       false},
        RevocationCase{"revokedClientPem", &Set::server, &Set::revokedClient, false, Form::pem,
                       false},
        RevocationCase{"goodClient", &Set::server, &Set::client, false, Form::pem, true}),
    [](const testing::TestParamInfo<RevocationCase>& row) { return std::string(row.param.name); });

TEST(Revocation, ACrlThatCannotBeReadLeavesTheContextUnusable) {
    TestSupport::LogCapture log;
    Sockets::TlsClientContext client = TlsSupport::clientContext();
    EXPECT_FALSE(client.useCrlPem("not a CRL"));
    // A failed load marks the whole context invalid, so it does not stay usable without the list
    // that was asked for.
    EXPECT_FALSE(client.valid());
    EXPECT_THAT(client.errorText(), HasSubstr("reading the CRLs"));
}

}  // namespace
