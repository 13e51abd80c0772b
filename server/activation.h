#pragma once

#include <optional>
#include <string>

// What a service manager passes a program it starts on a socket of its own (the manager opened
// the socket and listens on it; the program serves it): LISTEN_PID, the process the variables are
// meant for, LISTEN_FDS, how many descriptors follow from descriptor 3 on, and LISTEN_FDNAMES,
// their names separated by ':'. POSIX only.

// The descriptor passed descriptors begin at.
inline constexpr int firstPassedDescriptor = 3;

// What the variables say for Server.
struct Activation {
    // The listening socket to serve in place of binding the port; unset when nothing was passed to
    // this process, and Server binds as it always does.
    std::optional<int> listening;
    // Set when the variables are meant for this process but cannot be used: the one line that
    // says why (Server then serves nothing).
    std::string error;
};

// Reads the variables' values (unset: nullopt) strictly for the process ownPid. Nothing was passed
// when LISTEN_PID is unset or names another process. Refused: a LISTEN_PID that is not a
// decimal process id, a LISTEN_FDS that is unset or not a decimal number, a count other than
// the one socket Server serves, and LISTEN_FDNAMES (when set) naming another count.
Activation readActivation(const std::optional<std::string>& pid,
                          const std::optional<std::string>& fds,
                          const std::optional<std::string>& names, long ownPid);

// Reads the variables of this process as readActivation does and unsets them, so that no program
// started later takes them for its own. The listener made from the passed socket checks it and
// sets it close-on-exec, as the service manager's own library does (SocketListener::inherited).
Activation takeActivation();

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts from now on, so
// that waitForStop receives them; call it before the program starts threads.
void holdStopSignals();
// Waits until SIGTERM or SIGINT arrives (as a service manager stops a service) and returns its
// name.
const char* waitForStop();
