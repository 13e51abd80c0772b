#pragma once

/// @file
/// The event serving policy over an Acceptor: a few loop threads serve every connection, each by
/// a coroutine that runs only while its connection has work.

#include "logging/requires_cxx20.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "sockets/acceptor.h"
#include "sockets/endpoint.h"
#include "sockets/event/loop_socket.h"
#include "sockets/event/task.h"
#include "sockets/events.h"

namespace Sockets {
class ListenService;
}

namespace Sockets::Async {

/// A server whose connections wait in event loops instead of threads: binds and listens as
/// SocketListener does, with the same lines, then runs N loop threads. Every loop watches the
/// listening socket, which is non-blocking, accepts what is pending whenever it is ready, and
/// serves what it accepted itself: a task owns a LoopSocket for each connection and awaits the
/// handler. Accepting costs no thread of its own: while it serves, the listener runs the loop
/// threads and nothing else.
///
/// The cap, the accept hook, the counters, the handler's exception line, drain and destruction
/// behave as SocketListener's, with the same lines. A handler runs on its loop's thread and must
/// not block it: while it blocks, every connection of that loop waits (see the design notes for
/// where such work goes). Not movable: the loops work on the listener's own state.
class EventListener : public Acceptor {
  public:
    /// What serves one connection: called on the connection's loop thread, and awaited there; the
    /// connection is closed when the task ends. The LoopSocket lives until then.
    using Handler = std::function<Task<void>(LoopSocket&)>;

    /// A listener on an endpoint, as SocketListener's. Creates no socket and logs nothing.
    explicit EventListener(const Endpoint& endpoint);
    /// A listener for TCP port `port` (TcpPort{0} lets the system choose) on the wildcard address
    /// of ipv. Creates no socket and logs nothing.
    EventListener(TcpPort port, IpVer ipv);
#if !defined(_WIN32)
    /// A listener on a listening socket that this process inherited, from a service manager for
    /// instance, with SocketListener::inherited's checks, ownership and lines: start serves it on
    /// its loops as it is, without binding or listening, and logs "\n  -- server using inherited
    /// listening socket, TCP port " and its port in place of the bind's and the listen's lines.
    /// The socket is made close-on-exec and non-blocking. A handle refused leaves the listener
    /// without a socket, so that its start fails with the refusal's error; a drain closes the
    /// socket for good. Not on Windows (see SocketListener::inherited).
    static EventListener inherited(SocketHandle listening);
#endif
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;
    /// Logs "\n  -- SocketListener instance destroyed", stops accepting (with the lines a
    /// SocketListener's listen thread logs as it ends), stops the loops, destroys the tasks still
    /// running (which closes their connections) and closes the listening socket. Waits only for
    /// the loops' threads, each at the end of its current turn: a handler that blocks its loop
    /// delays it.
    ~EventListener() override;

    /// How many loop threads start serves on; 0, the default, takes the machine's cores
    /// (std::thread::hardware_concurrency, or 1 where it is not known). Set it before start.
    void setWorkers(std::size_t loops) {
        workerCount = loops;
    }
    /// The loop threads that start uses, or used.
    std::size_t workers() const;
    /// Serves at most limit connections at once; 0, the default, sets no cap. At the cap the
    /// listening socket is no longer watched, and new clients wait in the backlog until a
    /// connection ends. Set it before start.
    void setConnectionLimit(std::size_t limit);
    /// Called on the accepting loop with the peer's address after each accept, as
    /// SocketListener's hook: false refuses the peer, with the same count and line. It runs on a
    /// loop thread and must return soon.
    void setAcceptHook(AcceptHook hook);

    /// Binds, listens (or takes the inherited socket) and starts the loop threads; true when they
    /// run. False, with the lines and lastError() of SocketListener::start, when bind or listen
    /// fails, when there is no inherited socket to serve, when the system refuses a
    /// loop's poller, or when the listener is already bound or listening (refused with one
    /// line). If a thread cannot be created, the standard library's exception reaches the caller
    /// and the socket is closed.
    bool start(Handler handler);
    /// Stops accepting and closes the listening socket, so that new clients are refused; waits up
    /// to grace for the running tasks to end; then shuts the connections still running down in
    /// both directions, which ends their waits, and waits a further second at most. True when
    /// every task has ended, and the loop threads are then gone; false, with "\n  -- drain ended
    /// with connections still running: " and their number logged, otherwise (those go on in
    /// their loops until the listener is destroyed). Afterwards start may be called again.
    bool drain(std::chrono::milliseconds grace);

    /// The connections being served: accepted, and their task not yet ended.
    std::size_t activeConnections() const;
    /// What the listener has done since it was made: see ListenerCounters. countLimit called by
    /// a handler on a loop thread, and a failed TLS handshake there, count here.
    ListenerCounters counters() const;

  private:
    class Serving;

#if !defined(_WIN32)
    struct Inherited {};
    EventListener(Inherited, SocketHandle listening);
#endif

    /// Stops accepting and the loops of every serving, and destroys them.
    void stopAll() noexcept;

    std::size_t workerCount = 0;
    std::shared_ptr<ListenService> service;
    /// The loops that serve now, if any, then those that a drain left with tasks still running.
    std::unique_ptr<Serving> serving;
    std::vector<std::unique_ptr<Serving>> leftRunning;
};

}  // namespace Sockets::Async
