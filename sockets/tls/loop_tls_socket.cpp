// A TLS connection whose waits for the socket are waits in an event loop: the exchange of
// exchange.h, turned by coroutines.
#include "sockets/tls/loop_tls_socket.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "sockets/events.h"
#include "sockets/lines.h"
#include "sockets/string_receive.h"
#include "sockets/tls/connection.h"
#include "sockets/tls/exchange.h"

namespace Sockets::Async {

using TlsDetail::ConnectionState;
using TlsDetail::Side;
using TimePoint = LoopSocket::TimePoint;

namespace {

// Waits in plain's loop until the socket is ready in direction (Platform::readyToReceive or
// readyToSend), within limit: 0 when it is, otherwise the error number that ends the wait (a
// time-out's, or the poller's that refused it).
Task<int> waitFor(LoopSocket& plain, int direction, TlsDetail::WaitLimit limit) {
    TimePoint until = limit.deadline;
    if (limit.timeout.count() > 0) {
        until = std::min(until, LoopSocket::Clock::now() + limit.timeout);
    }
    Watch& watch = plain.loopWatch();
    const Platform::Readiness ready =
        direction == Platform::readyToSend ? Platform::pollSend : Platform::pollReceive;
    const bool readied = co_await plain.eventLoop().readiness(watch, ready, until);
    if (readied) {
        co_return 0;
    }
    co_return watch.refused != 0 ? watch.refused : Platform::timedOutError();
}

// After a fatal alert: lets the peer read it before the socket closes (TlsDetail::startLinger),
// waiting in the loop.
Task<void> linger(LoopSocket& plain, ConnectionState& c) {
    const SocketHandle handle = c.handle();
    if (!TlsDetail::startLinger(c, handle)) {
        co_return;
    }
    const TlsDetail::WaitLimit limit{LoopSocket::Clock::now() + TlsDetail::lingerTime,
                                     std::chrono::milliseconds(0)};
    std::size_t total = 0;
    while (TlsDetail::dropReceived(handle, total)) {
        const int error = co_await waitFor(plain, Platform::readyToReceive, limit);
        if (error != 0) {
            co_return;
        }
    }
}

// The wait after a turn that did not get somewhere: in the loop, under the side's limits and
// deadline; 0 when the socket is ready, otherwise the error number that ended the wait. An idle
// connection waits for its peer here: the engine gives back the buffers it holds empty first.
Task<int> waitTurn(LoopSocket& plain, ConnectionState& c, Side side, int direction,
                   TimePoint deadline) {
    if (direction == Platform::readyToReceive) {
        TlsDetail::releaseEmptyBuffers(*c.engine);
    }
    co_return co_await waitFor(plain, direction,
                               TlsDetail::waitLimit(c, side, direction, deadline));
}

// Turns call, one call of the engine, until it gets somewhere (TlsDetail::turn), waiting in the
// loop between turns under the side's limits and deadline; a fatal alert it sent is lingered on.
template <typename Call>
Task<int> exchange(LoopSocket& plain, ConnectionState& c, Side side, const char* what,
                   TimePoint deadline, Call call) {
    for (bool waited = false;; waited = true) {
        TlsDetail::Turn next;
        {
            const std::lock_guard<std::mutex> held(c.lock);
            next = TlsDetail::turn(c, side, what, waited, call);
        }
        if (next.done) {
            co_await linger(plain, c);
            co_return next.result;
        }
        const int error = co_await waitTurn(plain, c, side, next.direction, deadline);
        if (error != 0) {
            const std::lock_guard<std::mutex> held(c.lock);
            co_return TlsDetail::waitFailed(c, side, what, error);
        }
    }
}

// What a string's source gives when the engine has to wait for the socket: the framing stops
// there with what it took, and goes on after the wait.
constexpr int wouldWait = std::numeric_limits<int>::min();

// The decrypted stream as a source of Framing::receiveString that never waits: where the engine
// has to wait for the socket, it gives wouldWait, with the direction in next.
struct StringSource {
    ConnectionState& c;
    // The loop has seen the socket ready since the last call that got somewhere.
    bool waited = false;
    TlsDetail::Turn next{};

    template <typename Call>
    int step(Call call) {
        const std::lock_guard<std::mutex> held(c.lock);
        next = TlsDetail::turn(c, Side::receive, "receive", waited, call);
        if (!next.done) {
            return wouldWait;
        }
        waited = false;
        return next.result;
    }
    int peek(char* buffer, std::size_t count) {
        return step([&] { return TlsDetail::peek(*c.engine, buffer, count); });
    }
    int take(char* buffer, std::size_t count) {
        return step([&] { return TlsDetail::read(*c.engine, buffer, count); });
    }
};

}  // namespace

LoopTlsSocket::LoopTlsSocket(LoopSocket& socket, const TlsContext& context)
    : plain(socket), connection(std::make_unique<ConnectionState>()) {
    ConnectionState& c = *connection;
    c.borrowed = plain.socket().getHandle();
    c.peer = plain.socket().peerAddress();
    TlsDetail::begin(c, context);
    if (c.engine) {
        TlsDetail::releaseBuffersWhileIdle(*c.engine);
        TlsDetail::startServer(*c.engine);
    }
}

LoopTlsSocket::LoopTlsSocket(LoopSocket& socket, const TlsClientContext& context,
                             const std::string& host)
    : LoopTlsSocket(socket, context) {
    server = false;
    ConnectionState& c = *connection;
    if (c.engine) {
        TlsDetail::startClient(*c.engine, host);
        if (TlsDetail::verificationOff(*c.context)) {
            report(Lines::verificationOff);
        }
    }
}

LoopTlsSocket::~LoopTlsSocket() {
    shutDown();
    close();
}

Task<bool> LoopTlsSocket::handshake(std::chrono::milliseconds limit) {
    ConnectionState& c = *connection;
    if (!c.engine || !plain.validState()) {
        co_return false;
    }
    const int result =
        co_await exchange(plain, c, Side::handshake, "handshake", LoopSocket::Clock::now() + limit,
                          [&c] { return TlsDetail::handshake(*c.engine); });
    const std::lock_guard<std::mutex> held(c.lock);
    co_return TlsDetail::endHandshake(c, result, server);
}

bool LoopTlsSocket::validState() const {
    return connection->established && plain.validState() && connection->borrowed != invalidSocket;
}

Task<int> LoopTlsSocket::recvSome(std::size_t bytes, char* buffer) {
    ConnectionState& c = *connection;
    if (!validState()) {
        c.lastResult = socketError;
        co_return socketError;
    }
    if (bytes == 0) {
        co_return 0;
    }
    const int received =
        co_await exchange(plain, c, Side::receive, "receive", TimePoint::max(),
                          [&] { return TlsDetail::read(*c.engine, buffer, bytes); });
    if (received > 0) {
        c.lastResult = 1;
    }
    co_return received;
}

Task<bool> LoopTlsSocket::recvBuffer(std::size_t bytes, char* buffer) {
    for (std::size_t done = 0; done < bytes;) {
        const int received = co_await recvSome(bytes - done, buffer + done);
        if (received <= 0) {
            co_return false;
        }
        done += static_cast<std::size_t>(received);
    }
    co_return true;
}

Task<std::string> LoopTlsSocket::recvString(char terminator, std::size_t maxLength) {
    ConnectionState& c = *connection;
    if (!validState()) {
        c.lastResult = socketError;
        co_return std::string();
    }
    // The framing of every connection, over a source that never waits: it ends with what it
    // took at wouldWait, and goes on with the rest of the bound once the socket is ready.
    StringSource source{c};
    constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    std::string str;
    for (;;) {
        int outcome = 0;
        str += Framing::receiveString(source, terminator,
                                      maxLength == unbounded ? unbounded : maxLength - str.size(),
                                      outcome);
        if (outcome != wouldWait) {
            if (outcome == Framing::overBound) {
                str.clear();
            }
            co_await linger(plain, c);
            TlsDetail::endString(c, outcome, str);
            co_return str;
        }
        source.waited = true;
        const int error =
            co_await waitTurn(plain, c, Side::receive, source.next.direction, TimePoint::max());
        if (error != 0) {
            const std::lock_guard<std::mutex> held(c.lock);
            TlsDetail::waitFailed(c, Side::receive, "receive", error);
            co_return str;
        }
    }
}

Task<bool> LoopTlsSocket::sendBuffer(std::size_t bytes, const char* data) {
    if (!validState()) {
        co_return false;
    }
    ConnectionState& c = *connection;
    for (std::size_t done = 0; done < bytes;) {
        const int sent = co_await exchange(plain, c, Side::send, "send", TimePoint::max(), [&] {
            return TlsDetail::writeWithTicket(c, data + done, bytes - done);
        });
        if (sent <= 0) {
            co_return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    co_return true;
}

Task<bool> LoopTlsSocket::sendString(const std::string& str, char terminator) {
    if (str.size() < TlsDetail::joinedStringLimit) {
        std::string joined;
        joined.reserve(str.size() + 1);
        joined = str;
        joined += terminator;
        co_return co_await sendBuffer(joined.size(), joined.data());
    }
    const bool sent = co_await sendBuffer(str.size(), str.data());
    if (!sent) {
        co_return false;
    }
    co_return co_await sendBuffer(1, &terminator);
}

int LoopTlsSocket::getLastResult() const {
    return connection->lastResult;
}

std::error_code LoopTlsSocket::lastErrorCode() const {
    return connection->code;
}

std::string LoopTlsSocket::tlsErrorText() const {
    return connection->error;
}

std::string LoopTlsSocket::peerAddress() const {
    return plain.validState() && connection->borrowed != invalidSocket ? connection->peer
                                                                       : std::string();
}

std::string LoopTlsSocket::protocolVersion() const {
    return connection->established ? TlsDetail::protocolVersion(*connection->engine)
                                   : std::string();
}

bool LoopTlsSocket::setReceiveTimeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        return false;
    }
    connection->limits.receiveTimeout = timeout;
    return true;
}

bool LoopTlsSocket::setSendTimeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) {
        return false;
    }
    connection->limits.sendTimeout = timeout;
    return true;
}

void LoopTlsSocket::setReceiveDeadline(TimePoint deadline) {
    connection->limits.receiveDeadline = deadline;
}

void LoopTlsSocket::setSendDeadline(TimePoint deadline) {
    connection->limits.sendDeadline = deadline;
}

bool LoopTlsSocket::setNoDelay(bool on) {
    return plain.socket().setNoDelay(on);
}

bool LoopTlsSocket::setKeepAlive(bool on, std::chrono::seconds idle, std::chrono::seconds interval,
                                 int count) {
    return plain.socket().setKeepAlive(on, idle, interval, count);
}

bool LoopTlsSocket::shutDown() {
    ConnectionState& c = *connection;
    const bool open = plain.validState() && c.borrowed != invalidSocket;
    {
        const std::lock_guard<std::mutex> held(c.lock);
        if (TlsDetail::takeCloseNotify(c, open)) {
            TlsDetail::prepare(c);
            TlsDetail::sendCloseNotify(*c.engine);
            TlsDetail::forgetFailures();
        }
        c.shutLocally = open;
    }
    if (open) {
        plain.shutDown();
    }
    return validState();
}

void LoopTlsSocket::close() {
    connection->borrowed = invalidSocket;
    plain.close();
}

Task<void> serveTls(LoopSocket& plain, TlsServerContext context,
                    std::chrono::milliseconds handshakeLimit,
                    std::function<Task<void>(LoopTlsSocket&)> handler) {
    LoopTlsSocket tls(plain, context);
    const bool established = co_await tls.handshake(handshakeLimit);
    if (!established) {
        TlsDetail::handshakeFailed(tls.peerAddress(), tls.tlsErrorText());
        co_return;
    }
    co_await handler(tls);
}

EventListener::Handler tlsHandler(const TlsServerContext& context,
                                  std::chrono::milliseconds handshakeLimit,
                                  std::function<Task<void>(LoopTlsSocket&)> handler) {
    // Not a coroutine: serveTls keeps its own copies of what it is given in its frame.
    return [context, handshakeLimit, handler = std::move(handler)](LoopSocket& plain) {
        return serveTls(plain, context, handshakeLimit, handler);
    };
}

}  // namespace Sockets::Async
