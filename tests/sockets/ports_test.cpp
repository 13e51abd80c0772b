// Ports as the wire means them: TcpPort and the numeric forms against a peer of the system's own
// calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/sockets/loopback.h"
#include "tests/sockets/system_peer.h"
#include "tests/support/log_capture.h"

namespace {

using Sockets::SocketConnecter;
using Sockets::TcpPort;

// The numeric forms swap the two bytes of the number on every machine, whatever its byte order.
static_assert(Sockets::tcpPortFor(9070) == 28195);
static_assert(Sockets::portNumberFor(28195) == 9070);
static_assert(Sockets::tcpPortFor(0x0050) == 0x5000);
static_assert(TcpPort{8080}.number() == 8080);

class Ports : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
};

TEST_F(Ports, ConnecterFormsReachTheSystemsListenerOnItsTcpPort) {
    struct Case {
        const char* name;
        std::function<bool(SocketConnecter&, const std::string&, std::uint16_t)> connect;
    };
    const std::vector<Case> cases = {
        {"TcpPort", [](SocketConnecter& c, const std::string& host,
                       std::uint16_t port) { return c.connectToServer(host, TcpPort{port}); }},
        {"number from portNumberFor",
         [](SocketConnecter& c, const std::string& host, std::uint16_t port) {
             return c.connectToServer(host, Sockets::portNumberFor(port));
         }},
    };
    for (const char* host : {"127.0.0.1", "::1"}) {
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

}  // namespace
