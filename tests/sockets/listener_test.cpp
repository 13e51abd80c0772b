// The listener over real loopback connections: its messages, its wildcards, stopping, destruction,
// moves of a running listener, connections served side by side, handlers that throw, temporary
// handlers and the cap.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "sockets/error.h"
#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/sockets/serving_modes.h"
#include "tests/support/log_capture.h"

namespace {

using namespace Loopback;
using Sockets::IpVer;
using Sockets::Socket;
using Sockets::SocketListener;
using TestSupport::rawConnect;

class Listener : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    Echo echo;
};

// What the listener does alike over TCP and over a local socket.
class ListenerOver : public Listener, public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(Over, ListenerOver, ::testing::ValuesIn(transports),
                         [](const ::testing::TestParamInfo<Transport>& row) {
                             return std::string(nameOf(row.param));
                         });

// What both serving modes do alike, over each transport.
class ServingOver : public Listener,
                    public ::testing::WithParamInterface<std::tuple<Transport, Mode>> {
  protected:
    Mode mode() const { return std::get<1>(GetParam()); }
    std::unique_ptr<AnyListener> makeListener() const {
        return std::make_unique<AnyListener>(mode(), std::get<0>(GetParam()));
    }
    // What a connection served when its listener was destroyed sees next: the thread mode's
    // thread goes on serving it; the event mode's loops end with the listener, and close it.
    void expectServedAfterDestruction(Socket& client) const {
        if (mode() == Mode::thread) {
            EXPECT_TRUE(echoes(client, "after"));
        } else {
            EXPECT_EQ(readToEnd(client), std::optional<std::string>(""));
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Over, ServingOver,
                         ::testing::Combine(::testing::ValuesIn(transports),
                                            ::testing::ValuesIn(modes)),
                         [](const ::testing::TestParamInfo<std::tuple<Transport, Mode>>& row) {
                             return std::string(nameOf(std::get<0>(row.param))) +
                                    nameOf(std::get<1>(row.param));
                         });

TEST_F(Listener, StartLogsEachStepThenWaitsOnItsThread) {
    SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.start(echo));
    ASSERT_TRUE(log.waitFor(waitingLine));
    EXPECT_EQ(log.text(), startedLines(0) + waitingLine);
}

TEST_P(ServingOver, DestructionWhileWaitingEndsAcceptingWithItsLines) {
    std::unique_ptr<AnyListener> listener = makeListener();
    ASSERT_TRUE(listener->start(Loopback::echoes()));
    Socket client = rawConnectTo(*listener);
    ASSERT_TRUE(echoes(client, "before"));
    ASSERT_TRUE(log.waitFor(waitingLine + Sockets::Lines::acceptedConnection.str()));
    const size_t from = log.text().size();

    listener.reset();  // returns only once accepting has ended
    EXPECT_EQ(masked(log.text().substr(from)), destroyedLine + acceptFailedLines + stoppingLine);
    expectServedAfterDestruction(client);
}

TEST_F(Listener, MovedWhileRunningServesTheNextClientAndTheSourceGoesAtOnce) {
    for (const bool assigned : {false, true}) {
        SCOPED_TRACE(assigned ? "move assignment" : "move construction");
        auto source = std::make_unique<SocketListener>(0, Sockets::IP4);
        ASSERT_TRUE(source->start(echo));
        const std::uint16_t port = source->localPort().number();
        Socket early = rawConnect("127.0.0.1", port);
        ASSERT_TRUE(echoes(early, "before"));

        // The target of an assignment runs a service of its own, which the assignment ends.
        size_t from = log.text().size();
        SocketListener target(0, Sockets::IP4);
        ASSERT_TRUE(target.start(echo));
        const std::uint16_t replacedPort = target.localPort().number();
        ASSERT_TRUE(log.waitFor(waitingLine, std::chrono::seconds(10), from));
        std::optional<SocketListener> constructed;
        from = log.text().size();
        if (assigned) {
            target = std::move(*source);
            EXPECT_EQ(masked(log.text().substr(from)), acceptFailedLines + stoppingLine);
            EXPECT_FALSE(rawConnect("127.0.0.1", replacedPort).validState());
        } else {
            constructed.emplace(std::move(*source));
        }
        SocketListener& moved = assigned ? target : *constructed;

        from = log.text().size();
        source.reset();
        EXPECT_EQ(log.text().substr(from), destroyedLine) << "the moved-from listener touched "
                                                             "the running service";
        EXPECT_EQ(moved.localPort().number(), port);
        Socket next = rawConnect("127.0.0.1", port);
        EXPECT_TRUE(echoes(next, "next"));
        EXPECT_TRUE(echoes(early, "after"));
        ASSERT_TRUE(
            log.waitFor(Sockets::Lines::acceptedConnection.str(), std::chrono::seconds(10), from));
        EXPECT_EQ(log.text().find(stoppingLine, from), std::string::npos);
    }
}

// The error value tells why a listener could not serve, and a success clears it.
TEST_F(Listener, ATakenPortFailsWithTheAddressInUseValue) {
    SocketListener first(0, Sockets::IP4);
    ASSERT_TRUE(first.start(echo));
    SocketListener second(first.localPort(), Sockets::IP4);
    EXPECT_FALSE(second.start(echo));
    EXPECT_EQ(second.lastErrorCode(), std::errc::address_in_use)
        << second.lastErrorCode().message();
    EXPECT_EQ(Sockets::errorCodeOf(Sockets::lastError()), std::errc::address_in_use);

    first.drain(std::chrono::seconds(1));
    ASSERT_TRUE(second.start(echo));
    EXPECT_FALSE(second.lastErrorCode());
}

TEST_F(Listener, WildcardOfEachFamily) {
    struct Case {
        IpVer family;
        const char* host;
        bool reached;
    };
    const Case cases[] = {
        {Sockets::IP4, "127.0.0.1", true},
        {Sockets::IP4, "::1", false},
        {Sockets::IP6, "::1", true},
        // An IPv6 listener takes IPv4 too, on every system (see setIpv6Only).
        {Sockets::IP6, "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family == Sockets::IP4 ? "IP4 " : "IP6 ") + c.host);
        SocketListener listener(0, c.family);
        ASSERT_TRUE(listener.start(echo));
        Socket client = rawConnect(c.host, listener.localPort());
        EXPECT_EQ(client.validState(), c.reached);
        if (c.reached) {
            EXPECT_TRUE(echoes(client, "hello"));
        }
    }
}

TEST_F(Listener, StopBeforeStartEndsTheThreadWithoutAccepting) {
    std::optional<SocketListener> listener(std::in_place, 0, Sockets::IP4);
    listener->stop();
    ASSERT_TRUE(listener->start(echo));
    ASSERT_TRUE(log.waitFor(stoppingLine));
    listener.reset();
    EXPECT_EQ(log.text(), startedLines(0) + waitingLine + stoppingLine + destroyedLine);
}

TEST_F(Listener, StopWhileBlockedServesOneMoreConnection) {
    std::optional<SocketListener> listener(std::in_place, 0, Sockets::IP4);
    ASSERT_TRUE(listener->start(echo));
    // The line is logged after the thread's first test for a stop, so the stop below comes
    // while it is in accept or on its way there, never before that test.
    ASSERT_TRUE(log.waitFor(waitingLine));
    listener->stop();

    Socket client = rawConnect("127.0.0.1", listener->localPort());
    EXPECT_TRUE(echoes(client, "last one"));
    ASSERT_TRUE(log.waitFor(stoppingLine));
    listener.reset();
    EXPECT_EQ(log.text(), startedLines(0) + waitingLine + Sockets::Lines::acceptedConnection.str() +
                              stoppingLine + destroyedLine);
}

// Each call records its handler copy and thread, then holds its connection until every client
// has been accepted: all of them can only get there if no held connection delays an accept.
struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<const void*> copies;
    std::set<std::thread::id> threads;
};

struct Gathering {
    std::shared_ptr<Meeting> meeting;
    size_t expected;

    void operator()(Socket&& s) {
        std::unique_lock<std::mutex> lock(meeting->mutex);
        meeting->copies.push_back(this);
        meeting->threads.insert(std::this_thread::get_id());
        meeting->arrived.notify_all();
        const bool all = meeting->arrived.wait_for(
            lock, std::chrono::seconds(10), [this] { return meeting->copies.size() == expected; });
        lock.unlock();
        s.sendString(all ? s.recvString('\0') : "not everyone came", '\0');
        s.recvString('\0');  // hold the connection until the client closes
    }
};

TEST_P(ListenerOver, ClientsAreServedSideBySideByCopiesOfTheHandler) {
    constexpr size_t clientCount = 6;
    Gathering handler{std::make_shared<Meeting>(), clientCount};
    SocketListener listener = listenerOver(GetParam());
    ASSERT_TRUE(listener.start(handler));

    std::vector<Socket> clients;
    for (size_t i = 0; i < clientCount; ++i) {
        clients.push_back(rawConnectTo(listener));
        ASSERT_TRUE(clients.back().validState());
    }
    for (size_t i = 0; i < clientCount; ++i) {
        EXPECT_TRUE(echoes(clients[i], "client " + std::to_string(i)));
    }

    std::lock_guard<std::mutex> lock(handler.meeting->mutex);
    const std::set<const void*> distinct(handler.meeting->copies.begin(),
                                         handler.meeting->copies.end());
    EXPECT_EQ(distinct.size(), clientCount);
    EXPECT_EQ(distinct.count(&handler), 0u);
    EXPECT_EQ(handler.meeting->threads.size(), clientCount);
    EXPECT_EQ(handler.meeting->threads.count(std::this_thread::get_id()), 0u);
}

// Throws the exception that first names, if it names one.
void throwIfNamed(const std::string& first) {
    if (first == "runtime_error") {
        throw std::runtime_error("handler gave up");
    }
    if (first == "bad_alloc") {
        throw std::bad_alloc();
    }
    if (first == "non-standard") {
        throw 42;
    }
}

// Echoes every string of a connection, except that a first string naming an exception makes it
// throw that exception instead.
struct ThrowsOnRequest {
    void operator()(Socket&& s) const {
        const std::string first = s.recvString('\0');
        throwIfNamed(first);
        for (std::string text = first; !text.empty(); text = s.recvString('\0')) {
            s.sendString(text, '\0');
        }
    }
};

// ThrowsOnRequest on an event loop.
Sockets::Async::Task<void> throwsOnRequestOnLoop(Sockets::Async::LoopSocket& s) {
    const std::string first = co_await s.recvString('\0');
    throwIfNamed(first);
    for (std::string text = first; !text.empty();) {
        const bool sent = co_await s.sendString(text, '\0');
        if (!sent) {
            co_return;
        }
        text = co_await s.recvString('\0');
    }
}

TEST_P(ServingOver, HandlerThatThrowsClosesOnlyItsConnection) {
    struct Case {
        const char* request;
        std::string line;
    };
    const Case cases[] = {
        {"runtime_error", Sockets::Lines::handlerThrew.with("handler gave up")},
        {"bad_alloc", Sockets::Lines::handlerThrew.with("std::bad_alloc")},
        {"non-standard", Sockets::Lines::handlerThrewOther.str()},
    };
    AnyListener listener(mode(), std::get<0>(GetParam()));
    ASSERT_TRUE(listener.start({ThrowsOnRequest{}, throwsOnRequestOnLoop}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const size_t from = log.text().size();
        Socket normal = rawConnectTo(listener);
        ASSERT_TRUE(echoes(normal, "before"));

        Socket thrower = rawConnectTo(listener);
        ASSERT_TRUE(thrower.sendString(c.request, '\0'));
        EXPECT_EQ(readToEnd(thrower), std::optional<std::string>(""));
        ASSERT_TRUE(log.waitFor(c.line, std::chrono::seconds(10), from));

        // The conversation beside it goes on, and the listener takes the next client.
        EXPECT_TRUE(echoes(normal, "after"));
        Socket next = rawConnectTo(listener);
        EXPECT_TRUE(echoes(next, "next"));
        const std::string lines = log.text().substr(from);
        EXPECT_EQ(lines.find(c.line), lines.rfind(c.line)) << "logged more than once";
        EXPECT_EQ(lines.find(stoppingLine), std::string::npos);
    }
}

// Holds every connection until its client closes, answering each string with one reply.
struct Replies {
    std::string reply;

    void operator()(Socket&& s) const {
        while (!s.recvString('\0').empty()) {
            s.sendString(reply, '\0');
        }
    }
};

bool answers(Socket& s, const std::string& reply) {
    return s.sendString("?", '\0') && s.waitForData(10000, 5) && s.recvString('\0') == reply;
}

TEST_F(Listener, TemporaryHandlerIsKeptByTheListenThreadAndFreedAfterIt) {
    auto text = std::make_shared<const std::string>("kept");
    const std::weak_ptr<const std::string> watch = text;
    {
        SocketListener listener(0, Sockets::IP4);
        // Both the lambda and what it captures are gone from this scope once start returns.
        ASSERT_TRUE(listener.start([text = std::move(text), prefix = std::string("still ")](
                                       Socket&& s) { Replies{prefix + *text}(std::move(s)); }));
        for (int i = 0; i < 2; ++i) {
            Socket client = rawConnect("127.0.0.1", listener.localPort());
            EXPECT_TRUE(answers(client, "still kept"));
        }
        ASSERT_TRUE(log.waitForCount(Sockets::Lines::acceptedConnection.str(), 2,
                                     std::chrono::seconds(10)));
    }
    // The listen thread has ended, and the connection threads end once their clients are gone:
    // nothing holds the handler any more.
    for (int i = 0; i < 1000 && !watch.expired(); ++i) {
        Sockets::sleepFor(10);
    }
    EXPECT_TRUE(watch.expired());
}

void answerFunction(Socket&& s) {
    Replies{"function"}(std::move(s));
}

// A service whose member function serves connections, bound to one object.
struct Service {
    std::string name;
    void serve(Socket&& s) const { Replies{name}(std::move(s)); }
};

TEST_F(Listener, StartTakesEveryKindOfCallable) {
    const Service service{"member"};
    void (*const pointer)(Socket &&) = &answerFunction;
    const std::function<void(Socket &&)> wrapped = Replies{"std::function"};
    const auto lambda = [](Socket&& s) { Replies{"lambda"}(std::move(s)); };
    struct Case {
        const char* reply;
        std::function<bool(SocketListener&)> start;
    };
    const Case cases[] = {
        {"function", [](SocketListener& l) { return l.start(answerFunction); }},
        {"function", [](SocketListener& l) { return l.start(&answerFunction); }},
        {"function", [&](SocketListener& l) { return l.start(pointer); }},
        {"lambda", [&](SocketListener& l) { return l.start(lambda); }},
        {"std::function", [&](SocketListener& l) { return l.start(wrapped); }},
        {"member",
         [&](SocketListener& l) {
             return l.start(std::bind(&Service::serve, &service, std::placeholders::_1));
         }},
        {"member",
         [&](SocketListener& l) { return l.start(std::bind_front(&Service::serve, &service)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        SocketListener listener(0, Sockets::IP4);
        ASSERT_TRUE(c.start(listener));
        Socket client = rawConnect("127.0.0.1", listener.localPort());
        EXPECT_TRUE(answers(client, c.reply));
    }
}

TEST_F(Listener, HandlerGivenByReferenceIsCopiedAsItIsAtEachConnection) {
    Replies handler{"first"};
    SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.start(handler));
    Socket early = rawConnect("127.0.0.1", listener.localPort());
    ASSERT_TRUE(answers(early, "first"));

    handler.reply = "second";
    Socket late = rawConnect("127.0.0.1", listener.localPort());
    EXPECT_TRUE(answers(late, "second"));
    EXPECT_TRUE(answers(early, "first"));
}

TEST_P(ServingOver, CapServesThatManyAtOnceAndTheNextWhenOneEnds) {
    constexpr size_t cap = 2;
    std::unique_ptr<AnyListener> listener = makeListener();
    listener->setConnectionLimit(cap);
    ASSERT_TRUE(listener->start(Loopback::echoes()));
    std::vector<Socket> served;
    for (size_t i = 0; i < cap; ++i) {
        served.push_back(rawConnectTo(*listener));
        ASSERT_TRUE(echoes(served.back(), "served " + std::to_string(i)));
    }
    // The next client is connected by the system, but waits in the backlog unserved.
    Socket waiting = rawConnectTo(*listener);
    ASSERT_TRUE(waiting.validState());
    ASSERT_TRUE(waiting.sendString("waiting", '\0'));
    EXPECT_FALSE(waiting.waitForData(300, 5)) << "served beyond the cap";

    served.front().shutDown();
    ASSERT_TRUE(waiting.waitForData(10000, 5));
    EXPECT_EQ(waiting.recvString('\0'), "waiting");

    // Destroyed while accepting waits at the cap: accepting still ends with its lines.
    const size_t from = log.text().size();
    listener.reset();
    EXPECT_EQ(masked(log.text().substr(from)), destroyedLine + acceptFailedLines + stoppingLine);
    expectServedAfterDestruction(served.back());
    expectServedAfterDestruction(waiting);
}
}  // namespace
