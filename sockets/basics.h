#pragma once

/// @file
/// What callers of the library use besides its classes: the handle type and its empty value, the
/// error result of the raw transfer calls, the calling thread's last error number and its text,
/// ports and port numbers, and a pause. None of these names is one that a system header defines, so
/// this header and the system's networking headers can be included together, in either order.

#include "logging/requires_cxx20.h"

#include <cstddef>
#include <cstdint>
#include <string>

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

/// What lastError() reads after a host name or service did not resolve (the resolver's own code
/// is logged with its text): a number of the library's own, negative so that no system error
/// number takes it; isTimeout is false for it, and errorText names it.
inline constexpr int notResolvedError = -1000;

/// The system's text for an error number from lastError(), without a line end: "Connection
/// refused" for 111 on Linux, "No connection could be made because the target machine actively
/// refused it." for 10061 on Windows. A number the system does not know gets "Unknown error" and
/// the number.
std::string errorText(int error);

/// Whether an error number from lastError() says that a receive or send ran out of the time-out
/// set on its socket (EAGAIN or EWOULDBLOCK on POSIX, WSAETIMEDOUT on Windows).
bool isTimeout(int error);

/// A TCP port as every other program and the wire mean it: TcpPort{8080} is TCP port 8080. Made
/// only explicitly, from a 16-bit number, so that a number in the library's own port numbering
/// (see tcpPortFor) never passes for one.
class TcpPort {
  public:
    /// The TCP port of that number (0: the system chooses, when a listener binds).
    constexpr explicit TcpPort(std::uint16_t number) : value(number) {}
    /// The port's number, as netstat shows it.
    constexpr std::uint16_t number() const { return value; }
    /// Ports are equal when their numbers are.
    friend constexpr bool operator==(TcpPort, TcpPort) = default;

  private:
    std::uint16_t value;
};

/// The TCP port that a port number given to the library reaches: the numeric forms of
/// SocketConnecter::connectToServer and SocketListener exchange the number's two bytes, on
/// every machine whatever its byte order, so 9070 (0x236E) reaches TCP port 28195 (0x6E23).
/// Those forms refuse a number over 65535; here only its low 16 bits count.
constexpr std::uint16_t tcpPortFor(std::uint32_t portNumber) {
    const auto low = static_cast<std::uint16_t>(portNumber & 0xFFFFu);
    return static_cast<std::uint16_t>((low << 8) | (low >> 8));
}
/// The port number to give the numeric forms for a TCP port: portNumberFor(28195) is 9070.
constexpr std::uint16_t portNumberFor(std::uint16_t tcpPort) {
    return tcpPortFor(tcpPort);
}
/// The same for a TcpPort, such as a listener's localPort().
constexpr std::uint16_t portNumberFor(TcpPort port) {
    return portNumberFor(port.number());
}
/// The largest port number the numeric forms take.
inline constexpr std::uint32_t largestPortNumber = 0xFFFF;

/// Suspends the calling thread for the given number of milliseconds.
void sleepFor(unsigned long milliseconds);

/// The most descriptors the process may hold open at once (RLIMIT_NOFILE on POSIX), each socket
/// taking one; 0 when the system sets no such limit (Windows). A server that caps its
/// connections below it (SocketListener::setConnectionLimit) never runs out of descriptors.
std::size_t descriptorLimit();

/// Gives the memory allocator's free pages back to the system (malloc_trim on glibc, _heapmin on
/// Windows; nothing elsewhere). It changes no allocator setting. A server whose connections each
/// ran on a thread of its own calls it when they have ended, since the allocator otherwise keeps
/// what each thread freed for that thread's later use.
void releaseFreeMemory();

/// Caps the pools the memory allocator keeps for the process's threads at `pools` (glibc's
/// arenas: up to eight per core by default, each keeping what its threads freed; nothing on
/// other systems). It is a setting of the whole process, for a program to make at the start of
/// main: the library never makes it.
void limitAllocatorPools(std::size_t pools);

}  // namespace Sockets
