#include "sockets/connecter.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "logging/logger.h"
#include "sockets/port_text.h"

namespace Sockets {

namespace {

constexpr auto noLimit = std::chrono::steady_clock::time_point::max();

// Whole milliseconds until deadline, rounded up; 0 or less once it has passed.
std::int64_t millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) {
        return 0;
    }
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
}

// The deadline of a connect given timeout from now; the resolver's time counts too. 0, or a time
// beyond the clock's range, is no limit; a negative one has passed already.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(noLimit - now);
    if (timeout.count() == 0 || timeout >= longest) {
        return noLimit;
    }
    return timeout.count() < 0 ? now : now + timeout;
}

}  // namespace

SocketConnecter::SocketConnecter() : Socket(IP4) {
    settingsWaitForHandle = true;
}

SocketConnecter::SocketConnecter(SocketConnecter&& other) noexcept : Socket(std::move(other)) {
    settingsWaitForHandle = true;
}

SocketConnecter::~SocketConnecter() {
    logLibrary("\n  -- SocketConnecter instance destroyed");
}

bool SocketConnecter::connectToServer(const std::string& address, TcpPort port) {
    return connectTo(address, port, noLimit);
}

bool SocketConnecter::connectToServer(const std::string& address, std::uint32_t port) {
    const std::optional<TcpPort> tcpPort = tcpPortOf(port);
    return tcpPort && connectTo(address, *tcpPort, noLimit);
}

bool SocketConnecter::connectToServer(const std::string& address, TcpPort port,
                                      std::chrono::milliseconds timeout) {
    return connectTo(address, port, deadlineAfter(timeout));
}

bool SocketConnecter::connectToServer(const std::string& address, std::uint32_t port,
                                      std::chrono::milliseconds timeout) {
    const std::optional<TcpPort> tcpPort = tcpPortOf(port);
    return tcpPort && connectTo(address, *tcpPort, deadlineAfter(timeout));
}

bool SocketConnecter::connectTo(const std::string& address, TcpPort port,
                                std::chrono::steady_clock::time_point deadline) {
    // Connecting again replaces the connection: the socket held before is released first.
    if (validState()) {
        shutDown();
        close();
    }

    if (!resolve(address.c_str(), servicePortText(port))) {
        return false;
    }

    for (addrCursor = addrList; addrCursor != nullptr; addrCursor = addrCursor->ai_next) {
        handle = Platform::socket(addrCursor->ai_family, addrCursor->ai_socktype,
                                  addrCursor->ai_protocol);
        if (handle == Platform::invalidSocket) {
            const int error = Platform::lastError();
            logLibrary("\n\n  -- socket failed with error: " + toString(error));
            releaseAddresses();
            return false;
        }
        if (!applySettings()) {
            close();
            releaseAddresses();
            return false;
        }
        lastResult =
            deadline == noLimit
                ? Platform::connect(handle, addrCursor->ai_addr, addrCursor->ai_addrlen)
                : Platform::connectWithin(handle, addrCursor->ai_addr, addrCursor->ai_addrlen,
                                          millisecondsLeft(deadline));
        if (lastResult != Platform::socketError) {
            break;
        }
        const int error = Platform::lastError();
        close();
        logLibrary("\n  -- WSAGetLastError returned " + toString(error));
        if (deadline != noLimit && std::chrono::steady_clock::now() >= deadline) {
            break;  // the time is spent: no further address is tried
        }
    }

    releaseAddresses();
    if (validState()) {
        takeIpVerOfHandle();
        return true;
    }
    logLibrary("\n  -- unable to connect to server, error = " + toString(Platform::lastError()));
    return false;
}

}  // namespace Sockets
