#include "sockets/connecter.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "logging/logger.h"
#include "sockets/connect_race.h"
#include "sockets/error.h"
#include "sockets/lines.h"
#include "sockets/port_text.h"
#include "sockets/resolver.h"

namespace Sockets {

namespace {

using Race::noLimit;

// The deadline of a connect given timeout from now; the resolver's time counts too. 0, or a time
// beyond the clock's range, is no limit; a negative one has passed already.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    // The longest time-out that can be added to now; checking against it first keeps the sum below
    // from overflowing.
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(noLimit - now);
    if (timeout.count() == 0 || timeout >= longest) {
        return noLimit;
    }
    // A negative time-out becomes a deadline of now, for which millisecondsLeft gives 0.
    return timeout.count() < 0 ? now : now + timeout;
}

}  // namespace

SocketConnecter::SocketConnecter() : Socket(IP4) {
    settingsWaitForHandle = true;
}

SocketConnecter::SocketConnecter(SocketConnecter&& other) noexcept : Socket(std::move(other)) {
    // Set here as in the default constructor, so a connecter made by moving also keeps options set
    // while it has no socket.
    settingsWaitForHandle = true;
}

SocketConnecter::~SocketConnecter() {
    report(Lines::connecterDestroyed);
}

bool SocketConnecter::connectToServer(const std::string& address, TcpPort port) {
    return connectTo(TcpEndpoint{address, port}, noLimit);
}

bool SocketConnecter::connectToServer(const std::string& address, std::uint32_t port) {
    const std::optional<TcpPort> tcpPort = tcpPortOf(port);
    return tcpPort && connectTo(TcpEndpoint{address, *tcpPort}, noLimit);
}

bool SocketConnecter::connectToServer(const std::string& address, TcpPort port,
                                      std::chrono::milliseconds timeout) {
    return connectTo(TcpEndpoint{address, port}, deadlineAfter(timeout));
}

bool SocketConnecter::connectToServer(const std::string& address, std::uint32_t port,
                                      std::chrono::milliseconds timeout) {
    const std::optional<TcpPort> tcpPort = tcpPortOf(port);
    return tcpPort && connectTo(TcpEndpoint{address, *tcpPort}, deadlineAfter(timeout));
}

bool SocketConnecter::connectToServer(const Endpoint& endpoint) {
    return connectTo(endpoint, noLimit);
}

bool SocketConnecter::connectToServer(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    return connectTo(endpoint, deadlineAfter(timeout));
}

bool SocketConnecter::connectTo(const Endpoint& endpoint,
                                std::chrono::steady_clock::time_point deadline) {
    // Connecting again replaces the connection: the socket held before is released first.
    if (validState()) {
        shutDown();
        close();
    }

    Race::Outcome outcome{};
    {
        const ResolvedAddresses addresses = resolve(endpoint, AddressUse::connect, errorCode);
        if (errorCode) {
            lastResult = notResolved;
            return false;
        }
        // Each socket gets the options kept for the connection before its connect starts.
        outcome = Race::connectFirst(addresses.first(), deadline, [this](SocketHandle candidate) {
            handle = candidate;
            const bool prepared = applySettings();
            handle = Platform::invalidSocket;
            return prepared;
        });
    }
    handle = outcome.handle;
    lastResult = outcome.ending == Race::Outcome::connected ? 0 : Platform::socketError;
    errorCode = errorCodeOf(outcome.error);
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
