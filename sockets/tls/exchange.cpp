// What every TLS connection records of its exchange with the engine (exchange.h).
#include "sockets/tls/exchange.h"

#include <algorithm>
#include <array>

#include "logging/display.h"
#include "sockets/error.h"
#include "sockets/events.h"
#include "sockets/lines.h"
#include "sockets/listen_service.h"
#include "sockets/string_receive.h"
#include "sockets/tls/tls_socket.h"

namespace Sockets::TlsDetail {

void prepare(ConnectionState& c) {
    forgetFailures();
    c.socketErrorNumber = 0;
}

int failure(ConnectionState& c, Outcome kind, const char* what, bool record) {
    int outcome = socketError;
    if (kind == Outcome::closeNotify) {
        // The peer's close-notify: an orderly end of its stream.
        outcome = 0;
        c.cause = Errc::closed;
    } else {
        c.broken = true;
        if (c.shutLocally) {
            forgetFailures();
            c.error = std::string(what) + " ended: the connection was shut down";
            c.cause = Errc::closed;
        } else if (c.socketEnded) {
            outcome = TlsSocket::truncated;
            c.error = takeFailureText(*c.engine, "unexpected eof while reading", false);
            c.cause = Errc::closed;
        } else if (kind == Outcome::socketFailed) {
            c.error = std::string(what) + " failed with error: " + toString(c.socketErrorNumber);
            c.cause = c.socketErrorNumber != 0 ? errorCodeOf(c.socketErrorNumber)
                                               : make_error_code(Errc::handshakeFailed);
        } else {
            // A fault of the protocol, for which the engine may have sent the peer a fatal alert.
            c.alertSent = kind == Outcome::alertSent;
            c.cause = failedVerification(*c.engine) ? Errc::peerNotVerified : Errc::handshakeFailed;
            c.error = takeFailureText(*c.engine, std::string(what) + " failed", true);
        }
    }
    if (record) {
        c.lastResult = outcome;
    }
    return outcome == 0 ? 0 : socketError;
}

WaitLimit waitLimit(const ConnectionState& c, Side side, int direction,
                    Clock::time_point deadline) {
    const bool receiving =
        side == Side::receive || (side == Side::handshake && direction == Platform::readyToReceive);
    return receiving
               ? WaitLimit{std::min(deadline, c.limits.receiveDeadline), c.limits.receiveTimeout}
               : WaitLimit{std::min(deadline, c.limits.sendDeadline), c.limits.sendTimeout};
}

int waitFailed(ConnectionState& c, Side side, const char* what, int error) {
    if (side != Side::send) {
        c.lastResult = socketError;
    }
    c.socketErrorNumber = error;
    if (c.shutLocally) {
        // Windows may end the wait itself with an error when another thread shuts the socket
        // down.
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

void begin(ConnectionState& c, const TlsContext& context) {
    c.context = context.state();
    c.lastResult = socketError;
    c.code = Errc::handshakeFailed;
    if (!context.valid()) {
        c.broken = true;
        c.error = "the TLS context is not usable: " + context.errorText();
        return;
    }
    c.engine = startSession(c, *c.context, c.error);
    if (!c.engine) {
        c.broken = true;
    }
}

bool endHandshake(ConnectionState& c, int result, bool server) {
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
    c.ticketOwed = server && ticketsFollowHandshake(*c.engine);
    return true;
}

int writeWithTicket(ConnectionState& c, const char* data, std::size_t bytes) {
    if (c.ticketOwed) {
        // The ticket goes out with this write, ahead of its data: a client reads it as it reads
        // the data, and one that reads nothing is sent none.
        c.ticketOwed = false;
        sendTicket(*c.engine);
    }
    return write(*c.engine, data, bytes);
}

bool takeCloseNotify(ConnectionState& c, bool socketOpen) {
    const bool notify = c.engine && c.established && !c.broken && !c.closeNotifySent && socketOpen;
    c.closeNotifySent = c.closeNotifySent || notify;
    return notify;
}

void endString(ConnectionState& c, int outcome, std::string& str) {
    if (outcome == Framing::terminated || outcome == Framing::overBound) {
        c.lastResult = outcome;
    }
    if (c.lastResult == TlsSocket::truncated) {
        // A message that a cut connection ended may be any prefix of what was sent: nothing of
        // it is handed out.
        str.clear();
    }
}

void handshakeFailed(const std::string& peer, const std::string& reason) {
    ListenService::countFailedHandshake();
    report(Lines::handshakeFailed, {peer, reason}, Errc::handshakeFailed, peer);
}

bool startLinger(ConnectionState& c, SocketHandle handle) {
    if (!c.alertSent || handle == invalidSocket) {
        return false;
    }
    c.alertSent = false;
    Platform::shutdown(handle, Platform::shutSend);
    return true;
}

bool dropReceived(SocketHandle handle, std::size_t& total) {
    std::array<char, 4096> dropped{};
    const int received =
        Platform::recv(handle, dropped.data(), dropped.size(), Platform::receiveNoWait);
    if (received > 0) {
        total += static_cast<std::size_t>(received);
        return total < lingerBytes;
    }
    return received < 0 && isTimeout(lastError());
}

}  // namespace Sockets::TlsDetail
