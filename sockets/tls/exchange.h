#pragma once

// The exchange with the TLS engine over a non-blocking socket, written once for every kind of
// connection: one turn calls the engine and tells whether the call got somewhere or has to wait
// for the socket, and in which direction; the connection waits in its own way (a blocked thread,
// an event loop) under the limits given here, and turns again. What a failure, a wait that failed
// and the handshake's end record is here too, so that every connection reads them the same.

#include <chrono>
#include <cstddef>
#include <string>

#include "sockets/platform/platform.h"
#include "sockets/tls/connection.h"
#include "sockets/tls/context.h"
#include "sockets/tls/engine.h"

namespace Sockets::TlsDetail {

using Clock = std::chrono::steady_clock;

// Which of the caller's limits bound a call's waits: the receive's, the send's, or, for the
// handshake, each direction's own.
enum class Side { receive, send, handshake };

// Clears what an earlier call left, so that the next call's failure is read alone.
void prepare(ConnectionState& c);

// Records a failed call of the engine (kind: what came of it) on c, under its lock; the result
// for the caller: 0 for the peer's close-notify, socketError otherwise. Only receives and the
// handshake record their outcome (record).
int failure(ConnectionState& c, Outcome kind, const char* what, bool record);

// What one turn of an exchange came to: done with the exchange's result (a positive count, or
// what failure made of a failure), or a wait for the socket in direction (readyToReceive or
// readyToSend) before the next turn.
struct Turn {
    bool done = false;
    int result = 0;
    int direction = Platform::readyToReceive;
};

// One turn of call, one call of the engine on c.engine, made under c's lock held by the caller.
// A receive whose socket was empty at its last read, with nothing held by the TLS library, waits
// for the socket first unless it has waited already (waited): a read now would only find it
// empty.
template <typename Call>
Turn turn(ConnectionState& c, Side side, const char* what, bool waited, Call call) {
    if (side == Side::receive && !waited && c.socketDrained && !holdsReceived(*c.engine)) {
        return Turn{};
    }
    prepare(c);
    const int result = call();
    if (result > 0) {
        return Turn{true, result};
    }
    const Outcome kind = outcome(*c.engine, result);
    if (kind == Outcome::wantSend) {
        return Turn{false, 0, Platform::readyToSend};
    }
    if (kind != Outcome::wantReceive || c.shutLocally) {
        return Turn{true, failure(c, kind, what, side != Side::send)};
    }
    return Turn{};
}

// What bounds the wait after a turn: the sooner of deadline (the handshake's own; max for none)
// and the side's deadline, and each wait at most the side's time-out (0: none).
struct WaitLimit {
    Clock::time_point deadline;
    std::chrono::milliseconds timeout;
};
WaitLimit waitLimit(const ConnectionState& c, Side side, int direction, Clock::time_point deadline);

// Records, under c's lock, a wait for the socket that failed with the system's error (a
// time-out included: the connection stays usable and the call can be made again); socketError,
// with error left as the thread's last error for the caller to read.
int waitFailed(ConnectionState& c, Side side, const char* what, int error);

// Starts c's engine for context over the socket, or records why it cannot be: c is then broken.
void begin(ConnectionState& c, const TlsContext& context);

// Records the handshake's end from its exchange's result, under c's lock; true when it succeeded.
// A server's TLS 1.3 ticket is then owed to its first write.
bool endHandshake(ConnectionState& c, int result, bool server);

// One write of data, with the ticket owed sent ahead of it.
int writeWithTicket(ConnectionState& c, const char* data, std::size_t bytes);

// Whether the close-notify is to go now (the connection is up, unbroken and has not sent it);
// marks it sent. Under c's lock.
bool takeCloseNotify(ConnectionState& c, bool socketOpen);

// Records the outcome of a string receive (Framing's) and drops a message that a truncation cut
// short: a cut connection is never taken for the end of a message.
void endString(ConnectionState& c, int outcome, std::string& str);

// A server's failed handshake with peer: one logged line with the reason, counted in the
// failedHandshakes of the listener whose connection the calling thread serves.
void handshakeFailed(const std::string& peer, const std::string& reason);

// Messages up to this size go out with their terminator in one record.
inline constexpr std::size_t joinedStringLimit = std::size_t{16} * 1024;

// After a fatal alert, the close must not reset the connection under the peer before it has read
// the alert, as a close with unread bytes does: the sending direction ends first, and whatever
// the peer still sends is read and dropped for a moment (lingerTime, at most lingerBytes), until
// it ends its stream. True when a linger is owed: the sending direction is then shut down.
bool startLinger(ConnectionState& c, SocketHandle handle);
inline constexpr auto lingerTime = std::chrono::milliseconds(250);
inline constexpr std::size_t lingerBytes = std::size_t{256} * 1024;
// One receive of the linger, dropped without waiting; false once the linger is over (the stream
// ended or failed, or total reached lingerBytes), true when it may go on after a wait.
bool dropReceived(SocketHandle handle, std::size_t& total);

}  // namespace Sockets::TlsDetail
