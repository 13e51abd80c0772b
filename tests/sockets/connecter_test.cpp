// The connecter against real loopback listeners, absent listeners and names that do not resolve.
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "sockets/error.h"

#include "sockets/lines.h"
#include "tests/headers/system_headers.h"
#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

namespace {

using Loopback::masked;
using Sockets::IpVer;
using Sockets::SocketConnecter;
using Sockets::SocketListener;

class Connecter : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
};

// One unused port serves both address families. A numeric host gives a single address, so each
// pass logs one failed attempt and then the line for the whole connect.
TEST_F(Connecter, NoListenerLogsTheRefusedAttemptAndFails) {
    const std::uint16_t port = Loopback::unusedTcpPort();
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        const size_t from = log.text().size();
        SocketConnecter connecter;
        EXPECT_FALSE(connecter.connectToServer(host, Sockets::portNumberFor(port)));
        EXPECT_FALSE(connecter.validState());
        EXPECT_EQ(connecter.lastErrorCode(), Sockets::errorCodeOf(Native::connectionRefused));
        EXPECT_EQ(masked(log.text().substr(from)), Sockets::Lines::attemptFailed.with("#") +
                                                       Sockets::Lines::unableToConnect.with("#"));
    }
}

// The library's own lines follow logLibraryAttach; the program's messages stay where they were.
TEST_F(Connecter, LibraryLinesGoElsewhereOrNowhereWithoutTheProgramsMessages) {
    // Buffer and stream live outside the loop because the library writes to them while attached.
    // Text from an earlier pass stays in the buffer, so each pass reads from its own offset.
    TestSupport::CollectingBuffer elsewhere;
    std::ostream elsewhereStream(&elsewhere);
    struct Case {
        const char* name;
        // Null means that the library's lines are written nowhere.
        std::ostream* library;
    };
    for (const Case c :
         {Case{"a stream of their own", &elsewhereStream}, Case{"nowhere", nullptr}}) {
        SCOPED_TRACE(c.name);
        const size_t from = log.text().size();
        const size_t elsewhereFrom = elsewhere.text().size();
        logLibraryAttach(c.library);
        logWrite("\n  before");
        SocketConnecter connecter;
        // The failing lookup is there to make the library log something between the two messages
        // of the program.
        EXPECT_FALSE(connecter.connectToServer("no-such-host.invalid", 9070));
        logWrite("\n  after");
        const std::string programText = log.text().substr(from);
        // Puts the library's lines back into the program's log before the checks, so that nothing
        // still points at the local stream when the test returns and later tests find their lines
        // where they expect them.
        logLibraryWithProgram();
        // The two messages must stand side by side: a library line that still reached the
        // program's log would sit between them.
        EXPECT_EQ(programText, "\n  before\n  after");
        const std::string libraryText = masked(elsewhere.text().substr(elsewhereFrom));
        if (c.library != nullptr) {
            // Only the beginning is compared, because the resolver's own wording follows and
            // differs between systems.
            EXPECT_EQ(libraryText.find(Sockets::Lines::resolveFailed.with("#")), 0u) << libraryText;
        } else {
            EXPECT_EQ(libraryText, "");
        }
    }
}

// The top-level name "invalid" is reserved and never resolves, so the failure comes from the
// lookup and no connection is attempted.
TEST_F(Connecter, UnresolvableHostLogsTheResolversCodeAndTextAndReadsNotResolved) {
    SocketConnecter connecter;
    EXPECT_FALSE(connecter.connectToServer("no-such-host.invalid", 9070));
    EXPECT_FALSE(connecter.validState());
    EXPECT_EQ(connecter.getLastResult(), Sockets::Socket::notResolved);
    EXPECT_EQ(connecter.lastErrorCode(), Sockets::Errc::notResolved);
    // Whatever number the resolver left behind, the failure never reads as a time-out.
    EXPECT_EQ(Sockets::lastError(), Sockets::notResolvedError);
    EXPECT_FALSE(Sockets::isTimeout(Sockets::lastError()));
    EXPECT_EQ(Sockets::errorText(Sockets::lastError()), "Host name or service not resolved");

    const std::string logged = log.text();
    const std::string first = Sockets::Lines::resolveFailed.str();
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the log begins with the line.
    ASSERT_EQ(logged.rfind(first, 0), 0u) << logged;
    // The resolver's number differs between systems, so it is read from the log and used to
    // rebuild the whole expected text. The conversion takes a leading minus sign and stops at the
    // first character that is not a digit.
    const int code = std::stoi(logged.substr(first.size()));
    const std::string text = Sockets::Platform::resolverErrorText(code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(logged, first + std::to_string(code) + Sockets::Lines::resolveError.str() +
                          std::to_string(code) + ": " + text);
}

// The listener is bound to one address family at a time, so each host has to reach the listener of
// its own family.
TEST_F(Connecter, ConnectsOverEitherLoopbackAddressAndLogsNothing) {
    struct Case {
        const char* host;
        IpVer listenerFamily;
    };
    for (const Case c : {Case{"127.0.0.1", Sockets::IP4}, Case{"::1", Sockets::IP6}}) {
        SCOPED_TRACE(c.host);
        SocketListener listener(0, c.listenerFamily);
        ASSERT_TRUE(listener.bind() && listener.listen());
        // Marked after the listener is up, because binding logs a line of its own.
        const size_t from = log.text().size();
        SocketConnecter connecter;
        ASSERT_TRUE(
            connecter.connectToServer(c.host, Sockets::portNumberFor(listener.localPort())));
        EXPECT_TRUE(connecter.validState());
        EXPECT_FALSE(connecter.lastErrorCode());
        EXPECT_EQ(log.text().substr(from), "");
        Sockets::Socket accepted = listener.accept();
        ASSERT_TRUE(connecter.sendString("over loopback", '\0'));
        EXPECT_EQ(accepted.recvString('\0'), "over loopback");
    }
}

TEST_F(Connecter, MeetsAListenerGivenTheSamePortNumber) {
    // Both sides swap the bytes of the number they are given: the wire port is the swapped one.
    const std::uint16_t wirePort = Loopback::unusedTcpPort();
    // On a little-endian machine a wire port of 9070 (0x236E) would be given as 28195 (0x6E23).
    // Listener and connecter both get that number, and both have to end up at 9070.
    const std::uint32_t given = Sockets::portNumberFor(wirePort);
    // Declared before the listener and so destroyed after it, which keeps the handler alive for as
    // long as the listener may use it.
    Loopback::Echo echo;
    SocketListener listener(given, Sockets::IP4);
    ASSERT_TRUE(listener.start(echo));
    EXPECT_EQ(listener.localPort().number(), wirePort);
    SocketConnecter connecter;
    ASSERT_TRUE(connecter.connectToServer("127.0.0.1", given));
    EXPECT_TRUE(Loopback::echoes(connecter, "swapped twice"));
    // The log must name the port on the wire, not the number the listener was given. Other lines
    // may surround it, so the text is searched rather than compared.
    EXPECT_NE(log.text().find(Sockets::Lines::bindPort.str() + std::to_string(wirePort)),
              std::string::npos);
}

// Each connection is accepted before the next is made, so it is certain which accepted socket
// belongs to which connect.
TEST_F(Connecter, ConnectingAgainReleasesTheEarlierConnection) {
    SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.bind() && listener.listen());
    const std::uint32_t port = Sockets::portNumberFor(listener.localPort());
    SocketConnecter connecter;
    ASSERT_TRUE(connecter.connectToServer("127.0.0.1", port));
    Sockets::Socket first = listener.accept();
    ASSERT_TRUE(connecter.connectToServer("127.0.0.1", port));
    Sockets::Socket second = listener.accept();
    // An empty string means that the earlier connection ended in order without sending anything.
    // If the connecter had kept it open, no end would arrive here.
    EXPECT_EQ(Loopback::readToEnd(first), std::string());
    ASSERT_TRUE(connecter.sendString("second", '\0'));
    EXPECT_EQ(second.recvString('\0'), "second");
}

}  // namespace
