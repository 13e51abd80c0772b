#pragma once

// The socket layer the library is written against: one neutral vocabulary of handles, constants
// and calls, implemented once per operating system (posix.cpp, windows.cpp). Nothing above this
// header knows which system it runs on.
//
// Include this header before any system header: the system headers define macros with some of
// these names, and each implementation captures the library's values before they appear
// (library_values.h).

#include <bit>
#include <cstddef>
#include <cstdint>

namespace Sockets::Platform {

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// Directions for shutdown.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// Address families, socket types, protocols and resolver flags, in the library's own numbering;
// each implementation translates them to its system's values.
inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_INET = 4;
inline constexpr int AF_INET6 = 6;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int AI_PASSIVE = 1;

// The largest backlog the system allows.
inline constexpr int SOMAXCONN = 0x7fffffff;

// Command of ioctlsocket: the number of bytes a receive can take at once.
inline constexpr long FIONREAD = 1;

// A socket address; its bytes are read only by the implementation.
struct sockaddr;

struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    char* ai_canonname;
    sockaddr* ai_addr;
    addrinfo* ai_next;
};

// Filled by start-up; the library keeps it and reads nothing from it.
struct WSADATA {
    std::uint16_t wVersion;
    std::uint16_t wHighVersion;
};

constexpr std::uint16_t MAKEWORD(std::uint8_t low, std::uint8_t high) {
    return static_cast<std::uint16_t>(low | (high << 8));
}

constexpr std::uint16_t htons(std::uint16_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::uint16_t>((value << 8) | (value >> 8));
    } else {
        return value;
    }
}

// Starts this process's use of the socket layer; 0 on success, otherwise an error number.
int WSAStartup(std::uint16_t version, WSADATA* data);
int WSACleanup();
// The last socket error of the calling thread, in the system's own numbering.
int WSAGetLastError();

SOCKET socket(int family, int type, int protocol);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);

// A server can bind its port again at once after earlier connections closed (their ports linger
// in TIME_WAIT), but never a port that another socket holds. On POSIX that takes address reuse,
// which bind sets first.
int bind(SOCKET s, const sockaddr* address, std::size_t length);
int listen(SOCKET s, int backlog);
// Blocks until a connection is pending; a blocked call fails once another thread shuts the
// listening socket down. The peer's address is stored when address is not null.
SOCKET accept(SOCKET s, sockaddr* address, std::size_t* length);
int connect(SOCKET s, const sockaddr* address, std::size_t length);

// Counts above the largest int are clamped; the result is the count moved or SOCKET_ERROR.
// A send to a peer that has gone fails with SOCKET_ERROR and never raises a signal.
int send(SOCKET s, const char* data, std::size_t count, int flags);
int recv(SOCKET s, char* buffer, std::size_t count, int flags);
int ioctlsocket(SOCKET s, long command, unsigned long* argument);

// The local TCP port a socket is bound to, in host byte order; 0 when it has none.
std::uint16_t localPort(SOCKET s);

// The resolver's result code: 0 on success, otherwise the resolver's own error number.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void freeaddrinfo(addrinfo* list);

// Whether a failed accept leaves the listening socket usable, so that accepting again may
// succeed later (descriptor or buffer shortage, a connection aborted before it was accepted).
bool isTransientAcceptError(int error);

void Sleep(unsigned long milliseconds);

}  // namespace Sockets::Platform
