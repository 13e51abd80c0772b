#include "sockets/listen_service.h"

#include <algorithm>
#include <utility>

#include "logging/logger.h"

namespace Sockets {

namespace {
constexpr std::chrono::milliseconds firstAcceptDelay{5};
constexpr std::chrono::milliseconds longestAcceptDelay{1000};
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
    }
    service->changed.notify_all();
}

void ListenService::Place::attach() {
    std::lock_guard<std::mutex> lock(service->mutex);
    ++service->connections;
    attached = true;
}

bool ListenService::listenThreadRuns() const {
    std::lock_guard<std::mutex> lock(mutex);
    return running;
}

void ListenService::listenThreadStarting() {
    std::lock_guard<std::mutex> lock(mutex);
    running = true;
    closing.store(false);
    acceptFailed = false;
    acceptDelay = std::chrono::milliseconds{0};
}

void ListenService::listenThreadEnded() {
    // The owner may let go of the service as soon as it sees running cleared; the notification
    // is sent under the lock, so the service is still there for it.
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
    changed.notify_all();
}

void ListenService::endListenThread(SocketHandle listening) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing.store(true);
    }
    changed.notify_all();
    // Shutting the socket down wakes a blocked accept; the descriptor stays open (and so cannot
    // be reused by the process) until the listen thread has let go of it.
    Platform::shutdown(listening, Platform::shutBoth);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !running; });
    stopRequested.store(false);
}

Socket ListenService::accept(SocketHandle listening) {
    Socket clientSocket(Platform::accept(listening, nullptr, nullptr));
    if (clientSocket.validState()) {
        acceptDelay = std::chrono::milliseconds{0};
        return clientSocket;
    }
    const int error = Platform::lastError();
    if (!closing.load() && !stopRequested.load() && Platform::isTransientAcceptError(error)) {
        // The listening socket is still open: pause and let the caller accept again.
        logWrite("\n  -- server accept failed with error: " + toString(error));
        backOff();
        return clientSocket;
    }
    acceptFailed = true;
    logWrite("\n  -- server accept failed with error: " + toString(error));
    logWrite(
        "\n  -- this occurs when application shuts down while listener thread is blocked on "
        "Accept call");
    return clientSocket;
}

void ListenService::backOff() {
    acceptDelay = std::clamp(acceptDelay * 2, firstAcceptDelay, longestAcceptDelay);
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

}  // namespace Sockets
