// Options of real sockets: what the system holds after each setter, read back with the system's
// own calls; receive and send time-outs that end a blocked call; the peer's address over each
// family.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

#include "sockets/lines.h"
#include "tests/headers/system_headers.h"

namespace {

using namespace std::chrono_literals;
using Loopback::Outcome;
using Loopback::timed;
using Sockets::Socket;
using Sockets::SocketListener;
using std::chrono::milliseconds;

bool noDelayOf(const Socket& s) {
    // Windows may fill a single byte of it; any value other than 0 is on.
    int value = 0;
    Native::Length length = sizeof value;
    EXPECT_EQ(::getsockopt(s.getHandle(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value),
                           &length),
              0);
    return value != 0;
}

// SO_RCVTIMEO or SO_SNDTIMEO as the system holds it.
milliseconds timeoutOf(const Socket& s, int option) {
#ifdef _WIN32
    DWORD value = 0;
    Native::Length length = sizeof value;
    EXPECT_EQ(
        ::getsockopt(s.getHandle(), SOL_SOCKET, option, reinterpret_cast<char*>(&value), &length),
        0);
    return milliseconds(value);
#else
    ::timeval value{};
    Native::Length length = sizeof value;
    EXPECT_EQ(::getsockopt(s.getHandle(), SOL_SOCKET, option, &value, &length), 0);
    return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(value.tv_sec) +
                                                    std::chrono::microseconds(value.tv_usec));
#endif
}

// An option of the socket as the system holds it, as an int; nullopt where the system does not
// report it.
std::optional<int> readOption(const Socket& s, int level, int option) {
    int value = 0;
    Native::Length length = sizeof value;
    if (::getsockopt(s.getHandle(), level, option, reinterpret_cast<char*>(&value), &length) != 0) {
        return std::nullopt;
    }
    return value;
}

int optionOf(const Socket& s, int level, int option) {
    const std::optional<int> value = readOption(s, level, option);
    EXPECT_TRUE(value.has_value()) << option << ": " << Native::lastError();
    return value.value_or(-1);
}

using Native::keepCount;
using Native::keepIdle;
using Native::keepInterval;

// Both ends of one loopback connection to a listener of the given family.
struct Connection {
    std::unique_ptr<SocketListener> listener;
    Socket client;
    Socket accepted;
};

Connection connectTo(Sockets::IpVer family, const std::string& host) {
    auto listener = std::make_unique<SocketListener>(0, family);
    listener->bind();
    listener->listen();
    Socket client = TestSupport::rawConnect(host, listener->localPort());
    Socket accepted = client.validState() ? listener->accept() : Socket(Sockets::invalidSocket);
    return Connection{std::move(listener), std::move(client), std::move(accepted)};
}

class Options : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    Loopback::Pair pair = Loopback::connectedPair();

    // What was logged since the connection was made (the listener that made it logs its own
    // lines) or since the last call.
    std::string newLines() {
        const std::string text = log.text();
        const std::string lines = text.substr(seen);
        seen = text.size();
        return lines;
    }

  private:
    size_t seen = log.text().size();
};

TEST_F(Options, NoDelayIsOffUntilSetAndReadsBackAsSet) {
    for (Socket* end : {&pair.local, &pair.peer}) {
        SCOPED_TRACE(end == &pair.local ? "connecting end" : "accepted end");
        EXPECT_FALSE(noDelayOf(*end));
        for (const bool on : {true, false, true}) {
            EXPECT_TRUE(end->setNoDelay(on));
            EXPECT_EQ(noDelayOf(*end), on);
        }
    }
    EXPECT_EQ(newLines(), "");
}

TEST_F(Options, KeepAliveIsOffUntilSetAndReadsBackAsSet) {
    Socket& s = pair.local;
    EXPECT_EQ(optionOf(s, SOL_SOCKET, SO_KEEPALIVE), 0);
    struct Step {
        const char* name;
        bool (*set)(Socket&);
        bool on;
        int idle;
        int interval;
        int count;
    };
    // Each step's times are what the system holds afterwards: the plain form leaves them alone.
    const Step steps[] = {
        {"on", [](Socket& t) { return t.setKeepAlive(true); }, true, 0, 0, 0},
        {"with times",
         [](Socket& t) { return t.setKeepAlive(true, std::chrono::seconds(30), 5s, 4); }, true, 30,
         5, 4},
        {"off, times kept", [](Socket& t) { return t.setKeepAlive(false); }, false, 30, 5, 4},
        {"other times, off",
         [](Socket& t) { return t.setKeepAlive(false, std::chrono::seconds(600), 60s, 9); }, false,
         600, 60, 9},
    };
    // Windows before 10 (1709), and Wine, neither read nor set the times as socket options; the
    // library sets them through the keep-alive control code there, which nothing reads back.
    const bool timesReadable = readOption(s, IPPROTO_TCP, keepIdle).has_value();
#ifndef _WIN32
    EXPECT_TRUE(timesReadable);
#endif
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.set(s));
        EXPECT_EQ(optionOf(s, SOL_SOCKET, SO_KEEPALIVE) != 0, step.on);
        if (step.idle != 0 && timesReadable) {
            EXPECT_EQ(optionOf(s, IPPROTO_TCP, keepIdle), step.idle);
            EXPECT_EQ(optionOf(s, IPPROTO_TCP, keepInterval), step.interval);
            EXPECT_EQ(optionOf(s, IPPROTO_TCP, keepCount), step.count);
        }
    }
    EXPECT_EQ(newLines(), "");

    // Times below 1 are refused before the system sees them, and the setting stays.
    EXPECT_FALSE(s.setKeepAlive(true, 0s, 5s, 4));
    EXPECT_FALSE(s.setKeepAlive(true, 30s, 5s, 0));
    EXPECT_EQ(optionOf(s, SOL_SOCKET, SO_KEEPALIVE), 0);
    if (timesReadable) {
        EXPECT_EQ(optionOf(s, IPPROTO_TCP, keepIdle), 600);
    }
    const std::string line =
        Sockets::Lines::optionFailed.with("setKeepAlive", std::to_string(Native::invalidArgument));
    EXPECT_EQ(newLines(), line + line);
}

TEST_F(Options, TimeoutsAreNoneUntilSetAndReadBackAsSet) {
    struct Setter {
        const char* name;
        bool (Socket::*set)(milliseconds);
        int option;
    };
    const Setter setters[] = {{"receive", &Socket::setReceiveTimeout, SO_RCVTIMEO},
                              {"send", &Socket::setSendTimeout, SO_SNDTIMEO}};
    // Multiples of 100 ms, which every system's clock tick divides, so they read back exactly.
    const milliseconds sequence[] = {1500ms, 100ms, 0ms, 86'400'000ms};
    for (const Setter& setter : setters) {
        SCOPED_TRACE(setter.name);
        Socket& s = pair.local;
        EXPECT_EQ(timeoutOf(s, setter.option), 0ms);
        for (const milliseconds timeout : sequence) {
            EXPECT_TRUE((s.*setter.set)(timeout)) << timeout.count();
            EXPECT_EQ(timeoutOf(s, setter.option), timeout);
        }
    }
    EXPECT_EQ(newLines(), "");
}

TEST_F(Options, NegativeTimeoutIsRefusedAndTheSettingKept) {
    ASSERT_TRUE(pair.local.setReceiveTimeout(700ms));
    ASSERT_TRUE(pair.local.setSendTimeout(900ms));
    EXPECT_FALSE(pair.local.setReceiveTimeout(-1ms));
    EXPECT_FALSE(pair.local.setSendTimeout(milliseconds::min()));
    EXPECT_EQ(timeoutOf(pair.local, SO_RCVTIMEO), 700ms);
    EXPECT_EQ(timeoutOf(pair.local, SO_SNDTIMEO), 900ms);
    const std::string number = std::to_string(Native::invalidArgument);
    EXPECT_EQ(newLines(), Sockets::Lines::optionFailed.with("setReceiveTimeout", number) +
                              Sockets::Lines::optionFailed.with("setSendTimeout", number));
}

TEST_F(Options, SettersOnASocketWithoutHandleFailWithTheSystemsNumber) {
    Socket empty(Sockets::IP4);
    EXPECT_FALSE(empty.setNoDelay(true));
    EXPECT_FALSE(empty.setReceiveTimeout(100ms));
    EXPECT_FALSE(empty.setSendTimeout(100ms));
    EXPECT_FALSE(empty.setKeepAlive(true));
    const auto soon = std::chrono::steady_clock::now() + 100ms;
    EXPECT_FALSE(empty.setReceiveDeadline(soon));
    EXPECT_FALSE(empty.setSendDeadline(soon));
    const std::string number = std::to_string(Native::notASocket);
    EXPECT_EQ(newLines(), Sockets::Lines::optionFailed.with("setNoDelay", number) +
                              Sockets::Lines::optionFailed.with("setReceiveTimeout", number) +
                              Sockets::Lines::optionFailed.with("setSendTimeout", number) +
                              Sockets::Lines::optionFailed.with("setKeepAlive", number) +
                              Sockets::Lines::optionFailed.with("setReceiveDeadline", number) +
                              Sockets::Lines::optionFailed.with("setSendDeadline", number));
}

// A time-out is asked for in milliseconds and fires after about that long: not much sooner (a
// clock tick, say), and not ever so much later, even on a loaded machine.
constexpr milliseconds asked = 200ms;
constexpr milliseconds soonest = asked * 9 / 10;
constexpr milliseconds latest = asked * 25;

TEST_F(Options, ReceiveTimeoutEndsEachReceiveAsAnErrorDoes) {
    struct Case {
        const char* name;
        // Makes the receive on the socket and checks what it returned.
        void (*receive)(Socket& s);
    };
    const Case cases[] = {
        {"recvString returns what it had",
         [](Socket& s) {
             EXPECT_EQ(s.recvString('\0'), "early");
             EXPECT_EQ(s.getLastResult(), Sockets::socketError);
         }},
        {"recvBuffer fails with the bytes that came in place",
         [](Socket& s) {
             std::vector<char> buffer(20, '-');
             EXPECT_FALSE(s.recvBuffer(buffer.size(), buffer.data()));
             EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "early" + std::string(15, '-'));
         }},
        {"recvSome fails once what came is taken",
         [](Socket& s) {
             char buffer[20];
             EXPECT_EQ(s.recvSome(sizeof buffer, buffer), 5);
             EXPECT_EQ(s.recvSome(sizeof buffer, buffer), Sockets::socketError);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback::Pair fresh = Loopback::connectedPair();
        newLines();
        ASSERT_TRUE(fresh.local.setReceiveTimeout(asked));
        ASSERT_TRUE(Loopback::rawSend(fresh.peer, "early"));
        Socket& local = fresh.local;
        const Outcome outcome = timed(local, latest, [&local, &c] { c.receive(local); });
        ASSERT_TRUE(outcome.ended) << "still blocked after " << latest.count() << " ms";
        EXPECT_TRUE(Sockets::isTimeout(outcome.error)) << outcome.error;
        EXPECT_GE(outcome.took, soonest);

#ifndef _WIN32
        // POSIX leaves the connection intact: what comes later is received whole.
        ASSERT_TRUE(fresh.peer.sendString("later", '\0'));
        EXPECT_EQ(local.recvString('\0'), "later");
#endif
        EXPECT_EQ(newLines(), "");
    }
}

TEST_F(Options, SendTimeoutEndsASendThatCannotGoOn) {
    // The peer reads nothing, so the system's buffers fill long before this is sent.
    const std::string flood(64u << 20, 'x');
    ASSERT_TRUE(pair.local.setSendTimeout(asked));
    Socket& local = pair.local;
    bool sent = true;
    const Outcome outcome =
        timed(local, latest, [&] { sent = local.sendBuffer(flood.size(), flood.data()); });
    ASSERT_TRUE(outcome.ended) << "still blocked after " << latest.count() << " ms";
    EXPECT_FALSE(sent);
    EXPECT_TRUE(Sockets::isTimeout(outcome.error)) << outcome.error;
    EXPECT_GE(outcome.took, soonest);
}

TEST_F(Options, OtherErrorsAreNoTimeouts) {
    char byte = 0;
    Socket empty(Sockets::IP4);
    EXPECT_EQ(empty.recvSome(1, &byte), Sockets::socketError);
    EXPECT_FALSE(Sockets::isTimeout(Sockets::lastError())) << Sockets::lastError();
    EXPECT_FALSE(Sockets::isTimeout(0));
}

TEST_F(Options, PeerAddressOfEachEndOverEachFamily) {
    struct Case {
        Sockets::IpVer listener;
        const char* host;
        // How each end writes the other's address, without the port.
        const char* clientSees;
        const char* serverSees;
        bool needsDualStack;
    };
    const Case cases[] = {
        {Sockets::IP4, "127.0.0.1", "127.0.0.1", "127.0.0.1", false},
        {Sockets::IP6, "::1", "[::1]", "[::1]", false},
        // Where the IPv6 wildcard also takes IPv4 clients (Linux, not Windows), the listener
        // sees its IPv4 client at an IPv4-mapped IPv6 address.
        {Sockets::IP6, "127.0.0.1", "127.0.0.1", "[::ffff:127.0.0.1]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Connection connection = connectTo(c.listener, c.host);
        if (c.needsDualStack && !connection.client.validState()) {
            continue;  // no dual stack here; the listener's own tests say where it must be
        }
        ASSERT_TRUE(connection.accepted.validState());
        EXPECT_EQ(connection.client.peerAddress(),
                  std::string(c.clientSees) + ":" +
                      std::to_string(connection.listener->localPort().number()));
        EXPECT_EQ(connection.accepted.peerAddress(),
                  std::string(c.serverSees) + ":" +
                      std::to_string(connection.client.localPort().number()));
    }
}

TEST_F(Options, PeerAddressIsEmptyWithoutAConnection) {
    Socket never(Sockets::IP4);
    SocketListener listening(0, Sockets::IP6);
    ASSERT_TRUE(listening.bind());
    ASSERT_TRUE(listening.listen());

    EXPECT_EQ(never.peerAddress(), "");
    EXPECT_EQ(listening.peerAddress(), "");
    EXPECT_EQ(log.text().find("failed"), std::string::npos) << log.text();
}

}  // namespace
