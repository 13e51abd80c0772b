#include "sockets/listener.h"

#include <algorithm>
#include <string>

#include "sockets/port_text.h"

namespace Sockets {

namespace {
constexpr std::chrono::milliseconds firstAcceptDelay{5};
constexpr std::chrono::milliseconds longestAcceptDelay{1000};
}  // namespace

SocketListener::SocketListener(std::uint32_t portNumber, IpVer ipv)
    : Socket(ipv), port(portNumber) {
    hints.ai_flags = Platform::flagPassive;
    hints.ai_family = ipv == IP6 ? Platform::familyInet6 : Platform::familyInet;
}

SocketListener::SocketListener(SocketListener&& other) noexcept
    : Socket(std::move(other)), port(other.port) {
    // The base takes only the handle and the family settings; the flags are still other's.
    hints.ai_flags = other.hints.ai_flags;  // NOLINT(bugprone-use-after-move)
    // A listener being moved runs no listen thread, so its cap is read without the lock.
    threadState->limit = other.threadState->limit;
}

SocketListener& SocketListener::operator=(SocketListener&& other) noexcept {
    if (&other == this) {
        return *this;
    }
    Socket::operator=(std::move(other));
    hints.ai_flags = other.hints.ai_flags;  // NOLINT(bugprone-use-after-move): as above
    port = other.port;
    threadState->limit = other.threadState->limit;
    return *this;
}

SocketListener::~SocketListener() {
    logWrite("\n  -- SocketListener instance destroyed");
    {
        std::lock_guard<std::mutex> lock(threadState->mutex);
        closing.store(true);
    }
    threadState->changed.notify_all();
    // Shutting the socket down wakes a blocked accept; the descriptor stays open (and so cannot
    // be reused by the process) until the listen thread has let go of it.
    shutDown();
    std::unique_lock<std::mutex> lock(threadState->mutex);
    threadState->changed.wait(lock, [this] { return !threadState->running; });
    lock.unlock();
    close();
}

bool SocketListener::bind() {
    if (validState()) {
        // A second socket would take the place of the first, which nothing could then close.
        logWrite("\n  -- bind refused: the listener is already bound");
        return false;
    }
    logWrite("\n  -- staring bind operation");
    const std::string sPort = servicePortText(port);
    logWrite("\n  -- netstat uport = " + sPort);

    if (!resolve(nullptr, sPort)) {
        return false;
    }

    for (addrCursor = addrList; addrCursor != nullptr; addrCursor = addrCursor->ai_next) {
        handle = Platform::socket(addrCursor->ai_family, addrCursor->ai_socktype,
                                  addrCursor->ai_protocol);
        if (handle == Platform::invalidSocket) {
            logWrite("\n  -- socket failed with error: " + toString(Platform::lastError()));
            continue;
        }
        logWrite("\n  -- server created ListenSocket");
        lastResult = Platform::bind(handle, addrCursor->ai_addr, addrCursor->ai_addrlen);
        if (lastResult == Platform::socketError) {
            const int error = Platform::lastError();
            logWrite("\n  -- bind failed with error: " + toString(error));
            close();
            continue;
        }
        break;
    }

    releaseAddresses();
    logWrite("\n  -- bind operation complete");
    return true;
}

bool SocketListener::listen() {
    logWrite("\n  -- starting TCP listening socket setup");
    lastResult = Platform::listen(handle, Platform::backlogMax);
    if (lastResult == Platform::socketError) {
        logWrite("\n  -- listen failed with error: " + toString(Platform::lastError()));
        close();
        return false;
    }
    logWrite("\n  -- server TCP listening socket setup complete");
    return true;
}

Socket SocketListener::accept() {
    Socket clientSocket(Platform::accept(handle, nullptr, nullptr));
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

void SocketListener::backOff() {
    acceptDelay = std::clamp(acceptDelay * 2, firstAcceptDelay, longestAcceptDelay);
    std::unique_lock<std::mutex> lock(threadState->mutex);
    threadState->changed.wait_for(lock, acceptDelay, [this] { return closing.load(); });
}

bool SocketListener::startRefused() {
    bool threadRuns = false;
    {
        std::lock_guard<std::mutex> lock(threadState->mutex);
        threadRuns = threadState->running;
    }
    if (!validState() && !threadRuns) {
        return false;
    }
    logWrite("\n  -- start refused: the listener is already bound or listening");
    return true;
}

void SocketListener::setConnectionLimit(std::size_t limit) {
    {
        std::lock_guard<std::mutex> lock(threadState->mutex);
        threadState->limit = limit;
    }
    threadState->changed.notify_all();
}

SocketListener::Place SocketListener::takePlace() {
    std::unique_lock<std::mutex> lock(threadState->mutex);
    // When the listener is closing, the place goes to an accept that fails at once.
    threadState->changed.wait(lock, [this] {
        return closing.load() || threadState->limit == 0 ||
               threadState->serving < threadState->limit;
    });
    ++threadState->serving;
    return Place(threadState);
}

SocketListener::Place::~Place() {
    if (!state) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->serving;
    }
    state->changed.notify_all();
}

void SocketListener::logQuietly(const char* message) noexcept {
    try {
        logWrite(message);
    } catch (...) {
        // Out of memory for the message; what it reported goes on regardless.
    }
}

void SocketListener::logCaught(const char* prefix, const char* nonStandard,
                               const char* what) noexcept {
    try {
        if (what != nullptr) {
            logWrite(std::string(prefix) + what);
        } else {
            logWrite(nonStandard);
        }
    } catch (...) {
        // Out of memory for the message; what caught the exception goes on all the same.
    }
}

void SocketListener::handlerThrew(const char* what) noexcept {
    logCaught("\n  -- connection handler threw: ",
              "\n  -- connection handler threw an exception of a non-standard type", what);
}

void SocketListener::listenThreadCaught(const char* what) noexcept {
    logCaught("\n  -- listen thread caught an exception: ",
              "\n  -- listen thread caught an exception of a non-standard type", what);
    try {
        // Pause as after a passing accept failure, so that a shortage that keeps throwing does
        // not keep the thread spinning.
        backOff();
    } catch (...) {
        // The pause could not wait; accepting goes on without it.
    }
}

void SocketListener::listenThreadStarting() {
    std::lock_guard<std::mutex> lock(threadState->mutex);
    threadState->running = true;
}

void SocketListener::listenThreadEnded(ListenThreadState& state) {
    // The destructor may free the listener as soon as it sees running cleared; the lock and the
    // notification belong to the shared state, which outlives it.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.running = false;
    state.changed.notify_all();
}

}  // namespace Sockets
