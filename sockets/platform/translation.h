#pragma once

// For the layer's implementations only, included after the system's socket headers: what both
// systems translate alike, since they share the names of families, socket types, protocols and
// the resolver (AF_INET, SOCK_STREAM, IPPROTO_TCP, addrinfo, getaddrinfo, EAI_NONAME, ...).

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "sockets/platform/platform.h"

namespace Sockets::Platform::Translation {

inline int toNativeFamily(int family) {
    switch (family) {
        case Platform::familyInet:
            return AF_INET;
        case Platform::familyInet6:
            return AF_INET6;
        case Platform::familyUnspec:
            return AF_UNSPEC;
        case Platform::familyLocal:
            return AF_UNIX;
        default:
            return -1;
    }
}

inline int fromNativeFamily(int family) {
    switch (family) {
        case AF_INET:
            return Platform::familyInet;
        case AF_INET6:
            return Platform::familyInet6;
        case AF_UNIX:
            return Platform::familyLocal;
        default:
            return -1;
    }
}

inline int toNativeType(int type) {
    return type == Platform::typeStream ? SOCK_STREAM : -1;
}

inline int fromNativeType(int type) {
    return type == SOCK_STREAM ? Platform::typeStream : -1;
}

inline int toNativeProtocol(int protocol) {
    if (protocol == Platform::protocolTcp) {
        return IPPROTO_TCP;
    }
    return protocol == 0 ? 0 : -1;
}

inline int fromNativeProtocol(int protocol) {
    return protocol == IPPROTO_TCP ? Platform::protocolTcp : 0;
}

inline const ::sockaddr* native(const SocketAddress* address) {
    return reinterpret_cast<const ::sockaddr*>(address);
}

// Counts above the largest int are clamped.
inline int clamp(std::size_t count) {
    return count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

// The end of a wait of `milliseconds` from now. Waits of more than about 35 years are cut to that,
// so that the clock's arithmetic cannot overflow.
inline std::chrono::steady_clock::time_point waitEnd(std::int64_t milliseconds) {
    constexpr std::int64_t longest = std::int64_t{1} << 40;
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(std::min(milliseconds, longest));
}

// Whole milliseconds from now until end, rounded up, so that a wait for them never ends early.
inline std::int64_t millisecondsUntil(std::chrono::steady_clock::time_point end) {
    return std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
        .count();
}

// Keep-alive times are cut to the largest int, which no system takes, so that its own range check
// refuses them.
inline int clampToInt(std::int64_t value) {
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// One resolved entry with room for its address, so the list is freed node by node.
struct Entry {
    AddressInfo info;
    ::sockaddr_storage address;
};
static_assert(std::is_standard_layout_v<Entry>);

// The system's resolver, with the result copied into a list of the library's own types, in
// resolver order; only entries of the families the library knows are kept. The result is the
// resolver's code: 0, or its error number.
inline int resolve(const char* node, const char* service, const AddressInfo* hints,
                   AddressInfo** result) {
    *result = nullptr;
    ::addrinfo nativeHints{};
    if (hints != nullptr) {
        nativeHints.ai_flags = (hints->ai_flags & Platform::flagPassive) != 0 ? AI_PASSIVE : 0;
        nativeHints.ai_family = toNativeFamily(hints->ai_family);
        nativeHints.ai_socktype = hints->ai_socktype == 0 ? 0 : toNativeType(hints->ai_socktype);
        nativeHints.ai_protocol = toNativeProtocol(hints->ai_protocol);
        if (nativeHints.ai_family < 0 || nativeHints.ai_socktype < 0 ||
            nativeHints.ai_protocol < 0) {
            return EAI_BADFLAGS;
        }
    }
    ::addrinfo* found = nullptr;
    const int code =
        ::getaddrinfo(node, service, hints != nullptr ? &nativeHints : nullptr, &found);
    if (code != 0) {
        return code;
    }
    AddressInfo** tail = result;
    for (const ::addrinfo* item = found; item != nullptr; item = item->ai_next) {
        const int family = fromNativeFamily(item->ai_family);
        if (family < 0 || item->ai_addrlen > sizeof(::sockaddr_storage)) {
            continue;
        }
        Entry* entry = new Entry{};
        std::memcpy(&entry->address, item->ai_addr, item->ai_addrlen);
        entry->info.ai_flags = hints != nullptr ? hints->ai_flags : 0;
        entry->info.ai_family = family;
        entry->info.ai_socktype = fromNativeType(item->ai_socktype);
        entry->info.ai_protocol = fromNativeProtocol(item->ai_protocol);
        entry->info.ai_addrlen = item->ai_addrlen;
        entry->info.ai_addr = reinterpret_cast<SocketAddress*>(&entry->address);
        *tail = &entry->info;
        tail = &entry->info.ai_next;
    }
    ::freeaddrinfo(found);
    return *result == nullptr ? EAI_NONAME : 0;
}

// Frees a list that resolve made.
inline void release(AddressInfo* list) {
    while (list != nullptr) {
        AddressInfo* next = list->ai_next;
        // info is the first member of the standard-layout Entry that holds it.
        delete reinterpret_cast<Entry*>(list);
        list = next;
    }
}

// The endpoint that a socket address names, its address in the system's numeric notation (an
// IPv4 peer of a dual-stack IPv6 socket shows as ::ffff:a.b.c.d). False for a family the library
// does not know or an address the system cannot write.
inline bool toEndpoint(const ::sockaddr_storage& address, Endpoint* endpoint) {
    *endpoint = Endpoint{};
    const void* bytes = nullptr;
    if (address.ss_family == AF_INET) {
        const auto* inet = reinterpret_cast<const ::sockaddr_in*>(&address);
        bytes = &inet->sin_addr;
        endpoint->port = ntohs(inet->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* inet6 = reinterpret_cast<const ::sockaddr_in6*>(&address);
        bytes = &inet6->sin6_addr;
        endpoint->port = ntohs(inet6->sin6_port);
    } else {
        return false;
    }
    endpoint->family = fromNativeFamily(address.ss_family);
    // unsigned converts without loss to the length type of either system (socklen_t, size_t).
    const auto room = static_cast<unsigned>(endpoint->address.size());
    return ::inet_ntop(address.ss_family, bytes, endpoint->address.data(), room) != nullptr;
}

// The system's flags for recv; -1 when flags holds a bit the layer does not know.
inline int toNativeReceiveFlags(int flags) {
    if ((flags & ~(Platform::receivePeek | Platform::receiveNoWait)) != 0) {
        return -1;
    }
    // receiveNoWait is each system's own business (see recv).
    return (flags & Platform::receivePeek) != 0 ? MSG_PEEK : 0;
}

}  // namespace Sockets::Platform::Translation
