#pragma once

// A scripted stand-in for the socket layer, linked into a test program in place of the real one.
// A test fills in a Script with the outcomes it wants from each call; calls beyond the script
// behave as a healthy, idle system would. Every call is recorded with its arguments, so tests can
// count and order them. Thread-safe: a listener calls accept on a thread of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sockets/platform/platform.h"

namespace Scripted {

using Sockets::Platform::invalidSocket;
using Sockets::Platform::socketError;
using Sockets::Platform::SocketHandle;

// Error numbers the stand-in reports of its own accord.
inline constexpr int badHandle = 9;  // a call on invalidSocket or on a closed handle
// accept on a listening handle that was shut down; acceptOrWake once its wake is signalled
inline constexpr int listenerShutDown = 22;
inline constexpr int descriptorShortage = 24;  // the transient accept error of a fresh script
inline constexpr int timedOut = 11;            // what isTimeoutError recognises (and 110)
inline constexpr int connectTimedOut = 110;    // connectWithin past its time
inline constexpr int invalidArgument = 22;     // a negative time-out
inline constexpr int notConnected = 107;       // peerEndpoint with no peer scripted
inline constexpr int unknownFlags = 22;        // a recv with flags the layer does not know

// The functions of the socket layer.
enum class Fn {
    startup,
    cleanup,
    lastError,
    errorText,
    socket,
    shutdown,
    closeSocket,
    bind,
    listen,
    accept,
    connect,
    connectWithin,
    send,
    recv,
    ioControl,
    waitReady,
    localPort,
    localFamily,
    setNoDelay,
    setIpv6Only,
    setReceiveTimeout,
    setSendTimeout,
    setKeepAlive,
    isTimeoutError,
    peerEndpoint,
    getAddresses,
    freeAddresses,
    resolverErrorText,
    isTransientAcceptError,
    sleepFor,
    descriptorLimit,
    releaseFreeMemory,
    limitAllocatorPools,
    createWake,
    signalWake,
    closeWake,
    acceptOrWake,
    startConnect,
    waitConnects,
    connectOutcome,
};

std::ostream& operator<<(std::ostream& out, Fn fn);

// One call as the stand-in received it.
struct Call {
    Fn fn;
    // The handle the call was made on; for socket, the handle it created.
    SocketHandle handle = invalidSocket;
    // shutdown: how; send, recv: count; listen: backlog; ioControl: command; sleepFor:
    // milliseconds; startup: version; socket: family; bind, connect: index of the address
    // entry (-1 when the address is in no live list); freeAddresses: 1 for a live list, else -1;
    // isTransientAcceptError: the error asked about; errorText, resolverErrorText: the number.
    // createWake, signalWake, closeWake, acceptOrWake: the wake's number (from 1 in the order
    // made; 0 for none). waitReady: milliseconds (flags: the direction); setKeepAlive: 1 for
    // on, 0 for off.
    // setNoDelay, setIpv6Only: 1 for on, 0 for off; setReceiveTimeout, setSendTimeout:
    // milliseconds; isTimeoutError: the error asked about; limitAllocatorPools: the pools.
    std::int64_t arg = 0;
    // send: the bytes offered; setKeepAlive: "idle,interval,count" when times were given.
    std::string data{};
    // connectWithin: the milliseconds it was given (arg: the entry, as for connect);
    // startConnect: arg is the entry; waitConnects: the milliseconds (arg: how many sockets).
    std::int64_t limit = 0;
    // accept, acceptOrWake: the handle it returned (filled in when it returns).
    SocketHandle accepted = invalidSocket;
    // send, recv: the flags it was given; waitReady: the direction.
    int flags = 0;
    // The handle had been closed before this call.
    bool onClosedHandle = false;
    // shutdown, closeSocket: accept calls still blocked on the handle.
    std::size_t blockedAccepts = 0;
    std::chrono::steady_clock::time_point at{};
};

// One resolver call.
struct Lookup {
    bool hasNode = false;
    std::string node;
    std::string service;
    Sockets::Platform::AddressInfo hints{};
};

// The outcome of one scripted call.
struct Step {
    // send, recv: the most bytes to move (a positive count), 0, or socketError; other calls:
    // 0 for success or socketError.
    int result = 0;
    // What lastError reports after a socketError.
    int error = 0;
    // ioControl: the count stored, even when the call fails.
    unsigned long stored = 0;
};

inline Step succeeds() {
    return {};
}
inline Step fails(int error, unsigned long stored = 0) {
    return {socketError, error, stored};
}
inline Step moves(int bytes) {
    return {bytes, 0, 0};
}
inline Step reports(unsigned long count) {
    return {0, 0, count};
}
// startConnect: in progress, finishing `milliseconds` after it started, connected (error 0) or
// failed with error.
inline Step answersAfter(unsigned long milliseconds, int error = 0) {
    return {Sockets::Platform::connectInProgress, error, milliseconds};
}

struct AcceptStep {
    // connection: a new handle; failure: invalidSocket with error; hold: block until
    // releaseAccept(), then go on with the next step.
    enum Kind { connection, failure, hold } kind = connection;
    int error = 0;
};

inline AcceptStep acceptsConnection() {
    return {AcceptStep::connection};
}
inline AcceptStep acceptFails(int error) {
    return {AcceptStep::failure, error};
}
inline AcceptStep acceptHolds() {
    return {AcceptStep::hold};
}

// Outcomes are taken from the front of each list; once a list is empty the call succeeds.
struct Script {
    int startupResult = 0;
    int resolverResult = 0;
    // Families of the resolved entries, in order; empty: one entry of the hinted family
    // (familyInet when unspecified).
    std::vector<int> families;
    // succeeds(): a new handle; fails(e): invalidSocket.
    std::deque<Step> socketSteps;
    std::deque<Step> bindSteps;
    std::deque<Step> listenSteps;
    // connect and connectWithin take their outcomes from the same list. A connectWithin given no
    // time fails with connectTimedOut at once; one whose step fails with connectTimedOut first
    // sleeps the time it was given, as a connect to a peer that never answers does.
    // startConnect takes them too: succeeds() connects at once, fails(connectTimedOut) is in
    // progress for ever (a peer that never answers), another fails(e) fails at once, and
    // answersAfter(ms, e) finishes after ms. waitConnects sleeps until the first of its sockets
    // finishes, or for the time it was given and then fails with connectTimedOut.
    std::deque<Step> connectSteps;
    // Beyond its steps a send takes everything offered.
    std::deque<Step> sendSteps;
    // The bytes the peer has sent. Beyond its steps a recv hands out as much of them as fits,
    // and 0 (the peer closed) once they are gone.
    std::string incoming;
    std::deque<Step> recvSteps;
    // ioControl; beyond its steps it reports how many bytes of incoming are left.
    std::deque<Step> querySteps;
    // waitReady: succeeds() for ready, fails(e) for not. Beyond its steps a wait with time left is
    // ready at once, and one with none fails with timedOut, as the real layer's does.
    std::deque<Step> waitSteps;
    // Beyond its steps accept blocks until its listening handle is shut down, and acceptOrWake
    // until its wake is signalled. acceptOrWake ignores a shutdown, as some systems do.
    std::deque<AcceptStep> acceptSteps;
    std::set<int> transientAcceptErrors{descriptorShortage};
    // The error of the first accept that finds its handle shut down (or its wake signalled);
    // later ones get listenerShutDown, so a listener that mistakes it for a passing fault still
    // ends.
    int acceptErrorAfterShutdown = listenerShutDown;
    // createWake: succeeds() for a new wake, fails(e) for none.
    std::deque<Step> wakeSteps;
    std::uint16_t localPort = 0;
    // The family every handle's socket has.
    int localFamily = Sockets::Platform::familyInet;
    // setNoDelay, setReceiveTimeout, setSendTimeout and setKeepAlive, in the order they are
    // called. A negative time-out, or a keep-alive time below 1, fails with invalidArgument
    // whatever the steps say, as the real layer refuses it.
    std::deque<Step> optionSteps;
    // setIpv6Only, which a listener calls on each IPv6 socket before it binds.
    std::deque<Step> ipv6OnlySteps;
    // What peerEndpoint reports for a usable handle; without it the call fails with notConnected.
    std::optional<Sockets::Platform::Endpoint> peer;
    // What descriptorLimit reports.
    std::size_t descriptorLimit = 1024;

    // How incoming arrives: the sizes of its pieces, in order; whatever lies beyond them has
    // arrived whole. A receive never hands out more than what is left of the piece at the front,
    // so a message can be split anywhere. A recv with receivePeek answers as a receive would
    // (taking its step) but leaves the bytes in incoming and the piece as it was.
    std::deque<std::size_t> pieces;
    // Not 0: the peer reset the connection after sending incoming. The first receive that finds
    // incoming used up fails with this error; later ones report the end (0), as Linux does.
    int resetError = 0;
};

// Forgets every call, handle and address list and returns a fresh script to fill in. Fill it in
// before the code under test starts threads of its own; from then on use the functions below.
Script& reset();

std::size_t callCount();
std::vector<Call> calls(std::size_t from = 0);
std::vector<Call> callsTo(Fn fn);
std::size_t count(Fn fn);
std::vector<Lookup> lookups();
// What is left of incoming.
std::string incomingLeft();
// Handles created by socket or accept and not closed yet.
std::size_t openHandles();
// Resolver lists not yet released.
std::size_t liveAddressLists();
// Wakes made and not closed yet.
std::size_t openWakes();

bool waitForCount(Fn fn, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
bool waitUntilAllClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
// Lets one accept that holds go on.
void releaseAccept();

}  // namespace Scripted
