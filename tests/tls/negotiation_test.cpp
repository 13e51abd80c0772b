// What the two ends agree on besides the protocol version: the ALPN protocol, and the TLS 1.2
// cipher suites they offer and accept by default or once widened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "sockets/lines.h"
#include "sockets/tls/openssl/state.h"
#include "tests/support/log_capture.h"
#include "tests/tls/tls_support.h"

namespace {

using Sockets::TlsClientContext;
using Sockets::TlsConnecter;
using Sockets::TlsListener;
using Sockets::TlsServerContext;
using testing::HasSubstr;

// Connects to the listener and echoes one string; true when it came back.
bool served(TlsConnecter& connecter, const TlsListener& listener) {
    // The steps short-circuit, so a refused handshake gives false at the connect and leaves its
    // reason in the connecter for the caller to check.
    return connecter.connectToServer("localhost", Sockets::portNumberFor(listener.localPort())) &&
           connecter.sendString("hello", '\0') && connecter.recvString('\0') == "hello";
}

// The server's ALPN protocol seen by its handler, echoed back after the string.
struct AlpnEcho {
    // The order of the two replies matters: served() reads the echoed text, and the test then
    // reads the protocol name from the same connection.
    template <typename Connection>
    void operator()(Connection&& tls) const {
        const std::string text = tls.recvString('\0', 1024);
        tls.sendString(text, '\0');
        // With no protocol agreed the name is empty and just the terminator goes out, which the
        // client reads as an empty string.
        tls.sendString(tls.alpnProtocol(), '\0');
    }
};

struct AlpnCase {
    const char* name;
    std::vector<std::string> server;
    std::vector<std::string> client;
    bool served;
    const char* agreed;
    // Both ends are searched for this text: the client's error text and the server's log.
    const char* reason;  // in both ends' reasons when not served
};

class TlsAlpn : public testing::TestWithParam<AlpnCase> {};

// Each row sets both ALPN lists before the listener and the connecter are made from the contexts.
// A served row compares the protocol as each end sees it; a refused row looks for the same reason
// at both ends.
TEST_P(TlsAlpn, AgreesOnTheServersFirstChoiceOrRefuses) {
    const AlpnCase& c = GetParam();
    TestSupport::LogCapture log;
    TlsServerContext server = TlsSupport::serverContext();
    ASSERT_TRUE(server.setAlpnProtocols(c.server));
    TlsClientContext client = TlsSupport::clientContext();
    ASSERT_TRUE(client.setAlpnProtocols(c.client));
    TlsListener listener(0, Sockets::IP4, server);
    ASSERT_TRUE(listener.start(AlpnEcho{}));
    TlsConnecter connecter(client);

    EXPECT_EQ(served(connecter, listener), c.served) << connecter.tlsErrorText();
    if (c.served) {
        EXPECT_EQ(connecter.alpnProtocol(), c.agreed);
        // This is the handler's second string, so it can be read only after served() has taken the
        // first.
        EXPECT_EQ(connecter.recvString('\0'), c.agreed) << "the server's side";
    } else {
        EXPECT_FALSE(connecter.validState());
        EXPECT_THAT(connecter.tlsErrorText(), HasSubstr(c.reason));
        // The server fails on a thread of its own, perhaps after the client has returned, so the
        // log is waited for before it is read.
        EXPECT_TRUE(log.waitFor(c.reason)) << log.text();
        EXPECT_THAT(log.text(), HasSubstr(Sockets::Lines::handshakeFailed.with("127.0.0.1:")));
        EXPECT_EQ(connecter.alpnProtocol(), "");
    }
}

// In servers_preference the client lists http/1.1 first and the server h2, and h2 is agreed, so
// the server's order decides. Lists with nothing in common refuse the connection, but an empty
// list at either end still connects, with an empty protocol name.
INSTANTIATE_TEST_SUITE_P(
    Tls, TlsAlpn,
    testing::Values(
        AlpnCase{"servers_preference", {"h2", "http/1.1"}, {"http/1.1", "h2"}, true, "h2", ""},
        AlpnCase{"the_one_in_common", {"h2", "http/1.1"}, {"http/1.1"}, true, "http/1.1", ""},
        AlpnCase{"mismatch_refused",
                 {"h2"},
                 {"spdy/3", "http/1.1"},
                 false,
                 "",
                 "no application protocol"},
        AlpnCase{"client_offers_none", {"h2"}, {}, true, "", ""},
        AlpnCase{"server_takes_none", {}, {"h2"}, true, "", ""}),
    [](const testing::TestParamInfo<AlpnCase>& row) { return std::string(row.param.name); });

TEST(TlsAlpn, ANameOfNoneOrOver255BytesFailsTheContext) {
    // ALPN carries each name behind a one-byte length, so 0 and 256 are the nearest lengths
    // outside the range. The valid h2 beside the bad name shows that one bad entry fails the whole
    // call.
    for (const std::string& bad : {std::string(), std::string(256, 'x')}) {
        TestSupport::LogCapture log;
        TlsClientContext client = TlsSupport::clientContext();
        EXPECT_FALSE(client.setAlpnProtocols({"h2", bad}));
        EXPECT_FALSE(client.valid());
        EXPECT_EQ(client.errorText(),
                  "setting the ALPN protocols: a protocol name must be 1 to 255 bytes long");
    }
}

// Suites of every kind, for TLS 1.2: the client speaks no later version.
constexpr const char* cbcSuites =
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA";
// These suites have no ephemeral key exchange and so no forward secrecy; the two GCM ones are
// refused by default although they are AEAD.
constexpr const char* staticRsaSuites = "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256";

struct SuiteCase {
    const char* name;
    // The certificate's key limits the usable suites: ECDHE-ECDSA needs an EC key, ECDHE-RSA and
    // static RSA an RSA key. The CBC list names both kinds so that it can be tried with either
    // certificate.
    bool rsaCertificate;
    const char* serverSuites;  // nullptr: the default
    const char* clientSuites;  // nullptr: the default
    bool served;
};

class TlsSuites : public testing::TestWithParam<SuiteCase> {};

TEST_P(TlsSuites, OnlyForwardSecretAeadSuitesUnlessWidened) {
    const SuiteCase& c = GetParam();
    TestSupport::LogCapture log;
    TlsServerContext server = TlsSupport::serverContext(
        c.rsaCertificate ? TestCertificates::rsaServer() : TestCertificates::certificates().server);
    if (c.serverSuites != nullptr) {
        ASSERT_TRUE(server.setTls12Ciphers(c.serverSuites));
    }
    TlsClientContext client = TlsSupport::clientContext();
    // Capping the client is enough to hold the connection at TLS 1.2. Under TLS 1.3 the ends would
    // agree on a suite from a separate list, and the lists under test would have no effect.
    SSL_CTX_set_max_proto_version(client.state()->context, TLS1_2_VERSION);
    if (c.clientSuites != nullptr) {
        ASSERT_TRUE(client.setTls12Ciphers(c.clientSuites));
    }
    TlsListener listener(0, Sockets::IP4, server);
    ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
    TlsConnecter connecter(client);

    EXPECT_EQ(served(connecter, listener), c.served) << connecter.tlsErrorText();
    if (c.served) {
        EXPECT_EQ(connecter.protocolVersion(), "TLSv1.2");
    } else {
        // The reasons differ by end: the server knows that no cipher was shared, while the client
        // learns only of the handshake failure alert.
        EXPECT_THAT(connecter.tlsErrorText(), HasSubstr("handshake failure"));
        EXPECT_TRUE(log.waitFor("failed: no shared cipher")) << log.text();
    }
}

// The refused rows widen one end and leave the other at its default, so they show that each end's
// default refuses by itself. The last two rows give the server OpenSSL's DEFAULT list, and the
// same client lists are then served.
INSTANTIATE_TEST_SUITE_P(
    Tls, TlsSuites,
    testing::Values(SuiteCase{"defaults_agree_ec", false, nullptr, nullptr, true},
                    SuiteCase{"defaults_agree_rsa", true, nullptr, nullptr, true},
                    SuiteCase{"cbc_client_refused", false, nullptr, cbcSuites, false},
                    SuiteCase{"cbc_client_refused_rsa", true, nullptr, cbcSuites, false},
                    SuiteCase{"static_rsa_client_refused", true, nullptr, staticRsaSuites, false},
                    SuiteCase{"cbc_server_refused", false, cbcSuites, nullptr, false},
                    SuiteCase{"widened_server_takes_cbc", false, "DEFAULT", cbcSuites, true},
                    SuiteCase{"widened_server_takes_static_rsa", true, "DEFAULT", staticRsaSuites,
                              true}),
    [](const testing::TestParamInfo<SuiteCase>& row) { return std::string(row.param.name); });

// Every TLS 1.2 suite that a default context offers or accepts has ECDHE and an AEAD cipher.
TEST(TlsSuites, TheDefaultsAreForwardSecretAeadOnly) {
    // The contexts are kept in named variables because the loop below works on raw pointers taken
    // from them.
    const TlsServerContext server = TlsSupport::serverContext();
    const TlsClientContext client = TlsSupport::clientContext();
    for (SSL_CTX* context : {server.state()->context, client.state()->context}) {
        const STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(context);
        int tls12 = 0;
        for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
            const SSL_CIPHER* suite = sk_SSL_CIPHER_value(suites, i);
            // A TLS 1.3 suite does not name its key exchange, so OpenSSL reports it as any; the
            // ECDHE check would fail on it.
            if (SSL_CIPHER_get_kx_nid(suite) == NID_kx_any) {
                continue;  // a TLS 1.3 suite
            }
            ++tls12;
            EXPECT_EQ(SSL_CIPHER_get_kx_nid(suite), NID_kx_ecdhe) << SSL_CIPHER_get_name(suite);
            EXPECT_EQ(SSL_CIPHER_is_aead(suite), 1) << SSL_CIPHER_get_name(suite);
        }
        // Without this count, a list with no TLS 1.2 suite would pass with nothing checked.
        EXPECT_GT(tls12, 0);
    }
}

TEST(TlsSuites, AListThatNamesNoSuiteFailsTheContext) {
    TestSupport::LogCapture log;
    TlsServerContext server = TlsSupport::serverContext();
    // OpenSSL reports an error when a cipher string matches nothing, and the context then stays
    // invalid and keeps the reason.
    EXPECT_FALSE(server.setTls12Ciphers("NO-SUCH-SUITE"));
    EXPECT_FALSE(server.valid());
    EXPECT_EQ(server.errorText(),
              "setting the TLS 1.2 cipher suites NO-SUCH-SUITE: no cipher match");
}

}  // namespace
