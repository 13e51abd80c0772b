// The program-wide objects of the logging channel, defined in one place so that their order of
// construction is fixed: the exit spacer first, then the global logger, then the function
// objects. Destruction runs in reverse, so "\n\n" is the last thing a program prints.
#include <iostream>  // first: the standard streams outlive every object defined below
#include <new>

#include "logging/logger.h"

ExitSpacer::~ExitSpacer() {
    std::cout << "\n\n";
}

namespace {

ExitSpacer exitSpacer;

alignas(Logger) unsigned char globalLoggerStorage[sizeof(Logger)];

// Drains the global logger at exit without destroying it (see globalLogger in logger.h).
struct GlobalLoggerStop {
    GlobalLoggerStop() = default;
    GlobalLoggerStop(const GlobalLoggerStop&) = delete;
    GlobalLoggerStop& operator=(const GlobalLoggerStop&) = delete;
    ~GlobalLoggerStop() { globalLogger.stop(""); }
};

}  // namespace

Logger& globalLogger = *new (globalLoggerStorage) Logger;

namespace {
GlobalLoggerStop globalLoggerStop;
}

std::function<void(const std::string&)> consoleTitle = [](const std::string& text) {
    printTitle(text, '=');
};
std::function<void(const std::string&)> consoleSubtitle = [](const std::string& text) {
    printTitle(text, '-');
};

void logAttach(std::ostream* stream) {
    globalLogger.attach(stream);
}

void logStart() {
    globalLogger.start();
}

void logWrite(const std::string& message) {
    globalLogger.write(message);
}

void logTitle(const std::string& text, char underline) {
    globalLogger.title(text, underline);
}
