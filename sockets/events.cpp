#include "sockets/events.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "logging/logger.h"
#include "sockets/platform/platform.h"

namespace Sockets {

namespace {

// Lines are reported from static destructors too, so the state is never destroyed; the flags are
// constant-initialised and read without the lock, which is taken only while a handler is set.
struct Handlers {
    std::mutex mutex;
    std::shared_ptr<const EventHandler> handler;
};

Handlers& handlers() {
    static Handlers* const made = new Handlers();  // NOLINT(cppcoreguidelines-owning-memory)
    return *made;
}

constinit std::atomic<bool> handlerSet{false};
constinit std::atomic<Severity> consoleLeast{Severity::progress};

std::shared_ptr<const EventHandler> currentHandler() {
    Handlers& state = handlers();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.handler;
}

}  // namespace

void setEventHandler(EventHandler handler) {
    std::shared_ptr<const EventHandler> made;
    if (handler) {
        made = std::make_shared<const EventHandler>(std::move(handler));
    }
    Handlers& state = handlers();
    std::lock_guard<std::mutex> lock(state.mutex);
    handlerSet.store(made != nullptr);
    state.handler = std::move(made);
}

void clearEventHandler() {
    setEventHandler(EventHandler());
}

void setConsoleSeverity(Severity least) {
    consoleLeast.store(least);
}

bool eventsWanted() noexcept {
    return handlerSet.load(std::memory_order_relaxed);
}

void report(const Line& line, std::initializer_list<std::string_view> details,
            const std::error_code& error, std::string_view peer) {
    std::string text(line.text);
    bool first = true;
    for (const std::string_view detail : details) {
        if (!std::exchange(first, false)) {
            text += line.between;
        }
        text += detail;
    }
    const bool handled = eventsWanted();
    const bool logged = line.severity >= consoleLeast.load(std::memory_order_relaxed);
    if (!handled) {
        if (logged) {
            logLibrary(std::move(text));
        }
        return;
    }
    if (logged) {
        logLibrary(text);
    }
    const std::shared_ptr<const EventHandler> handler = currentHandler();
    if (!handler) {
        return;
    }
    // The caller may read the system's error number after the line, as it was before it.
    const int systemError = Platform::lastError();
    try {
        (*handler)(Event{line.severity, std::move(text), std::string(peer), error});
    } catch (...) {
        // A handler must not throw; what it threw must not end the library's thread either.
    }
    Platform::setLastError(systemError);
}

}  // namespace Sockets
