// The port forms of the TLS listener and connecter: TcpPort and the library's own numbering reach
// the same TCP port, a listener on one address is reached there alone, and the connecter's
// failures before a handshake leave what the plain connecter leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sockets/lines.h"
#include "tests/sockets/system_peer.h"
#include "tests/support/log_capture.h"
#include "tests/tls/tls_support.h"

namespace {

using Sockets::TcpPort;
using Sockets::TlsConnecter;
using Sockets::TlsListener;
using std::chrono::milliseconds;
using testing::HasSubstr;

using Connect = std::function<bool(TlsConnecter&, const std::string&, std::uint16_t)>;

// One way of calling connectToServer, with a name for the failure trace. Connect takes the plain
// 16-bit port, so each form does its own conversion and a test can loop over the overloads without
// knowing which one it is calling.
struct ConnectForm {
    const char* name;
    Connect connect;
};

const std::vector<ConnectForm>& connectForms() {
    // Built on the first call and kept until the program ends, so the references that the loops
    // take into it stay valid.
    static const std::vector<ConnectForm> forms = {
        {"TcpPort", [](TlsConnecter& c, const std::string& host,
                       std::uint16_t port) { return c.connectToServer(host, TcpPort{port}); }},
        {"TcpPort within a time",
         [](TlsConnecter& c, const std::string& host, std::uint16_t port) {
             // The time only selects the overload that takes a limit; the tests using this form do
             // not expect it to run out.
             return c.connectToServer(host, TcpPort{port}, milliseconds(5000));
         }},
        {"number",
         [](TlsConnecter& c, const std::string& host, std::uint16_t port) {
             // The port is first turned into the library's own numbering, so this overload must
             // arrive at the same TCP port as TcpPort{port} does.
             return c.connectToServer(host, Sockets::portNumberFor(port));
         }},
        {"number within a time",
         [](TlsConnecter& c, const std::string& host, std::uint16_t port) {
             return c.connectToServer(host, Sockets::portNumberFor(port), milliseconds(5000));
         }},
    };
    return forms;
}

// Needs a peer that sends each string back. A failed send skips the receive, so there is no wait
// for a reply that cannot come, and getLastResult is read last so that it speaks of the receive.
bool echoes(TlsConnecter& connecter, const std::string& text) {
    return connecter.sendString(text, '\0') && connecter.recvString('\0') == text &&
           connecter.getLastResult() == 1;
}

TEST(TlsPorts, EveryListenerFormServesEveryConnecterFormOnItsTcpPort) {
    TestSupport::LogCapture log;
    struct ListenForm {
        const char* name;
        // Returns a listener that is bound to the given port but not started; the loop below
        // starts it.
        std::function<TlsListener(std::uint16_t)> make;
    };
    const std::vector<ListenForm> listenForms = {
        {"TcpPort",
         [](std::uint16_t port) {
             return TlsListener(TcpPort{port}, Sockets::IP4, TlsSupport::serverContext());
         }},
        {"number",
         [](std::uint16_t port) {
             return TlsListener(Sockets::portNumberFor(port), Sockets::IP4,
                                TlsSupport::serverContext());
         }},
        {"address and TcpPort",
         [](std::uint16_t port) {
             return TlsListener("127.0.0.1", TcpPort{port}, TlsSupport::serverContext());
         }},
    };
    // Three listener forms against four connecter forms make twelve connections, each with a
    // handshake and an echo.
    for (const ListenForm& form : listenForms) {
        SCOPED_TRACE(form.name);
        // The port is picked before the listener exists because both sides have to convert the
        // same known number. Port 0 would leave the listener's conversion untested.
        const std::uint16_t port = Loopback::unusedTcpPort();
        TlsListener listener = form.make(port);
        ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
        // Compared with the plain port, which shows that the listener's form was converted
        // correctly and not merely that both sides agree on some port.
        EXPECT_EQ(listener.localPort().number(), port);
        for (const ConnectForm& connect : connectForms()) {
            SCOPED_TRACE(connect.name);
            // A new connecter with a new context for each form, so nothing held from the form
            // before can help this one.
            TlsConnecter connecter(TlsSupport::clientContext());
            ASSERT_TRUE(connect.connect(connecter, "localhost", port)) << connecter.tlsErrorText();
            EXPECT_TRUE(echoes(connecter, connect.name));
        }
    }
}

TEST(TlsPorts, AListenerOnOneAddressIsReachedThereAlone) {
    TestSupport::LogCapture log;
    struct Case {
        const char* address;
        const char* host;  // the name or address the client checks the certificate against
        std::vector<const char*> unreached;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1", {"127.0.0.2", "::1"}},
        {"::1", "::1", {"127.0.0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Port 0 lets the system choose a free port, which localPort() tells once the listener is
        // started.
        TlsListener listener(c.address, TcpPort{0}, TlsSupport::serverContext());
        ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
        TlsConnecter connecter(TlsSupport::clientContext());
        ASSERT_TRUE(connecter.connectToServer(c.host, listener.localPort()))
            << connecter.tlsErrorText();
        EXPECT_TRUE(echoes(connecter, c.address));
        for (const char* other : c.unreached) {
            // The same port has just answered at the listener's own address, so a failure here is
            // down to the address and not to a listener that is not running.
            EXPECT_FALSE(SystemPeer::connects(other, listener.localPort().number())) << other;
        }
    }
}

// A connection held before is closed when the connecter connects again, even when the new connect
// fails; a number out of range is refused before that and keeps it.
TEST(TlsPorts, ConnectingAgainEndsTheHeldConnectionUnlessTheNumberIsRefused) {
    TestSupport::LogCapture log;
    TlsListener listener(TcpPort{0}, Sockets::IP4, TlsSupport::serverContext());
    ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
    const TcpPort served = listener.localPort();
    // Nothing listens on this port, so a connect to it fails before there is any handshake.
    const TcpPort refusing{Loopback::unusedTcpPort()};
    TlsConnecter connecter(TlsSupport::clientContext());

    // The first number past the 16-bit range and the largest the type holds. Cut down to 16 bits
    // they would become 0 and 65535, so a missing range check would try a real port and lose the
    // held connection.
    for (const std::uint32_t outOfRange : {65536u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(connecter.connectToServer("localhost", served));
        EXPECT_FALSE(connecter.connectToServer("localhost", outOfRange));
        EXPECT_FALSE(connecter.connectToServer("localhost", outOfRange, milliseconds(500)));
        // The log is not emptied between the rounds, but the refused number is part of the text,
        // so the line from 65536 cannot satisfy the round for 4294967295.
        EXPECT_THAT(log.text(),
                    HasSubstr(Sockets::Lines::portOutOfRange.str() + std::to_string(outOfRange)));
        EXPECT_TRUE(echoes(connecter, "kept")) << outOfRange;
    }

    // Each round connects to the served port first, because the failed connect of the round before
    // has left the connecter with nothing to lose.
    for (const ConnectForm& connect : connectForms()) {
        SCOPED_TRACE(connect.name);
        ASSERT_TRUE(connecter.connectToServer("localhost", served));
        // Kept only for the failure message, where it shows whether the handle left behind is
        // still the old one.
        const Sockets::SocketHandle held = connecter.getHandle();
        EXPECT_FALSE(connect.connect(connecter, "127.0.0.1", refusing.number()));
        EXPECT_FALSE(connecter.validState());
        EXPECT_EQ(connecter.getHandle(), Sockets::invalidSocket) << "still holds " << held;
    }
}

// A negative time leaves none: the connect fails at once as timed out, without a handshake.
TEST(TlsPorts, ANegativeTimeFailsTheConnectAtOnce) {
    TestSupport::LogCapture log;
    TlsListener listener(TcpPort{0}, Sockets::IP4, TlsSupport::serverContext());
    ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
    TlsConnecter connecter(TlsSupport::clientContext());
    // The listener is running and would accept, so the time alone can make this connect fail.
    EXPECT_FALSE(connecter.connectToServer("127.0.0.1", listener.localPort(), milliseconds(-1)));
    // The system's timeout code follows the text, which tells this failure from a refused
    // connection.
    EXPECT_THAT(log.text(), HasSubstr(Sockets::Lines::unableToConnect.str() +
                                      std::to_string(Native::timedOut)));
    EXPECT_THAT(log.text(), testing::Not(HasSubstr("TLS handshake with")));
    EXPECT_FALSE(connecter.validState());
}

}  // namespace
