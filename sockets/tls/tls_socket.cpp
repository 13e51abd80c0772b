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
#include "sockets/tls/exchange.h"

namespace Sockets {

using TlsDetail::ConnectionState;

namespace {

using TlsDetail::Clock;
using TlsDetail::Side;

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
    bool waited = false;
    for (;;) {
        if (!held.owns_lock()) {
            held.lock();
        }
        const TlsDetail::Turn next = TlsDetail::turn(c, side, what, waited, call);
        if (next.done) {
            return next.result;
        }
        held.unlock();
        waited = true;
        const TlsDetail::WaitLimit limit = TlsDetail::waitLimit(c, side, next.direction, deadline);
        if (Platform::waitReady(c.socket.getHandle(), next.direction,
                                waitMilliseconds(limit.deadline, limit.timeout)) != 0) {
            const int error = Platform::lastError();
            held.lock();
            return TlsDetail::waitFailed(c, side, what, error);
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

// Lets the peer read a fatal alert before the close (TlsDetail::startLinger).
void lingerAfterAlert(ConnectionState& c) {
    const SocketHandle handle = c.socket.getHandle();
    if (!c.socket.validState() || !TlsDetail::startLinger(c, handle)) {
        return;
    }
    const Clock::time_point end = Clock::now() + TlsDetail::lingerTime;
    std::size_t total = 0;
    while (Platform::waitReady(handle, Platform::readyToReceive,
                               waitMilliseconds(end, std::chrono::milliseconds(0))) == 0 &&
           TlsDetail::dropReceived(handle, total)) {
    }
}

}  // namespace

TlsSocket::TlsSocket() : connection(std::make_unique<ConnectionState>()) {}

// Only the pointer moves: the Connection keeps its address, which the BIO holds. The source is
// left with a null connection, which is why the methods test for it.
TlsSocket::TlsSocket(TlsSocket&& other) noexcept = default;

// The connection held until now gets its orderly end first. Without the self test, assigning an
// object to itself would close its own connection.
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

// The handshake's result is not passed on: the caller asks validState(), and tlsErrorText() for
// the reason.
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
    TlsDetail::begin(c, context);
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
    return handshake(deadline, false);
}

bool TlsSocket::serverHandshake(std::chrono::steady_clock::time_point deadline) {
    ConnectionState& c = *connection;
    if (!c.engine) {
        return false;
    }
    TlsDetail::startServer(*c.engine);
    return handshake(deadline, true);
}

bool TlsSocket::handshake(std::chrono::steady_clock::time_point deadline, bool server) {
    ConnectionState& c = *connection;
    // Every wait of the handshake ends by its deadline (or the caller's, if sooner).
    const int result = exchange(c, Side::handshake, "handshake", deadline,
                                [&c] { return TlsDetail::handshake(*c.engine); });
    const std::lock_guard<std::mutex> held(c.lock);
    return TlsDetail::endHandshake(c, result, server);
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

// An adopted socket is open before its handshake is done, so the socket's own state is not enough.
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
        notify = TlsDetail::takeCloseNotify(c, c.socket.validState());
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

// Asks for the socket's state, not the TLS connection's, so that a failed handshake can still name
// its peer. After close() the stored address is no longer given.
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
    const int sent = exchange(c, Side::send, "send", Clock::time_point::max(),
                              [&] { return TlsDetail::writeWithTicket(c, data, bytes); });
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
    if (str.size() < TlsDetail::joinedStringLimit) {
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
    TlsDetail::endString(*connection, outcome, str);
    return str;
}

Socket* TlsSocket::transport() const {
    return connection ? &connection->socket : nullptr;
}

LayerLimits* TlsSocket::limits() const {
    return connection ? &connection->limits : nullptr;
}

}  // namespace Sockets
