#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "logging/display.h"
#include "logging/logger.h"
#include "sockets/basics.h"
#include "sockets/lines.h"

namespace Sockets {

// The service text handed to the resolver: the TCP port in decimal.
inline std::string servicePortText(TcpPort port) {
    return toString(static_cast<size_t>(port.number()));
}

// The service text for a port number in the library's own numbering: its two bytes exchanged and
// read back as a decimal number, 9070 (0x236E) giving "28195" (0x6E23) on every machine.
inline std::string servicePortText(std::uint32_t portNumber) {
    return servicePortText(TcpPort{tcpPortFor(portNumber)});
}

// The TCP port a port number reaches, or nothing for a number that does not fit 16 bits: that is
// refused with one logged line rather than wrapped onto another port.
inline std::optional<TcpPort> tcpPortOf(std::uint32_t portNumber) {
    if (portNumber > largestPortNumber) {
        report(Lines::portOutOfRange, {toString(static_cast<size_t>(portNumber))});
        return std::nullopt;
    }
    return TcpPort{tcpPortFor(portNumber)};
}

}  // namespace Sockets
