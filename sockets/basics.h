#pragma once

/// @file
/// What callers of the library use besides its classes: the handle type and its empty value, the
/// error result of the raw transfer calls, the calling thread's last error number, port numbers
/// and a pause. None of these names is one that a system header defines, so this header and the
/// system's networking headers can be included together, in either order.

#include "logging/requires_cxx20.h"

#include <cstdint>

#include "sockets/platform/platform.h"

/// The socket library.
namespace Sockets {

/// A socket handle of the system: a descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = Platform::SocketHandle;
/// The handle of a socket that holds none (all bits set).
inline constexpr SocketHandle invalidSocket = Platform::invalidSocket;
/// The result of a failed sendSome or recvSome (-1).
inline constexpr int socketError = Platform::socketError;

/// The system's error number of the calling thread's last failed socket call (errno on POSIX,
/// the Windows Sockets error on Windows).
int lastError();

/// Whether an error number from lastError() says that a receive or send ran out of the time-out
/// set on its socket (EAGAIN or EWOULDBLOCK on POSIX, WSAETIMEDOUT on Windows).
bool isTimeout(int error);

/// The TCP port that a port number given to the library reaches. The library swaps the two bytes
/// of the low 16 bits it is given, so on a little-endian machine 9070 reaches TCP port 28195.
constexpr std::uint16_t tcpPortFor(std::uint32_t portNumber) {
    return Platform::toNetworkOrder(static_cast<std::uint16_t>(portNumber & 0xFFFFu));
}
/// The port number to give the library (SocketConnecter::connectToServer, SocketListener) for a
/// TCP port: portNumberFor(28195) is 9070 on a little-endian machine.
constexpr std::uint16_t portNumberFor(std::uint16_t tcpPort) {
    return Platform::toNetworkOrder(tcpPort);
}

/// Suspends the calling thread for the given number of milliseconds.
void sleepFor(unsigned long milliseconds);

}  // namespace Sockets
