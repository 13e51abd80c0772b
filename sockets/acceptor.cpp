/*
 * Binds a TCP or local endpoint, listens on it and accepts connections. bind walks the resolved
 * addresses until one binds and hands local paths to bindLocal, which may replace a stale socket
 * file after liveServerAt has probed it. A failed bind leaves its reason in bindError for listen
 * and useInherited, so a caller who checks only those still learns why there is no socket. The
 * identity kept in createdFile decides later whether removeCreatedFile may delete the socket file.
 */
#include "sockets/acceptor.h"

#include <cstdint>
#include <utility>
#include <variant>

#include "logging/logger.h"
#include "sockets/error.h"
#include "sockets/lines.h"
#include "sockets/port_text.h"
#include "sockets/resolver.h"

namespace Sockets {

namespace {

// A local endpoint has no IP version, so IP4 only fills the base's argument; bind creates its
// sockets from the resolved entry's family.
IpVer familyOf(const Endpoint& endpoint) {
    const auto* tcp = std::get_if<TcpEndpoint>(&endpoint);
    return tcp != nullptr ? tcp->family : IP4;
}

// How long a probe of a socket file waits for an answer; a local connect is answered at once.
constexpr std::int64_t probeMilliseconds = 1000;

// An abstract name has no file behind it, so bindLocal neither records one for removal nor looks
// for a stale one.
bool isAbstract(const std::string& path) {
    return !path.empty() && path.front() == '@';
}

}  // namespace

// The base is initialised before where, so familyOf reads the endpoint before it is moved from.
Acceptor::Acceptor(Endpoint endpoint) : Socket(familyOf(endpoint)), where(std::move(endpoint)) {}

// createdFile is exchanged rather than moved because a moved-from optional still holds a value,
// and the other's destructor would then still see a file to remove.
Acceptor::Acceptor(Acceptor&& other) noexcept
    : Socket(std::move(other)),
      where(std::move(other.where)),  // NOLINT(bugprone-use-after-move): the base took the socket
      ipv6Only(other.ipv6Only),
      bindError(other.bindError),
      inheritedSocket(other.inheritedSocket),
      createdPath(std::move(other.createdPath)),
      createdFile(std::exchange(other.createdFile, std::nullopt)) {}

Acceptor& Acceptor::operator=(Acceptor&& other) noexcept {
    // Without this check a self-assignment would delete the acceptor's own socket file.
    if (&other == this) {
        return *this;
    }
    removeCreatedFile();
    Socket::operator=(std::move(other));
    // NOLINTBEGIN(bugprone-use-after-move): the base took only the socket
    where = std::move(other.where);
    ipv6Only = other.ipv6Only;
    bindError = other.bindError;
    inheritedSocket = other.inheritedSocket;
    createdPath = std::move(other.createdPath);
    createdFile = std::exchange(other.createdFile, std::nullopt);
    // NOLINTEND(bugprone-use-after-move)
    return *this;
}

Acceptor::~Acceptor() {
    removeCreatedFile();
}

std::error_code Acceptor::bind() {
    report(Lines::bindStarting);
    const auto* local = std::get_if<UnixEndpoint>(&where);
    const auto* tcp = std::get_if<TcpEndpoint>(&where);
    if (tcp != nullptr) {
        report(Lines::bindPort, {servicePortText(tcp->port)});
    } else {
        report(Lines::bindPath, {local->path});
    }
    {
        const ResolvedAddresses addresses = resolve(where, AddressUse::bind, errorCode);
        if (errorCode) {
            lastResult = notResolved;
            return errorCode;
        }
        lastResult = 0;
        for (const Platform::AddressInfo* entry = addresses.first(); entry != nullptr;
             entry = entry->ai_next) {
            handle = Platform::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
            if (handle == Platform::invalidSocket) {
                // Read before report and close, whose own system calls could overwrite it; the end
                // of bind restores it from here.
                bindError = Platform::lastError();
                errorCode = errorCodeOf(bindError);
                report(Lines::listenSocketFailed, {toString(bindError)}, errorCode);
                continue;
            }
            report(Lines::listenSocketCreated);
            // This has to come before the bind, since a system may refuse to change the option on
            // a bound socket.
            if (entry->ai_family == Platform::familyInet6 &&
                Platform::setIpv6Only(handle, ipv6Only) == Platform::socketError) {
                bindError = Platform::lastError();
                errorCode = errorCodeOf(bindError);
                report(Lines::optionFailed, {"setIpv6Only", toString(bindError)}, errorCode);
                close();
                continue;
            }
            if (local != nullptr) {
                lastResult = bindLocal(local->path, *entry) ? 0 : Platform::socketError;
            } else {
                lastResult = Platform::bind(handle, entry->ai_addr, entry->ai_addrlen);
            }
            if (lastResult == Platform::socketError) {
                bindError = Platform::lastError();
                // bindLocal has already set errorCode, possibly to pathInUse while the last error
                // is still the system's address-in-use number, so the local branch must not derive
                // it again from bindError.
                if (local == nullptr) {
                    errorCode = errorCodeOf(bindError);
                    report(Lines::bindFailed, {toString(bindError)}, errorCode);
                } else {
                    report(Lines::bindPathFailed, {local->path, errorCode.message()}, errorCode);
                }
                close();
                continue;
            }
            // With a host given, the family that bound replaces the one set before; without a host
            // ipVersion is left alone.
            if (tcp != nullptr && !tcp->host.empty()) {
                ipVersion = entry->ai_family == Platform::familyInet6 ? IP6 : IP4;
            }
            break;
        }
    }
    report(Lines::bindComplete);
    // An earlier address may have failed before a later one bound, so success has to wipe what
    // that failure left.
    if (validState()) {
        bindError = 0;
        errorCode.clear();
    } else {
        // Logging and closing may have made calls of their own since.
        Platform::setLastError(bindError);
    }
    return errorCode;
}

// Tries a plain bind first and looks at the path only when the address is in use. The file is then
// removed only if it is a socket and the probe is refused; another kind of file or a possible live
// server ends in failure with the file untouched.
bool Acceptor::bindLocal(const std::string& path, const Platform::AddressInfo& entry) {
    const auto fail = [this](std::error_code why, int error) {
        errorCode = why;
        Platform::setLastError(error);
        return false;
    };
    const auto bound = [&]() {
        if (Platform::bind(handle, entry.ai_addr, entry.ai_addrlen) != 0) {
            return false;
        }
        if (!isAbstract(path)) {
            // The identity is read right after the bind that made the file; if that fails,
            // createdFile is not set and removeCreatedFile will leave the file in place.
            Platform::PathState made{};
            if (Platform::localPathState(path.c_str(), &made) == 0 &&
                made.kind == Platform::pathSocket) {
                createdPath = path;
                createdFile = made;
            }
        }
        return true;
    };
    if (bound()) {
        return true;
    }
    const int error = Platform::lastError();
    if (errorCodeOf(error) != std::errc::address_in_use) {
        return fail(errorCodeOf(error), error);
    }
    if (isAbstract(path)) {
        // An abstract name is held only while its socket lives.
        return fail(make_error_code(Errc::pathInUse), error);
    }
    Platform::PathState found{};
    if (Platform::localPathState(path.c_str(), &found) != 0 || found.kind == Platform::pathAbsent) {
        return fail(errorCodeOf(error), error);
    }
    if (found.kind != Platform::pathSocket) {
        return fail(make_error_code(Errc::notASocket), error);
    }
    if (liveServerAt(entry)) {
        return fail(make_error_code(Errc::pathInUse), error);
    }
    // A socket file that nothing accepts on: its server has gone without removing it.
    if (Platform::removeLocalPath(path.c_str()) != 0) {
        const int removeError = Platform::lastError();
        return fail(errorCodeOf(removeError), removeError);
    }
    report(Lines::staleFileReplaced, {path});
    if (!bound()) {
        const int again = Platform::lastError();
        return fail(errorCodeOf(again), again);
    }
    return true;
}

// Doubt counts as a live server: having no probe socket, a timeout or an error other than
// connection refused returns true, so that bindLocal keeps the file.
bool Acceptor::liveServerAt(const Platform::AddressInfo& entry) {
    const SocketHandle probe =
        Platform::socket(entry.ai_family, entry.ai_socktype, entry.ai_protocol);
    if (probe == Platform::invalidSocket) {
        return true;
    }
    // Never a blocking connect: one to a live server whose backlog is full would wait for it.
    const bool refused =
        Platform::connectWithin(probe, entry.ai_addr, entry.ai_addrlen, probeMilliseconds) != 0 &&
        errorCodeOf(Platform::lastError()) == std::errc::connection_refused;
    // The connect's error is read above, before this close can change it.
    Platform::closeSocket(probe);
    return !refused;
}

// Reports why there is no socket rather than that there is none: if bind failed with 98 (address
// in use on Linux) and listening without a socket then gives 9, the caller reads 98 and errorCode
// keeps bind's value.
std::error_code Acceptor::listen() {
    report(Lines::listenStarting);
    lastResult = Platform::listen(handle, Platform::backlogMax);
    if (lastResult == Platform::socketError) {
        const int error = Platform::lastError();
        report(Lines::listenFailed, {toString(error)}, errorCodeOf(error));
        closeListening();
        // After a bind that bound nothing, the listen's error says only that there was no
        // socket: the caller reads why there was none.
        if (bindError == 0) {
            errorCode = errorCodeOf(error);
        }
        Platform::setLastError(bindError != 0 ? bindError : error);
        bindError = 0;
        return errorCode;
    }
    report(Lines::listenComplete);
    errorCode.clear();
    return errorCode;
}

// Static and working on a bare handle, so it changes no acceptor's errorCode; the failure goes to
// error, which is cleared on success.
Socket Acceptor::acceptFrom(SocketHandle listening, Platform::Wake* wake, std::error_code& error) {
    Socket connection(Platform::acceptOrWake(listening, wake, nullptr, nullptr));
    if (connection.validState()) {
        error.clear();
    } else {
        error = errorCodeOf(Platform::lastError());
    }
    return connection;
}

void Acceptor::closeListening() {
    close();
    removeCreatedFile();
}

bool Acceptor::useInherited() {
    if (!validState()) {
        report(Lines::noInheritedSocket);
        if (bindError != 0) {
            Platform::setLastError(bindError);
        }
        return false;
    }
    report(Lines::usingInherited,
           {toString(static_cast<std::size_t>(Platform::localPort(handle)))});
    return true;
}

// Clears the record even when the file is left alone, so a second call, as from the destructor
// after closeListening, does nothing.
void Acceptor::removeCreatedFile() noexcept {
    if (!createdFile) {
        return;
    }
    // Only the file this acceptor made: a later server's file at the same path stays.
    Platform::PathState now{};
    if (Platform::localPathState(createdPath.c_str(), &now) == 0 && now.kind == createdFile->kind &&
        now.device == createdFile->device && now.file == createdFile->file) {
        Platform::removeLocalPath(createdPath.c_str());
    }
    createdFile.reset();
    createdPath.clear();
}

}  // namespace Sockets
