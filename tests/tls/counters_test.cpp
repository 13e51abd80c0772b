// A TLS listener's counters: every failed handshake counted exactly beside the served clients,
// each failure an event with its peer, and the accept hook ahead of the handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockets/events.h"
#include "sockets/lines.h"
#include "tests/support/event_record.h"
#include "tests/support/log_capture.h"
#include "tests/tls/tls_support.h"

namespace {

using Sockets::TlsListener;

// Any failing step gives false: the && chain stops at the first one, so nothing is sent after a
// failed connect. A caller cannot tell from the result which step failed.
bool tlsEcho(const TlsListener& listener, const std::string& text) {
    Sockets::TlsConnecter connecter(TlsSupport::clientContext());
    return connecter.connectToServer("localhost", Sockets::portNumberFor(listener.localPort())) &&
           connecter.sendString(text, '\0') && connecter.recvString('\0') == text;
}

TEST(TlsCounters, EveryFailedHandshakeIsCountedAndReportedWithItsPeer) {
    TestSupport::LogCapture log;
    // Declared before the listener, so it is destroyed after it and still exists while the
    // listener shuts down.
    TestSupport::EventRecord record;

    TlsListener listener(0, Sockets::IP4, TlsSupport::serverContext());
    listener.setHandshakeTimeout(std::chrono::milliseconds(2000));
    ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
    constexpr std::size_t plainCount = 12;
    constexpr std::size_t tlsCount = 4;
    std::vector<std::string> plainPeers;
    for (std::size_t i = 0; i < plainCount; ++i) {
        // Plain text where a handshake should be: the server's handshake fails at once.
        Sockets::Socket plain = TestSupport::rawConnect("127.0.0.1", listener.localPort());
        ASSERT_TRUE(plain.sendString("not a handshake", '\0'));
        // Over loopback the client's own local port is the port the server sees, so this is the
        // exact text expected in the event's peer.
        plainPeers.push_back("127.0.0.1:" + std::to_string(plain.localPort().number()));
        // Waiting for the server to end this connection before the next client connects keeps the
        // failures in connection order, which the comparison by index below relies on.
        EXPECT_TRUE(TlsSupport::endsWithin(plain, std::chrono::milliseconds(5000)));
    }
    for (std::size_t i = 0; i < tlsCount; ++i) {
        EXPECT_TRUE(tlsEcho(listener, "served " + std::to_string(i)));
    }
    // Connection handlers may still be finishing after their clients are done. Read earlier, the
    // running count might not be 0 yet.
    ASSERT_TRUE(TestSupport::settled(listener));

    const Sockets::ListenerCounters counted = listener.counters();
    // A connection counts as accepted before its handshake is tried, so the failed ones are
    // included: 12 + 4 = 16 accepted, 12 of them failed.
    EXPECT_EQ(counted.accepted, plainCount + tlsCount);
    EXPECT_EQ(counted.failedHandshakes, plainCount);
    EXPECT_EQ(counted.running, 0u);
    std::vector<Sockets::Event> failures;
    for (const Sockets::Event& event : record.taken()) {
        // rfind with position 0 can match only at the start, so this is a prefix test that passes
        // over events of other kinds.
        if (event.line.rfind(Sockets::Lines::handshakeFailed.str(), 0) == 0) {
            failures.push_back(event);
        }
    }
    // An ASSERT, because the loop below indexes failures up to plainCount and would read past the
    // end of a shorter vector.
    ASSERT_EQ(failures.size(), plainCount);
    for (std::size_t i = 0; i < plainCount; ++i) {
        EXPECT_EQ(failures[i].peer, plainPeers[i]);
        EXPECT_EQ(failures[i].error, Sockets::Errc::handshakeFailed);
        EXPECT_EQ(failures[i].severity, Sockets::Severity::failure);
        EXPECT_EQ(failures[i].line.rfind(Sockets::Lines::handshakeFailed.with(plainPeers[i]), 0),
                  0u);
    }
}

TEST(TlsCounters, ARefusedPeerNeverReachesTheHandshake) {
    TestSupport::LogCapture log;
    TlsListener listener(0, Sockets::IP4, TlsSupport::serverContext());
    listener.setAcceptHook([](const std::string&) { return false; });
    ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
    EXPECT_FALSE(tlsEcho(listener, "refused"));
    ASSERT_TRUE(TestSupport::settled(listener));
    const Sockets::ListenerCounters counted = listener.counters();
    // One connection gives accepted 1 and refusedByHook 1: a refused peer still counts as
    // accepted. A failedHandshakes of 0 shows that the refusal is not booked as a handshake
    // failure too.
    EXPECT_EQ(counted.accepted, 1u);
    EXPECT_EQ(counted.refusedByHook, 1u);
    EXPECT_EQ(counted.failedHandshakes, 0u);
}

}  // namespace
