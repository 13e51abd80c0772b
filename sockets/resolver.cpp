/*
 * Turns an endpoint into a list of socket addresses that a ResolvedAddresses owns and frees.
 * resolve() picks the TCP or the Unix helper by the endpoint's alternative; the helper either
 * wraps the platform's list or sets the error, logs it and returns an empty object. The thread's
 * last error number is written after that logging, so nothing in the helpers can overwrite it.
 */
#include "sockets/resolver.h"

#include <string>
#include <utility>

#include "logging/logger.h"
#include "sockets/error.h"
#include "sockets/lines.h"
#include "sockets/port_text.h"

namespace Sockets {

namespace {

ResolvedAddresses resolveTcp(const TcpEndpoint& endpoint, AddressUse use, std::error_code& error) {
    Platform::AddressInfo hints{};
    hints.ai_socktype = Platform::typeStream;
    hints.ai_protocol = Platform::protocolTcp;
    hints.ai_family = Platform::familyUnspec;
    const char* node = endpoint.host.c_str();
    if (use == AddressUse::bind) {
        hints.ai_flags = Platform::flagPassive;
        if (endpoint.host.empty()) {
            // The wildcard address of the endpoint's family.
            node = nullptr;
            // With no host to tell the family, an unspecified one could yield wildcard addresses
            // of both; anything but IP6 binds IPv4.
            hints.ai_family = endpoint.family == IP6 ? Platform::familyInet6 : Platform::familyInet;
        }
    }
    Platform::AddressInfo* list = nullptr;
    // The port text is a temporary that lives until this call returns, so its c_str() must not be
    // kept beyond it.
    const int code =
        Platform::getAddresses(node, servicePortText(endpoint.port).c_str(), &hints, &list);
    if (code != 0) {
        error = make_error_code(Errc::notResolved);
        report(Lines::resolveFailed, {toString(code)}, error);
        report(Lines::resolveError, {toString(code), Platform::resolverErrorText(code)}, error);
        return {};
    }
    return ResolvedAddresses(list);
}

ResolvedAddresses resolveLocal(const UnixEndpoint& endpoint, std::error_code& error) {
    Platform::AddressInfo* list = nullptr;
    const int code = Platform::localAddress(endpoint.path.c_str(), &list);
    if (code != 0) {
        // Every code except localAbstractUnsupported is reported as a path too long.
        error =
            make_error_code(code == Platform::localAbstractUnsupported ? Errc::abstractUnsupported
                                                                       : Errc::pathTooLong);
        report(Lines::localAddressRefused, {endpoint.path, error.message()}, error);
        return {};
    }
    return ResolvedAddresses(list);
}

}  // namespace

ResolvedAddresses::ResolvedAddresses(ResolvedAddresses&& other) noexcept
    : list(std::exchange(other.list, nullptr)) {}

ResolvedAddresses& ResolvedAddresses::operator=(ResolvedAddresses&& other) noexcept {
    // Without this check, self-assignment would free the list and end up holding none.
    if (&other != this) {
        release();
        list = std::exchange(other.list, nullptr);
    }
    return *this;
}

ResolvedAddresses::~ResolvedAddresses() {
    release();
}

// Resetting to null makes a repeated call harmless.
void ResolvedAddresses::release() noexcept {
    if (list != nullptr) {
        Platform::freeAddresses(list);
        list = nullptr;
    }
}

ResolvedAddresses resolve(const Endpoint& endpoint, AddressUse use, std::error_code& error) {
    // The helpers write error only on failure, so a stale value from the caller would pass for one
    // below.
    error.clear();
    ResolvedAddresses addresses = std::holds_alternative<TcpEndpoint>(endpoint)
                                      ? resolveTcp(std::get<TcpEndpoint>(endpoint), use, error)
                                      : resolveLocal(std::get<UnixEndpoint>(endpoint), error);
    if (error) {
        // The resolver may leave any error number behind (EAGAIN from a lookup it gave up on),
        // which would read as a time-out.
        Platform::setLastError(notResolvedError);
    }
    return addresses;
}

}  // namespace Sockets
