// The listener's resolver request, its bind and listen sequences, and how its listen thread meets
// accept failures, blocked accepts, stop requests and the listener's destruction.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/scripted/fixture.h"

namespace Scripted {
namespace {

namespace P = Sockets::Platform;
using std::chrono::milliseconds;

const std::string bindStart = "\n  -- staring bind operation\n  -- netstat uport = 28195";
const std::string created = "\n  -- server created ListenSocket";
const std::string bindDone = "\n  -- bind operation complete";
const std::string listenStart = "\n  -- starting TCP listening socket setup";
const std::string listenDone = "\n  -- server TCP listening socket setup complete";
const std::string started = bindStart + created + bindDone + listenStart + listenDone;
const std::string waiting = "\n  -- server waiting for connection";
const std::string accepted = "\n  -- server accepted connection";
const std::string hint =
    "\n  -- this occurs when application shuts down while listener thread is blocked on Accept "
    "call";
const std::string stopping = "\n  -- Listen thread stopping";
const std::string destroyed = "\n  -- SocketListener instance destroyed";

std::string failed(const std::string& what, int error) {
    return "\n  -- " + what + " failed with error: " + std::to_string(error);
}

std::string acceptFailed(int error) {
    return failed("server accept", error);
}

// A handler that records the handle of every connection it serves; its copies share the record.
class Recorder {
  public:
    void operator()(Sockets::Socket&& connection) const {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->handles.push_back(connection.getHandle());
        record->changed.notify_all();
    }

    std::vector<SocketHandle> served() const {
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->handles;
    }

    bool waitForServed(std::size_t n) const {
        std::unique_lock<std::mutex> lock(record->mutex);
        return record->changed.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return record->handles.size() >= n; });
    }

  private:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<SocketHandle> handles;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

class ListenerTest : public ScriptedTest {
  protected:
    std::size_t logMark() { return log.text().size(); }
    std::string logSince(std::size_t mark) { return log.text().substr(mark); }

    Recorder handler;
};

TEST_F(ListenerTest, AsksTheResolverForThePassiveWildcardOfItsFamily) {
    struct Case {
        std::uint32_t port;
        Sockets::IpVer ipver;
        int family;
        std::string service;
    };
    const Case cases[] = {{9070, Sockets::IP6, P::familyInet6, "28195"},
                          {9070, Sockets::IP4, P::familyInet, "28195"},
                          {28195, Sockets::IP4, P::familyInet, "9070"},
                          {0x10000 + 9070, Sockets::IP6, P::familyInet6, "28195"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service + (c.ipver == Sockets::IP6 ? " IP6" : " IP4"));
        reset();
        Sockets::SocketListener listener(c.port, c.ipver);
        const std::size_t mark = logMark();
        ASSERT_TRUE(listener.bind());
        EXPECT_EQ(logSince(mark), "\n  -- staring bind operation\n  -- netstat uport = " +
                                      c.service + created + bindDone);

        const std::vector<Lookup> asked = lookups();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_FALSE(asked[0].hasNode);
        EXPECT_EQ(asked[0].service, c.service);
        expectStreamHints(asked[0].hints, P::flagPassive, c.family);
        EXPECT_EQ(callsTo(Fn::socket).at(0).arg, c.family);
    }
}

TEST_F(ListenerTest, MovesCarryPortFlagsAndFamily) {
    Sockets::SocketListener original(28195, Sockets::IP6);
    Sockets::SocketListener moved(std::move(original));
    ASSERT_TRUE(moved.bind());
    const SocketHandle held = moved.getHandle();

    Sockets::SocketListener source(28195, Sockets::IP6);
    Sockets::SocketListener target(9070, Sockets::IP4);
    ASSERT_TRUE(target.bind());
    const SocketHandle replaced = target.getHandle();
    const std::size_t mark = callCount();
    target = std::move(source);
    EXPECT_EQ(trace(calls(mark), {Fn::shutdown, Fn::closeSocket}),
              (Trace{{Fn::shutdown, replaced}, {Fn::closeSocket, replaced}}));
    EXPECT_FALSE(target.validState());
    ASSERT_TRUE(target.bind());

    const std::vector<Lookup> asked = lookups();
    ASSERT_EQ(asked.size(), 3u);
    for (const std::size_t i : {0u, 2u}) {
        EXPECT_EQ(asked[i].service, "9070");
        EXPECT_EQ(asked[i].hints.ai_flags, P::flagPassive);
        EXPECT_EQ(asked[i].hints.ai_family, P::familyInet6);
    }
    EXPECT_EQ(moved.getHandle(), held);
}

TEST_F(ListenerTest, BindAndListenWalkTheEntriesAndCloseWhatFails) {
    struct Case {
        const char* name;
        int resolverResult;
        std::vector<int> families;
        std::deque<Step> sockets;
        std::deque<Step> binds;
        std::deque<Step> listens;
        bool bound;
        bool listening;
        // What bind and listen log after the uport line.
        std::string log;
        // Entry index of each bind call.
        std::vector<std::int64_t> boundTo;
    };
    const std::string bindFailed = failed("bind", 98);
    const std::string socketFailed = failed("socket", 97);
    // clang-format off
    const Case cases[] = {
        {"binds and listens on the first entry", 0, {}, {}, {}, {}, true, true,
         created + bindDone + listenStart + listenDone, {0}},
        {"the resolver fails", -2, {}, {}, {}, {}, false, false, failed("getaddrinfo", -2), {}},
        {"the port is taken", 0, {}, {}, {fails(98)}, {}, true, false,
         created + bindFailed + bindDone + listenStart + failed("listen", badHandle), {0}},
        {"socket creation fails: the next entry is tried", 0, {P::familyInet6, P::familyInet},
         {fails(97)}, {}, {}, true, true,
         socketFailed + created + bindDone + listenStart + listenDone, {1}},
        {"bind fails: the next entry is tried", 0, {P::familyInet6, P::familyInet}, {}, {fails(98)},
         {}, true, true, created + bindFailed + created + bindDone + listenStart + listenDone,
         {0, 1}},
        {"no socket can be created", 0, {}, {fails(97)}, {}, {}, true, false,
         socketFailed + bindDone + listenStart + failed("listen", badHandle), {}},
        {"listen fails", 0, {}, {}, {}, {fails(95)}, true, false,
         created + bindDone + listenStart + failed("listen", 95), {0}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        fresh.resolverResult = c.resolverResult;
        fresh.families = c.families;
        fresh.socketSteps = c.sockets;
        fresh.bindSteps = c.binds;
        fresh.listenSteps = c.listens;
        Sockets::SocketListener listener(9070, Sockets::IP6);
        const std::size_t mark = logMark();

        ASSERT_EQ(listener.bind(), c.bound);
        const SocketHandle boundHandle = listener.getHandle();
        if (c.bound) {
            EXPECT_EQ(listener.listen(), c.listening);
        }
        EXPECT_EQ(logSince(mark), bindStart + c.log);
        EXPECT_EQ(listener.validState(), c.listening);

        EXPECT_EQ(args(callsTo(Fn::bind)), c.boundTo);
        if (c.bound) {
            const std::vector<Call> listens = callsTo(Fn::listen);
            ASSERT_EQ(listens.size(), 1u);
            EXPECT_EQ(listens[0].handle, boundHandle);
            EXPECT_EQ(listens[0].arg, P::backlogMax);
        }
        // Every socket created is closed at once unless it ends up listening.
        std::vector<SocketHandle> expectClosed;
        for (const Call& call : callsTo(Fn::socket)) {
            if (call.handle != invalidSocket && !(c.listening && call.handle == boundHandle)) {
                expectClosed.push_back(call.handle);
            }
        }
        EXPECT_EQ(handles(callsTo(Fn::closeSocket)), expectClosed);
        EXPECT_EQ(liveAddressLists(), 0u);
        EXPECT_EQ(count(Fn::freeAddresses), c.resolverResult == 0 ? 1u : 0u);
    }
}

TEST_F(ListenerTest, StartThatFailsLaunchesNoListenThread) {
    struct Case {
        const char* name;
        int resolverResult;
        std::deque<Step> listens;
        std::string log;
        std::size_t listenCalls;
    };
    const Case cases[] = {
        {"the resolver fails", -2, {}, bindStart + failed("getaddrinfo", -2), 0},
        {"listen fails",
         0,
         {fails(95)},
         bindStart + created + bindDone + listenStart + failed("listen", 95),
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        fresh.resolverResult = c.resolverResult;
        fresh.listenSteps = c.listens;
        const std::size_t mark = logMark();
        {
            Sockets::SocketListener listener(9070, Sockets::IP6);
            EXPECT_FALSE(listener.start(handler));
            EXPECT_EQ(count(Fn::listen), c.listenCalls);
        }
        EXPECT_EQ(logSince(mark), c.log + destroyed);
        EXPECT_EQ(count(Fn::accept), 0u);
    }
}

TEST_F(ListenerTest, TransientAcceptFailureIsLoggedAndAcceptingGoesOn) {
    script.acceptSteps = {acceptFails(descriptorShortage), acceptsConnection()};
    const std::size_t mark = logMark();
    {
        Sockets::SocketListener listener(9070, Sockets::IP6);
        ASSERT_TRUE(listener.start(handler));
        // The third accept blocks: the listen thread is still accepting.
        ASSERT_TRUE(waitForCount(Fn::accept, 3));
        ASSERT_TRUE(handler.waitForServed(1));
    }
    EXPECT_EQ(logSince(mark), started + waiting + acceptFailed(descriptorShortage) + accepted +
                                  destroyed + acceptFailed(listenerShutDown) + hint + stopping);

    // The connection went to a handler copy, and was closed once after the handler returned.
    const SocketHandle connection = callsTo(Fn::accept).at(1).accepted;
    EXPECT_EQ(handler.served(), std::vector<SocketHandle>{connection});
    ASSERT_TRUE(waitUntilAllClosed());
    const std::vector<SocketHandle> closed = handles(callsTo(Fn::closeSocket));
    EXPECT_EQ(std::count(closed.begin(), closed.end(), connection), 1);
}

TEST_F(ListenerTest, ListenThreadEndsOnAPermanentFailureOrAStopRequest) {
    struct Case {
        const char* name;
        std::deque<AcceptStep> accepts;
        bool stopBeforeStart;
        bool stopWhileBlocked;
        std::string threadLog;
        std::size_t acceptCalls;
        std::size_t served;
    };
    // clang-format off
    const Case cases[] = {
        {"stop before start", {}, true, false, waiting + stopping, 0, 0},
        {"a permanent failure", {acceptFails(listenerShutDown)}, false, false,
         waiting + acceptFailed(listenerShutDown) + hint + stopping, 1, 0},
        {"stop while blocked, then a connection", {acceptHolds(), acceptsConnection()}, false,
         true, waiting + accepted + stopping, 1, 1},
        {"stop while blocked, then a transient failure",
         {acceptHolds(), acceptFails(descriptorShortage)}, false, true,
         waiting + acceptFailed(descriptorShortage) + hint + stopping, 1, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset().acceptSteps = c.accepts;
        Recorder served;
        const std::size_t mark = logMark();
        {
            Sockets::SocketListener listener(9070, Sockets::IP6);
            if (c.stopBeforeStart) {
                listener.stop();
            }
            ASSERT_TRUE(listener.start(served));
            if (c.stopWhileBlocked) {
                ASSERT_TRUE(waitForCount(Fn::accept, 1));
                listener.stop();
                releaseAccept();
            }
            // The thread ends by itself, before the listener is destroyed.
            ASSERT_TRUE(log.waitFor(stopping, std::chrono::seconds(10), mark));
            EXPECT_TRUE(served.waitForServed(c.served));
        }
        EXPECT_EQ(logSince(mark), started + c.threadLog + destroyed);
        EXPECT_EQ(count(Fn::accept), c.acceptCalls);
        EXPECT_EQ(served.served().size(), c.served);
        ASSERT_TRUE(waitUntilAllClosed());
    }
}

TEST_F(ListenerTest, DestructionWakesTheBlockedAcceptAndClosesOnlyAfterTheThreadEnded) {
    // The error the woken accept reports; even one that looks transient ends the thread, since
    // the listener is shutting down.
    for (const int error : {listenerShutDown, descriptorShortage}) {
        SCOPED_TRACE(error);
        reset().acceptErrorAfterShutdown = error;
        const std::size_t mark = logMark();
        SocketHandle listening = invalidSocket;
        {
            Sockets::SocketListener listener(9070, Sockets::IP6);
            ASSERT_TRUE(listener.start(handler));
            listening = listener.getHandle();
            ASSERT_TRUE(waitForCount(Fn::accept, 1));
        }
        EXPECT_EQ(logSince(mark),
                  started + waiting + destroyed + acceptFailed(error) + hint + stopping);

        std::vector<Call> onListening;
        for (const Call& call : calls()) {
            if (call.handle == listening) {
                onListening.push_back(call);
            }
        }
        EXPECT_EQ(
            trace(onListening, {Fn::accept, Fn::shutdown, Fn::closeSocket}),
            (Trace{
                {Fn::accept, listening}, {Fn::shutdown, listening}, {Fn::closeSocket, listening}}));
        const std::vector<Call> closes = callsTo(Fn::closeSocket);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].blockedAccepts, 0u) << "closed while an accept was still using it";
        for (const Call& call : calls()) {
            EXPECT_FALSE(call.onClosedHandle) << call.fn << " on a closed handle";
        }
    }
}

TEST_F(ListenerTest, TransientFailuresBackOffDoublingToASecondAndResetAfterASuccess) {
    // Ten failures in a row, a connection, one more failure, then an idle wait.
    script.acceptSteps.assign(10, acceptFails(descriptorShortage));
    script.acceptSteps.push_back(acceptsConnection());
    script.acceptSteps.push_back(acceptFails(descriptorShortage));
    {
        Sockets::SocketListener listener(9070, Sockets::IP6);
        ASSERT_TRUE(listener.start(handler));
        ASSERT_TRUE(waitForCount(Fn::accept, 13, std::chrono::seconds(60)));
    }
    const std::vector<Call> accepts = callsTo(Fn::accept);
    const auto gap = [&](std::size_t i) {
        return std::chrono::duration<double, std::milli>(accepts[i + 1].at - accepts[i].at).count();
    };
    // The pause after each of the ten failures is at least this long.
    const double pauses[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
    for (std::size_t i = 0; i < std::size(pauses); ++i) {
        EXPECT_GE(gap(i), pauses[i]) << "after failure " << i + 1;
    }
    // Upper bounds only where a wrong pause would be far longer: without the cap the tenth
    // pause would be 2.56 s, and without the reset the pause after the success 1 s.
    EXPECT_LT(gap(9), 2000);
    EXPECT_LT(gap(11), 1000);
    EXPECT_EQ(handler.served().size(), 1u);
}

}  // namespace
}  // namespace Scripted
