// Handshake outcomes of a TLS listener and a TLS connecter, with certificates made at run time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>

#include "sockets/tls/openssl/state.h"
#include "tests/support/log_capture.h"
#include "tests/tls/loop_support.h"
#include "tests/tls/tls_support.h"

#include "sockets/lines.h"
#include "tests/headers/system_headers.h"

namespace {

using Sockets::TlsClientContext;
using Sockets::TlsConnecter;
using Sockets::TlsListener;
using Sockets::TlsServerContext;
using TestCertificates::Pem;
using TestCertificates::Set;
using testing::HasSubstr;

// A peer that offers TLS 1.1 at most, with its suites, at the security level that still allows
// them.
void legacyOnly(const Sockets::TlsContext& context) {
    // The wrapper is const, but the SSL_CTX behind it is changed in place. An SSL object takes its
    // settings from the SSL_CTX when it is made, so this has to run before any connection uses the
    // context.
    SSL_CTX* raw = context.state()->context;
    SSL_CTX_set_security_level(raw, 0);
    SSL_CTX_set_cipher_list(raw, "DEFAULT");
    // With minimum and maximum equal, TLS 1.1 is the one version on offer, and a peer that
    // requires a newer one shares none with it.
    SSL_CTX_set_min_proto_version(raw, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(raw, TLS1_1_VERSION);
}

// Which end legacyOnly is applied to; the other end keeps the settings it was made with.
enum class Legacy { none, client, server };

// One row of the outcome table. The certificates are named by pointers to members of Set because
// they are made at run time: the table can be a plain array, and the test looks the PEM text up
// when it runs.
struct Case {
    const char* name;
    Pem Set::*serverCertificate;
    // Over TCP this is both the address to connect to and the name the certificate is checked
    // against. Over a local socket it is only the latter.
    const char* host;
    bool requireClientCertificate;
    Pem Set::*clientCertificate;  // nullptr: the client presents none
    Legacy legacy;
    bool skipVerification;
    bool served;  // the echo of one string comes back
    // In the client's tlsErrorText() when not served; empty where TLS 1.3 lets the client finish
    // its handshake before the server refuses it, so that its first send or receive fails.
    const char* clientReason;
    const char* serverReason;    // in the server's handshake line; empty: it logs none
    std::error_code clientCode;  // the connecter's lastErrorCode(): none when its handshake passed
};

// Where the listener listens: a TCP port, or a local socket path.
enum class Transport { tcp, local };

using LoopSupport::Mode;

// Served by a TlsListener, a thread per connection, or on an event loop.
class HandshakeOutcome : public testing::TestWithParam<std::tuple<Case, Transport, Mode>> {};

// Each row runs once for every transport and mode. The contexts are fully set up first, then one
// of two kinds of server is started, one client tries a single echo, and the outcome is read from
// three places: the echo, the connecter's error state and the log.
TEST_P(HandshakeOutcome, ServesOrFailsWithItsReason) {
    const Case& c = std::get<Case>(GetParam());
    const bool local = std::get<Transport>(GetParam()) == Transport::local;
    const bool event = std::get<Mode>(GetParam()) == Mode::event;
    const Set& set = TestCertificates::certificates();
    TestSupport::LogCapture log;

    // Member access binds tighter than .*, so this reads as set.*(c.serverCertificate).
    TlsServerContext server = TlsSupport::serverContext(set.*c.serverCertificate);
    if (c.requireClientCertificate) {
        // Client certificates are checked against the test root, so one issued elsewhere is
        // refused as well as a missing one.
        ASSERT_TRUE(server.requireClientCertificatesPem(set.root.certificate));
    }
    TlsClientContext client = TlsSupport::clientContext();
    if (c.clientCertificate != nullptr) {
        const Pem& pem = set.*c.clientCertificate;
        ASSERT_TRUE(client.useCertificatePem(pem.certificate, pem.key));
    }
    if (c.skipVerification) {
        client.insecureSkipVerification();
    }
    // Done before a server or connecter is made from the contexts, so that their connections start
    // with the restricted version.
    if (c.legacy == Legacy::client) {
        legacyOnly(client);
    } else if (c.legacy == Legacy::server) {
        legacyOnly(server);
    }
    // A context that failed to set up would also make the handshake fail. Stopping here keeps that
    // from passing as the failure a row expects.
    ASSERT_TRUE(server.valid() && client.valid());

    // The clock's tick count in the name keeps cases from meeting on the same socket path. The
    // path is built for TCP rows too, but goes unused there.
    const Sockets::UnixEndpoint path{
        (std::filesystem::temp_directory_path() /
         ("sockets-handshake-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".sock"))
            .string()};
    const Sockets::Endpoint endpoint =
        local ? Sockets::Endpoint{path} : Sockets::Endpoint{Sockets::TcpEndpoint{"127.0.0.1"}};
    // Only one of the two is filled, according to the mode. Both are declared outside the branches
    // so that the server lives until the end of the test.
    std::optional<TlsListener> listener;
    std::optional<LoopSupport::LoopTlsServer> looped;
    // Filled in from the running server, as the TCP endpoint above names no port. The local
    // transport connects by path and does not use it.
    Sockets::TcpPort port{0};
    if (event) {
        looped.emplace(endpoint, server, Sockets::TlsSocket::defaultHandshakeTimeout);
        ASSERT_TRUE(looped->valid());
        port = looped->localPort();
    } else {
        listener.emplace(endpoint, server);
        ASSERT_TRUE(listener->start(TlsSupport::Echo{}));
        port = listener->localPort();
    }
    TlsConnecter connecter(client);
    // Bounds the client's side, so that a server that never answers fails the case instead of
    // hanging it.
    connecter.setHandshakeTimeout(std::chrono::seconds(5));
    // Over a local socket the certificate is checked against the same name or address.
    const bool connected = local ? connecter.connectToServer(path, c.host)
                                 : connecter.connectToServer(c.host, Sockets::portNumberFor(port));
    // The last result of 1 means that the string's terminator arrived, so text cut short by the
    // end of the connection does not count as served.
    const bool served = connected && connecter.sendString("hello", '\0') &&
                        connecter.recvString('\0') == "hello" && connecter.getLastResult() == 1;

    EXPECT_EQ(served, c.served) << connecter.tlsErrorText();
    // Checked apart from served, because the two can differ: in client_certificate_missing the
    // echo fails while the client's handshake has passed and left no error code.
    EXPECT_EQ(connecter.lastErrorCode(), c.clientCode) << connecter.lastErrorCode().message();
    if (*c.clientReason != '\0') {
        EXPECT_THAT(connecter.tlsErrorText(), HasSubstr(c.clientReason));
    }
    if (!c.served) {
        // A last result of 0 stands for an orderly end of the stream, which would hide from a
        // caller that it had been refused.
        EXPECT_NE(connecter.getLastResult(), 0) << "a failure read as an orderly close";
    }
    // A local socket's peer has no address to show.
    const std::string failedLine = local ? Sockets::Lines::handshakeFailed.with("", "")
                                         : Sockets::Lines::handshakeFailed.with("127.0.0.1:");
    if (*c.serverReason != '\0') {
        // The server logs from its own thread and may do so after the client has already seen the
        // failure, so the line is waited for. Once it is there, the log can be searched directly.
        EXPECT_TRUE(log.waitFor(c.serverReason)) << log.text();
        EXPECT_THAT(log.text(), HasSubstr(failedLine));
    }
    const std::string offLine = Sockets::Lines::verificationOff.str();
    // Comparing the two truth values checks both directions: the line must be there when
    // verification is off and must be absent in all other rows.
    EXPECT_EQ(log.text().find(offLine) != std::string::npos, c.skipVerification);
    if (c.served) {
        connecter.shutDown();
        connecter.close();
        // Checked after the connection is closed, so that a served connection's ending is covered
        // as well as its start.
        EXPECT_THAT(log.text(), testing::Not(HasSubstr("TLS handshake with")));
    }
}

// A typed null member pointer, which the test compares with nullptr before using it.
constexpr Pem Set::*none = nullptr;
// A default-constructed error_code has the value 0, meaning no error.
const std::error_code passed;

// The two reasons in a row describe one failure from both ends: the side that refuses names the
// cause, and the other reports the alert it was sent. For "expired" the client refuses and the
// server logs the alert. In both TLS 1.1 rows the server refuses with "unsupported protocol" and
// the client sees the alert, whichever end is limited. "untrusted_self_signed" and
// "verification_off" use the same certificate and differ only in skipVerification.
const Case handshakeCases[] = {

    Case{"valid", &Set::server, "localhost", false, none, Legacy::none, false, true, "", "",
         passed},
    Case{"valid_address", &Set::server, "127.0.0.1", false, none, Legacy::none, false, true, "", "",
         passed},
    Case{"wrong_host_name", &Set::otherHost, "localhost", false, none, Legacy::none, false, false,
         "certificate verify failed: hostname mismatch", "alert bad certificate",
         Sockets::Errc::peerNotVerified},
    Case{"wrong_address", &Set::otherHost, "127.0.0.1", false, none, Legacy::none, false, false,
         "certificate verify failed: IP address mismatch", "alert bad certificate",
         Sockets::Errc::peerNotVerified},
    Case{"expired", &Set::expired, "localhost", false, none, Legacy::none, false, false,
         "certificate verify failed: certificate has expired", "alert certificate expired",
         Sockets::Errc::peerNotVerified},
    Case{"untrusted_self_signed", &Set::selfSigned, "localhost", false, none, Legacy::none, false,
         false, "certificate verify failed: self-signed certificate", "alert unknown ca",
         Sockets::Errc::peerNotVerified},
    Case{"client_certificate_valid", &Set::server, "localhost", true, &Set::client, Legacy::none,
         false, true, "", "", passed},
    Case{"client_certificate_missing", &Set::server, "localhost", true, none, Legacy::none, false,
         false, "", "peer did not return a certificate", passed},
    Case{"client_certificate_wrong_ca", &Set::server, "localhost", true, &Set::strangeClient,
         Legacy::none, false, false, "",
         "certificate verify failed: unable to get local issuer certificate", passed},
    Case{"tls11_client_refused", &Set::server, "localhost", false, none, Legacy::client, false,
         false, "alert protocol version", "unsupported protocol", Sockets::Errc::handshakeFailed},
    Case{"tls11_server_refused", &Set::server, "localhost", false, none, Legacy::server, false,
         false, "alert protocol version", "unsupported protocol", Sockets::Errc::handshakeFailed},
    Case{"verification_off", &Set::selfSigned, "localhost", false, none, Legacy::none, true, true,
         "", "", passed},
};

#if defined(_WIN32)
// Local sockets are not in the Windows build.
const Transport transports[] = {Transport::tcp};
#else
// With both transports the 12 rows above give 24 tests for each mode.
const Transport transports[] = {Transport::tcp, Transport::local};
#endif

INSTANTIATE_TEST_SUITE_P(Tls, HandshakeOutcome,
                         testing::Combine(testing::ValuesIn(handshakeCases),
                                          testing::ValuesIn(transports),
                                          testing::ValuesIn(LoopSupport::modes)),
                         [](const testing::TestParamInfo<std::tuple<Case, Transport, Mode>>& row) {
                             const bool local = std::get<Transport>(row.param) == Transport::local;
                             // GoogleTest needs names that are unique and made of letters, digits
                             // and underscores. Transport and mode therefore go into the name: the
                             // row "expired" over a local socket becomes "expired_local_" and the
                             // mode's name.
                             return std::string(std::get<Case>(row.param).name) +
                                    (local ? "_local" : "") + "_" +
                                    LoopSupport::nameOf(std::get<Mode>(row.param));
                         });

// The name goes out as SNI; an address literal does not.
TEST(TlsHandshake, SendsTheHostNameAsSniButNoAddress) {
    // OpenSSL takes the callback as a plain function pointer, so the lambda cannot capture and has
    // to reach these through static storage. The counter is atomic because the callback runs on
    // the server's side while the test's thread reads it.
    static std::atomic<int> calls{0};
    static std::string seen;
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        TestSupport::LogCapture log;
        TlsServerContext server = TlsSupport::serverContext();
        SSL_CTX_set_client_hello_cb(
            server.state()->context,
            [](SSL* ssl, int* /*alert*/, void* /*arg*/) {
                const unsigned char* name = nullptr;
                std::size_t length = 0;
                // These are the extension's raw bytes, with five bytes of list length, name type
                // and name length ahead of the name: 14 bytes for "localhost". That is why the
                // check below looks for a substring. Without the extension the call does not
                // return 1, and seen is emptied.
                seen = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &name, &length) == 1
                           ? std::string(reinterpret_cast<const char*>(name), length)
                           : std::string();
                // Raised after seen is written. The test reads calls before seen, so once it finds
                // the new count the string is complete.
                ++calls;
                // Tells OpenSSL to go on with the handshake.
                return 1;
            },
            nullptr);
        TlsListener listener(0, Sockets::IP4, server);
        ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
        TlsConnecter connecter(TlsSupport::clientContext());
        // The counter is static and carries over from one host to the next, so the check is
        // against its value before this connection: 0 to 1, then 1 to 2.
        const int before = calls.load();
        ASSERT_TRUE(connecter.connectToServer(host, Sockets::portNumberFor(listener.localPort())));
        // Shows that the callback ran for this connection, so the empty string expected for the
        // address is not just a value that was never set.
        ASSERT_EQ(calls.load(), before + 1);
        if (host == "localhost") {
            EXPECT_THAT(seen, HasSubstr("localhost"));
        } else {
            EXPECT_EQ(seen, "");
        }
    }
}

TEST(TlsContext, MadeFromFilesServesLikeFromMemory) {
    const Set& set = TestCertificates::certificates();
    TestSupport::LogCapture log;
    const std::string chain = TestCertificates::writeTemporary("chain.pem", set.server.certificate);
    const std::string key = TestCertificates::writeTemporary("key.pem", set.server.key);
    const std::string ca = TestCertificates::writeTemporary("ca.pem", set.root.certificate);
    TlsServerContext server = TlsServerContext::fromFiles(chain, key);
    ASSERT_TRUE(server.valid()) << server.errorText();
    TlsListener listener(0, Sockets::IP4, server);
    ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
    // The client is given the root's certificate from a file as well, so both ends of this
    // handshake depend on files that were read back.
    TlsConnecter connecter(TlsClientContext::trustingCaFile(ca));
    ASSERT_TRUE(
        connecter.connectToServer("localhost", Sockets::portNumberFor(listener.localPort())));
    EXPECT_TRUE(connecter.sendString("from files", '\0'));
    EXPECT_EQ(connecter.recvString('\0'), "from files");
    EXPECT_EQ(connecter.protocolVersion(), "TLSv1.3");
}

TEST(TlsContext, AFailedStepLeavesItUnusableWithItsReason) {
    const Set& set = TestCertificates::certificates();
    TestSupport::LogCapture log;
    // Neither file exists, and the error expected below names the chain: the first step that fails
    // gives the reason, and the key's failure does not replace it.
    TlsServerContext missing =
        TlsServerContext::fromFiles("/nonexistent/chain.pem", "/nonexistent/key.pem");
    EXPECT_FALSE(missing.valid());
    // The system's own words: "No such file or directory" on Linux.
    EXPECT_EQ(missing.errorText(), "reading the certificate chain /nonexistent/chain.pem: " +
                                       Sockets::errorText(Native::pathNotFound));
    // A key that is not the certificate's.
    TlsServerContext mismatched = TlsServerContext::fromPem(set.server.certificate, set.client.key);
    // Both PEM texts are good in themselves. The failure comes from pairing the server's
    // certificate with the client's key, and it shows as soon as the context is made.
    EXPECT_FALSE(mismatched.valid());
    EXPECT_THAT(log.text(), HasSubstr(Sockets::Lines::contextFailed.with(
                                "using the private key: key values mismatch")));

    // A connection made with an unusable context fails its handshake and says why.
    Loopback::Pair plain = Loopback::connectedPair();
    // Nothing is sent from the other end of the pair, so the failure has to come from the context
    // and not from anything a client did.
    Sockets::TlsSocket tls =
        Sockets::TlsSocket::handshakeAsServer(std::move(plain.peer), mismatched);
    EXPECT_FALSE(tls.validState());
    EXPECT_THAT(tls.tlsErrorText(), HasSubstr("the TLS context is not usable"));
}

// A server's handshake keeps its failure as a value too: a client that presents no certificate
// where one is required is not verified.
TEST(TlsHandshake, TheServerSideKeepsItsFailureAsAValue) {
    const Set& set = TestCertificates::certificates();
    TestSupport::LogCapture log;
    TlsServerContext server = TlsSupport::serverContext();
    ASSERT_TRUE(server.requireClientCertificatesPem(set.root.certificate));
    // The default client presents no certificate, so the server's side of the pair comes back
    // invalid. Having that socket in hand lets its error code be read, where the listener cases
    // above can only look at the log.
    TlsSupport::Pair pair = TlsSupport::connectedPair(server);
    EXPECT_FALSE(pair.server.validState());
    EXPECT_EQ(pair.server.lastErrorCode(), Sockets::Errc::peerNotVerified)
        << pair.server.tlsErrorText();
}

}  // namespace
