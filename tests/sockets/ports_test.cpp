// Ports and addresses as the wire means them: TcpPort and the numeric forms against a peer of the
// system's own calls, a listener on one address, and dual-stack IPv6 listeners on and off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/sockets/system_peer.h"
#include "tests/support/grouping_locale.h"
#include "tests/support/log_capture.h"

namespace {

using Sockets::SocketConnecter;
using Sockets::TcpPort;

// The numeric forms swap the two bytes of the number on every machine, whatever its byte order.
static_assert(Sockets::tcpPortFor(9070) == 28195);
// This is the way back: 9070 is 0x236E, and swapping its bytes gives 0x6E23, which is 28195, so
// applying one function after the other returns the first number.
static_assert(Sockets::portNumberFor(28195) == 9070);
// The zero byte counts too: port 80 becomes 20480, not 80 again.
static_assert(Sockets::tcpPortFor(0x0050) == 0x5000);
// TcpPort holds the port as people write it, with no swap.
static_assert(TcpPort{8080}.number() == 8080);

// Members are destroyed in reverse order, so the log still captures while the socket system shuts
// down.
class Ports : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
};

TEST_F(Ports, ConnecterFormsReachTheSystemsListenerOnItsTcpPort) {
    struct Case {
        const char* name;
        // The connecter comes in by reference so that its connection outlives the call and is
        // still open when the peer accepts it.
        std::function<bool(SocketConnecter&, const std::string&, std::uint16_t)> connect;
    };
    const std::vector<Case> cases = {
        {"TcpPort", [](SocketConnecter& c, const std::string& host,
                       std::uint16_t port) { return c.connectToServer(host, TcpPort{port}); }},
        {"number from portNumberFor",
         [](SocketConnecter& c, const std::string& host, std::uint16_t port) {
             // The peer's port is a plain TCP number, so it must be swapped first: for 8080
             // (0x1F90) the numeric form needs 36895 (0x901F).
             return c.connectToServer(host, Sockets::portNumberFor(port));
         }},
    };
    for (const char* host : {"127.0.0.1", "::1"}) {
        // One listener serves both forms, so each case has to take its own connection off it
        // before the next one connects.
        SystemPeer::Listener peer(host);
        ASSERT_TRUE(peer.listening()) << host;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " to " + host);
            SocketConnecter connecter;
            ASSERT_TRUE(c.connect(connecter, host, peer.port()));
            EXPECT_TRUE(peer.acceptOne());
        }
    }
}

TEST_F(Ports, ListenerFormsListenOnTheirTcpPortForTheSystemsConnect) {
    struct Case {
        const char* name;
        std::function<Sockets::SocketListener(std::uint16_t)> make;
    };
    const std::vector<Case> cases = {
        {"TcpPort",
         [](std::uint16_t port) { return Sockets::SocketListener(TcpPort{port}, Sockets::IP4); }},
        {"number from portNumberFor",
         [](std::uint16_t port) {
             return Sockets::SocketListener(Sockets::portNumberFor(port), Sockets::IP4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = Loopback::unusedTcpPort();
        Sockets::SocketListener listener = c.make(port);
        ASSERT_TRUE(listener.start(Loopback::Echo{}));
        EXPECT_EQ(listener.localPort().number(), port);
        EXPECT_TRUE(SystemPeer::connects("127.0.0.1", port));
    }
}

// The resolver takes the port's text as plain digits: a global locale that groups them ("28,195")
// must change neither what a bind or connect asks for nor the port's line on the console.
TEST_F(Ports, GroupingGlobalLocaleChangesNeitherBindNorConnectNorTheConsole) {
    const TestSupport::GlobalGroupingLocale grouping;
    const std::uint16_t port = Loopback::unusedTcpPort();
    ASSERT_GE(port, 1000) << "a port of four digits or more is needed to show grouping";
    Sockets::SocketListener listener(TcpPort{port}, Sockets::IP4);
    ASSERT_TRUE(listener.start(Loopback::Echo{}));
    EXPECT_NE(log.text().find(Sockets::Lines::bindPort.str() + std::to_string(port) + "\n"),
              std::string::npos)
        << log.text();
    SocketConnecter byTcpPort;
    ASSERT_TRUE(byTcpPort.connectToServer("127.0.0.1", TcpPort{port}));
    EXPECT_TRUE(Loopback::echoes(byTcpPort, "grouped"));
    SocketConnecter byNumber;
    ASSERT_TRUE(byNumber.connectToServer("localhost", Sockets::portNumberFor(port),
                                         std::chrono::seconds(10)));
    EXPECT_TRUE(Loopback::echoes(byNumber, "grouped"));
}

// A listener's localPort() goes to connectToServer as it is and reaches the listener, with and
// without a time limit: it is a TcpPort, never a number that the numeric forms would swap.
TEST_F(Ports, ConnectToServerReachesTheListenerOnItsLocalPort) {
    for (const auto& [host, family] :
         {std::pair{"127.0.0.1", Sockets::IP4}, std::pair{"::1", Sockets::IP6}}) {
        SCOPED_TRACE(host);
        Sockets::SocketListener listener(TcpPort{0}, family);
        ASSERT_TRUE(listener.start(Loopback::Echo{}));
        SocketConnecter connecter;
        ASSERT_TRUE(connecter.connectToServer(host, listener.localPort()));
        EXPECT_TRUE(Loopback::echoes(connecter, "on its port"));
        SocketConnecter within;
        ASSERT_TRUE(within.connectToServer(host, listener.localPort(), std::chrono::seconds(10)));
        EXPECT_TRUE(Loopback::echoes(within, "on its port"));
    }
}

// Which local addresses reach a listener: the ones it was bound to, and no others.
struct Reach {
    const char* address;
    bool reaches;
};

void expectReach(const Sockets::SocketListener& listener, const std::vector<Reach>& probes) {
    for (const Reach& probe : probes) {
        EXPECT_EQ(SystemPeer::connects(probe.address, listener.localPort().number()), probe.reaches)
            << probe.address;
    }
}

TEST_F(Ports, ListenerOnOneAddressIsReachedThereAlone) {
    struct Case {
        const char* name;
        std::function<Sockets::SocketListener()> make;
        // The address forms are given no family, so this checks that it follows from the address
        // text.
        Sockets::IpVer family;
        std::vector<Reach> probes;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1",
         [] { return Sockets::SocketListener("127.0.0.1", TcpPort{0}); },
         Sockets::IP4,
         {{"127.0.0.1", true}, {"127.0.0.2", false}, {"::1", false}}},
        {"::1",
         [] { return Sockets::SocketListener("::1", TcpPort{0}); },
         Sockets::IP6,
         {{"::1", true}, {"127.0.0.1", false}}},
        {"the IPv4 wildcard, beside them",
         [] { return Sockets::SocketListener(TcpPort{0}, Sockets::IP4); },
         Sockets::IP4,
         {{"127.0.0.1", true}, {"127.0.0.2", true}, {"::1", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sockets::SocketListener listener = c.make();
        ASSERT_TRUE(listener.start(Loopback::Echo{}));
        EXPECT_EQ(listener.ipVer(), c.family);
        expectReach(listener, c.probes);
    }
}

// A connection's two ends read the family of their sockets: IPv6 on both ends over ::1, and on
// the accepted end of an IPv4 client of a dual-stack listener, which the system gives an IPv6
// socket.
TEST_F(Ports, AcceptedAndConnectedSocketsReadTheFamilyOfTheirConnection) {
    struct Case {
        Sockets::IpVer listening;
        const char* host;
        Sockets::IpVer connected;
        Sockets::IpVer accepted;
    };
    const Case cases[] = {
        {Sockets::IP4, "127.0.0.1", Sockets::IP4, Sockets::IP4},
        {Sockets::IP6, "::1", Sockets::IP6, Sockets::IP6},
        {Sockets::IP6, "127.0.0.1", Sockets::IP4, Sockets::IP6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.listening == Sockets::IP6 ? " to IPv6" : " to IPv4"));
        Sockets::SocketListener listener(TcpPort{0}, c.listening);
        ASSERT_TRUE(listener.bind());
        ASSERT_TRUE(listener.listen());
        SocketConnecter connecter;
        ASSERT_TRUE(connecter.connectToServer(c.host, listener.localPort()));
        EXPECT_EQ(connecter.ipVer(), c.connected);
        Sockets::Socket accepted = listener.accept();
        ASSERT_TRUE(accepted.validState());
        EXPECT_EQ(accepted.ipVer(), c.accepted);
    }
}

TEST_F(Ports, IpvSixListenerTakesBothFamiliesUnlessAskedForIpvSixOnly) {
    struct Case {
        const char* name;
        // nullopt leaves the setter uncalled, which tests the default.
        std::optional<bool> ipv6Only;
        bool systemSetting;
        std::vector<Reach> probes;
    };
    const Case cases[] = {
        {"default", std::nullopt, false, {{"::1", true}, {"127.0.0.1", true}}},
        {"both families asked", false, false, {{"::1", true}, {"127.0.0.1", true}}},
        {"IPv6 only", true, true, {{"::1", true}, {"127.0.0.1", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sockets::SocketListener listener(TcpPort{0}, Sockets::IP6);
        // This asks whether a value is present, not whether it is true: "both families asked"
        // holds false and still calls the setter.
        if (c.ipv6Only) {
            // This has to come before start(), which binds: systems refuse to change IPV6_V6ONLY
            // on a bound socket.
            listener.setIpv6Only(*c.ipv6Only);
        }
        ASSERT_TRUE(listener.start(Loopback::Echo{}));
        // Windows may fill a single byte of it; any value other than 0 is on.
        int setting = 0;
        Native::Length length = sizeof setting;
        ASSERT_EQ(::getsockopt(listener.getHandle(), IPPROTO_IPV6, IPV6_V6ONLY,
                               reinterpret_cast<char*>(&setting), &length),
                  0);
        EXPECT_EQ(setting != 0, c.systemSetting);
        // The option alone is only a flag; the probes show that connections of each family are
        // really taken or refused.
        expectReach(listener, c.probes);
    }
}

}  // namespace
