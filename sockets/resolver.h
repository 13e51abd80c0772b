#pragma once

/// @file
/// The resolver step: an endpoint to the addresses a socket connects or binds to.

#include "logging/requires_cxx20.h"

#include <system_error>

#include "sockets/endpoint.h"
#include "sockets/platform/platform.h"

namespace Sockets {

/// What the addresses are for: a TCP endpoint without a host binds the wildcard address.
enum class AddressUse {
    connect,  ///< Addresses to connect to.
    bind,     ///< Addresses to bind a listener to.
};

/// The addresses an endpoint resolved to, in the resolver's order, freed with the object. Moved,
/// never copied.
class ResolvedAddresses {
  public:
    /// No addresses.
    ResolvedAddresses() = default;
    /// Takes ownership of a list the platform layer made.
    explicit ResolvedAddresses(Platform::AddressInfo* made) noexcept : list(made) {}
    /// Takes the other's list; the other holds none.
    ResolvedAddresses(ResolvedAddresses&& other) noexcept;
    /// Frees the list held before, then takes the other's.
    ResolvedAddresses& operator=(ResolvedAddresses&& other) noexcept;
    ResolvedAddresses(const ResolvedAddresses&) = delete;
    ResolvedAddresses& operator=(const ResolvedAddresses&) = delete;
    /// Frees the list.
    ~ResolvedAddresses();

    /// The first entry; null when there is none. Each entry links to the next (ai_next).
    const Platform::AddressInfo* first() const noexcept { return list; }
    /// True when there is no address.
    bool empty() const noexcept { return list == nullptr; }

  private:
    void release() noexcept;

    Platform::AddressInfo* list = nullptr;
};

/// Resolves endpoint into the stream-socket addresses for use. A TCP endpoint asks the system's
/// resolver; a failure logs "\n  -- getaddrinfo failed with error: " and the resolver's code,
/// then its text, and gives Errc::notResolved. A Unix endpoint gives its one address, or, for a
/// path longer than the socket address holds or an abstract name where the system has none, one
/// line naming the path and Errc::pathTooLong or Errc::abstractUnsupported. Either failure leaves
/// lastError() at notResolvedError. error is cleared on success.
ResolvedAddresses resolve(const Endpoint& endpoint, AddressUse use, std::error_code& error);

}  // namespace Sockets
