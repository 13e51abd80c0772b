// A program whose own static objects use the logger before main and after it, run by the
// exit-sequence tests as a child process. The objects here are constructed after the global
// logger is built (the header's inline reference is bound first), and so destroyed before its
// exit sequence; the one in static_child_early.cpp comes before the logger and goes after it.
#include <iostream>
#include <string>

#include "logging/logger.h"
#include "tests/logging/static_child.h"

int earlyTicket();

int constructionTicket() {
    static int next = 0;
    return ++next;
}

void startAndWrite(const std::string& message) {
    logExitSpacer();
    logAttach(&std::cout);
    logStart();
    logWrite(message);
}

namespace {

// Uses every free operation and the global logger itself before start: all of it is dropped.
struct WritesBeforeStart {
    int ticket = constructionTicket();
    WritesBeforeStart() {
        logWrite("\n  dropped: written before start");
        logTitle("Dropped", '-');
        globalLogger.write("\n  dropped: written before start");
        globalLogger.title("Dropped", '=');
    }
    WritesBeforeStart(const WritesBeforeStart&) = delete;
    WritesBeforeStart& operator=(const WritesBeforeStart&) = delete;
    ~WritesBeforeStart() { logWrite("\n  destroyed before the exit-time stop"); }
};

// Starts the logger before main.
struct StartsTheLogger {
    StartsTheLogger() {
        startAndWrite("\n  written before main");
        globalLogger.title("Static Objects", '=');
    }
    StartsTheLogger(const StartsTheLogger&) = delete;
    StartsTheLogger& operator=(const StartsTheLogger&) = delete;
    ~StartsTheLogger() { logWrite("\n  written after main"); }
};

WritesBeforeStart writesBeforeStart;
StartsTheLogger startsTheLogger;

}  // namespace

int main() {
    // The expected output rests on the early file's object coming first.
    if (earlyTicket() >= writesBeforeStart.ticket) {
        std::cerr << "the static objects were not constructed in link order\n";
        return 3;
    }
    logWrite("\n  written in main");
    return 0;
}
