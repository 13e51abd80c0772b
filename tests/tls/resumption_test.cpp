// Session resumption: a connecter's next connect to the same host and port resumes, any other
// does not; the server's TLS 1.3 ticket costs a client that never reads nothing at its close; the
// server's session cache stays within its bound.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "sockets/tls/openssl/state.h"
#include "tests/headers/system_headers.h"
#include "tests/support/log_capture.h"
#include "tests/tls/tls_support.h"

namespace {

using Sockets::TlsClientContext;
using Sockets::TlsConnecter;
using Sockets::TlsListener;
using Sockets::TlsServerContext;
using namespace std::chrono_literals;

enum class Version { tls13, tls12Ticket, tls12SessionId };

// A client context that speaks the given version; with session IDs it asks for no tickets, so
// that the server's cache is what resumes it.
TlsClientContext clientFor(Version version) {
    TlsClientContext client = TlsSupport::clientContext();
    SSL_CTX* raw = client.state()->context;
    if (version != Version::tls13) {
        SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION);
    }
    if (version == Version::tls12SessionId) {
        SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
    }
    return client;
}

// Echoes as TlsSupport::Echo does, counting the connections that the server saw resumed.
struct CountingEcho {
    std::atomic<int>* resumed;
    void operator()(Sockets::TlsSocket&& tls) const {
        if (tls.sessionResumed()) {
            ++*resumed;
        }
        TlsSupport::Echo{}(std::move(tls));
    }
};

bool exchange(TlsConnecter& connecter, const std::string& text) {
    return connecter.sendString(text, '\0') && connecter.recvString('\0') == text;
}

std::uint32_t portOf(const TlsListener& listener) {
    return Sockets::portNumberFor(listener.localPort());
}

struct Case {
    const char* name;
    Version version;
    const char* secondHost;  // the first connect goes to localhost
    bool otherPort;          // the second goes to another listener with the same context
    bool newServerContext;   // the second finds the port served with a context made anew
    bool resumed;
    bool clientCertificate = false;  // the server requires one, the client presents it
};

class TlsResumption : public testing::TestWithParam<Case> {};

TEST_P(TlsResumption, ResumesOnlyAtTheSameHostPortAndServerContext) {
    const Case& c = GetParam();
    TestSupport::LogCapture log;
    std::atomic<int> serverResumed{0};
    const TestCertificates::Set& set = TestCertificates::certificates();
    TlsServerContext server = TlsSupport::serverContext();
    TlsClientContext client = clientFor(c.version);
    if (c.clientCertificate) {
        ASSERT_TRUE(server.requireClientCertificatesPem(set.root.certificate));
        ASSERT_TRUE(client.useCertificatePem(set.client.certificate, set.client.key));
    }
    auto first = std::make_unique<TlsListener>(0, Sockets::IP4, server);
    ASSERT_TRUE(first->start(CountingEcho{&serverResumed}));
    const std::uint32_t firstPort = portOf(*first);

    TlsConnecter connecter(client);
    ASSERT_TRUE(connecter.connectToServer("localhost", firstPort)) << connecter.tlsErrorText();
    EXPECT_FALSE(connecter.sessionResumed());
    ASSERT_TRUE(exchange(connecter, "first"));

    std::unique_ptr<TlsListener> second;
    std::uint32_t secondPort = firstPort;
    if (c.otherPort) {
        second = std::make_unique<TlsListener>(0, Sockets::IP4, server);
        ASSERT_TRUE(second->start(CountingEcho{&serverResumed}));
        secondPort = portOf(*second);
    }
    if (c.newServerContext) {
        connecter.shutDown();
        first.reset();
        second =
            std::make_unique<TlsListener>(firstPort, Sockets::IP4, TlsSupport::serverContext());
        ASSERT_TRUE(second->start(CountingEcho{&serverResumed}));
    }
    ASSERT_TRUE(connecter.connectToServer(c.secondHost, secondPort)) << connecter.tlsErrorText();
    EXPECT_EQ(connecter.sessionResumed(), c.resumed);
    EXPECT_EQ(connecter.protocolVersion(), c.version == Version::tls13 ? "TLSv1.3" : "TLSv1.2");
    EXPECT_TRUE(exchange(connecter, "second"));

    // Whether or not the second resumed, its own session resumes the third.
    ASSERT_TRUE(connecter.connectToServer(c.secondHost, secondPort)) << connecter.tlsErrorText();
    EXPECT_TRUE(connecter.sessionResumed());
    EXPECT_TRUE(exchange(connecter, "third"));
    connecter.shutDown();
    EXPECT_EQ(serverResumed.load(), c.resumed ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsResumption,
    testing::Values(
        Case{"tls13_same_place", Version::tls13, "localhost", false, false, true},
        Case{"tls12_ticket_same_place", Version::tls12Ticket, "localhost", false, false, true},
        Case{"tls12_session_id_same_place", Version::tls12SessionId, "localhost", false, false,
             true},
        Case{"tls13_client_certificate", Version::tls13, "localhost", false, false, true, true},
        Case{"tls12_session_id_client_certificate", Version::tls12SessionId, "localhost", false,
             false, true, true},
        Case{"tls13_other_host", Version::tls13, "127.0.0.1", false, false, false},
        Case{"tls12_other_host", Version::tls12Ticket, "127.0.0.1", false, false, false},
        Case{"tls13_other_port", Version::tls13, "localhost", true, false, false},
        Case{"tls13_new_server_context", Version::tls13, "localhost", false, true, false},
        Case{"tls12_ticket_new_server_context", Version::tls12Ticket, "localhost", false, true,
             false},
        Case{"tls12_session_id_new_server_context", Version::tls12SessionId, "localhost", false,
             true, false}),
    [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// A connection that fails (here the server cuts it without its close-notify) ends the session
// it resumed: the next connect to the same place makes a full handshake.
TEST(TlsResumption, AFailedConnectionEndsItsSession) {
    TestSupport::LogCapture log;
    TlsListener listener(0, Sockets::IP4, TlsSupport::serverContext());
    ASSERT_TRUE(listener.start([](Sockets::TlsSocket&& tls) {
        for (;;) {
            const std::string text = tls.recvString('\0', 1024);
            if (tls.getLastResult() != 1 || text == "cut") {
                tls.close();
                return;
            }
            tls.sendString(text, '\0');
        }
    }));
    TlsConnecter connecter(TlsSupport::clientContext());
    ASSERT_TRUE(connecter.connectToServer("localhost", portOf(listener)));
    ASSERT_TRUE(exchange(connecter, "keep"));
    ASSERT_TRUE(connecter.connectToServer("localhost", portOf(listener)));
    ASSERT_TRUE(connecter.sessionResumed());
    ASSERT_TRUE(connecter.sendString("cut", '\0'));
    EXPECT_EQ(connecter.recvString('\0'), "");
    EXPECT_EQ(connecter.getLastResult(), Sockets::TlsSocket::truncated);

    ASSERT_TRUE(connecter.connectToServer("localhost", portOf(listener)));
    EXPECT_FALSE(connecter.sessionResumed());
    EXPECT_TRUE(exchange(connecter, "anew"));
}

// A client that sends and closes without reading a byte: everything it sent arrives, then its
// close-notify and the socket's orderly end, with no reset that would cut what the server has
// not taken yet. The payload is more than the server's receive queue takes while it waits, so
// part of it is still in the client's send queue at the close.
TEST(TlsResumption, AClientThatNeverReadsClosesWithoutAReset) {
    TlsSupport::Pair pair = TlsSupport::connectedPair();
    ASSERT_TRUE(pair.client.validState() && pair.server.validState());
    ASSERT_EQ(pair.client.protocolVersion(), "TLSv1.3");
    const std::string payload(std::size_t{256} * 1024, 'p');
    pair.client.setSendTimeout(5s);
    ASSERT_TRUE(pair.client.sendBuffer(payload.size(), payload.data()));
    pair.client.shutDown();
    pair.client.close();

    pair.server.setReceiveTimeout(5s);
    std::string received(payload.size(), '\0');
    EXPECT_TRUE(pair.server.recvBuffer(received.size(), received.data()))
        << pair.server.tlsErrorText();
    EXPECT_TRUE(received == payload);
    char byte = 0;
    EXPECT_EQ(pair.server.recvSome(1, &byte), 0) << pair.server.tlsErrorText();
    EXPECT_EQ(pair.server.getLastResult(), 0);
    EXPECT_EQ(::recv(pair.server.getHandle(), &byte, 1, 0), 0) << "error " << Native::lastError();
}

// TLS 1.2 sessions resumed by their IDs are kept by the server within the cache's bound; a
// cache of 0 keeps none, and such a client then makes full handshakes.
TEST(TlsResumption, TheServersSessionCacheStaysBounded) {
    TestSupport::LogCapture log;
    TlsServerContext server = TlsSupport::serverContext();
    SSL_CTX* raw = server.state()->context;
    EXPECT_EQ(SSL_CTX_sess_get_cache_size(raw),
              static_cast<long>(TlsServerContext::defaultSessionCacheSize));
    ASSERT_TRUE(server.setSessionCacheSize(4));
    TlsListener listener(0, Sockets::IP4, server);
    ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
    const TlsClientContext client = clientFor(Version::tls12SessionId);
    for (int i = 0; i < 10; ++i) {
        TlsConnecter connecter(client);
        ASSERT_TRUE(connecter.connectToServer("localhost", portOf(listener)));
        EXPECT_TRUE(exchange(connecter, "fill"));
        EXPECT_LE(SSL_CTX_sess_number(raw), 4);
    }
    // In use, and within the bound (the TLS library may keep one fewer than the bound).
    EXPECT_GE(SSL_CTX_sess_number(raw), 3);

    TlsServerContext uncached = TlsSupport::serverContext();
    ASSERT_TRUE(uncached.setSessionCacheSize(0));
    TlsListener other(0, Sockets::IP4, uncached);
    ASSERT_TRUE(other.start(TlsSupport::Echo{}));
    TlsConnecter connecter(client);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(connecter.connectToServer("localhost", portOf(other)));
        EXPECT_FALSE(connecter.sessionResumed());
        EXPECT_TRUE(exchange(connecter, "uncached"));
    }
    EXPECT_EQ(SSL_CTX_sess_number(uncached.state()->context), 0);
}

}  // namespace
