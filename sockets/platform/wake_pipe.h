#pragma once

/// @file
/// The pipe a POSIX wake is signalled through, shared by the listener's wake and the poll-based
/// poller; internal to the POSIX layer.

#include <array>

namespace Sockets::Platform {

/// Makes a pipe with both ends close-on-exec and non-blocking: pipe2 where the system has it,
/// else pipe and fcntl. False, with errno set and nothing left open, when it cannot.
bool makeWakePipe(std::array<int, 2>& ends);

}  // namespace Sockets::Platform
