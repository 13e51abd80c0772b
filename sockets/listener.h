#pragma once

/// @file
/// The server side: a listening socket whose thread serves every connection with a handler.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "logging/logger.h"
#include "sockets/acceptor.h"
#include "sockets/endpoint.h"
#include "sockets/lines.h"
#include "sockets/listen_service.h"
#include "sockets/socket.h"

namespace Sockets {

/// What SocketListener::start takes: a copyable object that can be called with a Socket&&.
template <typename CallObject>
concept ConnectionHandler = std::copy_constructible<std::decay_t<CallObject>> &&
    std::invocable<std::decay_t<CallObject>, Socket &&>;

/// The server side: binds a port on the wildcard address of one family (or one address, or a
/// local socket path: see Acceptor), listens, and runs the accept loop on a detached listen
/// thread: an Acceptor below, and the thread-per-connection policy above it. Every accepted
/// connection is served on a detached thread of its own by a copy of the handler given to start.
/// Progress and failures are logged through the global logger, each message beginning "\n  -- ".
///
/// A typical server: construct it, start it with a handler, and destroy it to stop accepting.
/// Connections being served go on until their handlers return.
///
/// The listen thread and the connection threads work on a service that the listener shares with
/// them, never on the listener object itself: moving a running listener moves the running
/// service with it, and the listener it was moved to serves the next client.
class SocketListener : public Acceptor {
  public:
    /// A listener for the TCP port that portNumber reaches (its two bytes exchanged: see
    /// tcpPortFor; 0 lets the system choose) on the wildcard address of ipv. A number over 65535
    /// is refused by bind. Creates no socket and logs nothing.
    SocketListener(std::uint32_t portNumber, IpVer ipv);
    /// A listener for TCP port `port` (TcpPort{0} lets the system choose) on the wildcard address
    /// of ipv. Creates no socket and logs nothing.
    SocketListener(TcpPort port, IpVer ipv);
    /// A listener for TCP port `port` on one address instead of the wildcard: "127.0.0.1", "::1"
    /// or an address of this host's own (a name is resolved, and the first of its addresses that
    /// binds is taken). Clients reach it on that address alone; its family is the address's.
    /// Creates no socket and logs nothing.
    SocketListener(const std::string& address, TcpPort port);
    /// A listener on an endpoint: a TcpEndpoint as the constructors above (an empty host binds
    /// the wildcard address of its family), or a UnixEndpoint's path or abstract name, whose
    /// bind logs "\n  -- local socket path = " and the path in place of the port's line, and
    /// whose failures Acceptor describes. Creates no socket and logs nothing.
    explicit SocketListener(const Endpoint& endpoint);
    /// Takes the other listener's socket, settings and service, running or not: a listen thread
    /// that runs goes on for this listener. The other is left with none of them; destroying it
    /// logs its line and returns at once.
    SocketListener(SocketListener&& other) noexcept;
    /// Ends this listener's own listen thread and closes its socket as destruction does (without
    /// its line), then takes the other's as the move constructor does.
    SocketListener& operator=(SocketListener&& other) noexcept;
    /// Logs "\n  -- SocketListener instance destroyed", wakes a blocked accept (on every system,
    /// without relying on the system to end it), waits until a running listen thread has ended,
    /// then shuts the socket down and closes it: the thread never meets a closed (and possibly
    /// reused) descriptor. Connections being served are not waited for.
    ~SocketListener() override;

    /// Resolves the wildcard address for the port, creates the socket and binds it, logging each
    /// step. False only when the resolver fails, or when the listener already holds a socket
    /// (refused with one logged line). A bind that fails (the port is taken) is logged with its
    /// error number and still returns true, with no socket held and lastError() that number:
    /// listen then fails, and leaves lastError() at it. A port
    /// whose earlier connections linger after a restart is bound again at once. On a local
    /// socket path the same holds, with one line "\n  -- bind failed on local socket path ",
    /// the path and the error's text in place of the bind's line (see Acceptor for what is
    /// replaced and what is refused); lastErrorCode() tells the failure (Errc::pathInUse,
    /// Errc::notASocket or the system's error), and a path too long, or an abstract name where
    /// the system has none, fails as the resolver does.
    bool bind();
    /// Puts the bound socket into the listening state with the system's largest backlog. False,
    /// with "\n  -- listen failed with error: " and the error number logged and the socket
    /// closed, when the system refuses (also after a bind that bound nothing).
    bool listen();
    /// Blocks until a connection arrives and returns it. After a failure, a Socket without a
    /// handle: a passing failure (descriptor or buffer shortage, a connection aborted early) is
    /// logged and followed by a pause, from 5 ms doubling up to 1 s; any other failure (the
    /// listener shut down) logs two lines and ends the listen loop.
    Socket accept();

    /// Binds, listens and launches the detached listen thread; true when it runs. False when
    /// bind or listen fails (lastError() then reads the failed bind's error, such as the port
    /// being in use, or else the listen's own), or when the listener is already bound or listening
    /// (refused with one logged line: no second listen thread, no second socket).
    ///
    /// The handler is anything copyable that can be called with a Socket&&: a function, a
    /// function pointer, a lambda, a std::function, a bound member function. One copy serves
    /// each connection, on a thread of its own; the connection is closed when the call returns.
    /// A handler that throws, or whose copy throws, costs one logged line with the exception's
    /// text and its connection, which is closed; the listener and the other connections go on.
    ///
    /// Given as an lvalue, the handler is used by reference: each connection gets a copy of it as
    /// it is then, and it must outlive the listen thread. If the thread cannot be created, the
    /// standard library's exception reaches the caller and the socket is closed.
    template <typename CallObject>
    requires ConnectionHandler<CallObject>
    bool start(CallObject& co);
    /// Given as an rvalue (a lambda, say), the handler is moved into the listen thread, which
    /// keeps it for as long as it runs.
    template <typename CallObject>
    requires(!std::is_lvalue_reference_v<CallObject> &&
             ConnectionHandler<CallObject>) bool start(CallObject&& co);
    /// Asks the listen thread to stop before its next accept; it neither wakes nor waits for a
    /// thread blocked in accept (drain and destruction do). The thread logs "\n  -- server
    /// waiting for connection" only after its first test for a stop, so a stop made once that
    /// line shows still lets the first accept through.
    void stop() { ensureService().requestStop(); }
    /// Stops the service and waits for its connections, as a server does before it exits or
    /// restarts. Wakes a blocked accept at once, accepts nothing more and closes the listening
    /// socket, so that new clients are refused; waits up to grace for the running handlers to
    /// return; then shuts the connections still running down in both directions, which ends
    /// their blocked receives and sends, and waits a further second at most. True when every
    /// connection thread has ended; false, with "\n  -- drain ended with connections still
    /// running: " and their number logged, otherwise. Afterwards start may be called again, and
    /// binds the same port.
    ///
    /// A connection is shut down only while its socket, wherever the handler moved it, still
    /// owns the handle it was accepted with: one the handler closed or released is left alone,
    /// so a handler that closes its connection itself should return soon after.
    bool drain(std::chrono::milliseconds grace);

    /// Whether an IPv6 listener takes IPv6 clients only (on) or IPv4 clients too, which it sees
    /// as IPv4-mapped addresses such as "[::ffff:127.0.0.1]:54321" (off, the default on every
    /// system: bind sets it explicitly, since the systems' own defaults differ). An IPv4
    /// listener ignores it. Set it before start or bind.
    void setIpv6Only(bool on) { ipv6Only = on; }

    /// Serves at most limit connections at once; 0, the default, sets no cap. At the cap the
    /// listen thread waits for a connection to end before it accepts again, and new clients wait
    /// in the backlog. Set it before start.
    void setConnectionLimit(std::size_t limit) { ensureService().setLimit(limit); }
    /// The connection threads still running: accepted, and not yet done with their handler,
    /// their socket and their handler copy.
    std::size_t activeConnections() const;

    /// What the listener has done since it was made, as one snapshot: see ListenerCounters. A
    /// moved listener's counters go with its service; a listener moved from reads zeros.
    ListenerCounters counters() const;
    /// Called on the listen thread with the peer's address after each accept, before the
    /// connection's thread starts: false refuses the peer, whose connection is closed at once,
    /// counted (refusedByHook) and logged with "\n  -- server refused connection from " and its
    /// address. The hook must be safe to call while the listener runs and should return soon:
    /// the next accept waits for it. An exception from it costs the listen thread's line for a
    /// caught exception and the connection. An empty hook, the default, takes every peer. It may
    /// be set before start or while the listener runs, when it holds from the next accept.
    void setAcceptHook(AcceptHook hook) { ensureService().setAcceptHook(std::move(hook)); }

  private:
    /// What a connection thread owns. Members go in reverse order, so the socket is closed and
    /// the handler copy destroyed before the place is given back.
    template <typename Handler>
    struct Connection {
        Connection(ListenService::Place&& taken, const Handler& co, Socket&& s)
            : place(std::move(taken)), handler(co), socket(std::move(s)) {}

        ListenService::Place place;
        Handler handler;
        Socket socket;
    };

    template <typename Held>
    bool launch(Held&& held);
    template <typename CallObject>
    static void listenLoop(ListenService& service, SocketHandle listening, CallObject& co) noexcept;
    template <typename CallObject>
    static void serve(CallObject& co, ListenService::Place&& place, Socket&& clientSocket);
    template <typename Handler>
    static void runConnection(std::unique_ptr<Connection<Handler>> connection) noexcept;

    ListenService& ensureService();
    bool startRefused();
    static void listenThreadCaught(ListenService& service, const char* what) noexcept;

    /// The port number in the library's own numbering; a number over 65535 is refused by bind.
    std::uint32_t port;
    /// Null only in a listener moved from, until it is used again.
    std::shared_ptr<ListenService> service = std::make_shared<ListenService>();

  public:
    // Where the system passes listening sockets on as inherited handles: POSIX.
#if !defined(_WIN32)
    /// A listener on a listening socket that this process inherited, from a service manager for
    /// instance: start serves it as it is, without binding or listening, and logs
    /// "\n  -- server using inherited listening socket, TCP port " and its port in place of the
    /// bind's and the listen's lines. The handle must be a TCP socket of IPv4 or IPv6 in the
    /// listening state; the listener owns it from then on (its destruction closes it) and sets
    /// it close-on-exec. Anything else is refused with "\n  -- inherited handle refused, not a
    /// listening TCP socket: " and the error number (lastError() reads it): the handle stays the
    /// caller's, and the listener holds no socket, so its start fails with that error. A drain
    /// closes the socket for good: a start after it is refused with one line. Not on
    /// Windows, whose processes hand sockets on through WSADuplicateSocket, not as inherited
    /// handles.
    static SocketListener inherited(SocketHandle listening);
#endif
};

template <typename CallObject>
requires ConnectionHandler<CallObject>
bool SocketListener::start(CallObject& co) {
    return launch(std::ref(co));
}

template <typename CallObject>
requires(!std::is_lvalue_reference_v<CallObject> &&
         ConnectionHandler<CallObject>) bool SocketListener::start(CallObject&& co) {
    return launch(std::forward<CallObject>(co));
}

template <typename Held>
bool SocketListener::launch(Held&& held) {
    if (startRefused()) {
        return false;
    }
    if (inheritedSocket) {
        if (!useInherited()) {
            return false;
        }
    } else if (!bind() || !listen()) {
        return false;
    }
    const std::shared_ptr<ListenService> running = service;
    if (!running->listenThreadStarting()) {
        closeListening();
        return false;
    }
    try {
        // The thread holds either a reference to the caller's handler or the handler itself, and
        // lets go of it before it reports its end.
        using Holder = std::decay_t<Held>;
        auto holder = std::make_unique<Holder>(std::forward<Held>(held));
        std::thread listenThread([running, listening = handle,
                                  holder = std::move(holder)]() mutable {
            listenLoop(*running, listening, static_cast<std::unwrap_reference_t<Holder>&>(*holder));
            holder.reset();
            running->listenThreadEnded();
        });
        listenThread.detach();
    } catch (...) {
        // No listen thread: give the socket up, so that a later start can bind again.
        running->listenThreadEnded();
        closeListening();
        throw;
    }
    return true;
}

template <typename CallObject>
void SocketListener::listenLoop(ListenService& service, SocketHandle listening,
                                CallObject& co) noexcept {
    // The waiting line is logged once, after the first test for a stop: a stop made once the
    // line shows finds the thread committed to its accept, and is seen only after that accept.
    bool announced = false;
    const auto announce = [&announced]() noexcept {
        if (!std::exchange(announced, true)) {
            ListenService::logQuietly(Lines::waitingForConnection);
        }
    };
    while (!service.ending()) {
        try {
            ListenService::Place place = service.takePlace();
            /// A stop requested while the cap held the thread ends it before another accept.
            const bool stopping = service.stopping();
            announce();
            if (stopping) {
                break;
            }
            Socket clientSocket = service.accept(listening);
            if (!clientSocket.validState()) {
                continue;
            }
            if (!service.admit(clientSocket)) {
                continue;
            }
            serve(co, std::move(place), std::move(clientSocket));
        } catch (const std::exception& error) {
            announce();
            listenThreadCaught(service, error.what());
        } catch (...) {
            announce();
            listenThreadCaught(service, nullptr);
        }
    }
    announce();
    ListenService::logQuietly(Lines::listenThreadStopping);
}

template <typename CallObject>
void SocketListener::serve(CallObject& co, ListenService::Place&& place, Socket&& clientSocket) {
    // A function given by reference is kept as a pointer.
    using Handler = std::decay_t<CallObject>;
    // Copying the handler may throw: the listen loop catches it, and the connection, still here,
    // is closed.
    auto connection =
        std::make_unique<Connection<Handler>>(std::move(place), co, std::move(clientSocket));
    connection->place.attach(connection->socket);
    try {
        std::thread clientThread(&runConnection<Handler>, std::move(connection));
        clientThread.detach();
    } catch (const std::system_error& error) {
        // Out of threads: this connection is closed, and the listener goes on accepting.
        report(Lines::threadNotStarted, {toString(error.code().value())}, error.code());
    }
}

template <typename Handler>
void SocketListener::runConnection(std::unique_ptr<Connection<Handler>> connection) noexcept {
    // What the handler counts (countLimit, a failed handshake) goes to this listener.
    const ListenService::CountedHere counting(connection->place);
    try {
        std::invoke(std::move(connection->handler), std::move(connection->socket));
    } catch (const std::exception& error) {
        ListenService::handlerThrew(error.what());
    } catch (...) {
        ListenService::handlerThrew(nullptr);
    }
    // Closes what the handler left of the connection, then gives its place back.
    connection.reset();
}

}  // namespace Sockets
