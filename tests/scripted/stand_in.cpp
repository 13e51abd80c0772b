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
#include <utility>

namespace P = Sockets::Platform;

namespace Scripted {

namespace {

// One resolved entry, with room for an address that only the stand-in reads.
struct Entry {
    P::addrinfo info;
    unsigned char address[16];
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Script script;
    std::vector<Call> calls;
    std::vector<Lookup> lookups;
    SOCKET nextHandle = 100;
    std::set<SOCKET> open;
    std::set<SOCKET> closed;
    std::set<SOCKET> shutDown;
    std::map<SOCKET, std::size_t> blockedAccepts;
    std::map<SOCKET, std::size_t> acceptsAfterShutdown;
    std::size_t releases = 0;
    std::set<const P::addrinfo*> liveLists;
    std::map<const P::sockaddr*, int> entryOfAddress;
};

State& state() {
    static State instance;
    return instance;
}

// The last error of the calling thread, as the real layer keeps it.
thread_local int lastError = 0;

using Lock = std::unique_lock<std::mutex>;

std::size_t record(State& s, Call call) {
    call.onClosedHandle = s.closed.count(call.handle) != 0;
    call.at = std::chrono::steady_clock::now();
    s.calls.push_back(std::move(call));
    s.changed.notify_all();
    return s.calls.size() - 1;
}

bool unusable(const State& s, SOCKET handle) {
    return handle == INVALID_SOCKET || s.closed.count(handle) != 0;
}

int failWith(int error) {
    lastError = error;
    return SOCKET_ERROR;
}

std::optional<Step> next(std::deque<Step>& steps) {
    if (steps.empty()) {
        return std::nullopt;
    }
    Step step = steps.front();
    steps.pop_front();
    return step;
}

// bind, listen and connect: the next scripted outcome, success beyond the script.
int outcome(State& s, SOCKET handle, std::deque<Step>& steps) {
    if (unusable(s, handle)) {
        return failWith(badHandle);
    }
    const std::optional<Step> step = next(steps);
    if (step && step->result == SOCKET_ERROR) {
        return failWith(step->error);
    }
    return 0;
}

int clampCount(std::size_t count) {
    return count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

std::int64_t entryIndex(const State& s, const P::sockaddr* address) {
    const auto found = s.entryOfAddress.find(address);
    return found == s.entryOfAddress.end() ? -1 : found->second;
}

void freeList(State& s, P::addrinfo* list) {
    s.liveLists.erase(list);
    while (list != nullptr) {
        P::addrinfo* following = list->ai_next;
        s.entryOfAddress.erase(list->ai_addr);
        // info is the first member of the standard-layout Entry that holds it.
        delete reinterpret_cast<Entry*>(list);
        list = following;
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, Fn fn) {
    static const char* const names[] = {"WSAStartup",
                                        "WSACleanup",
                                        "WSAGetLastError",
                                        "socket",
                                        "shutdown",
                                        "closesocket",
                                        "bind",
                                        "listen",
                                        "accept",
                                        "connect",
                                        "send",
                                        "recv",
                                        "ioctlsocket",
                                        "localPort",
                                        "getaddrinfo",
                                        "freeaddrinfo",
                                        "isTransientAcceptError",
                                        "Sleep"};
    static_assert(std::size(names) == static_cast<std::size_t>(Fn::Sleep) + 1);
    return out << names[static_cast<std::size_t>(fn)];
}

Script& reset() {
    State& s = state();
    Lock lock(s.mutex);
    while (!s.liveLists.empty()) {
        freeList(s, const_cast<P::addrinfo*>(*s.liveLists.begin()));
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
    return s.script;
}

std::size_t callCount() {
    State& s = state();
    Lock lock(s.mutex);
    return s.calls.size();
}

std::vector<Call> calls(std::size_t from) {
    State& s = state();
    Lock lock(s.mutex);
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

std::size_t count(Fn fn) {
    return callsTo(fn).size();
}

std::vector<Lookup> lookups() {
    State& s = state();
    Lock lock(s.mutex);
    return s.lookups;
}

std::string incomingLeft() {
    State& s = state();
    Lock lock(s.mutex);
    return s.script.incoming;
}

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

bool waitForCount(Fn fn, std::size_t n, std::chrono::milliseconds limit) {
    State& s = state();
    Lock lock(s.mutex);
    return s.changed.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(
                   std::count_if(s.calls.begin(), s.calls.end(),
                                 [fn](const Call& call) { return call.fn == fn; })) >= n;
    });
}

bool waitUntilAllClosed(std::chrono::milliseconds limit) {
    State& s = state();
    Lock lock(s.mutex);
    return s.changed.wait_for(lock, limit, [&] { return s.open.empty(); });
}

void releaseAccept() {
    State& s = state();
    Lock lock(s.mutex);
    ++s.releases;
    s.changed.notify_all();
}

}  // namespace Scripted

namespace Sockets::Platform {

using Scripted::Call;
using Scripted::Fn;
using Scripted::state;

int WSAStartup(std::uint16_t version, WSADATA* data) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::WSAStartup, .arg = version});
    if (s.script.startupResult == 0 && data != nullptr) {
        data->wVersion = version;
        data->wHighVersion = version;
    }
    return s.script.startupResult;
}

int WSACleanup() {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::WSACleanup});
    return 0;
}

int WSAGetLastError() {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::WSAGetLastError});
    return Scripted::lastError;
}

SOCKET socket(int family, int /*type*/, int /*protocol*/) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    const std::optional<Scripted::Step> step = Scripted::next(s.script.socketSteps);
    if (step && step->result == SOCKET_ERROR) {
        record(s, {.fn = Fn::socket, .arg = family});
        Scripted::failWith(step->error);
        return INVALID_SOCKET;
    }
    const SOCKET handle = s.nextHandle++;
    s.open.insert(handle);
    record(s, {.fn = Fn::socket, .handle = handle, .arg = family});
    return handle;
}

int shutdown(SOCKET handle, int how) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::shutdown, .handle = handle, .arg = how});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    s.shutDown.insert(handle);
    s.changed.notify_all();
    return 0;
}

int closesocket(SOCKET handle) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s,
           {.fn = Fn::closesocket, .handle = handle, .blockedAccepts = s.blockedAccepts[handle]});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    s.open.erase(handle);
    s.closed.insert(handle);
    s.changed.notify_all();
    return 0;
}

int bind(SOCKET handle, const sockaddr* address, std::size_t /*length*/) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::bind, .handle = handle, .arg = Scripted::entryIndex(s, address)});
    return Scripted::outcome(s, handle, s.script.bindSteps);
}

int listen(SOCKET handle, int backlog) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::listen, .handle = handle, .arg = backlog});
    return Scripted::outcome(s, handle, s.script.listenSteps);
}

SOCKET accept(SOCKET handle, sockaddr* /*address*/, std::size_t* /*length*/) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    const std::size_t index = record(s, {.fn = Fn::accept, .handle = handle});
    ++s.blockedAccepts[handle];
    SOCKET accepted = INVALID_SOCKET;
    int error = 0;
    for (;;) {
        if (Scripted::unusable(s, handle)) {
            error = Scripted::badHandle;
            break;
        }
        if (s.shutDown.count(handle) != 0) {
            error = s.acceptsAfterShutdown[handle]++ == 0 ? s.script.acceptErrorAfterShutdown
                                                          : Scripted::listenerShutDown;
            break;
        }
        std::deque<Scripted::AcceptStep>& steps = s.script.acceptSteps;
        if (steps.empty() ||
            (steps.front().kind == Scripted::AcceptStep::hold && s.releases == 0)) {
            s.changed.wait(lock);
            continue;
        }
        const Scripted::AcceptStep step = steps.front();
        steps.pop_front();
        if (step.kind == Scripted::AcceptStep::hold) {
            --s.releases;
            continue;
        }
        if (step.kind == Scripted::AcceptStep::failure) {
            error = step.error;
            break;
        }
        accepted = s.nextHandle++;
        s.open.insert(accepted);
        break;
    }
    --s.blockedAccepts[handle];
    s.calls[index].accepted = accepted;
    s.changed.notify_all();
    if (accepted == INVALID_SOCKET) {
        Scripted::lastError = error;
    }
    return accepted;
}

int connect(SOCKET handle, const sockaddr* address, std::size_t /*length*/) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::connect, .handle = handle, .arg = Scripted::entryIndex(s, address)});
    return Scripted::outcome(s, handle, s.script.connectSteps);
}

int send(SOCKET handle, const char* data, std::size_t count, int /*flags*/) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::send,
               .handle = handle,
               .arg = static_cast<std::int64_t>(count),
               .data = std::string(data, count)});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    const int offered = Scripted::clampCount(count);
    const std::optional<Scripted::Step> step = Scripted::next(s.script.sendSteps);
    if (!step) {
        return offered;
    }
    if (step->result == SOCKET_ERROR) {
        return Scripted::failWith(step->error);
    }
    return std::min(step->result, offered);
}

int recv(SOCKET handle, char* buffer, std::size_t count, int /*flags*/) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::recv, .handle = handle, .arg = static_cast<std::int64_t>(count)});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    std::string& incoming = s.script.incoming;
    int most = std::min(Scripted::clampCount(count), Scripted::clampCount(incoming.size()));
    const std::optional<Scripted::Step> step = Scripted::next(s.script.recvSteps);
    if (step && step->result == SOCKET_ERROR) {
        return Scripted::failWith(step->error);
    }
    if (step) {
        most = std::min(most, step->result);
    }
    const auto moved = static_cast<std::size_t>(most);
    incoming.copy(buffer, moved);
    incoming.erase(0, moved);
    return most;
}

int ioctlsocket(SOCKET handle, long command, unsigned long* argument) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::ioctlsocket, .handle = handle, .arg = command});
    if (Scripted::unusable(s, handle)) {
        return Scripted::failWith(Scripted::badHandle);
    }
    const std::optional<Scripted::Step> step = Scripted::next(s.script.querySteps);
    if (!step) {
        *argument = static_cast<unsigned long>(s.script.incoming.size());
        return 0;
    }
    *argument = step->stored;
    return step->result == SOCKET_ERROR ? Scripted::failWith(step->error) : 0;
}

std::uint16_t localPort(SOCKET handle) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::localPort, .handle = handle});
    return s.script.localPort;
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::getaddrinfo});
    Scripted::Lookup lookup;
    lookup.hasNode = node != nullptr;
    lookup.node = node != nullptr ? node : "";
    lookup.service = service != nullptr ? service : "";
    if (hints != nullptr) {
        lookup.hints = *hints;
    }
    s.lookups.push_back(lookup);
    *result = nullptr;
    if (s.script.resolverResult != 0) {
        return s.script.resolverResult;
    }
    std::vector<int> families = s.script.families;
    if (families.empty()) {
        const int hinted = hints != nullptr ? hints->ai_family : AF_UNSPEC;
        families.push_back(hinted == AF_UNSPEC ? AF_INET : hinted);
    }
    addrinfo** tail = result;
    for (std::size_t i = 0; i < families.size(); ++i) {
        auto* entry = new Scripted::Entry{};
        entry->info.ai_flags = lookup.hints.ai_flags;
        entry->info.ai_family = families[i];
        entry->info.ai_socktype = lookup.hints.ai_socktype;
        entry->info.ai_protocol = lookup.hints.ai_protocol;
        entry->info.ai_addrlen = sizeof entry->address;
        entry->info.ai_addr = reinterpret_cast<sockaddr*>(entry->address);
        s.entryOfAddress[entry->info.ai_addr] = static_cast<int>(i);
        *tail = &entry->info;
        tail = &entry->info.ai_next;
    }
    s.liveLists.insert(*result);
    return 0;
}

void freeaddrinfo(addrinfo* list) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    const bool live = s.liveLists.count(list) != 0;
    record(s, {.fn = Fn::freeaddrinfo, .arg = live ? 1 : -1});
    if (live) {
        Scripted::freeList(s, list);
    }
}

bool isTransientAcceptError(int error) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::isTransientAcceptError, .arg = error});
    return s.script.transientAcceptErrors.count(error) != 0;
}

// Recorded, never slept: tests read the pauses from the calls.
void Sleep(unsigned long milliseconds) {
    auto& s = state();
    Scripted::Lock lock(s.mutex);
    record(s, {.fn = Fn::Sleep, .arg = static_cast<std::int64_t>(milliseconds)});
}

}  // namespace Sockets::Platform
