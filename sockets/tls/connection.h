#pragma once

// What a TLS connection holds: its socket (or a loop's), the engine's connection over it, and what
// the last operation recorded. It stays at one address for the connection's life, so that the
// engine's adapter to the socket can point at it.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "sockets/socket.h"
#include "sockets/tls/engine.h"
#include "sockets/tls/layer.h"

namespace Sockets::TlsDetail {

struct ConnectionState {
    ConnectionState() = default;
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;
    ~ConnectionState() = default;

    Socket socket{invalidSocket};
    /// The handle of a socket held elsewhere (a loop's), which the engine reads and writes when
    /// socket holds none.
    SocketHandle borrowed = invalidSocket;
    SocketHandle handle() const { return socket.validState() ? socket.getHandle() : borrowed; }
    /// Null until a usable context made it.
    EngineSessionPointer engine;
    /// Held for every call into the engine and for what those calls record, never while
    /// waiting for the socket: a receiving and a sending thread take turns in it.
    std::mutex lock;
    /// The peer's address, read when the socket was adopted: still known once the peer has gone.
    std::string peer;
    std::shared_ptr<ContextState> context;
    bool established = false;
    /// A fatal failure: no close-notify may follow it.
    bool broken = false;
    bool closeNotifySent = false;
    /// A TLS 1.3 server's session ticket, sent in front of its first write (see sendSome).
    bool ticketOwed = false;
    /// The failure sent the peer a fatal alert, which the close is to let it read.
    bool alertSent = false;
    /// This end shut the socket down (shutDown, shutDownRecv), perhaps from another thread.
    bool shutLocally = false;
    int lastResult = 0;
    std::string error;
    /// The handshake's or the connect's failure as a value (lastErrorCode()), and the last
    /// failure's, which a failed handshake takes.
    std::error_code code;
    std::error_code cause;
    /// What the adapter saw on the socket: its end, and the last failure's error number.
    bool socketEnded = false;
    int socketErrorNumber = 0;
    /// The last read took all the socket had (or found nothing): the next one would likely wait.
    bool socketDrained = false;
    /// The deadlines and time-outs the caller asked for, set on the socket once the handshake,
    /// which runs under a deadline of its own, is done.
    LayerLimits limits;
};

}  // namespace Sockets::TlsDetail
