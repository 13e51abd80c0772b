// A listener made from a listening socket the process inherited: what it takes and serves, and
// what it refuses, leaving the handle to its owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

namespace {

using Sockets::SocketListener;

// A TCP socket of the family bound to a loopback port of the system's choosing, listening when
// asked: what a service manager would pass on.
int tcpSocket(int family, bool listening) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    ::sockaddr_storage address{};
    ::socklen_t length = 0;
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
    if (fd < 0 || ::bind(fd, reinterpret_cast<::sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(fd, 8) != 0)) {
        ADD_FAILURE() << "no TCP socket for the test: " << std::strerror(errno);
    }
    return fd;
}

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(InheritedListener, ServesAListeningTcpSocketWithoutBindingIt) {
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
        TestSupport::LogCapture log;
        const int fd = tcpSocket(c.family, true);
        const std::uint16_t port = Sockets::Platform::localPort(fd);
        {
            SocketListener listener = SocketListener::inherited(fd);
            EXPECT_EQ(listener.getHandle(), fd);
            EXPECT_EQ(listener.ipVer(), c.ipVer);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "left open for programs started";
            ASSERT_TRUE(listener.start(Loopback::Echo{}));
            Sockets::Socket client = TestSupport::rawConnect(c.host, port);
            EXPECT_TRUE(Loopback::echoes(client, "over the inherited socket"));
            EXPECT_TRUE(log.waitFor(Loopback::waitingLine, std::chrono::seconds(10)));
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

TEST(InheritedListener, RefusesWhatIsNotAListeningTcpSocketAndLeavesItToItsOwner) {
    struct Case {
        const char* name;
        std::function<int()> make;
        int error;
    };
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
        SocketListener listener = SocketListener::inherited(fd);
        EXPECT_EQ(Sockets::lastError(), c.error);
        EXPECT_FALSE(listener.validState());
        EXPECT_FALSE(listener.start(Loopback::Echo{}));
        EXPECT_EQ(Sockets::lastError(), c.error) << "start fails for the refusal's reason";
        EXPECT_EQ(log.text(), Sockets::Lines::inheritedRefused.str() + std::to_string(c.error) +
                                  Sockets::Lines::noInheritedSocket.str());
        EXPECT_TRUE(isOpen(fd)) << "a refused handle stays its owner's";
        ::close(fd);
    }
}

}  // namespace
