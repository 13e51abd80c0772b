// A TLS connection over a Socket: the handshake, the transfer operations and the close.
#include "sockets/tls/tls_socket.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>

#include "logging/logger.h"
#include "sockets/lines.h"
#include "sockets/string_receive.h"
#include "sockets/tls/connection.h"

namespace Sockets {

using TlsDetail::Connection;

namespace {

// Clears what an earlier call left, so that the next call's failure is read alone. The queue is
// almost always empty already, and looking at it costs far less than clearing it.
void prepare(Connection& c) {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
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

// Records a failed call of the TLS library (kind: what SSL_get_error said) on c, under its lock;
// the result for the caller: 0 for the peer's close-notify, socketError otherwise. Only receives
// and the handshake record their outcome (record).
int failure(Connection& c, int kind, const char* what, bool record) {
    int outcome = socketError;
    if (kind == SSL_ERROR_ZERO_RETURN) {
        // The peer's close-notify: an orderly end of its stream.
        outcome = 0;
    } else {
        c.broken = true;
        if (c.shutLocally) {
            ERR_clear_error();
            c.error = std::string(what) + " ended: the connection was shut down";
        } else if (c.socketEnded) {
            outcome = TlsSocket::truncated;
            c.error = TlsDetail::queuedErrorText("unexpected eof while reading", X509_V_OK);
        } else if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            c.error = std::string(what) + " failed with error: " + toString(c.socketErrorNumber);
        } else {
            // A fault of the protocol: the TLS library has sent the peer a fatal alert.
            c.alertSent = kind == SSL_ERROR_SSL;
            c.error = TlsDetail::queuedErrorText(std::string(what) + " failed",
                                                 SSL_get_verify_result(c.ssl));
        }
    }
    if (record) {
        c.lastResult = outcome;
    }
    return outcome == 0 ? 0 : socketError;
}

// Runs call, one call of the TLS library on c.ssl, under the connection's lock (held: taken
// here unless the caller holds it already) until it gets somewhere: its result when positive,
// otherwise what failure makes of it, with the lock still held. Where the call has to wait for
// the socket, the lock is let go for the wait, so that the other direction goes on meanwhile;
// each wait is bounded by the side's deadline (and deadline, for the handshake's own) and
// time-out. A wait that runs out fails as a time-out: the connection stays usable, and the call
// can be made again.
template <typename Call>
int exchange(Connection& c, Side side, const char* what, Clock::time_point deadline,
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
        if (side != Side::receive || waited || !c.socketDrained || SSL_has_pending(c.ssl) == 1) {
            prepare(c);
            const int result = call();
            if (result > 0) {
                return result;
            }
            const int kind = SSL_get_error(c.ssl, result);
            if (kind == SSL_ERROR_WANT_WRITE) {
                direction = Platform::readyToSend;
            } else if (kind != SSL_ERROR_WANT_READ || c.shutLocally) {
                return failure(c, kind, what, record);
            }
        }
        held.unlock();
        waited = true;
        const bool receiving = side == Side::receive ||
                               (side == Side::handshake && direction == Platform::readyToReceive);
        const std::int64_t wait =
            receiving ? waitMilliseconds(std::min(deadline, c.receiveDeadline), c.receiveTimeout)
                      : waitMilliseconds(std::min(deadline, c.sendDeadline), c.sendTimeout);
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
            } else if (isTimeout(error)) {
                c.error = std::string(what) + " timed out";
            } else {
                c.broken = true;
                c.error = std::string(what) + " failed with error: " + toString(error);
            }
            // Read by the caller after the lock is gone, as after any failed socket call.
            Platform::setLastError(error);
            return socketError;
        }
    }
}

// The same, the lock let go on return.
template <typename Call>
int exchange(Connection& c, Side side, const char* what, Clock::time_point deadline, Call call) {
    std::unique_lock<std::mutex> held(c.lock, std::defer_lock);
    return exchange(c, side, what, deadline, held, call);
}

// After a fatal alert, the close must not reset the connection under the peer before it has read
// the alert, as a close with unread bytes does: the sending direction ends first, and whatever
// the peer still sends is read and dropped for a moment, until it ends its stream.
void lingerAfterAlert(Connection& c) {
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

int clampedCount(std::size_t bytes) {
    return static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
}

bool isAddressLiteral(const std::string& host) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
    ASN1_OCTET_STRING_free(address);
    ERR_clear_error();
    return address != nullptr;
}

// Messages up to this size go out with their terminator in one record.
constexpr std::size_t joinedStringLimit = std::size_t{16} * 1024;

}  // namespace

TlsSocket::TlsSocket() : connection(std::make_unique<Connection>()) {}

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
    auto fresh = std::make_unique<Connection>();
    if (connection) {
        fresh->receiveTimeout = connection->receiveTimeout;
        fresh->sendTimeout = connection->sendTimeout;
        fresh->receiveDeadline = connection->receiveDeadline;
        fresh->sendDeadline = connection->sendDeadline;
        shutDown();
        close();
    }
    connection = std::move(fresh);
    Connection& c = *connection;
    c.socket = std::move(connected);
    c.peer = c.socket.peerAddress();
    c.context = context.state();
    c.lastResult = socketError;
    if (!context.valid()) {
        c.broken = true;
        c.error = "the TLS context is not usable: " + context.errorText();
        return;
    }
    ERR_clear_error();
    c.ssl = SSL_new(c.context->context);
    BIO* bio = c.ssl != nullptr ? TlsDetail::socketBio(c) : nullptr;
    if (bio == nullptr) {
        c.broken = true;
        c.error = TlsDetail::queuedErrorText("out of memory", X509_V_OK);
        return;
    }
    SSL_set_bio(c.ssl, bio, bio);
    // Each receive takes what the socket holds, up to the read buffer's size (a little more than a
    // record): about one receive per record, where a record's header and its body would take one
    // each.
    SSL_set_read_ahead(c.ssl, 1);
}

bool TlsSocket::clientHandshake(const std::string& host,
                                std::chrono::steady_clock::time_point deadline) {
    Connection& c = *connection;
    if (c.ssl == nullptr) {
        return false;
    }
    SSL_set_connect_state(c.ssl);
    if (isAddressLiteral(host)) {
        // An address is checked against the certificate's IP addresses and never sent as SNI.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), host.c_str());
    } else {
        SSL_set_hostflags(c.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(c.ssl, host.c_str());
        // SSL_set_tlsext_host_name, without the macro's cast; the name is copied.
        std::string name = host;
        SSL_ctrl(c.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data());
    }
    if (c.context->skipVerification) {
        report(Lines::verificationOff);
    }
    return handshake(deadline);
}

bool TlsSocket::serverHandshake(std::chrono::steady_clock::time_point deadline) {
    Connection& c = *connection;
    if (c.ssl == nullptr) {
        return false;
    }
    SSL_set_accept_state(c.ssl);
    if (!handshake(deadline)) {
        return false;
    }
    c.ticketOwed = SSL_version(c.ssl) == TLS1_3_VERSION;
    return true;
}

bool TlsSocket::handshake(std::chrono::steady_clock::time_point deadline) {
    Connection& c = *connection;
    // Every wait of the handshake ends by its deadline (or the caller's, if sooner).
    const int result = exchange(c, Side::handshake, "handshake", deadline,
                                [&c] { return SSL_do_handshake(c.ssl); });
    const std::lock_guard<std::mutex> held(c.lock);
    if (result != 1) {
        if (c.lastResult == 0) {
            // A close-notify before the handshake finished ends no connection in order.
            c.lastResult = socketError;
            c.error = "the peer closed the connection during the handshake";
        }
        c.broken = true;
        return false;
    }
    c.established = true;
    c.lastResult = 1;
    c.error.clear();
    return true;
}

void TlsSocket::connectFailed(const std::string& reason, int errorNumber) {
    if (!connection) {
        connection = std::make_unique<Connection>();
    }
    connection->established = false;
    connection->lastResult = socketError;
    connection->error = reason;
    connection->socketErrorNumber = errorNumber;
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
    Connection& c = *connection;
    bool notify = false;
    {
        const std::lock_guard<std::mutex> held(c.lock);
        lingerAfterAlert(c);
        notify = c.ssl != nullptr && c.established && !c.broken && !c.closeNotifySent &&
                 c.socket.validState();
        c.closeNotifySent = c.closeNotifySent || notify;
    }
    if (notify) {
        // Bound by the send's time-out and deadline; 0 from SSL_shutdown says the close-notify
        // went and the peer's has not come yet, which is all a sending end waits for.
        exchange(c, Side::send, "close", Clock::time_point::max(), [&c] {
            const int sent = SSL_shutdown(c.ssl);
            return sent >= 0 ? 1 : sent;
        });
        const std::lock_guard<std::mutex> held(c.lock);
        ERR_clear_error();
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

SocketHandle TlsSocket::getHandle() const {
    return connection ? connection->socket.getHandle() : invalidSocket;
}

TcpPort TlsSocket::localPort() const {
    return connection ? connection->socket.localPort() : TcpPort{0};
}

std::string TlsSocket::peerAddress() const {
    return connection && connection->socket.validState() ? connection->peer : std::string();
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
    return SSL_get_version(connection->ssl);
}

bool TlsSocket::sessionResumed() const {
    return connection && connection->established && SSL_session_reused(connection->ssl) == 1;
}

std::string TlsSocket::alpnProtocol() const {
    if (!connection || !connection->established) {
        return {};
    }
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(connection->ssl, &name, &length);
    const std::span<const unsigned char> agreed(name, name != nullptr ? length : 0);
    return {agreed.begin(), agreed.end()};
}

bool TlsSocket::sendBuffer(std::size_t bytes, const char* data) {
    std::size_t done = 0;
    while (done < bytes) {
        const int sent = sendSome(bytes - done, data + done);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool TlsSocket::recvBuffer(std::size_t bytes, char* buffer) {
    std::size_t done = 0;
    while (done < bytes) {
        const int received = recvSome(bytes - done, buffer + done);
        if (received <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(received);
    }
    return true;
}

int TlsSocket::sendSome(std::size_t bytes, const char* data) {
    if (!validState()) {
        return socketError;
    }
    if (bytes == 0) {
        return 0;
    }
    Connection& c = *connection;
    const int sent = exchange(c, Side::send, "send", Clock::time_point::max(), [&] {
        if (c.ticketOwed) {
            // The ticket goes out with this write, ahead of its data: a client reads it as it
            // reads the data, and one that reads nothing is sent none.
            c.ticketOwed = false;
            SSL_new_session_ticket(c.ssl);
        }
        return SSL_write(c.ssl, data, clampedCount(bytes));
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
    Connection& c = *connection;
    const int received = exchange(c, Side::receive, "receive", Clock::time_point::max(),
                                  [&] { return SSL_read(c.ssl, buffer, clampedCount(bytes)); });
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

std::string TlsSocket::recvString(char terminator) {
    return recvString(terminator, std::numeric_limits<std::size_t>::max());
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
        Connection& c;
        std::unique_lock<std::mutex> held{c.lock, std::defer_lock};
        int peek(char* buffer, std::size_t count) {
            return exchange(c, Side::receive, "receive", Clock::time_point::max(), held,
                            [&] { return SSL_peek(c.ssl, buffer, clampedCount(count)); });
        }
        int take(char* buffer, std::size_t count) {
            return exchange(c, Side::receive, "receive", Clock::time_point::max(), held,
                            [&] { return SSL_read(c.ssl, buffer, clampedCount(count)); });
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

bool TlsSocket::setNoDelay(bool on) {
    return connection && connection->socket.setNoDelay(on);
}

bool TlsSocket::setKeepAlive(bool on) {
    return connection && connection->socket.setKeepAlive(on);
}

bool TlsSocket::setKeepAlive(bool on, std::chrono::seconds idle, std::chrono::seconds interval,
                             int count) {
    return connection && connection->socket.setKeepAlive(on, idle, interval, count);
}

bool TlsSocket::setReceiveTimeout(std::chrono::milliseconds timeout) {
    if (!connection || timeout < std::chrono::milliseconds(0)) {
        return false;
    }
    connection->receiveTimeout = timeout;
    // Before a connection exists the setting waits for it.
    return !connection->socket.validState() || connection->socket.setReceiveTimeout(timeout);
}

bool TlsSocket::setSendTimeout(std::chrono::milliseconds timeout) {
    if (!connection || timeout < std::chrono::milliseconds(0)) {
        return false;
    }
    connection->sendTimeout = timeout;
    return !connection->socket.validState() || connection->socket.setSendTimeout(timeout);
}

}  // namespace Sockets

namespace Sockets {

bool TlsSocket::setReceiveDeadline(std::chrono::steady_clock::time_point deadline) {
    if (!connection) {
        return false;
    }
    connection->receiveDeadline = deadline;
    return !connection->socket.validState() || connection->socket.setReceiveDeadline(deadline);
}

bool TlsSocket::setSendDeadline(std::chrono::steady_clock::time_point deadline) {
    if (!connection) {
        return false;
    }
    connection->sendDeadline = deadline;
    return !connection->socket.validState() || connection->socket.setSendDeadline(deadline);
}

}  // namespace Sockets
