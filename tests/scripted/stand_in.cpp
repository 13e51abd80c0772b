// The scripted socket layer: every function of sockets/platform/platform.h, answering from the
// current Script and recording each call.
#include "tests/scripted/stand_in.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace P = Sockets::Platform;

namespace Scripted {

namespace {

// One resolved entry, with room for an address that only the stand-in reads.
struct Entry {
    // Has to stay the first member, because freeList casts a pointer to it back to the Entry.
    P::AddressInfo info;
    // These bytes stay zero. Only their location matters: ai_addr points here, and entryOfAddress
    // uses that pointer to tell which entry a bind or connect was given.
    unsigned char address[16];
};

// Everything the layer and the tests share, guarded by mutex. A layer function locks it, records
// its call and answers from script; the test side locks it too and takes copies. The last error is
// kept apart, one for each thread.
struct State {
    std::mutex mutex;
    // Notified when a call is recorded and when a handle, a wake or the releases change. Blocked
    // accepts, waitForCount and waitUntilAllClosed wait on it, each testing its own condition
    // again after every wake-up.
    std::condition_variable changed;
    // reset() hands out a reference to this, and writes through it take no lock, so a test should
    // set it up before other threads call the layer.
    Script script;
    std::vector<Call> calls;
    std::vector<Lookup> lookups;
    // Only counts up between resets, so a closed number is not given out again and a late use of
    // it can be recognised.
    SocketHandle nextHandle = 100;
    // Handles made by socket or accept and not yet closed. A number the test made up, such as 7,
    // is not entered here.
    std::set<SocketHandle> open;
    // Any handle closed since the last reset, including numbers the test made up.
    std::set<SocketHandle> closed;
    // A handle stays here after its shutdown, so a later accept on it ends at once as well.
    std::set<SocketHandle> shutDown;
    // How many accepts are inside acceptOn for each handle. shutdown and closeSocket record the
    // number, which shows whether a handle was closed under a waiting accept.
    std::map<SocketHandle, std::size_t> blockedAccepts;
    // How many accepts have ended through a shutdown or a wake, for each handle; the first may get
    // a different error from the rest.
    std::map<SocketHandle, std::size_t> acceptsAfterShutdown;
    // Releases not yet used. One that is given before an accept reaches its hold step is kept for
    // it.
    std::size_t releases = 0;
    // How much of the script's incoming receives have taken: an offset, not an erase, so that
    // a long stream taken a byte at a time costs no more than its length.
    std::size_t taken = 0;
    // The heads of the lists given out by getAddresses and not yet freed.
    std::set<const P::AddressInfo*> liveLists;
    // Position of each live entry in its list, by the address pointer that bind and connect
    // receive.
    std::map<const P::SocketAddress*, int> entryOfAddress;
    // Connects in progress: when each finishes (time_point::max(): never) and with what error.
    std::map<SocketHandle, std::pair<std::chrono::steady_clock::time_point, int>> connecting;
    // The number of the latest wake. The first is 1, which leaves 0 to mean no wake.
    int wakesMade = 0;
    std::set<int> openWakes;
    // A signal is not used up: once a wake is here, each acceptOrWake on it ends.
    std::set<int> signalledWakes;
};

// Made on first use and shared by all tests in the process, which is why each needs a reset().
State& state() {
    static State instance;
    return instance;
}

// The last error of the calling thread, as the real layer keeps it.
thread_local int lastError = 0;

using Lock = std::unique_lock<std::mutex>;

// Appends a call and returns its index, with which acceptOn fills in the accepted handle later; an
// index survives the growth of the vector, a reference would not. The caller must hold the lock.
std::size_t record(State& s, Call call) {
    // closeSocket records before it marks the handle closed, so a first close reads false here and
    // a second one true.
    call.onClosedHandle = s.closed.count(call.handle) != 0;
    call.at = std::chrono::steady_clock::now();
    s.calls.push_back(std::move(call));
    s.changed.notify_all();
    return s.calls.size() - 1;
}

bool unusable(const State& s, SocketHandle handle) {
    return handle == invalidSocket || s.closed.count(handle) != 0;
}

// Sets the calling thread's error and returns socketError, so that a layer function can fail in
// one statement.
int failWith(int error) {
    lastError = error;
    return socketError;
}

// Takes the next scripted step. Nothing means that the script has run out, and the caller then
// uses its own default.
std::optional<Step> next(std::deque<Step>& steps) {
    if (steps.empty()) {
        return std::nullopt;
    }
    Step step = steps.front();
    steps.pop_front();
    return step;
}

// bind, listen and connect: the next scripted outcome, success beyond the script.
int outcome(State& s, SocketHandle handle, std::deque<Step>& steps) {
    // Tested before a step is taken, so a call on a bad handle leaves the script for the next
    // valid one.
    if (unusable(s, handle)) {
        return failWith(badHandle);
    }
    const std::optional<Step> step = next(steps);
    // Any result other than socketError is plain success here; its value is not passed on.
    if (step && step->result == socketError) {
        return failWith(step->error);
    }
    return 0;
}

// The layer reports byte counts as int, so a larger size is cut to INT_MAX instead of turning
// negative.
int clampCount(std::size_t count) {
    return count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

// Gives -1 for an address that belongs to no live list, such as one already freed.
std::int64_t entryIndex(const State& s, const P::SocketAddress* address) {
    const auto found = s.entryOfAddress.find(address);
    return found == s.entryOfAddress.end() ? -1 : found->second;
}

// Deletes every entry of a list and forgets its addresses, so that a later allocation at the same
// place is not taken for an old entry. The caller must hold the lock.
void freeList(State& s, P::AddressInfo* list) {
    s.liveLists.erase(list);
    while (list != nullptr) {
        // Read before the delete, which destroys the link.
        P::AddressInfo* following = list->ai_next;
        s.entryOfAddress.erase(list->ai_addr);
        // info is the first member of the standard-layout Entry that holds it.
        delete reinterpret_cast<Entry*>(list);
        list = following;
    }
}

// setReceiveTimeout and setSendTimeout: a negative duration is refused as the real layer
// refuses it, whatever the script says.
int setTimeout(Fn fn, SocketHandle handle, std::int64_t milliseconds) {
    State& s = state();
    Lock lock(s.mutex);
    // Recorded before any check, so a test sees the refused value as it was passed, for example
    // -1.
    record(s, {.fn = fn, .handle = handle, .arg = milliseconds});
    // Comes before the handle check and takes no step: a negative duration on a closed handle
    // gives invalidArgument, not badHandle.
    if (milliseconds < 0) {
        return failWith(invalidArgument);
    }
    return outcome(s, handle, s.script.optionSteps);
}

// accept, which ends when its handle is shut down, and acceptOrWake (wake not 0), which ends only
// when its wake is signalled.
SocketHandle acceptOn(SocketHandle handle, int wake) {
    // Waits until the handle is closed, the accept is ended or a step gives a result. With the
    // steps hold and then success, the call blocks until releaseAccept, uses up that release, goes
    // on to the next step and returns a new handle. Steps are shared by all accepts, whichever
    // handle they wait on.
    auto& s = state();
    Lock lock(s.mutex);
    const std::size_t index =
        record(s, {.fn = wake == 0 ? Fn::accept : Fn::acceptOrWake, .handle = handle, .arg = wake});
    ++s.blockedAccepts[handle];
    SocketHandle accepted = invalidSocket;
    int error = 0;
    for (;;) {
        // Looked at again after every wait, so closing the handle also ends an accept that is
        // already blocked, with or without a wake.
        if (unusable(s, handle)) {
            error = badHandle;
            break;
        }
        // Tested before the steps, so an ended accept does not take a connection that the script
        // still holds.
        const bool ended =
            wake == 0 ? s.shutDown.count(handle) != 0 : s.signalledWakes.count(wake) != 0;
        if (ended) {
            // The count is read before it goes up: the first accept to end on a handle finds 0 and
            // gets the script's error, later ones get listenerShutDown.
            error = s.acceptsAfterShutdown[handle]++ == 0 ? s.script.acceptErrorAfterShutdown
                                                          : listenerShutDown;
            break;
        }
        std::deque<AcceptStep>& steps = s.script.acceptSteps;
        // An empty script means that nobody connects: the accept blocks, and does not fail.
        if (steps.empty() || (steps.front().kind == AcceptStep::hold && s.releases == 0)) {
            // Gives up the mutex while waiting. Anything may have changed by the time it returns,
            // so the loop starts again from the handle check.
            s.changed.wait(lock);
            continue;
        }
        const AcceptStep step = steps.front();
        steps.pop_front();
        // A hold ends no accept: it uses one release and lets this same call go on to the step
        // after it.
        if (step.kind == AcceptStep::hold) {
            --s.releases;
            continue;
        }
        if (step.kind == AcceptStep::failure) {
            error = step.error;
            break;
        }
        // Only a successful accept uses up a number, and its handle counts as open until it is
        // closed.
        accepted = s.nextHandle++;
        s.open.insert(accepted);
        break;
    }
    --s.blockedAccepts[handle];
    // The call was recorded on entry, before its result was known; this completes that record.
    s.calls[index].accepted = accepted;
    s.changed.notify_all();
    // On success the thread's last error stays as it was.
    if (accepted == invalidSocket) {
        lastError = error;
    }
    return accepted;
}

}  // namespace

// The names are looked up by the value of fn, so they must stand in the order of the enumeration.
// The assertion checks only their number, and takes connectOutcome to be the last function: a new
// one needs its name at the same position and, if it goes at the end, a new assertion.
std::ostream& operator<<(std::ostream& out, Fn fn) {
    // One name a line, as the functions are listed.
    // clang-format off
    static const char* const names[] = {"startup",
                                        "cleanup",
                                        "lastError",
                                        "errorText",
                                        "socket",
                                        "shutdown",
                                        "closeSocket",
                                        "bind",
                                        "listen",
                                        "accept",
                                        "connect",
                                        "connectWithin",
                                        "send",
                                        "recv",
                                        "ioControl",
                                        "waitReady",
                                        "localPort",
                                        "localFamily",
                                        "setNoDelay",
                                        "setIpv6Only",
                                        "setReceiveTimeout",
                                        "setSendTimeout",
                                        "setKeepAlive",
                                        "isTimeoutError",
                                        "peerEndpoint",
                                        "getAddresses",
                                        "freeAddresses",
                                        "resolverErrorText",
                                        "isTransientAcceptError",
                                        "sleepFor",
                                        "descriptorLimit",
                                        "releaseFreeMemory",
                                        "limitAllocatorPools",
                                        "createWake",
                                        "signalWake",
                                        "closeWake",
                                        "acceptOrWake",
                                        "startConnect",
                                        "waitConnects",
                                        "connectOutcome"};
    // clang-format on
    static_assert(std::size(names) == static_cast<std::size_t>(Fn::connectOutcome) + 1);
    return out << names[static_cast<std::size_t>(fn)];
}

// Starts a test or a case afresh. No accept may be in progress, because acceptOn keeps an index
// into the calls that are cleared here. The returned reference stays valid through later resets,
// which replace the script's contents in place. The last error of each thread is not touched.
Script& reset() {
    State& s = state();
    Lock lock(s.mutex);
    // freeList takes each list out of the set, which ends the loop, and its addresses out of
    // entryOfAddress, which therefore needs no clearing of its own.
    while (!s.liveLists.empty()) {
        // The set holds pointers to const only for lookup; the entries themselves were made
        // non-const, so they may be deleted through the cast.
        freeList(s, const_cast<P::AddressInfo*>(*s.liveLists.begin()));
    }
    s.script = Script{};
    s.calls.clear();
    s.lookups.clear();
    s.nextHandle = 100;
    s.open.clear();
    s.closed.clear();
    s.shutDown.clear();
    s.blockedAccepts.clear();
    s.acceptsAfterShutdown.clear();
    s.releases = 0;
    s.taken = 0;
    s.connecting.clear();
    s.wakesMade = 0;
    s.openWakes.clear();
    s.signalledWakes.clear();
    return s.script;
}

// A mark for calls(from): take it before an action and pass it afterwards to see that action's
// calls alone.
std::size_t callCount() {
    State& s = state();
    Lock lock(s.mutex);
    return s.calls.size();
}

std::vector<Call> calls(std::size_t from) {
    State& s = state();
    Lock lock(s.mutex);
    // A mark from before a reset may lie past the end; it then gives an empty list.
    from = std::min(from, s.calls.size());
    return {s.calls.begin() + static_cast<std::ptrdiff_t>(from), s.calls.end()};
}

std::vector<Call> callsTo(Fn fn) {
    State& s = state();
    Lock lock(s.mutex);
    std::vector<Call> found;
    std::copy_if(s.calls.begin(), s.calls.end(), std::back_inserter(found),
                 [fn](const Call& call) { return call.fn == fn; });
    return found;
}

// Locks through callsTo, so it must not be called with the mutex held: the mutex is not recursive.
std::size_t count(Fn fn) {
    return callsTo(fn).size();
}

std::vector<Lookup> lookups() {
    State& s = state();
    Lock lock(s.mutex);
    return s.lookups;
}

// Bytes that were only peeked at still count as left, because a peek does not move taken.
std::string incomingLeft() {
    State& s = state();
    Lock lock(s.mutex);
    return s.script.incoming.substr(s.taken);
}

// Counts what socket and accept made and nobody closed; a handle number chosen by the test is not
// included.
std::size_t openHandles() {
    State& s = state();
    Lock lock(s.mutex);
    return s.open.size();
}

std::size_t liveAddressLists() {
    State& s = state();
    Lock lock(s.mutex);
    return s.liveLists.size();
}

std::size_t openWakes() {
    State& s = state();
    Lock lock(s.mutex);
    return s.openWakes.size();
}

// Waits for at least n calls to fn since the last reset and returns false if the limit passes
// first. A call counts from its start, not its end. acceptOn keeps the lock from recording until
// it waits, so an accept seen here is already blocked or finished.
bool waitForCount(Fn fn, std::size_t n, std::chrono::milliseconds limit) {
    State& s = state();
    Lock lock(s.mutex);
    return s.changed.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(
                   std::count_if(s.calls.begin(), s.calls.end(),
                                 [fn](const Call& call) { return call.fn == fn; })) >= n;
    });
}

// Returns true at once if no handle was ever opened, so the test must first know that the handles
// it waits for exist.
bool waitUntilAllClosed(std::chrono::milliseconds limit) {
    State& s = state();
    Lock lock(s.mutex);
    return s.changed.wait_for(lock, limit, [&] { return s.open.empty(); });
}

// Lets one hold step pass. Each call adds one release, so two calls let two holds pass.
void releaseAccept() {
    State& s = state();
    Lock lock(s.mutex);
    ++s.releases;
    s.changed.notify_all();
}

}  // namespace Scripted

// A wake of the stand-in: its number, from 1 in the order made.
struct Sockets::Platform::Wake {
    int number;
};

namespace Sockets::Platform {

using Scripted::Call;
using Scripted::Fn;
using Scripted::state;

int startup(std::uint16_t version, StartupInfo* data) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::startup, .arg = version});
    // The versions are filled in only on success; a failed start-up leaves data as it was.
    if (s.script.startupResult == 0 && data != nullptr) {
        data->version = version;
        data->highVersion = version;
    }
    // The code is the return value itself and does not become the thread's last error.
    return s.script.startupResult;
}

int cleanup() {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::cleanup});
    return 0;
}

int lastError() {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::lastError});
    // Reading does not clear the error, so asking twice gives the same number.
    return Scripted::lastError;
}

// Needs no lock, as the error belongs to the calling thread, and leaves no record.
void setLastError(int error) {
    Scripted::lastError = error;
}

#if !defined(_WIN32)
// Takes any handle but none: the scripted tests make their listeners by binding.
int adoptListening(SocketHandle handle, int* family) {
    if (handle == invalidSocket) {
        Scripted::lastError = Scripted::badHandle;
        return socketError;
    }
    *family = familyInet6;
    return 0;
}
#endif

std::string errorText(int error) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::errorText, .arg = error});
    return "scripted error " + std::to_string(error);
}

SocketHandle socket(int family, int /*type*/, int /*protocol*/) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    // A scripted success only uses up the step: the handle comes from the counter either way.
    const std::optional<Scripted::Step> step = Scripted::next(s.script.socketSteps);
    if (step && step->result == socketError) {
        // Recorded without a handle, since none was made; the family still shows what was asked
        // for.
        record(s, {.fn = Fn::socket, .arg = family});
        Scripted::failWith(step->error);
        return invalidSocket;
    }
    const SocketHandle handle = s.nextHandle++;
    s.open.insert(handle);
    record(s, {.fn = Fn::socket, .handle = handle, .arg = family});
    return handle;
}

int shutdown(SocketHandle handle, int how) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    // The number of blocked accepts is taken now, before the notification below lets them leave.
    record(s, {.fn = Fn::shutdown,
               .handle = handle,
               .arg = how,
               .blockedAccepts = s.blockedAccepts[handle]});
    if (handle == invalidSocket) {
        // As the real layer: no handle, no system call, the error number left as it was.
        return socketError;
    }
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    // Ends plain accepts on this handle. An acceptOrWake goes on waiting, since it looks at its
    // wake instead.
    s.shutDown.insert(handle);
    s.changed.notify_all();
    return 0;
}

int closeSocket(SocketHandle handle) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    // Shows how many accepts were still waiting at the moment of closing; 0 means that the owner
    // let them all finish first.
    record(s,
           {.fn = Fn::closeSocket, .handle = handle, .blockedAccepts = s.blockedAccepts[handle]});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    // Does nothing for a number the test made up, which was never in open; such a handle still
    // enters closed and cannot be closed twice.
    s.open.erase(handle);
    s.closed.insert(handle);
    // Wakes blocked accepts, which then fail with badHandle, and waitUntilAllClosed.
    s.changed.notify_all();
    return 0;
}

int bind(SocketHandle handle, const SocketAddress* address, std::size_t /*length*/) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    // The argument is the entry's position in its list, so a test can read in which order the
    // addresses were tried.
    record(s, {.fn = Fn::bind, .handle = handle, .arg = Scripted::entryIndex(s, address)});
    return Scripted::outcome(s, handle, s.script.bindSteps);
}

int listen(SocketHandle handle, int backlog) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::listen, .handle = handle, .arg = backlog});
    return Scripted::outcome(s, handle, s.script.listenSteps);
}

SocketHandle accept(SocketHandle handle, SocketAddress* /*address*/, std::size_t* /*length*/) {
    // Wake 0 stands for none, so this accept ends by shutdown. The address and length of the
    // caller are not written.
    return Scripted::acceptOn(handle, 0);
}

int connect(SocketHandle handle, const SocketAddress* address, std::size_t /*length*/) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::connect, .handle = handle, .arg = Scripted::entryIndex(s, address)});
    return Scripted::outcome(s, handle, s.script.connectSteps);
}

int connectWithin(SocketHandle handle, const SocketAddress* address, std::size_t /*length*/,
                  std::int64_t milliseconds) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::connectWithin,
               .handle = handle,
               .arg = Scripted::entryIndex(s, address),
               .limit = milliseconds});
    // With no time left the connect fails at once and keeps its step for the next attempt. A bad
    // handle is let through, so that outcome reports badHandle instead.
    if (!Scripted::unusable(s, handle) && milliseconds <= 0) {
        return Scripted::failWith(Scripted::connectTimedOut);
    }
    // Looks at the step before outcome removes it: a scripted time-out has to take as long as a
    // real one.
    const bool waitsItOut = !s.script.connectSteps.empty() &&
                            s.script.connectSteps.front().result == socketError &&
                            s.script.connectSteps.front().error == Scripted::connectTimedOut;
    const int result = Scripted::outcome(s, handle, s.script.connectSteps);
    if (waitsItOut) {
        // Sleeping with the lock held would stop every other thread that calls the layer. The
        // error set by outcome is the thread's own and survives the sleep.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
    return result;
}

int startConnect(SocketHandle handle, const SocketAddress* address, std::size_t /*length*/) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::startConnect, .handle = handle, .arg = Scripted::entryIndex(s, address)});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    const std::optional<Scripted::Step> step = Scripted::next(s.script.connectSteps);
    const auto now = std::chrono::steady_clock::now();
    // A scripted time-out becomes a connect that never finishes, so it is the caller's waiting
    // that runs out.
    if (step && step->result == socketError && step->error == Scripted::connectTimedOut) {
        s.connecting[handle] = {std::chrono::steady_clock::time_point::max(), 0};
        return connectInProgress;
    }
    // Here stored is the time in milliseconds until the connect finishes and error its outcome: 20
    // and 0 mean success 20 ms from now.
    if (step && step->result == connectInProgress) {
        s.connecting[handle] = {now + std::chrono::milliseconds(step->stored), step->error};
        return connectInProgress;
    }
    // Any other step settles the connect at once, and so does an empty script, with success.
    return step && step->result == socketError ? Scripted::failWith(step->error) : 0;
}

// Returns the index of the connect that finishes first, after really waiting for it. If two
// sockets finish after 30 and 10 ms, a limit of 20 returns 1 after 10 ms, and a limit of 5 fails
// with connectTimedOut after 5 ms.
int waitConnects(const SocketHandle* sockets, std::size_t count, std::int64_t milliseconds) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(
        s,
        {.fn = Fn::waitConnects, .arg = static_cast<std::int64_t>(count), .limit = milliseconds});
    const auto now = std::chrono::steady_clock::now();
    // A negative limit means no limit.
    const auto until = milliseconds < 0 ? std::chrono::steady_clock::time_point::max()
                                        : now + std::chrono::milliseconds(milliseconds);
    int first = -1;
    auto firstAt = std::chrono::steady_clock::time_point::max();
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = s.connecting.find(sockets[i]);
        // The strict comparison gives a tie to the lower index, and passes over connects that
        // never finish, as their time equals the starting value of firstAt.
        if (found != s.connecting.end() && found->second.first < firstAt) {
            first = static_cast<int>(i);
            firstAt = found->second.first;
        }
    }
    if (first >= 0 && firstAt <= until) {
        // The finished connect stays in connecting, where connectOutcome finds it.
        lock.unlock();
        std::this_thread::sleep_until(firstAt);
        return first;
    }
    if (until == std::chrono::steady_clock::time_point::max()) {
        // Nothing would ever finish: a script that waits for ever is refused, not hung.
        return Scripted::failWith(Scripted::invalidArgument);
    }
    lock.unlock();
    std::this_thread::sleep_until(until);
    return Scripted::failWith(Scripted::connectTimedOut);
}

// Hands out the result of a connect begun by startConnect, once: the entry is erased, so asking
// again gives badHandle. Whether the connect has finished by now is not checked; the caller has to
// wait first.
int connectOutcome(SocketHandle handle) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::connectOutcome, .handle = handle});
    const auto found = s.connecting.find(handle);
    if (Scripted::unusable(s, handle) || found == s.connecting.end()) {
        return Scripted::failWith(Scripted::badHandle);
    }
    const int error = found->second.second;
    s.connecting.erase(found);
    return error == 0 ? 0 : Scripted::failWith(error);
}

int send(SocketHandle handle, const char* data, std::size_t count, int flags) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    // Records all the bytes offered, even if the script then takes only some of them, so a test
    // can see what a repeated send offers again.
    record(s, {.fn = Fn::send,
               .handle = handle,
               .arg = static_cast<std::int64_t>(count),
               .data = std::string(data, count),
               .flags = flags});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    const int offered = Scripted::clampCount(count);
    const std::optional<Scripted::Step> step = Scripted::next(s.script.sendSteps);
    if (!step) {
        return offered;
    }
    if (step->result == socketError) {
        return Scripted::failWith(step->error);
    }
    // A step sets the most that is taken: 3 of 10 bytes returns 3, and 50 of 10 returns 10.
    return std::min(step->result, offered);
}

// Gives the next bytes of the script, at most one piece a call. With "abcdef" in pieces of 4 and 2
// and room for 3, the calls return 3, 1 and 2 bytes and then 0, the end of the stream. Once the
// pieces run out, only the room and a step limit a receive.
int recv(SocketHandle handle, char* buffer, std::size_t count, int flags) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::recv,
               .handle = handle,
               .arg = static_cast<std::int64_t>(count),
               .flags = flags});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    // The script never blocks: receiveNoWait changes nothing.
    if ((flags & ~(receivePeek | receiveNoWait)) != 0) {
        // Refused before a piece or a step is used.
        return Scripted::failWith(Scripted::unknownFlags);
    }
    const std::string_view incoming = std::string_view(s.script.incoming).substr(s.taken);
    std::deque<std::size_t>& pieces = s.script.pieces;
    // A used-up piece has to go first, or the receive would return 0, which reads as the end of
    // the stream.
    while (!pieces.empty() && pieces.front() == 0) {
        pieces.pop_front();
    }
    int most = std::min(Scripted::clampCount(count), Scripted::clampCount(incoming.size()));
    if (!pieces.empty()) {
        most = std::min(most, Scripted::clampCount(pieces.front()));
    }
    const std::optional<Scripted::Step> step = Scripted::next(s.script.recvSteps);
    if (step && step->result == socketError) {
        return Scripted::failWith(step->error);
    }
    // A step can only make the receive shorter, never go past the room, the piece or what is left.
    if (step) {
        most = std::min(most, step->result);
    }
    // The reset comes only after all bytes are taken and is reported once; after it the stream
    // reads as closed.
    if (incoming.empty() && s.script.resetError != 0) {
        const int error = s.script.resetError;
        s.script.resetError = 0;
        return Scripted::failWith(error);
    }
    const auto moved = static_cast<std::size_t>(most);
    incoming.copy(buffer, moved);
    // A peek leaves the bytes and the piece for the next receive, though it has used up its
    // scripted step.
    if ((flags & receivePeek) == 0) {
        s.taken += moved;
        if (!pieces.empty()) {
            // Cannot fall below 0, because most was limited to this piece above.
            pieces.front() -= moved;
        }
    }
    return most;
}

int ioControl(SocketHandle handle, long command, unsigned long* argument) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::ioControl, .handle = handle, .arg = command});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    const std::optional<Scripted::Step> step = Scripted::next(s.script.querySteps);
    // By default the answer is everything that is left of the stream, not just the next piece.
    if (!step) {
        *argument = static_cast<unsigned long>(s.script.incoming.size() - s.taken);
        return 0;
    }
    *argument = step->stored;
    // The step's stored value has been written by now, even when the step is a failure.
    return step->result == socketError ? Scripted::failWith(step->error) : 0;
}

int waitReady(SocketHandle handle, int direction, std::int64_t milliseconds) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    // The limit goes into arg and the direction into flags.
    record(s, {.fn = Fn::waitReady, .handle = handle, .arg = milliseconds, .flags = direction});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    const std::optional<Scripted::Step> step = Scripted::next(s.script.waitSteps);
    if (step) {
        return step->result == socketError ? Scripted::failWith(step->error) : 0;
    }
    // Without a step, a positive limit means ready at once and 0 or less means timed out. Nothing
    // waits, and the incoming bytes are not looked at.
    return milliseconds > 0 ? 0 : Scripted::failWith(Scripted::timedOut);
}

std::uint16_t localPort(SocketHandle handle) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::localPort, .handle = handle});
    // Answered from the script for any handle, even a closed one.
    return s.script.localPort;
}

int localFamily(SocketHandle handle) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::localFamily, .handle = handle});
    return s.script.localFamily;
}

int setNoDelay(SocketHandle handle, bool on) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::setNoDelay, .handle = handle, .arg = on ? 1 : 0});
    // Takes its step from the queue it shares with keep-alive and both time-outs, so a script must
    // list the outcomes in the order of those calls.
    return Scripted::outcome(s, handle, s.script.optionSteps);
}

int setIpv6Only(SocketHandle handle, bool on) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::setIpv6Only, .handle = handle, .arg = on ? 1 : 0});
    // Has a queue of its own, so that this option does not use up steps meant for the others.
    return Scripted::outcome(s, handle, s.script.ipv6OnlySteps);
}

int setReceiveTimeout(SocketHandle handle, std::int64_t milliseconds) {
    return Scripted::setTimeout(Fn::setReceiveTimeout, handle, milliseconds);
}

int setSendTimeout(SocketHandle handle, std::int64_t milliseconds) {
    return Scripted::setTimeout(Fn::setSendTimeout, handle, milliseconds);
}

int setKeepAlive(SocketHandle handle, bool on, const KeepAliveTimes* times) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    std::string given;
    // The times are recorded as text, for example "60,10,5"; empty text means that none were
    // given.
    if (times != nullptr) {
        given = std::to_string(times->idleSeconds) + "," + std::to_string(times->intervalSeconds) +
                "," + std::to_string(times->count);
    }
    record(s, {.fn = Fn::setKeepAlive, .handle = handle, .arg = on ? 1 : 0, .data = given});
    // Refused before the handle is checked and without using a step, like a negative time-out.
    if (times != nullptr && !validKeepAliveTimes(*times)) {
        return Scripted::failWith(Scripted::invalidArgument);
    }
    return Scripted::outcome(s, handle, s.script.optionSteps);
}

bool isTimeoutError(int error) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::isTimeoutError, .arg = error});
    // As the real layer, which counts a connect past its time as timed out too.
    return error == Scripted::timedOut || error == Scripted::connectTimedOut;
}

int peerEndpoint(SocketHandle handle, Endpoint* peer) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::peerEndpoint, .handle = handle});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    if (!s.script.peer) {
        return Scripted::failWith(Scripted::notConnected);
    }
    *peer = *s.script.peer;
    return 0;
}

int getAddresses(const char* node, const char* service, const AddressInfo* hints,
                 AddressInfo** result) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::getAddresses});
    Scripted::Lookup lookup;
    // Kept apart from the name, because a null node and an empty one both leave lookup.node empty.
    lookup.hasNode = node != nullptr;
    lookup.node = node != nullptr ? node : "";
    lookup.service = service != nullptr ? service : "";
    if (hints != nullptr) {
        lookup.hints = *hints;
    }
    // Stored before the result is decided, so failed lookups can be read too.
    s.lookups.push_back(lookup);
    *result = nullptr;
    // The resolver's code is returned as it is, without setting the last error. It is not a step:
    // every lookup fails until the script changes.
    if (s.script.resolverResult != 0) {
        return s.script.resolverResult;
    }
    std::vector<int> families = s.script.families;
    // Without scripted families there is one entry, of the family asked for, or IPv4 if the hints
    // leave it open.
    if (families.empty()) {
        const int hinted = hints != nullptr ? hints->ai_family : familyUnspec;
        families.push_back(hinted == familyUnspec ? familyInet : hinted);
    }
    // Points at the link to be filled next, first the caller's result and then each ai_next, so
    // the entries keep the order of the script without a special case for the first.
    AddressInfo** tail = result;
    for (std::size_t i = 0; i < families.size(); ++i) {
        auto* entry = new Scripted::Entry{};
        entry->info.ai_flags = lookup.hints.ai_flags;
        entry->info.ai_family = families[i];
        entry->info.ai_socktype = lookup.hints.ai_socktype;
        entry->info.ai_protocol = lookup.hints.ai_protocol;
        entry->info.ai_addrlen = sizeof entry->address;
        entry->info.ai_addr = reinterpret_cast<SocketAddress*>(entry->address);
        s.entryOfAddress[entry->info.ai_addr] = static_cast<int>(i);
        *tail = &entry->info;
        tail = &entry->info.ai_next;
    }
    // Only the head is registered, so a list can be freed from its start but not from an entry
    // further on.
    s.liveLists.insert(*result);
    return 0;
}

void freeAddresses(AddressInfo* list) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    // A list that is unknown or already freed is recorded as -1 and otherwise left alone, so a
    // double free shows in the calls instead of damaging memory.
    const bool live = s.liveLists.count(list) != 0;
    record(s, {.fn = Fn::freeAddresses, .arg = live ? 1 : -1});
    if (live) {
        Scripted::freeList(s, list);
    }
}

std::string resolverErrorText(int code) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::resolverErrorText, .arg = code});
    return "scripted resolver error " + std::to_string(code);
}

// The scripted tests cover TCP alone: local sockets fail as on a system without the family.
inline constexpr int familyNotSupported = 97;

int localAddress(const char* /*path*/, AddressInfo** result) {
    *result = nullptr;
    return Scripted::failWith(familyNotSupported);
}

int localPathState(const char* /*path*/, PathState* state) {
    *state = PathState{pathAbsent, 0, 0};
    return 0;
}

int removeLocalPath(const char* /*path*/) {
    return Scripted::failWith(familyNotSupported);
}

int peerCredentials(SocketHandle /*handle*/, Credentials* /*credentials*/) {
    return Scripted::failWith(familyNotSupported);
}

bool isTransientAcceptError(int error) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::isTransientAcceptError, .arg = error});
    // The script alone decides which errors are transient.
    return s.script.transientAcceptErrors.count(error) != 0;
}

// Recorded, never slept: tests read the pauses from the calls.
void sleepFor(unsigned long milliseconds) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::sleepFor, .arg = static_cast<std::int64_t>(milliseconds)});
}

std::size_t descriptorLimit() {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::descriptorLimit});
    return s.script.descriptorLimit;
}

void releaseFreeMemory() {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::releaseFreeMemory});
}

void limitAllocatorPools(std::size_t pools) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::limitAllocatorPools, .arg = static_cast<std::int64_t>(pools)});
}

Wake* createWake() {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    const std::optional<Scripted::Step> step = Scripted::next(s.script.wakeSteps);
    if (step && step->result == socketError) {
        // A failed attempt is recorded but uses up no number.
        record(s, {.fn = Fn::createWake});
        Scripted::failWith(step->error);
        return nullptr;
    }
    const int number = ++s.wakesMade;
    s.openWakes.insert(number);
    record(s, {.fn = Fn::createWake, .arg = number});
    // The caller owns the wake and must give it back to closeWake, which deletes it.
    return new Wake{number};
}

int signalWake(Wake* wake) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::signalWake, .arg = wake->number});
    // Remembered by number, so a signal given before the accept starts still ends it.
    s.signalledWakes.insert(wake->number);
    s.changed.notify_all();
    return 0;
}

void closeWake(Wake* wake) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    // Null is allowed and recorded as 0.
    record(s, {.fn = Fn::closeWake, .arg = wake != nullptr ? wake->number : 0});
    if (wake != nullptr) {
        s.openWakes.erase(wake->number);
        delete wake;
    }
    s.changed.notify_all();
}

SocketHandle acceptOrWake(SocketHandle handle, Wake* wake, SocketAddress* /*address*/,
                          std::size_t* /*length*/) {
    // A null wake becomes 0, which makes this a plain accept: recorded as one, and ended by
    // shutdown.
    return Scripted::acceptOn(handle, wake != nullptr ? wake->number : 0);
}

}  // namespace Sockets::Platform
