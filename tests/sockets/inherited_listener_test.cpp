// A listener of either serving mode made from a listening socket the process inherited: what it
// takes and serves, and what it refuses, leaving the handle to its owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/sockets/serving_modes.h"
#include "tests/support/log_capture.h"

namespace {

using Loopback::AnyListener;
using Loopback::Mode;

// A TCP socket of the family bound to a loopback port of the system's choosing, listening when
// asked: what a service manager would pass on.
int tcpSocket(int family, bool listening) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    ::sockaddr_storage address{};
    ::socklen_t length = 0;
    // Neither branch sets a port: it stays zero from the value-initialised storage, which makes
    // bind pick a free one. Tests that connect read it back from the socket.
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<::sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<::sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in4;
    }
    // A failed socket call is caught here too: the test of fd comes first, so bind never sees a
    // negative descriptor.
    if (fd < 0 || ::bind(fd, reinterpret_cast<::sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(fd, 8) != 0)) {
        // A fatal assertion cannot be used in a function that returns a value, so this only
        // records the failure, and the descriptor is returned even then, -1 included.
        ADD_FAILURE() << "no TCP socket for the test: " << std::strerror(errno);
    }
    return fd;
}

// Reading the descriptor flags fails once the number is closed. The system may give a closed
// number out again, so ask before anything else opens a descriptor.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

// The parameter is the serving mode, so each test below runs once for every entry of
// Loopback::modes.
class InheritedListener : public ::testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, InheritedListener, ::testing::ValuesIn(Loopback::modes),
                         [](const ::testing::TestParamInfo<Mode>& row) {
                             return std::string(Loopback::nameOf(row.param));
                         });

TEST_P(InheritedListener, ServesAListeningTcpSocketWithoutBindingIt) {
    struct Case {
        const char* name;
        int family;
        const char* host;
        Sockets::IpVer ipVer;
    };
    const Case cases[] = {
        {"IPv4", AF_INET, "127.0.0.1", Sockets::IP4},
        {"IPv6", AF_INET6, "::1", Sockets::IP6},
    };
    Sockets::SocketSystem system;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, because the check below compares from the very start of the
        // log.
        TestSupport::LogCapture log;
        const int fd = tcpSocket(c.family, true);
        const std::uint16_t port = Sockets::Platform::localPort(fd);
        {
            AnyListener listener = AnyListener::inherited(GetParam(), fd);
            // The same number shows that the listener works on the descriptor itself, not on a
            // duplicate.
            EXPECT_EQ(listener.acceptor().getHandle(), fd);
            EXPECT_EQ(listener.ipVer(), c.ipVer);
            // tcpSocket sets neither this flag nor O_NONBLOCK, so both must come from taking the
            // socket over.
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "left open for programs started";
            // A loop that finds the pending peer taken by another must not block in its accept.
            EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            ASSERT_TRUE(listener.start(Loopback::echoes()));
            Sockets::Socket client = TestSupport::rawConnect(c.host, port);
            EXPECT_TRUE(Loopback::echoes(client, "over the inherited socket"));
            EXPECT_TRUE(log.waitFor(Loopback::waitingLine, std::chrono::seconds(10)));
            // Searching backwards from position 0 can match only at the start: 0 means the log
            // begins with these lines. Lines about the client may already follow them, so the
            // whole text is not compared.
            EXPECT_EQ(Loopback::masked(log.text())
                          .rfind(Sockets::Lines::usingInherited.str() + std::to_string(port) +
                                     Loopback::waitingLine,
                                 0),
                      0u)
                << log.text();
        }
        EXPECT_FALSE(isOpen(fd)) << "the listener owns the handle and closes it";
    }
}

TEST_P(InheritedListener, RefusesWhatIsNotAListeningTcpSocketAndLeavesItToItsOwner) {
    struct Case {
        const char* name;
        std::function<int()> make;
        int error;
    };
    // The order of the checks shows here: the datagram and local sockets do not listen either, yet
    // each is refused for its type or family, and EINVAL is left for a socket wrong in that
    // respect alone.
    const Case cases[] = {
        {"a pipe",
         [] {
             int ends[2];
             EXPECT_EQ(::pipe(ends), 0);
             ::close(ends[1]);
             return ends[0];
         },
         ENOTSOCK},
        {"a datagram socket", [] { return ::socket(AF_INET, SOCK_DGRAM, 0); }, EPROTOTYPE},
        {"a local stream socket", [] { return ::socket(AF_UNIX, SOCK_STREAM, 0); }, EAFNOSUPPORT},
        {"a TCP socket that does not listen", [] { return tcpSocket(AF_INET, false); }, EINVAL},
    };
    Sockets::SocketSystem system;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LogCapture log;
        const int fd = c.make();
        ASSERT_GE(fd, 0);
        AnyListener listener = AnyListener::inherited(GetParam(), fd);
        // Read straight after the refusal, before another call can replace the error number.
        EXPECT_EQ(Sockets::lastError(), c.error);
        EXPECT_FALSE(listener.validState());
        EXPECT_FALSE(listener.start(Loopback::echoes()));
        EXPECT_EQ(Sockets::lastError(), c.error) << "start fails for the refusal's reason";
        // The refusal with its number is logged when the listener is made, the second line by the
        // failed start.
        EXPECT_EQ(log.text(), Sockets::Lines::inheritedRefused.str() + std::to_string(c.error) +
                                  Sockets::Lines::noInheritedSocket.str());
        EXPECT_TRUE(isOpen(fd)) << "a refused handle stays its owner's";
        ::close(fd);
    }
}

// The cap, the hook and the counters hold as on a socket the listener bound; a drain closes the
// socket, which no later start can bind again.
TEST_P(InheritedListener, ServesUnderTheCapAndTheHookUntilADrainClosesItForGood) {
    Sockets::SocketSystem system;
    TestSupport::LogCapture log;
    const int fd = tcpSocket(AF_INET, true);
    const std::uint16_t port = Sockets::Platform::localPort(fd);
    AnyListener listener = AnyListener::inherited(GetParam(), fd);
    listener.setConnectionLimit(1);
    std::atomic<int> peers{0};
    // The first peer brings the count to 1 and is refused; the second and third make it 2 and 3
    // and are let in.
    listener.setAcceptHook([&peers](const std::string&) { return ++peers != 1; });
    ASSERT_TRUE(listener.start(Loopback::echoes()));

    Sockets::Socket refused = TestSupport::rawConnect("127.0.0.1", port);
    EXPECT_EQ(Loopback::readToEnd(refused), std::optional<std::string>("")) << "closed at once";
    Sockets::Socket served = TestSupport::rawConnect("127.0.0.1", port);
    EXPECT_TRUE(Loopback::echoes(served, "under the cap"));
    // At the cap: the next peer waits in the backlog until the served one leaves.
    Sockets::Socket waiting = TestSupport::rawConnect("127.0.0.1", port);
    // The third peer's connect has succeeded, but only the system has taken it, so it does not
    // count as active.
    EXPECT_EQ(listener.activeConnections(), 1U);
    served.close();
    EXPECT_TRUE(Loopback::echoes(waiting, "after the first"));
    const Sockets::ListenerCounters counters = listener.counters();
    // A peer the hook turns away still counts as accepted: one refused, one served and one that
    // waited make 3.
    EXPECT_EQ(counters.accepted, 3U);
    EXPECT_EQ(counters.refusedByHook, 1U);
    // Closed before the drain, so that no client keeps a connection open through its five seconds.
    waiting.close();

    EXPECT_TRUE(listener.drain(std::chrono::seconds(5)));
    EXPECT_FALSE(TestSupport::rawConnect("127.0.0.1", port).validState()) << "still accepting";
    // Marks the end of the log so far, so that only what the failed start adds is compared.
    const std::size_t before = log.text().size();
    EXPECT_FALSE(listener.start(Loopback::echoes()));
    EXPECT_EQ(log.text().substr(before), Sockets::Lines::noInheritedSocket.str());
}

}  // namespace
