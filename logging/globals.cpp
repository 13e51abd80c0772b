// The program-wide objects of the logging channel: the global logger with its exit sequence, and
// the console function objects.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <iostream>
#include <new>

#include "logging/logger.h"

namespace {
// Constant-initialised, so it can be set from any static initialiser.
constinit std::atomic<bool> spacerWanted{false};
}  // namespace

ExitSpacer::~ExitSpacer() {
    if (spacerWanted.load()) {
        std::cout << "\n\n";
    }
}

void logExitSpacer() {
    spacerWanted.store(true);
}

// The exit sequence of the global logger, built with it. Members are destroyed after the
// destructor's body, in reverse order: the logger is closed (everything queued before its
// sentinel is printed), then the spacer prints "\n\n", then the standard streams are flushed.
class GlobalLoggerExit {
  public:
    GlobalLoggerExit() = default;
    GlobalLoggerExit(const GlobalLoggerExit&) = delete;
    GlobalLoggerExit& operator=(const GlobalLoggerExit&) = delete;
    ~GlobalLoggerExit() {
        if (logger != nullptr) {
            logger->close();
        }
    }

    Logger* logger = nullptr;

  private:
    // The standard streams are built before and flushed after everything here, whichever file
    // first used the logger.
    std::ios_base::Init streams;
    ExitSpacer spacer;
};

Logger& globalLoggerInstance() {
    // Raw static storage: the logger is placed in it once and never destroyed. Built behind a
    // function-local static, so the first call from any thread or static initialiser builds it.
    alignas(Logger) static unsigned char storage[sizeof(Logger)];
    static Logger& instance = []() -> Logger& {
        // The exit sequence is built first, so the spacer is constructed before the logger.
        static GlobalLoggerExit atExit;
        Logger& built = *new (storage) Logger;
        atExit.logger = &built;
        return built;
    }();
    return instance;
}

std::function<void(const std::string&)> consoleTitle = [](const std::string& text) {
    printTitle(text, '=');
};
std::function<void(const std::string&)> consoleSubtitle = [](const std::string& text) {
    printTitle(text, '-');
};

// The free operations reach the logger through globalLoggerInstance, not the reference: they may
// be called from a static initialiser of a file that does not include logger.h, before the
// reference is bound.
void logAttach(std::ostream* stream) {
    globalLoggerInstance().attach(stream);
}

void logStart() {
    globalLoggerInstance().start();
}

void logStop() {
    globalLoggerInstance().stop("");
}

void logDetach() {
    globalLoggerInstance().attach(nullptr);
}

void logSetQueueLimit(std::size_t bytes) {
    globalLoggerInstance().setQueueLimit(bytes);
}

std::uint64_t logDroppedMessages() {
    return globalLoggerInstance().droppedMessages();
}

std::uint64_t logFailedWrites() {
    return globalLoggerInstance().failedWrites();
}

void logWrite(const std::string& message) {
    globalLoggerInstance().write(message);
}

void logTitle(const std::string& text, char underline) {
    globalLoggerInstance().title(text, underline);
}

// By value, as the library's callers are built against: each passes a temporary.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void logLibrary(std::string message) {
    globalLoggerInstance().writeLibrary(message);
}

void logLibraryAttach(std::ostream* stream) {
    globalLoggerInstance().attachLibrary(stream);
}

void logLibraryWithProgram() {
    globalLoggerInstance().libraryWithProgram();
}
