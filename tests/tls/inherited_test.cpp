// A listener on a listening socket the process inherited serves TLS clients without binding, on a
// thread per connection or on event loops.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "sockets/event/event_listener.h"
#include "tests/support/log_capture.h"
#include "tests/tls/loop_support.h"
#include "tests/tls/tls_support.h"

namespace {

using LoopSupport::Mode;

class TlsInheritedListener : public testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(Tls, TlsInheritedListener, testing::ValuesIn(LoopSupport::modes),
                         [](const testing::TestParamInfo<Mode>& row) {
                             return std::string(LoopSupport::nameOf(row.param));
                         });

// The test takes the parent process's part: it binds and listens itself, then hands the descriptor
// over, so an echoed string shows that the listener accepts on a socket it did not set up.
TEST_P(TlsInheritedListener, ServesTlsOnTheInheritedSocket) {
    TestSupport::LogCapture log;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::sockaddr_in address{};
    // The port stays zero from the braces, so bind picks a free one, and localPort has to read it
    // back for the client.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    const std::uint16_t port = Sockets::Platform::localPort(fd);

    // Made in place: an EventListener cannot move.
    std::unique_ptr<Sockets::TlsListener> threads;
    // The mode fills just one of these two pointers. Both are declared outside the branches so
    // that the listener lives on while the client below talks to it.
    std::unique_ptr<Sockets::Async::EventListener> events;
    if (GetParam() == Mode::thread) {
        threads.reset(new Sockets::TlsListener(
            Sockets::TlsListener::inherited(fd, TlsSupport::serverContext())));
        ASSERT_TRUE(threads->start(TlsSupport::Echo{}));
    } else {
        // The factory's result initialises the new object directly, with no move; make_unique
        // would need one.
        events.reset(
            new Sockets::Async::EventListener(Sockets::Async::EventListener::inherited(fd)));
        events->setWorkers(1);
        ASSERT_TRUE(events->start(Sockets::Async::tlsHandler(
            TlsSupport::serverContext(), std::chrono::seconds(10), LoopSupport::echo)));
    }
    Sockets::TlsConnecter connecter(TlsSupport::clientContext());
    ASSERT_TRUE(connecter.connectToServer("localhost", Sockets::portNumberFor(port)));
    EXPECT_TRUE(connecter.sendString("encrypted", '\0'));
    EXPECT_EQ(connecter.recvString('\0'), "encrypted");
    EXPECT_EQ(log.text().find("staring bind"), std::string::npos) << log.text();
}

// What is no listening socket is refused as by the plain listener, and start fails.
TEST(TlsInheritedRefusal, RefusesWhatIsNotAListeningSocket) {
    TestSupport::LogCapture log;
    // A datagram socket cannot listen, so it serves as the wrong kind of descriptor. The listener
    // is still constructed and reports the refusal through validState and start.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    Sockets::TlsListener listener =
        Sockets::TlsListener::inherited(fd, TlsSupport::serverContext());
    EXPECT_FALSE(listener.validState());
    EXPECT_FALSE(listener.start(TlsSupport::Echo{}));
    // The error is read before close, which could overwrite it.
    EXPECT_EQ(Sockets::lastError(), EPROTOTYPE);
    ::close(fd);
}

}  // namespace
