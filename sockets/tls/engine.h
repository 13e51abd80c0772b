#pragma once

// The TLS engine: every call a TLS connection makes of a TLS library, under the library's own
// names. What any engine shares (the exchange over the non-blocking socket, the deadlines, the
// linger after an alert, the lines and the result codes) is exchange.cpp's and its callers'; an
// engine is a folder of sources that define what is declared here, and TlsContext's operations
// (context.h), chosen by CMake: openssl/ for OpenSSL 3. Only the TLS sources include this header.

#include <cstddef>
#include <memory>
#include <string>

namespace Sockets::TlsDetail {

struct ConnectionState;
/// The engine's shared context (TlsContext::state()), and a client's session to resume.
struct ContextState;
struct Session;
/// The engine's half of one connection.
struct EngineSession;

struct EngineSessionFree {
    void operator()(EngineSession* session) const noexcept;
};
using EngineSessionPointer = std::unique_ptr<EngineSession, EngineSessionFree>;

/// What a call of the engine came to when it returned no positive count.
enum class Outcome {
    wantReceive,   ///< it needs bytes from the socket: wait until it has some, then call again
    wantSend,      ///< it needs room in the socket: wait for it, then call again
    closeNotify,   ///< the peer ended its stream in order
    socketFailed,  ///< a socket call failed; its number is the connection's socketErrorNumber
    alertSent,     ///< a fault of the protocol, for which the engine sent the peer a fatal alert
    failed,        ///< any other failure; failureText() gives its reason
};

/// The engine's half of connection over its socket, with context's settings; null, with the
/// reason in reason, when it cannot be made. Its reads and writes go through the socket without
/// ever blocking, and record on connection what they saw there (socketEnded, socketDrained,
/// socketErrorNumber).
EngineSessionPointer startSession(ConnectionState& connection, const ContextState& context,
                                  std::string& reason);
/// Gives the engine's read and write buffers back whenever they are empty, so that an idle
/// connection holds none; they are taken again for the next record.
void releaseBuffersWhileIdle(EngineSession& session);
/// Gives back at once the read and write buffers that hold nothing, before a wait for the peer.
void releaseEmptyBuffers(EngineSession& session);
/// Whether context's peers go unverified.
bool verificationOff(const ContextState& context);

/// The client's side, checking the server against host (a name or an address literal) and
/// sending a name, not an address, as the server's name.
void startClient(EngineSession& session, const std::string& host);
/// The server's side.
void startServer(EngineSession& session);

/// One call each: a positive result (a count, or 1 for the handshake and for the close-notify
/// once it went), otherwise outcome() tells what came of it.
int handshake(EngineSession& session);
int read(EngineSession& session, char* buffer, std::size_t bytes);
/// As read, leaving what it gives to be read again.
int peek(EngineSession& session, char* buffer, std::size_t bytes);
int write(EngineSession& session, const char* data, std::size_t bytes);
int sendCloseNotify(EngineSession& session);
Outcome outcome(const EngineSession& session, int result);
/// Whether the engine holds received bytes that a read would give without the socket.
bool holdsReceived(const EngineSession& session);

/// Frees what the engine keeps for the calling thread, as a connection's thread ends.
void releaseThreadState();
/// Forgets what earlier calls of the thread left, so that the next one's failure is read alone.
void forgetFailures();
/// Whether the last failure was the peer's certificate or name failing to verify, or missing
/// where one is required.
bool failedVerification(const EngineSession& session);
/// The reason of the last failure (fallback when the engine has none), with the verification's
/// cause when withVerification; the reason is forgotten afterwards.
std::string takeFailureText(const EngineSession& session, const std::string& fallback,
                            bool withVerification);

/// After a handshake: the protocol agreed on ("TLSv1.3"), whether it resumed a session, and the
/// ALPN protocol agreed on (empty when none).
std::string protocolVersion(const EngineSession& session);
bool sessionResumed(const EngineSession& session);
std::string alpnProtocol(const EngineSession& session);
/// A server whose protocol sends session tickets after the handshake (TLS 1.3) sends its ticket
/// in front of its first write instead: sendTicket queues it.
bool ticketsFollowHandshake(const EngineSession& session);
void sendTicket(EngineSession& session);

/// A client's session: offer kept for resumption (false when it cannot be resumed), and the
/// session to keep after a handshake: kept itself when it is still the one in use, a new one, or
/// null when none can be resumed.
bool offerSession(EngineSession& session, const Session& kept);
std::shared_ptr<Session> resumableSession(const EngineSession& session,
                                          const std::shared_ptr<Session>& kept);

}  // namespace Sockets::TlsDetail
