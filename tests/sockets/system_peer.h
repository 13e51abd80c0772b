#pragma once

// A peer made of the system's own calls, byte order and address structures (htons, sockaddr_in,
// inet_pton), with nothing of the library in it: what the library's ports and addresses must
// meet on the wire.

#include <cstdint>
#include <optional>

#include "tests/headers/system_headers.h"

namespace SystemPeer {

// An IPv4 or IPv6 socket address for numeric text and a TCP port; nullopt for text that is
// neither.
struct Address {
    ::sockaddr_storage storage{};
    Native::Length length = 0;
};

inline std::optional<Address> addressOf(const char* numeric, std::uint16_t port) {
    Address address;
    auto* inet = reinterpret_cast<::sockaddr_in*>(&address.storage);
    auto* inet6 = reinterpret_cast<::sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET, numeric, &inet->sin_addr) == 1) {
        inet->sin_family = AF_INET;
        inet->sin_port = htons(port);
        address.length = sizeof(::sockaddr_in);
        return address;
    }
    if (::inet_pton(AF_INET6, numeric, &inet6->sin6_addr) == 1) {
        inet6->sin6_family = AF_INET6;
        inet6->sin6_port = htons(port);
        address.length = sizeof(::sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

// A listening socket on a numeric address; port 0 lets the system choose. Closed when it goes.
class Listener {
  public:
    explicit Listener(const char* numeric, std::uint16_t port = 0) {
        const std::optional<Address> address = addressOf(numeric, port);
        if (!address) {
            return;
        }
        handle = ::socket(address->storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (handle == Native::invalidHandle ||
            ::bind(handle, reinterpret_cast<const ::sockaddr*>(&address->storage),
                   address->length) != 0 ||
            ::listen(handle, 16) != 0) {
            close();
        }
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool listening() const { return handle != Native::invalidHandle; }
    // The TCP port it listens on, read with getsockname and ntohs.
    std::uint16_t port() const {
        ::sockaddr_storage bound{};
        Native::Length length = sizeof bound;
        if (::getsockname(handle, reinterpret_cast<::sockaddr*>(&bound), &length) != 0) {
            return 0;
        }
        return ntohs(bound.ss_family == AF_INET6
                         ? reinterpret_cast<const ::sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<const ::sockaddr_in*>(&bound)->sin_port);
    }
    // Accepts one pending connection and closes it; false when accept fails.
    bool acceptOne() const {
        const Native::Handle accepted = ::accept(handle, nullptr, nullptr);
        if (accepted == Native::invalidHandle) {
            return false;
        }
        Native::closeHandle(accepted);
        return true;
    }

  private:
    void close() {
        if (handle != Native::invalidHandle) {
            Native::closeHandle(handle);
            handle = Native::invalidHandle;
        }
    }

    Native::Handle handle = Native::invalidHandle;
};

// Whether a connect with the system's calls to a numeric address and TCP port succeeds.
inline bool connects(const char* numeric, std::uint16_t port) {
    const std::optional<Address> address = addressOf(numeric, port);
    if (!address) {
        return false;
    }
    const Native::Handle s = ::socket(address->storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == Native::invalidHandle) {
        return false;
    }
    const bool connected =
        ::connect(s, reinterpret_cast<const ::sockaddr*>(&address->storage), address->length) == 0;
    Native::closeHandle(s);
    return connected;
}

}  // namespace SystemPeer
