// The file of the static-objects child that is linked first, so that its object is constructed
// before any other static object of the program: before the global logger exists. It includes no
// logging header; the logging reaches it through static_child.cpp.
#include "tests/logging/static_child.h"

namespace {

// Leaves the logger alone while it is constructed, so it is destroyed after the logger's exit
// sequence: by then the logger is closed, and starting it again prints nothing.
struct BuiltBeforeTheLogger {
    int ticket = constructionTicket();
    BuiltBeforeTheLogger() = default;
    BuiltBeforeTheLogger(const BuiltBeforeTheLogger&) = delete;
    BuiltBeforeTheLogger& operator=(const BuiltBeforeTheLogger&) = delete;
    ~BuiltBeforeTheLogger() { startAndWrite("\n  dropped: written after the exit-time stop"); }
};

BuiltBeforeTheLogger builtBeforeTheLogger;

}  // namespace

int earlyTicket() {
    return builtBeforeTheLogger.ticket;
}
