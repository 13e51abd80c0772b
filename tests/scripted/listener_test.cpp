// The listener's resolver request, its bind and listen sequences, refused second starts and
// binds, the cap on connections served at once, and how its listen thread meets accept failures,
// blocked accepts, stop requests, handler copies that throw and the listener's destruction.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sockets/lines.h"
#include "tests/scripted/fixture.h"

namespace Scripted {
namespace {

namespace P = Sockets::Platform;
using std::chrono::milliseconds;

// Many tests build their listener with the number 9070 but expect 28195 here, because a plain
// number is taken with its two bytes swapped: 9070 is 0x236E, and 0x6E23 is 28195. A port given as
// TcpPort is used as it stands.
const std::string bindStart =
    Sockets::Lines::bindStarting.str() + Sockets::Lines::bindPort.with("28195");
const std::string created = Sockets::Lines::listenSocketCreated.str();
const std::string bindDone = Sockets::Lines::bindComplete.str();
const std::string listenStart = Sockets::Lines::listenStarting.str();
const std::string listenDone = Sockets::Lines::listenComplete.str();
// The whole log of a start that succeeds for the number 9070, up to the end of listen. The waiting
// line is kept apart because the listen thread writes it, so it can come after start has returned.
const std::string started = bindStart + created + bindDone + listenStart + listenDone;
const std::string waiting = Sockets::Lines::waitingForConnection.str();
const std::string accepted = Sockets::Lines::acceptedConnection.str();
const std::string hint = Sockets::Lines::acceptEnded.str();
const std::string stopping = Sockets::Lines::listenThreadStopping.str();
const std::string destroyed = Sockets::Lines::listenerDestroyed.str();

// Builds the expected log line for a failure by putting the error number into the line in decimal,
// so a test can state the same number it scripted.
std::string failed(const Sockets::Line& line, int error) {
    return line.with(std::to_string(error));
}

std::string acceptFailed(int error) {
    return failed(Sockets::Lines::acceptFailed, error);
}

// A handler that records the handle of every connection it serves; its copies share the record.
class Recorder {
  public:
    // The connection is not moved out of the reference, so the recorder doesn't take over the
    // socket and closing it stays with the caller. The lock is needed because copies run on other
    // threads while the test reads the same record.
    void operator()(Sockets::Socket&& connection) const {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->handles.push_back(connection.getHandle());
        record->changed.notify_all();
    }

    // Returns a copy taken under the lock, so the caller can compare it while further connections
    // are still being recorded.
    std::vector<SocketHandle> served() const {
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->handles;
    }

    // Waits at most ten seconds and returns false when the time runs out, so a lost connection
    // fails the test instead of hanging it. The predicate is checked before the first wait, so n =
    // 0 returns true at once; the stop cases with nothing to serve rely on that.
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
    // Held by shared pointer so that a copy of the handler writes to the record the test reads,
    // and so that the record outlives whichever copy ends last.
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

class ListenerTest : public ScriptedTest {
  protected:
    // A mark is the length of the log so far, and logSince returns what was added after it. Tests
    // take the mark just before the step they check, so lines from construction or earlier steps
    // don't enter the comparison.
    std::size_t logMark() { return log.text().size(); }
    std::string logSince(std::size_t mark) { return log.text().substr(mark); }

    // A new fixture object is made for each test, so this record starts out empty there. Tests
    // that loop over cases and compare what was served use a local recorder instead, since handles
    // would pile up in this one from case to case.
    Recorder handler;
};

TEST_F(ListenerTest, AsksTheResolverForItsAddressAndTcpPortAndSetsDualStackExplicitly) {
    using Sockets::SocketListener;
    using Sockets::TcpPort;
    struct Case {
        const char* name;
        // A factory rather than a ready listener, so that the listener is constructed after
        // reset() has set up the script for its case.
        std::function<SocketListener()> make;
        std::optional<std::string> node;
        int family;
        std::string service;
        // The entries the resolver gives, and what setIpv6Only is called with on them.
        std::vector<int> entries;
        std::vector<std::int64_t> ipv6Only;
    };
    // The number cases mirror each other: 9070 asks for service "28195" and 28195 asks for "9070",
    // as the two bytes are swapped, while TcpPort{8080} asks for "8080". A number or a port alone
    // gives no node and a fixed family; an address gives a node and leaves the family unspecified.
    // The dual-stack call is then expected for an IPv6 entry and not for an IPv4 one.
    const std::vector<Case> cases = {
        {"number 9070, IP6",
         [] { return SocketListener(9070, Sockets::IP6); },
         std::nullopt,
         P::familyInet6,
         "28195",
         {},
         {0}},
        {"number 9070, IP4",
         [] { return SocketListener(9070, Sockets::IP4); },
         std::nullopt,
         P::familyInet,
         "28195",
         {},
         {}},
        {"number 28195, IP4",
         [] { return SocketListener(28195, Sockets::IP4); },
         std::nullopt,
         P::familyInet,
         "9070",
         {},
         {}},
        {"TcpPort 8080, IP6",
         [] { return SocketListener(TcpPort{8080}, Sockets::IP6); },
         std::nullopt,
         P::familyInet6,
         "8080",
         {},
         {0}},
        {"TcpPort 8080, IP6 only",
         [] {
             // The setting is made before bind and the listener is then returned by value, so the
             // flag has to survive a move if the compiler makes one here.
             SocketListener listener(TcpPort{8080}, Sockets::IP6);
             listener.setIpv6Only(true);
             return listener;
         },
         std::nullopt,
         P::familyInet6,
         "8080",
         {},
         {1}},
        {"address 127.0.0.1",
         [] { return SocketListener("127.0.0.1", TcpPort{8080}); },
         "127.0.0.1",
         P::familyUnspec,
         "8080",
         {P::familyInet},
         {}},
        {"address ::1",
         [] { return SocketListener("::1", TcpPort{28195}); },
         "::1",
         P::familyUnspec,
         "28195",
         {P::familyInet6},
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset().families = c.entries;
        SocketListener listener = c.make();
        // Taken after make(), because the factory may move a listener and destroy its source, and
        // any line that gives must not count as part of bind's log.
        const std::size_t mark = logMark();
        ASSERT_TRUE(listener.bind());
        EXPECT_EQ(logSince(mark), Sockets::Lines::bindStarting.str() +
                                      Sockets::Lines::bindPort.str() + c.service + created +
                                      bindDone);

        const std::vector<Lookup> asked = lookups();
        ASSERT_EQ(asked.size(), 1u);
        // Checked apart from the node text, because the next comparison turns a missing node into
        // an empty string and could not tell the two apart.
        EXPECT_EQ(asked[0].hasNode, c.node.has_value());
        EXPECT_EQ(asked[0].node, c.node.value_or(""));
        EXPECT_EQ(asked[0].service, c.service);
        // The passive flag is expected with an explicit address too, not just when the node is
        // left out.
        expectStreamHints(asked[0].hints, P::flagPassive, c.family);
        EXPECT_EQ(args(callsTo(Fn::setIpv6Only)), c.ipv6Only);
        // setIpv6Only goes to the socket before it is bound.
        EXPECT_EQ(trace(calls(), {Fn::setIpv6Only, Fn::bind}).back().first, Fn::bind);
    }
}

// Covers the smallest number that doesn't fit in 16 bits, 0x10000, the largest 32-bit one, and two
// in between whose low halves would be usable ports. The refusal has to come from start itself: it
// returns false, logs one line and makes no call, not even to the resolver.
TEST_F(ListenerTest, NumbersOverSixteenBitsAreRefusedBeforeAnything) {
    // 0x10000 + 9070 wrapped to 9070, and 0x15000 to 0x5000, which listened on TCP port 80.
    for (const std::uint32_t number : {0x10000u, 0x10000u + 9070u, 0x15000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(number);
        reset();
        std::optional<Sockets::SocketListener> listener(std::in_place, number, Sockets::IP6);
        const std::size_t mark = logMark();
        const std::size_t callMark = callCount();
        EXPECT_FALSE(listener->start(handler));
        // The number is logged in full and in decimal, with no bytes swapped: 0x10000 + 9070
        // appears as 74606.
        EXPECT_EQ(logSince(mark), Sockets::Lines::portOutOfRange.str() + std::to_string(number));
        EXPECT_EQ(callCount(), callMark) << "no call reaches the socket layer";
        listener.reset();
    }
}

// A refused dual-stack setting counts as a failure of that entry. The first socket is closed
// without a bind attempt and logs no bind failure; the second entry is IPv4, needs no such setting
// and is bound.
TEST_F(ListenerTest, RefusedDualStackSettingClosesThatSocketAndTriesTheNextEntry) {
    script.families = {P::familyInet6, P::familyInet};
    script.ipv6OnlySteps = {fails(92)};
    Sockets::SocketListener listener("localhost", Sockets::TcpPort{8080});
    const std::size_t mark = logMark();
    ASSERT_TRUE(listener.bind());
    EXPECT_EQ(logSince(mark),
              Sockets::Lines::bindStarting.str() + Sockets::Lines::bindPort.with("8080") + created +
                  Sockets::Lines::optionFailed.with("setIpv6Only", "92") + created + bindDone);
    const std::vector<Call> made = callsTo(Fn::socket);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(handles(callsTo(Fn::closeSocket)), std::vector<SocketHandle>{made[0].handle});
    EXPECT_EQ(listener.getHandle(), made[1].handle);
    // The version reported is that of the entry that was bound, not of the first one tried.
    EXPECT_EQ(listener.ipVer(), Sockets::IP4);
}

// Covers both kinds of move with unbound sources: construction, and assignment onto a listener
// that already holds a socket. The moved-to listener is bound afterwards, so the resolver request
// shows which settings came across.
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
    // Assignment must first give up the socket the target holds, shut down and then closed, or its
    // handle would leak. The source was never bound, so the target has no valid socket until it is
    // bound again.
    target = std::move(source);
    EXPECT_EQ(trace(calls(mark), {Fn::shutdown, Fn::closeSocket}),
              (Trace{{Fn::shutdown, replaced}, {Fn::closeSocket, replaced}}));
    EXPECT_FALSE(target.validState());
    ASSERT_TRUE(target.bind());

    const std::vector<Lookup> asked = lookups();
    ASSERT_EQ(asked.size(), 3u);
    // Three lookups were made: by moved, by target with its own settings, and by target after the
    // assignment. The first and third must carry the source's settings, where the number 28195
    // gives service "9070". The second belongs to the replaced listener and is skipped.
    for (const std::size_t i : {0u, 2u}) {
        EXPECT_EQ(asked[i].service, "9070");
        EXPECT_EQ(asked[i].hints.ai_flags, P::flagPassive);
        EXPECT_EQ(asked[i].hints.ai_family, P::familyInet6);
    }
    EXPECT_EQ(moved.getHandle(), held);
}

// Moves a listener while its thread is blocked in accept, then destroys the source. The thread
// must go on with the socket and the state it shares with the new owner, and the source's
// destructor must leave both alone.
TEST_F(ListenerTest, MovedRunningListenerKeepsServingAndItsSourceTouchesNothing) {
    // One acceptOrWake call uses up both steps: it blocks until releaseAccept and then returns the
    // connection.
    script.acceptSteps = {acceptHolds(), acceptsConnection()};
    const std::size_t mark = logMark();
    SocketHandle listening = invalidSocket;
    {
        // Held by pointer so that the source can be destroyed in the middle of the scope, while
        // the listener moved from it lives on.
        auto source = std::make_unique<Sockets::SocketListener>(9070, Sockets::IP6);
        ASSERT_TRUE(source->start(handler));
        listening = source->getHandle();
        // Without this wait the move could happen before the thread reached accept, and the
        // blocked case would go untested.
        ASSERT_TRUE(waitForCount(Fn::acceptOrWake, 1));
        Sockets::SocketListener moved(std::move(*source));
        EXPECT_EQ(moved.getHandle(), listening);
        EXPECT_FALSE(source->validState());

        const std::size_t before = callCount();
        source.reset();
        // Looks at the calls made during the source's destruction and requires that none of them
        // names the listening socket, which now belongs to moved.
        for (const Call& call : calls(before)) {
            EXPECT_NE(call.handle, listening) << call.fn << " on the moved listener's socket";
        }
        releaseAccept();
        ASSERT_TRUE(handler.waitForServed(1));
        EXPECT_EQ(handler.served(),
                  std::vector<SocketHandle>{callsTo(Fn::acceptOrWake).at(0).accepted});
    }
    // The first destroyed line is the moved-from source's and the second the running listener's.
    // The accept is released between the two, which fixes the order of the lines. The waiting line
    // appears once because the thread writes it when it starts, not before each accept.
    EXPECT_EQ(logSince(mark), started + waiting + destroyed + accepted + destroyed +
                                  acceptFailed(listenerShutDown) + hint + stopping);
}

// Each case scripts the results of the socket, bind and listen calls in the order they are made;
// an empty list lets the calls succeed. The checks run while the listener is still alive, so the
// closes they count come from bind and listen and not from the destructor.
TEST_F(ListenerTest, BindAndListenWalkTheEntriesAndCloseWhatFails) {
    struct Case {
        const char* name;
        int resolverResult;
        std::vector<int> families;
        std::deque<Step> sockets;
        std::deque<Step> binds;
        std::deque<Step> listens;
        // What bind() returns. It is false just for the resolver failure: when no entry could be
        // bound, bind still returns true and the failure shows up in listen.
        bool bound;
        bool listening;
        // What bind and listen log after the uport line.
        std::string log;
        // Entry index of each bind call.
        std::vector<std::int64_t> boundTo;
        // lastError() once listen has failed: why nothing was bound, or else the listen's own.
        int error = 0;
    };
    const std::string bindFailed = failed(Sockets::Lines::bindFailed, 98);
    const std::string socketFailed = failed(Sockets::Lines::listenSocketFailed, 97);
    // clang-format off
    const Case cases[] = {
        {"binds and listens on the first entry", 0, {}, {}, {}, {}, true, true,
         created + bindDone + listenStart + listenDone, {0}},
        {"the resolver fails", -2, {}, {}, {}, {}, false, false, resolverFailedLines(-2), {}},
        {"the port is taken", 0, {}, {}, {fails(98)}, {}, true, false,
         created + bindFailed + bindDone + listenStart + failed(Sockets::Lines::listenFailed, badHandle), {0}, 98},
        {"every entry fails to bind: the last one's error", 0, {P::familyInet6, P::familyInet},
         {}, {fails(98), fails(99)}, {}, true, false,
         created + bindFailed + created + failed(Sockets::Lines::bindFailed, 99) + bindDone + listenStart +
             failed(Sockets::Lines::listenFailed, badHandle), {0, 1}, 99},
        {"socket creation fails: the next entry is tried", 0, {P::familyInet6, P::familyInet},
         {fails(97)}, {}, {}, true, true,
         socketFailed + created + bindDone + listenStart + listenDone, {1}},
        {"bind fails: the next entry is tried", 0, {P::familyInet6, P::familyInet}, {}, {fails(98)},
         {}, true, true, created + bindFailed + created + bindDone + listenStart + listenDone,
         {0, 1}},
        {"no socket can be created", 0, {}, {fails(97)}, {}, {}, true, false,
         socketFailed + bindDone + listenStart + failed(Sockets::Lines::listenFailed, badHandle), {}, 97},
        {"listen fails", 0, {}, {}, {}, {fails(95)}, true, false,
         created + bindDone + listenStart + failed(Sockets::Lines::listenFailed, 95), {0}, 95},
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
        // Read before listen, because a failed listen closes the socket and leaves the listener
        // without a valid handle.
        const SocketHandle boundHandle = listener.getHandle();
        if (c.bound) {
            EXPECT_EQ(listener.listen(), c.listening);
        }
        // Where nothing was bound, the log line and lastError differ on purpose. With the port
        // taken, listen logs badHandle while lastError gives bind's 98; with two failed entries it
        // gives the last one's 99.
        if (c.bound && !c.listening) {
            EXPECT_EQ(Sockets::lastError(), c.error);
        }
        EXPECT_EQ(logSince(mark), bindStart + c.log);
        EXPECT_EQ(listener.validState(), c.listening);

        EXPECT_EQ(args(callsTo(Fn::bind)), c.boundTo);
        // Listen reaches the socket layer exactly once after a bind that returned true, even with
        // nothing bound; the call then fails with badHandle.
        if (c.bound) {
            const std::vector<Call> listens = callsTo(Fn::listen);
            ASSERT_EQ(listens.size(), 1u);
            EXPECT_EQ(listens[0].handle, boundHandle);
            EXPECT_EQ(listens[0].arg, P::backlogMax);
        }
        // Every socket created is closed at once unless it ends up listening.
        std::vector<SocketHandle> expectClosed;
        // An invalid handle marks a scripted creation failure, which leaves nothing to close. For
        // "bind fails: the next entry is tried" two sockets are created, the second listens, and
        // so just the first is expected among the closed.
        for (const Call& call : callsTo(Fn::socket)) {
            if (call.handle != invalidSocket && !(c.listening && call.handle == boundHandle)) {
                expectClosed.push_back(call.handle);
            }
        }
        EXPECT_EQ(handles(callsTo(Fn::closeSocket)), expectClosed);
        EXPECT_EQ(liveAddressLists(), 0u);
        // A resolver that succeeded gave a list that must be freed once, whichever entries failed.
        // A failed one gave none, so nothing may be freed.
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
        {"the resolver fails", -2, {}, bindStart + resolverFailedLines(-2), 0},
        {"listen fails",
         0,
         {fails(95)},
         bindStart + created + bindDone + listenStart + failed(Sockets::Lines::listenFailed, 95),
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script& fresh = reset();
        fresh.resolverResult = c.resolverResult;
        fresh.listenSteps = c.listens;
        // The listener is destroyed in the inner scope before the log is compared. A listen thread
        // would have left its waiting line there; instead the destroyed line must follow the
        // failure directly.
        const std::size_t mark = logMark();
        {
            Sockets::SocketListener listener(9070, Sockets::IP6);
            EXPECT_FALSE(listener.start(handler));
            EXPECT_EQ(count(Fn::listen), c.listenCalls);
        }
        EXPECT_EQ(logSince(mark), c.log + destroyed);
        EXPECT_EQ(count(Fn::acceptOrWake), 0u);
    }
}

// A shortage of descriptors must not end the thread. The first accept fails, the second brings a
// connection and the third finds no step left and blocks until the destructor wakes it.
TEST_F(ListenerTest, TransientAcceptFailureIsLoggedAndAcceptingGoesOn) {
    script.acceptSteps = {acceptFails(descriptorShortage), acceptsConnection()};
    const std::size_t mark = logMark();
    {
        Sockets::SocketListener listener(9070, Sockets::IP6);
        ASSERT_TRUE(listener.start(handler));
        // The third accept blocks: the listen thread is still accepting.
        ASSERT_TRUE(waitForCount(Fn::acceptOrWake, 3));
        ASSERT_TRUE(handler.waitForServed(1));
    }
    EXPECT_EQ(logSince(mark), started + waiting + acceptFailed(descriptorShortage) + accepted +
                                  destroyed + acceptFailed(listenerShutDown) + hint + stopping);

    // The connection went to a handler copy, and was closed once after the handler returned.
    const SocketHandle connection = callsTo(Fn::acceptOrWake).at(1).accepted;
    EXPECT_EQ(handler.served(), std::vector<SocketHandle>{connection});
    // The handler copy runs apart from the listener and can still be closing its connection after
    // the listener is gone, so the closes are counted once that is over.
    ASSERT_TRUE(waitUntilAllClosed());
    const std::vector<SocketHandle> closed = handles(callsTo(Fn::closeSocket));
    EXPECT_EQ(std::count(closed.begin(), closed.end(), connection), 1);
}

// The ends differ in the log: the hint line appears when a failed accept ends the thread, but not
// when the thread sees the stop request before an accept or after a successful one. A connection
// that arrives after the stop request is still served.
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
                // A stop made before start is remembered. Start still returns true and launches
                // the thread, which logs that it waits and then stops without calling accept.
                listener.stop();
            }
            ASSERT_TRUE(listener.start(served));
            if (c.stopWhileBlocked) {
                ASSERT_TRUE(waitForCount(Fn::acceptOrWake, 1));
                // The stop request comes before the release, so it is already set when the accept
                // returns. The other way round, the thread could begin a second accept and
                // acceptCalls would no longer be 1.
                listener.stop();
                releaseAccept();
            }
            // The thread ends by itself, before the listener is destroyed.
            ASSERT_TRUE(log.waitFor(stopping, std::chrono::seconds(10), mark));
            EXPECT_TRUE(served.waitForServed(c.served));
        }
        EXPECT_EQ(logSince(mark), started + c.threadLog + destroyed);
        EXPECT_EQ(count(Fn::acceptOrWake), c.acceptCalls);
        EXPECT_EQ(served.served().size(), c.served);
        ASSERT_TRUE(waitUntilAllClosed());
    }
}

// Runs both ways of shutting down with both kinds of accept error, since the error alone must not
// decide whether the thread goes on: a transient one would otherwise lead to a pause and another
// accept on a listener that is closing.
TEST_F(ListenerTest, DrainAndDestructionWakeTheBlockedAcceptAndCloseOnlyAfterTheThreadEnded) {
    // The stand-in's acceptOrWake ignores a shutdown of its socket, as some systems' accept
    // does: only the wake can end it. The error the woken accept reports; even one that looks
    // transient ends the thread, since the listener is shutting down.
    struct Case {
        bool drain;
        int error;
    };
    const Case cases[] = {{false, listenerShutDown},
                          {false, descriptorShortage},
                          {true, listenerShutDown},
                          {true, descriptorShortage}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.drain ? "drain " : "destruction ") + std::to_string(c.error));
        reset().acceptErrorAfterShutdown = c.error;
        const std::size_t mark = logMark();
        SocketHandle listening = invalidSocket;
        {
            Sockets::SocketListener listener(9070, Sockets::IP6);
            ASSERT_TRUE(listener.start(handler));
            listening = listener.getHandle();
            ASSERT_TRUE(waitForCount(Fn::acceptOrWake, 1));
            if (c.drain) {
                // A limit of zero is enough because no connection is being served. Drain returns
                // true with the thread ended and the socket closed, before the destructor runs.
                EXPECT_TRUE(listener.drain(milliseconds(0)));
                EXPECT_FALSE(listener.validState());
            }
        }
        const std::string woken = acceptFailed(c.error) + hint + stopping;
        // The destructor logs its line first and wakes the thread afterwards, so the thread's
        // lines follow it. Drain has already ended the thread, so there the order is reversed.
        EXPECT_EQ(logSince(mark),
                  started + waiting + (c.drain ? woken + destroyed : destroyed + woken));

        std::vector<Call> onListening;
        for (const Call& call : calls()) {
            // Wake calls carry no socket handle, so they are picked by function; the rest are
            // picked by the listening handle.
            if (call.handle == listening || call.fn == Fn::signalWake || call.fn == Fn::closeWake) {
                onListening.push_back(call);
            }
        }
        EXPECT_EQ(trace(onListening, {Fn::acceptOrWake, Fn::signalWake, Fn::closeWake, Fn::shutdown,
                                      Fn::closeSocket}),
                  (Trace{{Fn::acceptOrWake, listening},
                         {Fn::signalWake, invalidSocket},
                         {Fn::closeWake, invalidSocket},
                         {Fn::shutdown, listening},
                         {Fn::closeSocket, listening}}));
        // One wake, the one the accept waited on, signalled and closed.
        EXPECT_EQ(args(callsTo(Fn::createWake)), std::vector<std::int64_t>{1});
        EXPECT_EQ(callsTo(Fn::acceptOrWake).at(0).arg, 1);
        EXPECT_EQ(args(callsTo(Fn::signalWake)), std::vector<std::int64_t>{1});
        EXPECT_EQ(openWakes(), 0u);
        // The trace records accept where it began, so its order alone doesn't show that the accept
        // had returned. These fields do. Closing a handle another thread still waits on could let
        // its number go to a new socket under that thread.
        for (const Call& call : onListening) {
            EXPECT_EQ(call.blockedAccepts, 0u) << call.fn << " while an accept was still waiting";
            EXPECT_FALSE(call.onClosedHandle) << call.fn << " on a closed handle";
        }
    }
}

// Accept calls 0 to 9 fail, 10 succeeds, 11 fails and 12 blocks, hence the wait for 13 calls. The
// scripted pauses add up to about 3.3 seconds, so the 60-second limit leaves ample room on a slow
// machine.
TEST_F(ListenerTest, TransientFailuresBackOffDoublingToASecondAndResetAfterASuccess) {
    // Ten failures in a row, a connection, one more failure, then an idle wait.
    script.acceptSteps.assign(10, acceptFails(descriptorShortage));
    script.acceptSteps.push_back(acceptsConnection());
    script.acceptSteps.push_back(acceptFails(descriptorShortage));
    {
        Sockets::SocketListener listener(9070, Sockets::IP6);
        ASSERT_TRUE(listener.start(handler));
        ASSERT_TRUE(waitForCount(Fn::acceptOrWake, 13, std::chrono::seconds(60)));
    }
    const std::vector<Call> accepts = callsTo(Fn::acceptOrWake);
    // The time from the start of call i to the start of the next, which includes the pause between
    // them. A busy machine can only lengthen it, so the lower bounds hold under load.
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
    // Call 11 is the failure after the success. Its pause should be back at 5 ms, so anything near
    // a second means the success did not reset it.
    EXPECT_LT(gap(11), 1000);
    EXPECT_TRUE(handler.waitForServed(1));
    EXPECT_EQ(handler.served().size(), 1u);
}

const std::string startRefused = Sockets::Lines::startRefused.str();
const std::string bindRefused = Sockets::Lines::bindRefused.str();

// A refused second call must leave everything as it was: one refusal line, the same handle, and no
// socket created, bound, set listening or closed. A started listener then has to take a connection
// to show that its thread is still running.
TEST_F(ListenerTest, SecondStartOrBindIsRefusedAndTheFirstSocketAndThreadGoOn) {
    struct Case {
        const char* name;
        bool startFirst;  // else bind only
        bool startAgain;  // else bind again
        std::string refusal;
    };
    const Case cases[] = {
        {"start on a listening listener", true, true, startRefused},
        {"bind on a listening listener", true, false, bindRefused},
        {"start on a bound listener", false, true, startRefused},
        {"bind on a bound listener", false, false, bindRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A started listener's first accept holds until the refusal is over, then takes one
        // connection.
        reset().acceptSteps = {acceptHolds(), acceptsConnection()};
        Recorder served;
        std::size_t mark = 0;
        {
            Sockets::SocketListener listener(9070, Sockets::IP6);
            if (c.startFirst) {
                const std::size_t before = logMark();
                ASSERT_TRUE(listener.start(served));
                // The thread writes its waiting line in its own time. Unless it is awaited here,
                // it could land after the mark and spoil the comparison with the refusal line.
                ASSERT_TRUE(log.waitFor(waiting, std::chrono::seconds(10), before));
            } else {
                ASSERT_TRUE(listener.bind());
            }
            const SocketHandle first = listener.getHandle();
            mark = logMark();
            const std::size_t callMark = callCount();

            EXPECT_FALSE(c.startAgain ? listener.start(served) : listener.bind());
            EXPECT_EQ(logSince(mark), c.refusal);
            EXPECT_EQ(listener.getHandle(), first);
            EXPECT_EQ(trace(calls(callMark), {Fn::socket, Fn::bind, Fn::listen, Fn::closeSocket}),
                      Trace{});

            if (c.startFirst) {
                releaseAccept();
                EXPECT_TRUE(served.waitForServed(1));
                // The expected log has the accepted line before the destroyed line, so the
                // listener may not be destroyed until that line is there.
                ASSERT_TRUE(log.waitFor(accepted, std::chrono::seconds(10), mark));
            }
        }
        // One listen thread, still serving after the refusal; one socket, closed once.
        const std::string threadEnd =
            c.startFirst ? accepted + destroyed + acceptFailed(listenerShutDown) + hint + stopping
                         : destroyed;
        EXPECT_EQ(logSince(mark), c.refusal + threadEnd);
        EXPECT_EQ(count(Fn::socket), 1u);
        ASSERT_TRUE(waitUntilAllClosed());
    }
}

// A handler whose move throws, so that a start given it as a temporary throws where the listen
// thread would be made.
struct ThrowsWhenMoved {
    ThrowsWhenMoved() = default;
    ThrowsWhenMoved(const ThrowsWhenMoved&) = default;
    // Throws on a move but not on a copy, so the handler has to be passed as a temporary for start
    // to hit the exception.
    ThrowsWhenMoved(ThrowsWhenMoved&& /*other*/) { throw std::runtime_error("no room to move"); }
    ThrowsWhenMoved& operator=(const ThrowsWhenMoved&) = default;
    ThrowsWhenMoved& operator=(ThrowsWhenMoved&&) = delete;
    ~ThrowsWhenMoved() = default;
    void operator()(Sockets::Socket&& /*connection*/) const {}
};

// Goes through three starts of one listener: the first fails in listen, the second throws after
// its socket was opened, the third runs. Neither failure may leave the listener marked as started,
// or the next start would be refused.
TEST_F(ListenerTest, StartCanBeTriedAgainAfterAStartThatFailedOrThrew) {
    script.listenSteps = {fails(95)};
    Sockets::SocketListener listener(9070, Sockets::IP6);
    EXPECT_FALSE(listener.start(handler));
    const SocketHandle afterFailedListen = callsTo(Fn::socket).at(0).handle;

    // The thread could not be made: the exception reaches the caller and the socket is closed.
    EXPECT_THROW(listener.start(ThrowsWhenMoved{}), std::runtime_error);
    EXPECT_FALSE(listener.validState());
    const SocketHandle afterThrow = callsTo(Fn::socket).at(1).handle;

    ASSERT_TRUE(listener.start(handler));
    ASSERT_TRUE(log.waitFor(waiting));
    // The first two sockets are closed in the order they were opened. The third is missing from
    // the list because the listener is still alive and using it.
    EXPECT_EQ(handles(callsTo(Fn::closeSocket)),
              (std::vector<SocketHandle>{afterFailedListen, afterThrow}));
    EXPECT_EQ(count(Fn::socket), 3u);
}

// A handler that holds each connection until the test lets it go, in the order they arrived.
class Gate {
  public:
    // Takes the number of connections seen so far as its place in line, then waits until more than
    // that many have been released: release(1) frees arrival 0 and leaves arrival 1 waiting. The
    // wait gives up the mutex, so other connections can register meanwhile. After 20 seconds it
    // returns anyway, so a failed test doesn't hang.
    void operator()(Sockets::Socket&& connection) const {
        std::unique_lock<std::mutex> lock(state->mutex);
        const std::size_t arrival = state->handles.size();
        state->handles.push_back(connection.getHandle());
        state->changed.notify_all();
        state->changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return state->released > arrival; });
    }

    bool waitForServed(std::size_t n, std::chrono::milliseconds limit) const {
        std::unique_lock<std::mutex> lock(state->mutex);
        return state->changed.wait_for(lock, limit, [&] { return state->handles.size() >= n; });
    }

    std::vector<SocketHandle> served() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->handles;
    }

    // Adds to a running total, so release(1) followed by release(3) lets arrivals 0 to 3 go. All
    // waiters are notified because they wait for different totals, and waking one alone could pick
    // one that must keep waiting.
    void release(std::size_t n) const {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->released += n;
        }
        state->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<SocketHandle> handles;
        std::size_t released = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

// Gives the index of the first match, or made.size() when there is none, so a missing call
// compares as later than any recorded one.
std::size_t positionOf(const std::vector<Call>& made, Fn fn, SocketHandle handle) {
    const auto found = std::find_if(made.begin(), made.end(), [&](const Call& call) {
        return call.fn == fn && call.handle == handle;
    });
    return static_cast<std::size_t>(found - made.begin());
}

// The position in made of the call to fn numbered n (from 0); made.size() when there is none.
std::size_t positionOfNth(const std::vector<Call>& made, Fn fn, std::size_t n) {
    for (std::size_t i = 0; i < made.size(); ++i) {
        // The count goes down just on calls to fn, since && skips n-- for the others. With n = 1
        // the first match compares 1 with 0 and goes on, and the second compares 0 with 0 and is
        // returned.
        if (made[i].fn == fn && n-- == 0) {
            return i;
        }
    }
    return made.size();
}

// At the cap the thread must not call accept at all, so a pending connection stays with the system
// until a place is free. A cap of 1 and one of 3 show that the limit is counted rather than
// treated as on or off.
TEST_F(ListenerTest, CapHoldsTheListenThreadUntilAConnectionEndsAndDestructionStillEndsIt) {
    for (const std::size_t limit : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(limit);
        // One connection more than the cap is pending from the start.
        reset().acceptSteps.assign(limit + 1, acceptsConnection());
        Gate gate;
        const std::size_t mark = logMark();
        {
            Sockets::SocketListener listener(9070, Sockets::IP6);
            listener.setConnectionLimit(limit);
            ASSERT_TRUE(listener.start(gate));
            ASSERT_TRUE(gate.waitForServed(limit, std::chrono::seconds(10)));
            // Without the cap the pending connection would be accepted at once.
            EXPECT_FALSE(waitForCount(Fn::acceptOrWake, limit + 1, milliseconds(200)));
            EXPECT_EQ(gate.served().size(), limit);

            // Frees the first arrival alone. Its place must be given back after its socket is
            // closed, or more connections than the cap would be open for a moment. With a cap of
            // 3, the close has to come before the fourth accept, number 3 counted from 0.
            gate.release(1);
            ASSERT_TRUE(gate.waitForServed(limit + 1, std::chrono::seconds(10)));
            const std::vector<Call> made = calls();
            EXPECT_LT(positionOf(made, Fn::closeSocket, gate.served().at(0)),
                      positionOfNth(made, Fn::acceptOrWake, limit))
                << "accepted again before the first connection was closed";
            // Back at the cap: destruction wakes the waiting thread, whose accept then fails.
        }
        std::string lines = started + waiting;
        // Runs to limit inclusive, since one connection beyond the cap was accepted after the
        // release.
        for (std::size_t i = 0; i <= limit; ++i) {
            lines += accepted;
        }
        EXPECT_EQ(logSince(mark),
                  lines + destroyed + acceptFailed(listenerShutDown) + hint + stopping);
        // The connections still held end after their listener, and give their places back to
        // the state they share with it.
        EXPECT_EQ(openHandles(), limit);
        // Together with the earlier release(1) this makes limit + 1, enough for the last arrival
        // to go.
        gate.release(limit);
        ASSERT_TRUE(waitUntilAllClosed());
    }
}

// A handler whose copies throw while the shared count of copies to fail is above zero.
class CopyFails {
  public:
    explicit CopyFails(bool throwsStandard) : standard(throwsStandard) {}
    // The record is shared explicitly; left out of this list, it would get its default value, a
    // new record with no failures set. Declaring this constructor also means there is no implicit
    // move, so a move counts as a copy.
    CopyFails(const CopyFails& other) : standard(other.standard), record(other.record) {
        // fetch_sub returns the value before the subtraction. After failNext(1) the first copy
        // sees 1 and throws, the second sees 0 and succeeds, and later ones see negative numbers
        // and succeed too.
        if (record->failures.fetch_sub(1) > 0) {
            if (standard) {
                throw std::runtime_error("no copy");
            }
            // Not derived from std::exception, so it passes a handler for that type and needs a
            // catch-all. An exception that escaped the listen thread would end the program.
            throw 7;
        }
    }
    CopyFails& operator=(const CopyFails&) = delete;
    ~CopyFails() = default;

    void operator()(Sockets::Socket&& connection) const { served(connection.getHandle()); }

    void served(SocketHandle handle) const {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->handles.push_back(handle);
    }
    std::vector<SocketHandle> handles() const {
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->handles;
    }
    // Stores the count rather than adding to it, because earlier copies may have taken it below
    // zero.
    void failNext(int n) const { record->failures.store(n); }

  private:
    bool standard;
    struct Record {
        std::atomic<int> failures{0};
        std::mutex mutex;
        std::vector<SocketHandle> handles;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

// A handler copy that throws must cost no more than its own connection. The exception is logged
// between the two accepted lines, and the second connection is then served as usual.
TEST_F(ListenerTest, HandlerCopyThatThrowsClosesItsConnectionAndAcceptingGoesOn) {
    struct Case {
        bool standard;
        std::string line;
    };
    const Case cases[] = {
        {true, Sockets::Lines::listenThreadCaught.with("no copy")},
        {false, Sockets::Lines::listenThreadCaughtOther.str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        reset().acceptSteps = {acceptsConnection(), acceptsConnection()};
        CopyFails copying(c.standard);
        // The one failure is meant for the copy made for the first connection: start is expected
        // to succeed, and the caught line to follow the first accepted line.
        copying.failNext(1);
        const std::size_t mark = logMark();
        {
            Sockets::SocketListener listener(9070, Sockets::IP6);
            ASSERT_TRUE(listener.start(copying));
            // The third accept shows that the thread outlived the exception and took the second
            // connection as well.
            ASSERT_TRUE(waitForCount(Fn::acceptOrWake, 3));
            ASSERT_TRUE(waitForCount(Fn::closeSocket, 1));
        }
        EXPECT_EQ(logSince(mark), started + waiting + accepted + c.line + accepted + destroyed +
                                      acceptFailed(listenerShutDown) + hint + stopping);
        const std::vector<Call> accepts = callsTo(Fn::acceptOrWake);
        ASSERT_TRUE(waitUntilAllClosed());
        // The connection whose copy failed was closed once and never served.
        const std::vector<SocketHandle> closed = handles(callsTo(Fn::closeSocket));
        EXPECT_EQ(std::count(closed.begin(), closed.end(), accepts[0].accepted), 1);
        EXPECT_EQ(copying.handles(), std::vector<SocketHandle>{accepts[1].accepted});
    }
}

}  // namespace
}  // namespace Scripted
