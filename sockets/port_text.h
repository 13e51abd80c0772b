#pragma once

#include <cstdint>
#include <string>

#include "logging/display.h"
#include "sockets/basics.h"

namespace Sockets {

// The service text handed to the resolver: the low 16 bits of the port in network byte order,
// read back as a decimal number. Port 9070 (0x236E) becomes "28195" (0x6E23) on a little-endian
// machine; the connecter and the listener convert alike, so both meet on the same TCP port.
inline std::string servicePortText(std::uint32_t port) {
    return toString(static_cast<size_t>(tcpPortFor(port)));
}

}  // namespace Sockets
