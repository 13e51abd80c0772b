// A TLS connection over a Socket: the handshake, the transfer operations and the close, over the
// engine's calls (engine.h). What is here is the same for every engine.
#include "sockets/tls/tls_socket.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>

#include "logging/logger.h"
#include "sockets/error.h"
#include "sockets/lines.h"
#include "sockets/string_receive.h"
#include "sockets/tls/connection.h"

namespace Sockets {

using TlsDetail::ConnectionState;

namespace {

// Clears what an earlier call left, so that the next call's failure is read alone.
void prepare(ConnectionState& c) {
    TlsDetail::forgetFailures();
    c.socketErrorNumber = 0;
}

using Clock = std::chrono::steady_clock;

// Which of the caller's limits bound a call's waits: the receive's, the send's, or, for the
// handshake, each direction's own.
enum class Side { receive, send, handshake };

// How long one wait for the socket may last: until the sooner of deadline and timeout from now
// (0: no time-out); the largest count for neither.
std::int64_t waitMilliseconds(Clock::time_point deadline, std::chrono::milliseconds timeout) {
    std::int64_t left = std::numeric_limits<std::int64_t>::max();
    if (deadline != Clock::time_point::max()) {
        const auto now = Clock::now();
        // Rounded up, so that the wait does not end before the deadline.
        left = deadline > now ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()
                              : 0;
    }
    if (timeout.count() > 0 && timeout.count() < left) {
        left = timeout.count();
    }
    return left;
}

// Records a failed call of the engine (kind: what came of it) on c, under its lock; the result
// for the caller: 0 for the peer's close-notify, socketError otherwise. Only receives and the
// handshake record their outcome (record).
int failure(ConnectionState& c, TlsDetail::Outcome kind, const char* what, bool record) {
    using TlsDetail::Outcome;
    int outcome = socketError;
    if (kind == Outcome::closeNotify) {
        // The peer's close-notify: an orderly end of its stream.
        outcome = 0;
        c.cause = Errc::closed;
    } else {
        c.broken = true;
        if (c.shutLocally) {
            TlsDetail::forgetFailures();
            c.error = std::string(what) + " ended: the connection was shut down";
            c.cause = Errc::closed;
        } else if (c.socketEnded) {
            outcome = TlsSocket::truncated;
            c.error = TlsDetail::takeFailureText(*c.engine, "unexpected eof while reading", false);
            c.cause = Errc::closed;
        } else if (kind == Outcome::socketFailed) {
            c.error = std::string(what) + " failed with error: " + toString(c.socketErrorNumber);
            c.cause = c.socketErrorNumber != 0 ? errorCodeOf(c.socketErrorNumber)
                                               : make_error_code(Errc::handshakeFailed);
        } else {
            // A fault of the protocol, for which the engine may have sent the peer a fatal alert.
            c.alertSent = kind == Outcome::alertSent;
            c.cause = TlsDetail::failedVerification(*c.engine) ? Errc::peerNotVerified
                                                               : Errc::handshakeFailed;
            c.error = TlsDetail::takeFailureText(*c.engine, std::string(what) + " failed", true);
        }
    }
    if (record) {
        c.lastResult = outcome;
    }
    return outcome == 0 ? 0 : socketError;
}

// Runs call, one call of the engine on c.engine, under the connection's lock (held: taken
// here unless the caller holds it already) until it gets somewhere: its result when positive,
// otherwise what failure makes of it, with the lock still held. Where the call has to wait for
// the socket, the lock is let go for the wait, so that the other direction goes on meanwhile;
// each wait is bounded by the side's deadline (and deadline, for the handshake's own) and
// time-out. A wait that runs out fails as a time-out: the connection stays usable, and the call
// can be made again.
template <typename Call>
int exchange(ConnectionState& c, Side side, const char* what, Clock::time_point deadline,
             std::unique_lock<std::mutex>& held, Call call) {
    const bool record = side != Side::send;
    bool waited = false;
    for (;;) {
        int direction = Platform::readyToReceive;
        if (!held.owns_lock()) {
            held.lock();
        }
        // A receive whose socket was empty at its last read, with nothing held by the TLS
        // library, waits for the socket first: a read now would only find it empty.
        if (side != Side::receive || waited || !c.socketDrained ||
            TlsDetail::holdsReceived(*c.engine)) {
            prepare(c);
            const int result = call();
            if (result > 0) {
                return result;
            }
            const TlsDetail::Outcome kind = TlsDetail::outcome(*c.engine, result);
            if (kind == TlsDetail::Outcome::wantSend) {
                direction = Platform::readyToSend;
            } else if (kind != TlsDetail::Outcome::wantReceive || c.shutLocally) {
                return failure(c, kind, what, record);
            }
        }
        held.unlock();
        waited = true;
        const bool receiving = side == Side::receive ||
                               (side == Side::handshake && direction == Platform::readyToReceive);
        const std::int64_t wait =
            receiving
                ? waitMilliseconds(std::min(deadline, c.limits.receiveDeadline),
                                   c.limits.receiveTimeout)
                : waitMilliseconds(std::min(deadline, c.limits.sendDeadline), c.limits.sendTimeout);
        if (Platform::waitReady(c.socket.getHandle(), direction, wait) != 0) {
            const int error = Platform::lastError();
            held.lock();
            if (record) {
                c.lastResult = socketError;
            }
            c.socketErrorNumber = error;
            if (c.shutLocally) {
                // Windows may end the wait itself with an error when another thread shuts the
                // socket down.
                c.broken = true;
                c.error = std::string(what) + " ended: the connection was shut down";
                c.cause = Errc::closed;
            } else if (isTimeout(error)) {
                c.error = std::string(what) + " timed out";
                c.cause = Errc::timedOut;
            } else {
                c.broken = true;
                c.error = std::string(what) + " failed with error: " + toString(error);
                c.cause = errorCodeOf(error);
            }
            // Read by the caller after the lock is gone, as after any failed socket call.
            Platform::setLastError(error);
            return socketError;
        }
    }
}

// The same, the lock let go on return.
template <typename Call>
int exchange(ConnectionState& c, Side side, const char* what, Clock::time_point deadline,
             Call call) {
    std::unique_lock<std::mutex> held(c.lock, std::defer_lock);
    return exchange(c, side, what, deadline, held, call);
}

// After a fatal alert, the close must not reset the connection under the peer before it has read
// the alert, as a close with unread bytes does: the sending direction ends first, and whatever
// the peer still sends is read and dropped for a moment, until it ends its stream.
void lingerAfterAlert(ConnectionState& c) {
    constexpr auto linger = std::chrono::milliseconds(250);
    constexpr std::size_t mostDropped = std::size_t{256} * 1024;
    if (!c.alertSent || !c.socket.validState()) {
        return;
    }
    c.alertSent = false;
    const SocketHandle handle = c.socket.getHandle();
    Platform::shutdown(handle, Platform::shutSend);
    const Clock::time_point end = Clock::now() + linger;
    std::array<char, 4096> dropped{};
    for (std::size_t total = 0; total < mostDropped;) {
        if (Platform::waitReady(handle, Platform::readyToReceive,
                                waitMilliseconds(end, std::chrono::milliseconds(0))) != 0) {
            return;
        }
        const int received =
            Platform::recv(handle, dropped.data(), dropped.size(), Platform::receiveNoWait);
        if (received <= 0) {
            return;
        }
        total += static_cast<std::size_t>(received);
    }
}

// Messages up to this size go out with their terminator in one record.
constexpr std::size_t joinedStringLimit = std::size_t{16} * 1024;

}  // namespace

TlsSocket::TlsSocket() : connection(std::make_unique<ConnectionState>()) {}

TlsSocket::TlsSocket(TlsSocket&& other) noexcept = default;

TlsSocket& TlsSocket::operator=(TlsSocket&& other) noexcept {
    if (&other != this) {
        shutDown();
        close();
        connection = std::move(other.connection);
    }
    return *this;
}

TlsSocket::~TlsSocket() {
    shutDown();
    close();
}

TlsSocket TlsSocket::handshakeAsClient(Socket&& connected, const TlsClientContext& context,
                                       const std::string& host, std::chrono::milliseconds timeout) {
    TlsSocket tls;
    tls.adopt(std::move(connected), context);
    tls.clientHandshake(host, std::chrono::steady_clock::now() + timeout);
    return tls;
}

TlsSocket TlsSocket::handshakeAsServer(Socket&& accepted, const TlsServerContext& context,
                                       std::chrono::milliseconds timeout) {
    TlsSocket tls;
    tls.adopt(std::move(accepted), context);
    tls.serverHandshake(std::chrono::steady_clock::now() + timeout);
    return tls;
}

void TlsSocket::adopt(Socket&& connected, const TlsContext& context) {
    auto fresh = std::make_unique<ConnectionState>();
    if (connection) {
        fresh->limits = connection->limits;
        shutDown();
        close();
    }
    connection = std::move(fresh);
    ConnectionState& c = *connection;
    c.socket = std::move(connected);
    c.peer = c.socket.peerAddress();
    c.context = context.state();
    c.lastResult = socketError;
    c.code = Errc::handshakeFailed;
    if (!context.valid()) {
        c.broken = true;
        c.error = "the TLS context is not usable: " + context.errorText();
        return;
    }
    c.engine = TlsDetail::startSession(c, *c.context, c.error);
    if (!c.engine) {
        c.broken = true;
    }
}

bool TlsSocket::clientHandshake(const std::string& host,
                                std::chrono::steady_clock::time_point deadline) {
    ConnectionState& c = *connection;
    if (!c.engine) {
        return false;
    }
    TlsDetail::startClient(*c.engine, host);
    if (TlsDetail::verificationOff(*c.context)) {
        report(Lines::verificationOff);
    }
    return handshake(deadline);
}

bool TlsSocket::serverHandshake(std::chrono::steady_clock::time_point deadline) {
    ConnectionState& c = *connection;
    if (!c.engine) {
        return false;
    }
    TlsDetail::startServer(*c.engine);
    if (!handshake(deadline)) {
        return false;
    }
    c.ticketOwed = TlsDetail::ticketsFollowHandshake(*c.engine);
    return true;
}

bool TlsSocket::handshake(std::chrono::steady_clock::time_point deadline) {
    ConnectionState& c = *connection;
    // Every wait of the handshake ends by its deadline (or the caller's, if sooner).
    const int result = exchange(c, Side::handshake, "handshake", deadline,
                                [&c] { return TlsDetail::handshake(*c.engine); });
    const std::lock_guard<std::mutex> held(c.lock);
    if (result != 1) {
        if (c.lastResult == 0) {
            // A close-notify before the handshake finished ends no connection in order.
            c.lastResult = socketError;
            c.error = "the peer closed the connection during the handshake";
        }
        c.broken = true;
        c.code = c.cause;
        return false;
    }
    c.established = true;
    c.lastResult = 1;
    c.error.clear();
    c.code.clear();
    return true;
}

void TlsSocket::connectFailed(const std::string& reason, int errorNumber) {
    if (!connection) {
        connection = std::make_unique<ConnectionState>();
    }
    connection->established = false;
    connection->lastResult = socketError;
    connection->error = reason;
    connection->socketErrorNumber = errorNumber;
    connection->code =
        errorNumber != 0 ? errorCodeOf(errorNumber) : make_error_code(Errc::handshakeFailed);
}

int TlsSocket::causeError() const {
    return connection ? connection->socketErrorNumber : 0;
}

bool TlsSocket::validState() const {
    return connection && connection->established && connection->socket.validState();
}

bool TlsSocket::shutDown() {
    if (!connection) {
        return false;
    }
    shutDownSend();
    {
        const std::lock_guard<std::mutex> held(connection->lock);
        connection->shutLocally = connection->socket.validState();
    }
    // Ends a receive or send waiting on the socket in another thread, which then fails.
    connection->socket.shutDown();
    return validState();
}

bool TlsSocket::shutDownSend() {
    if (!connection) {
        return false;
    }
    ConnectionState& c = *connection;
    bool notify = false;
    {
        const std::lock_guard<std::mutex> held(c.lock);
        lingerAfterAlert(c);
        notify =
            c.engine && c.established && !c.broken && !c.closeNotifySent && c.socket.validState();
        c.closeNotifySent = c.closeNotifySent || notify;
    }
    if (notify) {
        // Bound by the send's time-out and deadline; the close-notify's going is all a sending
        // end waits for, not the peer's.
        exchange(c, Side::send, "close", Clock::time_point::max(),
                 [&c] { return TlsDetail::sendCloseNotify(*c.engine); });
        const std::lock_guard<std::mutex> held(c.lock);
        TlsDetail::forgetFailures();
    }
    c.socket.shutDownSend();
    return validState();
}

bool TlsSocket::shutDownRecv() {
    if (!connection) {
        return false;
    }
    {
        const std::lock_guard<std::mutex> held(connection->lock);
        connection->shutLocally = connection->socket.validState();
    }
    connection->socket.shutDownRecv();
    return validState();
}

void TlsSocket::close() {
    if (connection) {
        {
            const std::lock_guard<std::mutex> held(connection->lock);
            lingerAfterAlert(*connection);
        }
        connection->socket.close();
    }
}

std::string TlsSocket::peerAddress() const {
    return connection && connection->socket.validState() ? connection->peer : std::string();
}

std::error_code TlsSocket::lastErrorCode() const {
    return connection ? connection->code : std::error_code();
}

int TlsSocket::getLastResult() const {
    return connection ? connection->lastResult : socketError;
}

std::string TlsSocket::tlsErrorText() const {
    if (!connection) {
        return "no connection";
    }
    const std::lock_guard<std::mutex> held(connection->lock);
    return connection->error;
}

std::string TlsSocket::protocolVersion() const {
    if (!connection || !connection->established) {
        return {};
    }
    return TlsDetail::protocolVersion(*connection->engine);
}

bool TlsSocket::sessionResumed() const {
    return connection && connection->established && TlsDetail::sessionResumed(*connection->engine);
}

std::string TlsSocket::alpnProtocol() const {
    if (!connection || !connection->established) {
        return {};
    }
    return TlsDetail::alpnProtocol(*connection->engine);
}

int TlsSocket::sendSome(std::size_t bytes, const char* data) {
    if (!validState()) {
        return socketError;
    }
    if (bytes == 0) {
        return 0;
    }
    ConnectionState& c = *connection;
    const int sent = exchange(c, Side::send, "send", Clock::time_point::max(), [&] {
        if (c.ticketOwed) {
            // The ticket goes out with this write, ahead of its data: a client reads it as it
            // reads the data, and one that reads nothing is sent none.
            c.ticketOwed = false;
            TlsDetail::sendTicket(*c.engine);
        }
        return TlsDetail::write(*c.engine, data, bytes);
    });
    return sent > 0 ? sent : socketError;
}

int TlsSocket::recvSome(std::size_t bytes, char* buffer) {
    if (!validState()) {
        if (connection) {
            connection->lastResult = socketError;
        }
        return socketError;
    }
    if (bytes == 0) {
        return 0;
    }
    ConnectionState& c = *connection;
    const int received = exchange(c, Side::receive, "receive", Clock::time_point::max(),
                                  [&] { return TlsDetail::read(*c.engine, buffer, bytes); });
    if (received > 0) {
        c.lastResult = 1;
    }
    return received;
}

bool TlsSocket::sendString(const std::string& str, char terminator) {
    if (str.size() < joinedStringLimit) {
        std::string joined;
        joined.reserve(str.size() + 1);
        joined = str;
        joined += terminator;
        return sendBuffer(joined.size(), joined.data());
    }
    return sendBuffer(str.size(), str.data()) && sendBuffer(1, &terminator);
}

std::string TlsSocket::recvString(char terminator, std::size_t maxLength) {
    if (!validState()) {
        if (connection) {
            connection->lastResult = socketError;
        }
        return {};
    }
    // The decrypted stream is the source: a peek sees what the current record holds. The lock
    // stays held from a peek to its take, and is let go only to wait for the socket.
    struct Source {
        ConnectionState& c;
        std::unique_lock<std::mutex> held{c.lock, std::defer_lock};
        int peek(char* buffer, std::size_t count) {
            return exchange(c, Side::receive, "receive", Clock::time_point::max(), held,
                            [&] { return TlsDetail::peek(*c.engine, buffer, count); });
        }
        int take(char* buffer, std::size_t count) {
            return exchange(c, Side::receive, "receive", Clock::time_point::max(), held,
                            [&] { return TlsDetail::read(*c.engine, buffer, count); });
        }
    };
    Source source{*connection};
    int outcome = 0;
    std::string str = Framing::receiveString(source, terminator, maxLength, outcome);
    if (outcome == Framing::terminated || outcome == Framing::overBound) {
        connection->lastResult = outcome;
    }
    if (connection->lastResult == truncated) {
        // A message that a cut connection ended may be any prefix of what was sent: nothing of
        // it is handed out.
        str.clear();
    }
    return str;
}

Socket* TlsSocket::transport() const {
    return connection ? &connection->socket : nullptr;
}

LayerLimits* TlsSocket::limits() const {
    return connection ? &connection->limits : nullptr;
}

}  // namespace Sockets
