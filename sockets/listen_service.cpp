#include "sockets/listen_service.h"

#include <algorithm>
#include <utility>

#include "logging/logger.h"
#include "sockets/acceptor.h"
#include "sockets/handle_claim.h"
#include "sockets/lines.h"

namespace Sockets {

namespace {
constexpr std::chrono::milliseconds firstAcceptDelay{5};
constexpr std::chrono::milliseconds longestAcceptDelay{1000};
// How long a drain waits for connections it has shut down: their receives end at once, so this
// only bounds a handler that does not return when its connection ends.
constexpr std::chrono::milliseconds afterShutdownWait{1000};
// Longer waits are waits without end; the clock's arithmetic would overflow on the longest.
constexpr std::chrono::hours longestWait{24 * 365 * 100};
// The service whose connection the calling thread serves, while its handler runs.
thread_local ListenService* servedHere = nullptr;
}  // namespace

ListenService::Place::Place(std::shared_ptr<ListenService> held) : service(std::move(held)) {}

ListenService::Place::~Place() {
    if (!service) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(service->mutex);
        --service->serving;
        if (attached) {
            --service->connections;
        }
        service->forget(claim);
    }
    service->changed.notify_all();
}

void ListenService::Place::attach(Socket& connection) {
    auto made = std::make_shared<HandleClaim>(connection.handle);
    {
        std::lock_guard<std::mutex> lock(service->mutex);
        service->claims.push_back(made);
        ++service->connections;
        attached = true;
    }
    claim = made;
    connection.claim = std::move(made);
}

void ListenService::Place::countRunning() {
    std::lock_guard<std::mutex> lock(service->mutex);
    ++service->connections;
    attached = true;
}

ListenService::~ListenService() {
    if (wake != nullptr) {
        Platform::closeWake(wake);
    }
}

void ListenService::forget(const std::shared_ptr<HandleClaim>& claim) {
    if (!claim) {
        return;
    }
    const auto found = std::find(claims.begin(), claims.end(), claim);
    if (found != claims.end()) {
        *found = std::move(claims.back());
        claims.pop_back();
    }
}

bool ListenService::listenThreadRuns() const {
    std::lock_guard<std::mutex> lock(mutex);
    return running;
}

bool ListenService::listenThreadStarting() {
    std::lock_guard<std::mutex> lock(mutex);
    if (wake == nullptr) {
        wake = Platform::createWake();
        if (wake == nullptr) {
            report(Lines::wakeFailed, {toString(Platform::lastError())});
            return false;
        }
    }
    running = true;
    closing.store(false);
    acceptFailed = false;
    acceptDelay = std::chrono::milliseconds{0};
    return true;
}

void ListenService::listenThreadEnded() {
    // The owner may let go of the service as soon as it sees running cleared; the notification
    // is sent under the lock, so the service is still there for it.
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
    changed.notify_all();
}

void ListenService::endListenThread() {
    std::unique_lock<std::mutex> lock(mutex);
    closing.store(true);
    changed.notify_all();
    if (wake != nullptr) {
        Platform::signalWake(wake);
    }
    changed.wait(lock, [this] { return !running; });
    // No thread waits on the wake now; the next run gets a fresh one.
    if (wake != nullptr) {
        Platform::closeWake(wake);
        wake = nullptr;
    }
    stopRequested.store(false);
}

Socket ListenService::accept(SocketHandle listening) {
    std::error_code ignored;
    return accept(listening, ignored);
}

Socket ListenService::accept(SocketHandle listening, std::error_code& failure) {
    Platform::Wake* ending = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = wake;
    }
    Socket clientSocket = Acceptor::acceptFrom(listening, ending, failure);
    if (clientSocket.validState()) {
        acceptDelay = std::chrono::milliseconds{0};
        return clientSocket;
    }
    if (acceptFailure(failure.value())) {
        // The listening socket is still open: pause and let the caller accept again.
        backOff();
    }
    return clientSocket;
}

bool ListenService::acceptFailure(int error) {
    report(Lines::acceptFailed, {toString(error)}, errorCodeOf(error));
    if (!closing.load() && !stopRequested.load() && Platform::isTransientAcceptError(error)) {
        return true;
    }
    acceptFailed = true;
    report(Lines::acceptEnded);
    return false;
}

std::chrono::milliseconds ListenService::nextAcceptDelay(std::chrono::milliseconds previous) {
    return std::clamp(previous * 2, firstAcceptDelay, longestAcceptDelay);
}

void ListenService::backOff() {
    acceptDelay = nextAcceptDelay(acceptDelay);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, acceptDelay, [this] { return closing.load(); });
}

ListenService::Place ListenService::takePlace() {
    std::unique_lock<std::mutex> lock(mutex);
    // When the service is closing, the place goes to an accept that fails at once.
    changed.wait(lock, [this] { return closing.load() || limit == 0 || serving < limit; });
    ++serving;
    return Place(shared_from_this());
}

std::optional<ListenService::Place> ListenService::tryTakePlace() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (limit != 0 && serving >= limit) {
            return std::nullopt;
        }
        ++serving;
    }
    return Place(shared_from_this());
}

void ListenService::setLimit(std::size_t cap) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        limit = cap;
    }
    changed.notify_all();
}

std::size_t ListenService::activeConnections() const {
    std::lock_guard<std::mutex> lock(mutex);
    return connections;
}

bool ListenService::waitForConnections(std::unique_lock<std::mutex>& lock,
                                       std::chrono::milliseconds longest) {
    const auto idle = [this] { return connections == 0; };
    if (longest >= longestWait) {
        changed.wait(lock, idle);
        return true;
    }
    return changed.wait_for(lock, std::max(longest, std::chrono::milliseconds{0}), idle);
}

bool ListenService::drainConnections(std::chrono::milliseconds grace,
                                     const std::function<void()>& shutDownMore) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!waitForConnections(lock, grace)) {
        // Ends their blocked receives and sends. A handle that a handler has closed (its number
        // perhaps the system's again, for another socket) or handed on is left alone: a socket
        // gives its handle up under its claim's lock, which the shutdown takes too.
        for (const std::shared_ptr<HandleClaim>& claim : claims) {
            claim->shutDownIfOwned();
        }
        if (shutDownMore) {
            lock.unlock();
            shutDownMore();
            lock.lock();
        }
        waitForConnections(lock, afterShutdownWait);
    }
    const std::size_t left = connections;
    lock.unlock();
    if (left == 0) {
        return true;
    }
    report(Lines::drainLeft, {toString(left)});
    return false;
}

void ListenService::setAcceptHook(AcceptHook hook) {
    std::shared_ptr<const AcceptHook> made;
    if (hook) {
        made = std::make_shared<const AcceptHook>(std::move(hook));
    }
    std::lock_guard<std::mutex> lock(mutex);
    acceptHook = std::move(made);
}

bool ListenService::admit(Socket& connection) {
    std::shared_ptr<const AcceptHook> hook;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++counted.accepted;
        hook = acceptHook;
    }
    // The peer's address costs a system call: it is asked for only where something takes it.
    const std::string peer = hook || eventsWanted() ? connection.peerAddress() : std::string();
    try {
        report(Lines::acceptedConnection, {}, {}, peer);
    } catch (...) {
        // Out of memory for the line; the connection is served all the same.
    }
    if (!hook || (*hook)(peer)) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++counted.refusedByHook;
    }
    report(Lines::refusedConnection, {peer}, Errc::refused, peer);
    return false;
}

ListenerCounters ListenService::counters() const {
    std::lock_guard<std::mutex> lock(mutex);
    ListenerCounters snapshot = counted;
    snapshot.running = connections;
    return snapshot;
}

void ListenService::countHere(std::uint64_t ListenerCounters::*counter) noexcept {
    ListenService* const service = servedHere;
    if (service == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(service->mutex);
    ++(service->counted.*counter);
}

void ListenService::countFailedHandshake() noexcept {
    countHere(&ListenerCounters::failedHandshakes);
}

ListenService::CountedHere::CountedHere(const Place& place) noexcept
    : previous(std::exchange(servedHere, place.service.get())) {}

ListenService::CountedHere::CountedHere(ListenService& service) noexcept
    : previous(std::exchange(servedHere, &service)) {}

ListenService::CountedHere::~CountedHere() {
    servedHere = previous;
}

void ListenService::logQuietly(const Line& line) noexcept {
    try {
        report(line);
    } catch (...) {
        // Out of memory for the message; what it reported goes on regardless.
    }
}

void ListenService::logCaught(const Line& line, const Line& nonStandard,
                              const char* what) noexcept {
    try {
        if (what != nullptr) {
            report(line, {what});
        } else {
            report(nonStandard);
        }
    } catch (...) {
        // Out of memory for the message; what caught the exception goes on all the same.
    }
}

void ListenService::handlerThrew(const char* what) noexcept {
    logCaught(Lines::handlerThrew, Lines::handlerThrewOther, what);
}

void countLimit(Limit which) noexcept {
    switch (which) {
        case Limit::idle:
            ListenService::countHere(&ListenerCounters::idleLimits);
            break;
        case Limit::message:
            ListenService::countHere(&ListenerCounters::messageLimits);
            break;
        case Limit::send:
            ListenService::countHere(&ListenerCounters::sendLimits);
            break;
    }
}

}  // namespace Sockets
