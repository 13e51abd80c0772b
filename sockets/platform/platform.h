#pragma once

// The socket layer the library is written against: one neutral vocabulary of handles, constants
// and calls, implemented once per operating system (posix.cpp, windows.cpp). Nothing above this
// header knows which system it runs on.
//
// No name here is one that a system header defines as a macro, so this header and the system's
// networking headers can be included together, in either order.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace Sockets::Platform {

using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle invalidSocket = ~SocketHandle{0};
inline constexpr int socketError = -1;

// Directions for shutdown.
inline constexpr int shutReceive = 0;
inline constexpr int shutSend = 1;
inline constexpr int shutBoth = 2;

// Address families, socket types, protocols and resolver flags, in the library's own numbering;
// each implementation translates them to its system's values.
inline constexpr int familyUnspec = 0;
inline constexpr int familyInet = 4;
inline constexpr int familyInet6 = 6;
inline constexpr int typeStream = 1;
inline constexpr int protocolTcp = 6;
inline constexpr int flagPassive = 1;

// The largest backlog the system allows.
inline constexpr int backlogMax = 0x7fffffff;

// Command of ioControl: the number of bytes a receive can take at once.
inline constexpr long commandBytesReadable = 1;

// A socket address; its bytes are read only by the implementation.
struct SocketAddress;

struct AddressInfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    char* ai_canonname;
    SocketAddress* ai_addr;
    AddressInfo* ai_next;
};

// Filled by start-up; the library keeps it and reads nothing from it.
struct StartupInfo {
    std::uint16_t version;
    std::uint16_t highVersion;
};

constexpr std::uint16_t makeVersion(std::uint8_t low, std::uint8_t high) {
    return static_cast<std::uint16_t>(low | (high << 8));
}

constexpr std::uint16_t toNetworkOrder(std::uint16_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::uint16_t>((value << 8) | (value >> 8));
    } else {
        return value;
    }
}

// Starts this process's use of the socket layer; 0 on success, otherwise an error number.
int startup(std::uint16_t version, StartupInfo* data);
int cleanup();
// The last socket error of the calling thread, in the system's own numbering.
int lastError();

SocketHandle socket(int family, int type, int protocol);
int shutdown(SocketHandle s, int how);
int closeSocket(SocketHandle s);

// A server can bind its port again at once after earlier connections closed (their ports linger
// in TIME_WAIT), but never a port that another socket holds. On POSIX that takes address reuse,
// which bind sets first.
int bind(SocketHandle s, const SocketAddress* address, std::size_t length);
int listen(SocketHandle s, int backlog);
// Blocks until a connection is pending; a blocked call fails once another thread shuts the
// listening socket down. The peer's address is stored when address is not null.
SocketHandle accept(SocketHandle s, SocketAddress* address, std::size_t* length);
int connect(SocketHandle s, const SocketAddress* address, std::size_t length);

// Flag of send: more data follows at once, so the system may hold these bytes back and send them
// in one segment with the next send that lacks the flag. Systems without such a hint ignore it.
inline constexpr int sendMore = 1;

// Counts above the largest int are clamped; the result is the count moved or socketError.
// A send to a peer that has gone fails with socketError and never raises a signal.
int send(SocketHandle s, const char* data, std::size_t count, int flags);
int recv(SocketHandle s, char* buffer, std::size_t count, int flags);
int ioControl(SocketHandle s, long command, unsigned long* argument);

// Flag of recv: copy out what is waiting without taking it from the stream, so that the next
// receive sees the same bytes. recv fails with an invalid-argument error on flags it does not
// know.
inline constexpr int receivePeek = 1;

// The local TCP port a socket is bound to, in host byte order; 0 when it has none.
std::uint16_t localPort(SocketHandle s);

// Options of a connected socket and the address of its peer. Each returns 0 on success or
// socketError, with the error number in lastError().
int setNoDelay(SocketHandle s, bool on);
// Milliseconds a blocked receive or send waits before it fails with an error that
// isTimeoutError recognises; 0 for no limit. A negative duration is refused as an invalid
// argument and leaves the setting as it was; one beyond the system's range is clamped to its
// longest.
int setReceiveTimeout(SocketHandle s, std::int64_t milliseconds);
int setSendTimeout(SocketHandle s, std::int64_t milliseconds);
bool isTimeoutError(int error);

// One end of a connection: its family, its address as numeric text and its port.
struct Endpoint {
    int family;
    // Room for the longest IPv6 text, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", and its
    // terminator.
    std::array<char, 46> address;
    // In host byte order.
    std::uint16_t port;
};
int peerEndpoint(SocketHandle s, Endpoint* peer);

// The resolver's result code: 0 on success, otherwise the resolver's own error number.
int getAddresses(const char* node, const char* service, const AddressInfo* hints,
                 AddressInfo** result);
void freeAddresses(AddressInfo* list);

// Whether a failed accept leaves the listening socket usable, so that accepting again may
// succeed later (descriptor or buffer shortage, a connection aborted before it was accepted).
bool isTransientAcceptError(int error);

void sleepFor(unsigned long milliseconds);

}  // namespace Sockets::Platform
