/*
 * Decides from the LISTEN_ variables whether this process was handed a socket, and provides the
 * blocking wait for a stop signal. takeActivation copies the values out of the environment, has
 * readActivation judge them, then clears them; readActivation itself touches no process state.
 * holdStopSignals and waitForStop build the same set through stopSignals, and sigwait needs that
 * set blocked beforehand, so the hold comes before the wait.
 */
#include "server/activation.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "server/server_options.h"

namespace {

Activation refused(std::string error) {
    return {std::nullopt, std::move(error)};
}

// Copies the value, so the result stays good after takeActivation unsets the variable. A variable
// that is set but empty stays distinct from an unset one.
std::optional<std::string> variable(const char* name) {
    // Read, like the unsetting below, before Server starts any thread.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

}  // namespace

Activation readActivation(const std::optional<std::string>& pid,
                          const std::optional<std::string>& fds,
                          const std::optional<std::string>& names, long ownPid) {
    if (!pid) {
        return {};
    }
    const auto owner = wholeNumber(*pid, INT32_MAX);
    if (!owner || *owner == 0) {
        return refused("Server: LISTEN_PID is not a process id: \"" + *pid + "\"");
    }
    // Decided before LISTEN_FDS is looked at, so a bad count meant for another process is no error
    // here.
    if (*owner != static_cast<std::uint64_t>(ownPid)) {
        // Meant for another process (one that started this one, say).
        return {};
    }
    if (!fds) {
        return refused("Server: LISTEN_PID names this process, but LISTEN_FDS is not set");
    }
    const auto count = wholeNumber(*fds, INT32_MAX);
    if (!count) {
        return refused("Server: LISTEN_FDS is not a number of sockets: \"" + *fds + "\"");
    }
    // A count of 0 is refused too, rather than falling back to binding the port.
    if (*count != 1) {
        return refused("Server: the service manager passed " + *fds +
                       " sockets (LISTEN_FDS); Server serves exactly one");
    }
    if (names) {
        // There is one more name than there are colons: "a:b" has one colon, so it names 2 sockets
        // and is refused against a count of 1.
        const auto named = static_cast<std::size_t>(std::count(names->begin(), names->end(), ':'));
        if (named + 1 != *count) {
            return refused("Server: LISTEN_FDNAMES names " + std::to_string(named + 1) +
                           " sockets, not the " + *fds + " of LISTEN_FDS: \"" + *names + "\"");
        }
    }
    return {firstPassedDescriptor, {}};
}

Activation takeActivation() {
    Activation activation =
        readActivation(variable("LISTEN_PID"), variable("LISTEN_FDS"), variable("LISTEN_FDNAMES"),
                       static_cast<long>(::getpid()));
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): as above
    }
    return activation;
}

void holdStopSignals() {
    const sigset_t signals = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

const char* waitForStop() {
    const sigset_t signals = stopSignals();
    int received = 0;
    // Fails only for a set of signals that is not valid, which this one is.
    ::sigwait(&signals, &received);
    return received == SIGTERM ? "SIGTERM" : "SIGINT";
}
