// A connect with a time limit over real loopback: against a listener whose backlog is full (the
// system then drops the connection requests, as of a host that does not answer), against a port
// where nothing listens, and to a listener that accepts; options set before connecting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

#include "tests/headers/system_headers.h"

namespace {

namespace P = Sockets::Platform;
using namespace std::chrono_literals;
using Sockets::Socket;
using Sockets::SocketConnecter;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Serves as the limit of the connect in one test and as the receive time-out in another, so both
// lower bounds come to 450 ms.
constexpr milliseconds asked = 500ms;

// The cast drops the fraction, so 499.9 ms reads as 499. The lower bounds ask for nine tenths of
// the time, which also leaves room for a timer that fires slightly early.
milliseconds since(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

using Loopback::FullBacklog;

class ConnectTimeout : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
};

// The full backlog leaves the request unanswered, so only the limit can end the connect. It must
// then read as a time-out, leave no valid socket and log as any other failed connect does.
TEST_F(ConnectTimeout, ANoAnswerEndsAtTheTimeAskedWithTheLinesOfAFailedConnect) {
    const FullBacklog full;
    ASSERT_TRUE(full.ready());
    // Taken once the backlog is full, so lines logged while filling it are not compared.
    const std::size_t logMark = log.text().size();
    SocketConnecter connecter;
    const auto start = steady_clock::now();
    EXPECT_FALSE(connecter.connectToServer("127.0.0.1", Sockets::TcpPort{full.port()}, asked));
    const milliseconds took = since(start);
    // Read before anything is printed or checked, because a later system call could replace the
    // number.
    const int error = Sockets::lastError();
    std::printf("[ deadline ] connect to a full backlog: asked %lld ms, took %lld ms\n",
                static_cast<long long>(asked.count()), static_cast<long long>(took.count()));

    EXPECT_EQ(error, Native::timedOut);
    EXPECT_TRUE(Sockets::isTimeout(error));
    EXPECT_FALSE(connecter.validState());
    // Not before the time asked, and far sooner than the system's own give-up (minutes).
    EXPECT_GE(took, asked * 9 / 10);
    // With 500 ms asked, the connect has to end between 450 ms and 4000 ms.
    EXPECT_LT(took, asked * 8);
    const std::string number = std::to_string(Native::timedOut);
    EXPECT_EQ(log.text().substr(logMark), Sockets::Lines::attemptFailed.str() + number +
                                              Sockets::Lines::unableToConnect.str() + number);
}

// The limit is 20 s and the bound on the time is 10 s, so a connect that sat out its limit despite
// the refusal would fail here.
TEST_F(ConnectTimeout, ARefusalEndsTheConnectAtOnceWithItsOwnNumber) {
    const std::uint16_t unused = Loopback::unusedTcpPort();
    SocketConnecter connecter;
    const std::size_t logMark = log.text().size();
    const auto start = steady_clock::now();
    EXPECT_FALSE(connecter.connectToServer("127.0.0.1", Sockets::portNumberFor(unused), 20s));
    EXPECT_LT(since(start), 10s);
    EXPECT_FALSE(Sockets::isTimeout(Sockets::lastError())) << Sockets::lastError();
    // The error number is masked on both sides, so the check covers which lines appear and in what
    // order, not which number the system gave.
    EXPECT_EQ(Loopback::masked(log.text().substr(logMark)),
              Sockets::Lines::attemptFailed.with("#") + Sockets::Lines::unableToConnect.with("#"));
}

// The options are set while there is no connection yet and read back from the connected socket, so
// connectToServer has to carry them over. The send and receive times differ, 900 ms and 500 ms, so
// mixing them up would show.
TEST_F(ConnectTimeout, AConnectedSocketIsBlockingAndCarriesTheOptionsSetBefore) {
    Sockets::SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.bind());
    ASSERT_TRUE(listener.listen());
    SocketConnecter connecter;
    const std::size_t logMark = log.text().size();
    ASSERT_TRUE(connecter.setNoDelay(true));
    ASSERT_TRUE(connecter.setSendTimeout(900ms));
    ASSERT_TRUE(connecter.setKeepAlive(true));
    ASSERT_TRUE(connecter.setReceiveTimeout(asked));
    ASSERT_TRUE(
        connecter.connectToServer("127.0.0.1", Sockets::portNumberFor(listener.localPort()), 5s));
    // Kept until the end of the test: if this side closed, the receive below would see the end of
    // the connection instead of timing out.
    const Socket accepted = listener.accept();
    EXPECT_EQ(log.text().substr(logMark), "");

    const auto native = static_cast<Native::Handle>(connecter.getHandle());
    // Reads an option that fits in an int. The char pointer suits the Windows signature and
    // converts to the void pointer used elsewhere. If the call fails the check reports it and the
    // value stays 0.
    const auto option = [native](int level, int name) {
        int value = 0;
        Native::Length length = sizeof value;
        EXPECT_EQ(::getsockopt(native, level, name, reinterpret_cast<char*>(&value), &length), 0);
        return value;
    };
    // A flag that is on may read back as any number other than 0, so the value is not compared
    // with 1.
    EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
#ifndef _WIN32
    ::timeval sendLimit{};
    // The time comes back as seconds and microseconds here: 0 s and 900000 us make 0 * 1000 +
    // 900000 / 1000 = 900 ms.
    Native::Length length = sizeof sendLimit;
    ASSERT_EQ(::getsockopt(native, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, &length), 0);
    EXPECT_EQ(sendLimit.tv_sec * 1000 + sendLimit.tv_usec / 1000, 900);
    EXPECT_EQ(::fcntl(native, F_GETFL) & O_NONBLOCK, 0);
#else
    // Windows keeps this time-out as a whole number of milliseconds, so the helper for int options
    // can read it directly.
    EXPECT_EQ(option(SOL_SOCKET, SO_SNDTIMEO), 900);
#endif

    // Blocking: a receive with nothing to take waits out its time-out; a non-blocking socket
    // would fail at once.
    char byte = 0;
    const auto start = steady_clock::now();
    // An error is expected rather than 0, since 0 would mean that the peer had ended the
    // connection.
    EXPECT_EQ(connecter.recvSome(1, &byte), Sockets::socketError);
    EXPECT_TRUE(Sockets::isTimeout(Sockets::lastError())) << Sockets::lastError();
    EXPECT_GE(since(start), asked * 9 / 10);
}

}  // namespace
