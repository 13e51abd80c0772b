// A TLS listener on a listening socket the process inherited serves TLS clients without binding.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/log_capture.h"
#include "tests/tls/tls_support.h"

namespace {

TEST(TlsInheritedListener, ServesTlsOnTheInheritedSocket) {
    TestSupport::LogCapture log;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    const std::uint16_t port = Sockets::Platform::localPort(fd);

    Sockets::TlsListener listener =
        Sockets::TlsListener::inherited(fd, TlsSupport::serverContext());
    ASSERT_TRUE(listener.start(TlsSupport::Echo{}));
    Sockets::TlsConnecter connecter(TlsSupport::clientContext());
    ASSERT_TRUE(connecter.connectToServer("localhost", Sockets::portNumberFor(port)));
    EXPECT_TRUE(connecter.sendString("encrypted", '\0'));
    EXPECT_EQ(connecter.recvString('\0'), "encrypted");
    EXPECT_EQ(log.text().find("staring bind"), std::string::npos) << log.text();
}

// What is no listening socket is refused as by the plain listener, and start fails.
TEST(TlsInheritedListener, RefusesWhatIsNotAListeningSocket) {
    TestSupport::LogCapture log;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    Sockets::TlsListener listener =
        Sockets::TlsListener::inherited(fd, TlsSupport::serverContext());
    EXPECT_FALSE(listener.validState());
    EXPECT_FALSE(listener.start(TlsSupport::Echo{}));
    EXPECT_EQ(Sockets::lastError(), EPROTOTYPE);
    ::close(fd);
}

}  // namespace
