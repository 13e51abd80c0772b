#pragma once

// For the layer's implementations only, included before any system header: the library's own
// values, captured under other names before the system headers define macros with the names of
// platform.h (AF_INET6, SOCKET_ERROR, FIONREAD, ...).
#include "sockets/platform/platform.h"

namespace Sockets::Platform::Library {
inline constexpr SOCKET invalidSocket = INVALID_SOCKET;
inline constexpr int socketError = SOCKET_ERROR;
inline constexpr int familyUnspec = AF_UNSPEC;
inline constexpr int familyInet = AF_INET;
inline constexpr int familyInet6 = AF_INET6;
inline constexpr int typeStream = SOCK_STREAM;
inline constexpr int protocolTcp = IPPROTO_TCP;
inline constexpr int flagPassive = AI_PASSIVE;
inline constexpr int backlogMax = SOMAXCONN;
inline constexpr long commandBytesReadable = FIONREAD;
inline constexpr int shutReceive = SD_RECEIVE;
inline constexpr int shutSend = SD_SEND;
inline constexpr int shutBoth = SD_BOTH;
}  // namespace Sockets::Platform::Library
