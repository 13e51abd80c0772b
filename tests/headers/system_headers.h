#pragma once

// The system's networking headers, as a program that uses the library beside them includes them,
// and the little a check needs to call the system on a library handle.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

namespace Native {
using Handle = SOCKET;
using Length = int;
inline int lastError() {
    return WSAGetLastError();
}
inline int closeHandle(Handle h) {
    return closesocket(h);
}
// What a call on a handle that is no socket fails with.
inline constexpr int notASocket = WSAENOTSOCK;
// What a connect to a port on which nothing listens fails with.
inline constexpr int connectionRefused = WSAECONNREFUSED;
// What a bind to a port another socket holds fails with.
inline constexpr int addressInUse = WSAEADDRINUSE;
// What a receive on a connection the peer reset fails with.
inline constexpr int connectionReset = WSAECONNRESET;
// What a receive past its time-out fails with.
inline constexpr int receiveTimedOut = WSAETIMEDOUT;
inline constexpr int invalidArgument = WSAEINVAL;
inline constexpr int timedOut = WSAETIMEDOUT;
// What opening a file in a folder that does not exist fails with.
inline constexpr int pathNotFound = ERROR_PATH_NOT_FOUND;
inline constexpr int errorResult = SOCKET_ERROR;
inline constexpr Handle invalidHandle = INVALID_SOCKET;
// IPPROTO_TCP options that mingw-w64's headers do not name.
inline constexpr int keepIdle = 3;
inline constexpr int keepCount = 16;
inline constexpr int keepInterval = 17;
}  // namespace Native
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace Native {
using Handle = int;
using Length = socklen_t;
inline int lastError() {
    return errno;
}
inline int closeHandle(Handle h) {
    return close(h);
}
inline constexpr int notASocket = EBADF;
inline constexpr int connectionRefused = ECONNREFUSED;
// What a bind to a port another socket holds fails with.
inline constexpr int addressInUse = EADDRINUSE;
inline constexpr int connectionReset = ECONNRESET;
inline constexpr int receiveTimedOut = EAGAIN;
inline constexpr int invalidArgument = EINVAL;
inline constexpr int timedOut = ETIMEDOUT;
inline constexpr int pathNotFound = ENOENT;
inline constexpr int errorResult = -1;
inline constexpr Handle invalidHandle = -1;
inline constexpr int keepIdle = TCP_KEEPIDLE;
inline constexpr int keepCount = TCP_KEEPCNT;
inline constexpr int keepInterval = TCP_KEEPINTVL;
}  // namespace Native
#endif
