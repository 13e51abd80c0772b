#pragma once

// Errors as values: what an operation of the library failed at, as a std::error_code. A failure
// the system reports keeps the system's own number and category (errorCodeOf); a failure only the
// library knows (a name that did not resolve, a path too long for a socket address, a handshake
// refused) takes a value of Errc in the library's own category.

#include "logging/requires_cxx20.h"

#include <string>
#include <system_error>
#include <type_traits>

namespace Sockets {

/// The failures the library names itself, in the category socketsCategory(). Zero is never one.
enum class Errc {
    notResolved = 1,      ///< the host name or service did not resolve to any address
    timedOut,             ///< the operation's time-out or deadline passed first
    pathTooLong,          ///< a local socket path longer than the socket address holds
    abstractUnsupported,  ///< an abstract local socket name on a system without them
    pathInUse,            ///< a live server already listens on the local socket path
    notASocket,           ///< the local socket path names a file that is not a socket
    refused,              ///< the accept hook refused the peer
    handshakeFailed,      ///< the TLS handshake failed
    peerNotVerified,      ///< the peer's certificate or name did not verify
    closed,               ///< the peer closed the connection before the operation completed
    truncated,            ///< the stream ended without its orderly close (TLS)
    tooLong,              ///< a string longer than the receive's bound
};

/// The library's own error category, named "sockets".
const std::error_category& socketsCategory() noexcept;

/// An Errc as a std::error_code of the library's category.
std::error_code make_error_code(Errc error) noexcept;

/// A system error number (what lastError() reads) as a std::error_code of the system's category,
/// or of the library's where the number is one of the library's own (notResolvedError); no error
/// for 0.
std::error_code errorCodeOf(int error) noexcept;

}  // namespace Sockets

template <>
struct std::is_error_code_enum<Sockets::Errc> : std::true_type {};
