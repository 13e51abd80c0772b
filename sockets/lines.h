#pragma once

/// @file
/// Every line the library logs, defined once: the sources log them through report, and the
/// tests compare against them. Line::with gives a line with its details as it is logged.

#include "logging/requires_cxx20.h"

#include "sockets/error.h"
#include "sockets/events.h"

namespace Sockets::Lines {

/// Short names for the severities below.
constexpr Severity progress = Severity::progress;
/// See progress.
constexpr Severity failure = Severity::failure;

// The socket layer.
/// Detail: the error number.
inline constexpr Line startupFailed{"\n  WSAStartup failed with error = ", failure};
/// The socket layer cleaned up, as its user ends.
inline constexpr Line socketSystemCleaning{"\n  -- Socket System cleaning up\n", progress};

// Resolving, options and ports.
/// Detail: the resolver's code.
inline constexpr Line resolveFailed{"\n  -- getaddrinfo failed with error: ", failure};
/// Details: the resolver's code, and its text.
inline constexpr Line resolveError{"\n  -- getaddrinfo error ", failure, ": "};
/// Details: the option's setter (setNoDelay, setIpv6Only, ...), and the error number.
inline constexpr Line optionFailed{"\n  -- ", failure, " failed with error: "};
/// Detail: the number.
inline constexpr Line portOutOfRange{"\n  -- port number out of range (0 to 65535): ", failure};

// The connecter.
/// Detail: the error number.
inline constexpr Line connectSocketFailed{"\n\n  -- socket failed with error: ", failure};
/// Detail: the error number of one address's failed attempt.
inline constexpr Line attemptFailed{"\n  -- WSAGetLastError returned ", failure};
/// Detail: the error number.
inline constexpr Line unableToConnect{"\n  -- unable to connect to server, error = ", failure};
/// A connecter destroyed.
inline constexpr Line connecterDestroyed{"\n  -- SocketConnecter instance destroyed", progress};

// The listener: bind and listen.
/// A bind refused: the listener already holds a socket.
inline constexpr Line bindRefused{"\n  -- bind refused: the listener is already bound", failure};
/// A bind begins.
inline constexpr Line bindStarting{"\n  -- staring bind operation", progress};
/// Detail: the port.
inline constexpr Line bindPort{"\n  -- netstat uport = ", progress};
/// Detail: the local socket's path or name.
inline constexpr Line bindPath{"\n  -- local socket path = ", progress};
/// Details: the path, and why its address was refused.
inline constexpr Line localAddressRefused{"\n  -- local socket address refused, ", failure, ": "};
/// Details: the path, and the error's text.
inline constexpr Line bindPathFailed{"\n  -- bind failed on local socket path ", failure, ": "};
/// Detail: the path of the socket file a server that has gone left behind.
inline constexpr Line staleFileReplaced{"\n  -- stale local socket file replaced: ", progress};
/// Detail: the error number.
inline constexpr Line listenSocketFailed{"\n  -- socket failed with error: ", failure};
/// The listening socket made, for one of the addresses.
inline constexpr Line listenSocketCreated{"\n  -- server created ListenSocket", progress};
/// Detail: the error number.
inline constexpr Line bindFailed{"\n  -- bind failed with error: ", failure};
/// The bind done, whether it bound or not.
inline constexpr Line bindComplete{"\n  -- bind operation complete", progress};
/// The listen begins.
inline constexpr Line listenStarting{"\n  -- starting TCP listening socket setup", progress};
/// Detail: the error number.
inline constexpr Line listenFailed{"\n  -- listen failed with error: ", failure};
/// The socket listens.
inline constexpr Line listenComplete{"\n  -- server TCP listening socket setup complete", progress};
/// A start refused: the listener is bound or listening already.
inline constexpr Line startRefused{
    "\n  -- start refused: the listener is already bound or listening", failure};
/// A start refused: the inherited socket was refused or is gone.
inline constexpr Line noInheritedSocket{"\n  -- start refused: no inherited listening socket",
                                        failure};
/// Detail: the port.
inline constexpr Line usingInherited{"\n  -- server using inherited listening socket, TCP port ",
                                     progress};
/// Detail: the error number.
inline constexpr Line inheritedRefused{
    "\n  -- inherited handle refused, not a listening TCP socket: ", failure};
/// A listener destroyed.
inline constexpr Line listenerDestroyed{"\n  -- SocketListener instance destroyed", progress};

// The listener: its listen thread and connections.
/// Detail: the error number.
inline constexpr Line wakeFailed{"\n  -- listener wake failed with error: ", failure};
/// The listen thread waits for its first connection.
inline constexpr Line waitingForConnection{"\n  -- server waiting for connection", progress};
/// A connection accepted by the listen thread.
inline constexpr Line acceptedConnection{"\n  -- server accepted connection", progress};
/// Detail: the peer's address.
inline constexpr Line refusedConnection{"\n  -- server refused connection from ", failure};
/// Detail: the error number.
inline constexpr Line acceptFailed{"\n  -- server accept failed with error: ", failure};
/// Follows a failed accept that ends the listen loop.
inline constexpr Line acceptEnded{
    "\n  -- this occurs when application shuts down while listener thread is blocked on Accept "
    "call",
    failure};
/// Detail: the error number.
inline constexpr Line threadNotStarted{"\n  -- server could not start a connection thread: ",
                                       failure};
/// Detail: the exception's text.
inline constexpr Line handlerThrew{"\n  -- connection handler threw: ", failure};
/// A connection handler threw something not derived from std::exception.
inline constexpr Line handlerThrewOther{
    "\n  -- connection handler threw an exception of a non-standard type", failure};
/// Detail: the exception's text.
inline constexpr Line listenThreadCaught{"\n  -- listen thread caught an exception: ", failure};
/// The listen thread caught something not derived from std::exception.
inline constexpr Line listenThreadCaughtOther{
    "\n  -- listen thread caught an exception of a non-standard type", failure};
/// The listen thread ends.
inline constexpr Line listenThreadStopping{"\n  -- Listen thread stopping", progress};
/// Detail: how many connections still run.
inline constexpr Line drainLeft{"\n  -- drain ended with connections still running: ", failure};
/// Detail: the error number of an event loop's poller that the system refused or that failed.
inline constexpr Line loopFailed{"\n  -- event loop failed with error: ", failure};

// A connection's time limits (Limited). Details: the limit in seconds, and nothing: what goes
// between them ends the line.
/// No message began within the idle limit.
inline constexpr Line idleLimitReached{"\n  server idle limit of ", failure, " s reached"};
/// A message took longer than the message limit.
inline constexpr Line messageLimitReached{"\n  server message limit of ", failure, " s reached"};
/// A send waited longer than the send limit.
inline constexpr Line sendLimitReached{"\n  server send limit of ", failure, " s reached"};

// TLS.
/// Details: the peer's address, and the TLS library's reason.
inline constexpr Line handshakeFailed{"\n  -- TLS handshake with ", failure, " failed: "};
/// Details: the step that failed, and the TLS library's reason.
inline constexpr Line contextFailed{"\n  -- TLS context failed: ", failure, ": "};
/// Detail: the file's path.
inline constexpr Line keyLogUnopened{"\n  -- TLS key log cannot be opened: ", failure};
/// Detail: the file's path. A failure, so that a console left with failures only still says it.
inline constexpr Line keyLogWriting{"\n  -- TLS secrets are being written to ", failure};
/// A client handshake with verification off. A failure, so that a console left with failures only
/// still says it.
inline constexpr Line verificationOff{
    "\n  -- TLS verification is off: the server is not authenticated", failure};

}  // namespace Sockets::Lines
