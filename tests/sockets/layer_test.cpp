// The socket layer's promises that differ most between systems: a shut-down listening socket
// ends a blocked accept, a wake ends one without any shutdown, accepted sockets block, ports are
// taken back but not shared, and error numbers are the system's own. The same tests run on every
// system the layer is built for.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sockets/lines.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_peer.h"

namespace {

namespace P = Sockets::Platform;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr int connectionRefused = 10061;  // WSAECONNREFUSED
#else
constexpr int connectionRefused = 111;  // ECONNREFUSED
#endif

// A listening socket made with the layer alone, on the loopback address of a family; tcpPort 0
// lets the system choose. invalidSocket if binding fails.
P::SocketHandle rawListen(int family, std::uint16_t tcpPort = 0) {
    P::AddressInfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = P::typeStream;
    hints.ai_protocol = P::protocolTcp;
    P::AddressInfo* list = nullptr;
    const char* host = family == P::familyInet6 ? "::1" : "127.0.0.1";
    if (P::getAddresses(host, std::to_string(tcpPort).c_str(), &hints, &list) != 0) {
        return P::invalidSocket;
    }
    P::SocketHandle s = P::socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    if (s != P::invalidSocket &&
        (P::bind(s, list->ai_addr, list->ai_addrlen) != 0 || P::listen(s, P::backlogMax) != 0)) {
        P::closeSocket(s);
        s = P::invalidSocket;
    }
    P::freeAddresses(list);
    return s;
}

struct AcceptResult {
    P::SocketHandle handle;
    int error;
};

// Accepts on a thread of its own, with acceptOrWake when a wake is given. The thread is
// detached, so a test whose accept never returns fails at its time limit instead of hanging.
std::future<AcceptResult> acceptAsync(P::SocketHandle listening, P::Wake* wake = nullptr) {
    auto result = std::make_shared<std::promise<AcceptResult>>();
    std::future<AcceptResult> future = result->get_future();
    std::thread([listening, wake, result] {
        const P::SocketHandle accepted = wake != nullptr
                                             ? P::acceptOrWake(listening, wake, nullptr, nullptr)
                                             : P::accept(listening, nullptr, nullptr);
        result->set_value(
            AcceptResult{accepted, accepted == P::invalidSocket ? P::lastError() : 0});
    }).detach();
    return future;
}

class SocketLayer : public ::testing::Test {
  protected:
    Sockets::SocketSystem system;
};

struct ShutdownCase {
    const char* name;
    int family;
    int how;
};

void PrintTo(const ShutdownCase& shutdownCase, std::ostream* out) {
    *out << shutdownCase.name;
}

class ListeningShutdown : public SocketLayer, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ListeningShutdown, EndsABlockedAcceptAndEveryLaterOne) {
    const P::SocketHandle listening = rawListen(GetParam().family);
    ASSERT_NE(listening, P::invalidSocket);
    std::future<AcceptResult> blocked = acceptAsync(listening);
    // Give the accept time to block; should it start late, it must fail all the same.
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);

    P::shutdown(listening, GetParam().how);
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    const AcceptResult first = blocked.get();
    EXPECT_EQ(first.handle, P::invalidSocket);
    EXPECT_NE(first.error, 0);
    // The listener takes such a failure as the end of its socket, not as a passing shortage.
    EXPECT_FALSE(P::isTransientAcceptError(first.error)) << first.error;

    std::future<AcceptResult> later = acceptAsync(listening);
    ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(later.get().handle, P::invalidSocket);
    P::closeSocket(listening);
}

std::string caseName(const ::testing::TestParamInfo<ShutdownCase>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(HowAndFamily, ListeningShutdown,
                         ::testing::Values(ShutdownCase{"BothIp4", P::familyInet, P::shutBoth},
                                           ShutdownCase{"BothIp6", P::familyInet6, P::shutBoth},
                                           ShutdownCase{"ReceiveIp4", P::familyInet,
                                                        P::shutReceive}),
                         caseName);

TEST_F(SocketLayer, ShutdownForSendingLeavesAListeningSocketAccepting) {
    const P::SocketHandle listening = rawListen(P::familyInet);
    ASSERT_NE(listening, P::invalidSocket);
    P::shutdown(listening, P::shutSend);
    std::future<AcceptResult> pending = acceptAsync(listening);
    Sockets::Socket peer = TestSupport::rawConnect("127.0.0.1", P::localPort(listening));
    ASSERT_TRUE(peer.validState());
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const AcceptResult accepted = pending.get();
    EXPECT_NE(accepted.handle, P::invalidSocket) << accepted.error;
    P::closeSocket(accepted.handle);
    P::closeSocket(listening);
}

// The wake ends the wait without any shutdown of the socket, so it works where a shutdown does
// not end a blocked accept; and once signalled it ends every later wait before a pending
// connection is taken.
TEST_F(SocketLayer, WakeEndsABlockedAcceptAndLeavesPendingConnections) {
    const P::SocketHandle listening = rawListen(P::familyInet);
    ASSERT_NE(listening, P::invalidSocket);
    P::Wake* wake = P::createWake();
    ASSERT_NE(wake, nullptr);
    std::future<AcceptResult> blocked = acceptAsync(listening, wake);
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);

    ASSERT_EQ(P::signalWake(wake), 0);
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    const AcceptResult woken = blocked.get();
    EXPECT_EQ(woken.handle, P::invalidSocket);
    EXPECT_NE(woken.error, 0);
    EXPECT_FALSE(P::isTransientAcceptError(woken.error)) << woken.error;

    Sockets::Socket peer = TestSupport::rawConnect("127.0.0.1", P::localPort(listening));
    ASSERT_TRUE(peer.validState());
    std::future<AcceptResult> later = acceptAsync(listening, wake);
    ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(later.get().handle, P::invalidSocket);
    P::closeWake(wake);

    // The socket still listens, and the connection is still there to take.
    std::future<AcceptResult> pending = acceptAsync(listening);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const AcceptResult accepted = pending.get();
    EXPECT_NE(accepted.handle, P::invalidSocket) << accepted.error;
    P::closeSocket(accepted.handle);
    P::closeSocket(listening);
}

TEST_F(SocketLayer, UnsignalledWakeLetsAcceptTakeEachConnection) {
    const P::SocketHandle listening = rawListen(P::familyInet);
    ASSERT_NE(listening, P::invalidSocket);
    P::Wake* wake = P::createWake();
    ASSERT_NE(wake, nullptr);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::future<AcceptResult> pending = acceptAsync(listening, wake);
        Sockets::Socket peer = TestSupport::rawConnect("127.0.0.1", P::localPort(listening));
        ASSERT_TRUE(peer.validState());
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        Sockets::Socket accepted(pending.get().handle);
        ASSERT_TRUE(accepted.validState());
        ASSERT_TRUE(peer.sendString("ping", '\0'));
        EXPECT_EQ(accepted.recvString('\0'), "ping");
    }
    P::closeWake(wake);
    P::closeSocket(listening);
}

TEST_F(SocketLayer, AcceptedSocketBlocksInReceive) {
    const P::SocketHandle listening = rawListen(P::familyInet);
    ASSERT_NE(listening, P::invalidSocket);
    std::future<AcceptResult> pending = acceptAsync(listening);
    Sockets::Socket peer = TestSupport::rawConnect("127.0.0.1", P::localPort(listening));
    ASSERT_TRUE(peer.validState());
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    Sockets::Socket accepted(pending.get().handle);
    ASSERT_TRUE(accepted.validState());

    // The accepted side echoes each byte; it calls recv again while the peer has not yet sent
    // the next one, so a socket that does not block fails here instead of waiting.
    constexpr int rounds = 20;
    std::future<int> echoed = std::async(std::launch::async, [&accepted] {
        int count = 0;
        for (; count < rounds; ++count) {
            char byte = 0;
            if (accepted.recvSome(1, &byte) != 1 || accepted.sendSome(1, &byte) != 1) {
                break;
            }
        }
        // Ends the peer's wait for an echo that will not come.
        accepted.shutDown();
        return count;
    });
    for (int i = 0; i < rounds; ++i) {
        const char sent = static_cast<char>('a' + i);
        char back = 0;
        ASSERT_EQ(peer.sendSome(1, &sent), 1);
        ASSERT_EQ(peer.recvSome(1, &back), 1) << "round " << i;
        ASSERT_EQ(back, sent);
    }
    EXPECT_EQ(echoed.get(), rounds);
    P::closeSocket(listening);
}

TEST_F(SocketLayer, BindTakesBackAPortWhoseConnectionLingers) {
    P::SocketHandle listening = rawListen(P::familyInet);
    ASSERT_NE(listening, P::invalidSocket);
    const std::uint16_t port = P::localPort(listening);
    std::future<AcceptResult> pending = acceptAsync(listening);
    Sockets::Socket peer = TestSupport::rawConnect("127.0.0.1", port);
    ASSERT_TRUE(peer.validState());
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    {
        // The server side closes first, so its end of the connection lingers on the port.
        Sockets::Socket accepted(pending.get().handle);
        ASSERT_TRUE(accepted.validState());
        accepted.shutDownSend();
        char byte = 0;
        EXPECT_EQ(peer.recvSome(1, &byte), 0);
    }
    peer.close();
    P::closeSocket(listening);

    listening = rawListen(P::familyInet, port);
    EXPECT_NE(listening, P::invalidSocket) << "error " << P::lastError();
    P::closeSocket(listening);
}

TEST_F(SocketLayer, BindRefusesAPortThatIsHeld) {
    const P::SocketHandle holder = rawListen(P::familyInet);
    ASSERT_NE(holder, P::invalidSocket);
    const P::SocketHandle second = rawListen(P::familyInet, P::localPort(holder));
    EXPECT_EQ(second, P::invalidSocket);
    P::closeSocket(second);
    P::closeSocket(holder);
}

TEST_F(SocketLayer, RefusedConnectionReportsTheSystemsNumber) {
    const P::SocketHandle listening = rawListen(P::familyInet);
    ASSERT_NE(listening, P::invalidSocket);
    const std::uint16_t port = P::localPort(listening);
    P::closeSocket(listening);

    TestSupport::LogCapture log;
    Sockets::SocketConnecter connecter;
    EXPECT_FALSE(connecter.connectToServer("127.0.0.1", Sockets::portNumberFor(port)));
    const std::string refused = std::to_string(connectionRefused);
    EXPECT_EQ(log.text(), Sockets::Lines::attemptFailed.str() + refused +
                              Sockets::Lines::unableToConnect.str() + refused);
}

struct IgnoreConnection {
    void operator()(Sockets::Socket&&) const {}
};

TEST_F(SocketLayer, DestroyedListenerEndsItsBlockedListenThreadInOrder) {
    TestSupport::LogCapture log;
    // Shared with the thread that destroys the listener, which a fault would leave blocked.
    struct Held {
        IgnoreConnection handler;
        std::optional<Sockets::SocketListener> listener;
        std::promise<void> destroyed;
    };
    auto held = std::make_shared<Held>();
    held->listener.emplace(0, Sockets::IP6);
    ASSERT_TRUE(held->listener->start(held->handler));
    ASSERT_TRUE(log.waitFor(Sockets::Lines::waitingForConnection.str()));
    std::future<void> destroyed = held->destroyed.get_future();
    std::thread([held] {
        held->listener.reset();
        held->destroyed.set_value();
    }).detach();
    ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready)
        << "destroying the listener did not end its listen thread";

    // The destructor returns once the listen thread has ended, so its lines are all queued.
    const std::string text = log.text();
    const std::string lines[] = {
        Sockets::Lines::waitingForConnection.str(), Sockets::Lines::listenerDestroyed.str(),
        Sockets::Lines::acceptFailed.str(),         Sockets::Lines::acceptEnded.str(),
        Sockets::Lines::listenThreadStopping.str(),
    };
    size_t from = 0;
    for (const std::string& line : lines) {
        const size_t at = text.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        from = at + line.size();
    }
    EXPECT_EQ(text.find(Sockets::Lines::acceptedConnection.str()), std::string::npos);
}

}  // namespace
