#pragma once

/// @file
/// The server side of TLS: a listener whose connections are served encrypted.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "sockets/listener.h"
#include "sockets/tls/context.h"
#include "sockets/tls/tls_socket.h"

namespace Sockets {

/// A SocketListener whose connections are TLS connections: every accepted connection runs the
/// server's handshake on its own thread (never on the listen thread, so a slow or silent client
/// stalls no one else), within the handshake time-out, and the handler is then called with the
/// TlsSocket. A failed handshake costs one logged line,
/// "\n  -- TLS handshake with [::1]:54321 failed: " and the TLS library's reason, and its
/// connection, which is closed; the handler is not called. Everything else is the listener's:
/// its lines, the connection cap, handlers that throw, stopping and destruction.
class TlsListener : private SocketListener {
  public:
    /// A listener for the TCP port that portNumber reaches (see SocketListener), serving with
    /// context. Creates no socket and logs nothing.
    TlsListener(std::uint32_t portNumber, IpVer ipv, TlsServerContext context);
    /// A listener for TCP port `port` (TcpPort{0} lets the system choose) on the wildcard address
    /// of ipv, serving with context. Creates no socket and logs nothing.
    TlsListener(TcpPort port, IpVer ipv, TlsServerContext context);
    /// A listener for TCP port `port` on one address instead of the wildcard, as
    /// SocketListener(address, port) binds it: "127.0.0.1", "::1" or an address of this host's
    /// own. Serves with context; creates no socket and logs nothing.
    TlsListener(const std::string& address, TcpPort port, TlsServerContext context);
    /// A listener on an endpoint, TCP or a local socket path, as SocketListener(endpoint) binds
    /// it.
    TlsListener(const Endpoint& endpoint, TlsServerContext context);

    /// As SocketListener::start, with a handler callable with a TlsSocket&&. Given as an lvalue
    /// it is used by reference and copied for each connection; given as an rvalue it is kept by
    /// the listen thread.
    template <typename CallObject>
    bool start(CallObject& co) {
        return SocketListener::start(
            Serve<std::reference_wrapper<CallObject>>{std::ref(co), *this});
    }
    /// As above, with the handler given as an rvalue: the listen thread keeps it.
    template <typename CallObject>
    requires(!std::is_lvalue_reference_v<CallObject>) bool start(CallObject&& co) {
        return SocketListener::start(
            Serve<std::remove_cvref_t<CallObject>>{std::forward<CallObject>(co), *this});
    }

    /// The time each handshake may take, TlsSocket::defaultHandshakeTimeout unless set. Set it
    /// before start.
    void setHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout = timeout; }

    /// As SocketListener::drain. A connection still in its handshake counts as running: the
    /// shutdown after the grace ends its handshake, which fails with its logged line, as it ends
    /// a handler's blocked receive or send.
    bool drain(std::chrono::milliseconds grace) { return SocketListener::drain(grace); }
    /// As SocketListener::activeConnections: connections in their handshake are counted too.
    std::size_t activeConnections() const { return SocketListener::activeConnections(); }

    using SocketListener::bind;
    using SocketListener::counters;
    using SocketListener::getLastResult;
    using SocketListener::lastErrorCode;
    using SocketListener::listen;
    using SocketListener::localPort;
    using SocketListener::setAcceptHook;
    using SocketListener::setConnectionLimit;
    using SocketListener::stop;
    using SocketListener::validState;

  private:
    TlsListener(SocketListener&& listener, TlsServerContext context);

    /// The handler given to the listener: the handshake, then the caller's handler.
    template <typename Handler>
    struct Serve {
        Serve(Handler held, const TlsListener& listener)
            : handler(std::move(held)),
              context(listener.context),
              timeout(listener.handshakeTimeout) {}

        void operator()(Socket&& accepted) {
            const ThreadStateRelease release;  // runs after the connection below is closed
            TlsSocket tls = TlsSocket::handshakeAsServer(std::move(accepted), context, timeout);
            if (!tls.validState()) {
                handshakeFailed(tls);
                return;
            }
            if constexpr (std::is_same_v<Handler, std::unwrap_reference_t<Handler>>) {
                std::invoke(std::move(handler), std::move(tls));
            } else {
                // A handler used by reference: this connection's copy of it, as it is now.
                auto copy = handler.get();
                std::invoke(std::move(copy), std::move(tls));
            }
        }

        Handler handler;
        TlsServerContext context;
        std::chrono::milliseconds timeout;
    };

    static void handshakeFailed(const TlsSocket& tls);

    /// Frees the TLS library's state of the calling thread (its error queue) when a connection
    /// ends, while the connection still counts as running: a drain that ends the connections
    /// thereby leaves none of that state behind, even if the process exits at once.
    struct ThreadStateRelease {
        ThreadStateRelease() = default;
        ThreadStateRelease(const ThreadStateRelease&) = delete;
        ThreadStateRelease& operator=(const ThreadStateRelease&) = delete;
        ~ThreadStateRelease();
    };

    TlsServerContext context;
    std::chrono::milliseconds handshakeTimeout = TlsSocket::defaultHandshakeTimeout;

  public:
    // Where the system passes listening sockets on as inherited handles: POSIX.
#if !defined(_WIN32)
    /// A listener on a listening socket this process inherited, serving with context: as
    /// SocketListener::inherited, whose checks, lines and ownership it keeps.
    static TlsListener inherited(SocketHandle listening, TlsServerContext context);
#endif
};

}  // namespace Sockets
