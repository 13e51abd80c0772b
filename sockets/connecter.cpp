#include "sockets/connecter.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "logging/logger.h"
#include "sockets/connect_race.h"
#include "sockets/lines.h"
#include "sockets/port_text.h"

namespace Sockets {

namespace {

using Race::noLimit;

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
    report(Lines::connecterDestroyed);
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

    // Each socket gets the options kept for the connection before its connect starts.
    const Race::Outcome outcome =
        Race::connectFirst(addrList, deadline, [this](SocketHandle candidate) {
            handle = candidate;
            const bool prepared = applySettings();
            handle = Platform::invalidSocket;
            return prepared;
        });
    releaseAddresses();
    handle = outcome.handle;
    lastResult = outcome.ending == Race::Outcome::connected ? 0 : Platform::socketError;
    if (outcome.ending != Race::Outcome::everyAttemptFailed) {
        if (validState()) {
            takeIpVerOfHandle();
        }
        return validState();
    }
    Platform::setLastError(outcome.error);
    report(Lines::unableToConnect, {toString(outcome.error)}, errorCodeOf(outcome.error));
    return false;
}

}  // namespace Sockets
