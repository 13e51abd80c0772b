#pragma once

/// @file
/// The server side: a listening socket whose thread serves every connection with a handler.

#include "logging/requires_cxx20.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "logging/logger.h"
#include "sockets/socket.h"

namespace Sockets {

/// The server side: binds a port on the wildcard address of one family, listens, and runs the
/// accept loop on a detached listen thread. Every accepted connection is served on a detached
/// thread of its own by a copy of the handler given to start. Progress and failures are logged
/// through the global logger, each message beginning "\n  -- ".
///
/// A typical server: construct it, start it with a handler, and destroy it to stop accepting.
/// Connections being served go on until their handlers return.
class SocketListener : public Socket {
  public:
    /// A listener for the TCP port that portNumber reaches (its two bytes swapped: see
    /// portNumberFor; 0 lets the system choose) on the wildcard address of ipv. Creates no
    /// socket and logs nothing.
    SocketListener(std::uint32_t portNumber, IpVer ipv);
    /// Takes the other listener's socket and settings. A listener whose listen thread runs is
    /// not moved: that thread keeps working with the listener that started it.
    SocketListener(SocketListener&& other) noexcept;
    /// As the move constructor, releasing the socket held before.
    SocketListener& operator=(SocketListener&& other) noexcept;
    /// Logs "\n  -- SocketListener instance destroyed", shuts the listening socket down, waits
    /// until a running listen thread has ended, then closes: the thread never meets a closed
    /// (and possibly reused) descriptor. Connections being served are not waited for.
    ~SocketListener() override;

    /// Resolves the wildcard address for the port, creates the socket and binds it, logging each
    /// step. False only when the resolver fails, or when the listener already holds a socket
    /// (refused with one logged line). A bind that fails (the port is taken) is logged with its
    /// error number and still returns true, with no socket held: listen then fails. A port
    /// whose earlier connections linger after a restart is bound again at once.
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
    /// bind or listen fails, or when the listener is already bound or listening (refused with
    /// one logged line: no second listen thread, no second socket).
    ///
    /// The handler must be copyable and callable with a Socket&&. One copy serves each
    /// connection, on a thread of its own; the connection is closed when the call returns. A
    /// handler that throws, or whose copy throws, costs one logged line with the exception's
    /// text and its connection, which is closed; the listener and the other connections go on.
    ///
    /// Given as an lvalue, the handler is used by reference: each connection gets a copy of it as
    /// it is then, and it must outlive the listen thread. If the thread cannot be created, the
    /// standard library's exception reaches the caller and the socket is closed.
    template <typename CallObject>
    bool start(CallObject& co);
    /// Given as an rvalue (a lambda, say), the handler is moved into the listen thread, which
    /// keeps it for as long as it runs.
    template <typename CallObject>
    requires(!std::is_lvalue_reference_v<CallObject>) bool start(CallObject&& co);
    /// Asks the listen thread to stop before its next accept; it neither wakes nor waits for a
    /// thread blocked in accept (destroying the listener does).
    void stop() { stopRequested.store(true); }

    /// Serves at most limit connections at once; 0, the default, sets no cap. At the cap the
    /// listen thread waits for a connection to end before it accepts again, and new clients wait
    /// in the backlog. Set it before start.
    void setConnectionLimit(std::size_t limit);

  private:
    /// Listen thread bookkeeping, shared with the listen thread and the connection threads, so
    /// that their last signals never touch a listener that the destructor has already freed.
    struct ListenThreadState {
        std::mutex mutex;
        std::condition_variable changed;
        bool running = false;
        /// The cap (0: none), and the connections holding a place under it.
        std::size_t limit = 0;
        std::size_t serving = 0;
    };

    /// One connection's place under the cap; destroying it gives the place back.
    class Place {
      public:
        explicit Place(std::shared_ptr<ListenThreadState> taken) : state(std::move(taken)) {}
        Place(Place&& other) noexcept = default;
        Place& operator=(Place&&) = delete;
        ~Place();

      private:
        std::shared_ptr<ListenThreadState> state;
    };

    /// What a connection thread owns. Members go in reverse order, so the socket is closed and
    /// the handler copy destroyed before the place is given back.
    template <typename Handler>
    struct Connection {
        Connection(Place&& taken, const Handler& co, Socket&& s)
            : place(std::move(taken)), handler(co), socket(std::move(s)) {}

        Place place;
        Handler handler;
        Socket socket;
    };

    template <typename Holder>
    bool launch(Holder&& holder);
    template <typename CallObject>
    void listenLoop(CallObject& co) noexcept;
    template <typename CallObject>
    void serve(CallObject& co, Place&& place, Socket&& clientSocket);
    template <typename Handler>
    static void runConnection(std::unique_ptr<Connection<Handler>> connection) noexcept;

    bool startRefused();
    Place takePlace();
    void listenThreadStarting();
    static void listenThreadEnded(ListenThreadState& state);
    void backOff();
    /// A message lost to a shortage of memory must not end the thread that logs it.
    static void logQuietly(const char* message) noexcept;
    /// One line for a caught exception: prefix and its text, or, when what is nullptr (a type
    /// not derived from std::exception), the line nonStandard.
    static void logCaught(const char* prefix, const char* nonStandard, const char* what) noexcept;
    static void handlerThrew(const char* what) noexcept;
    void listenThreadCaught(const char* what) noexcept;

    std::atomic<bool> stopRequested{false};
    std::uint32_t port;
    bool acceptFailed = false;

    /// Destruction waits on it for the listen thread to end, and wakes a back-off or a wait at
    /// the cap through it.
    std::shared_ptr<ListenThreadState> threadState = std::make_shared<ListenThreadState>();
    std::atomic<bool> closing{false};
    /// Pause after a transient accept failure: doubles up to a second, resets after a success.
    std::chrono::milliseconds acceptDelay{0};
};

template <typename CallObject>
bool SocketListener::start(CallObject& co) {
    return launch(std::ref(co));
}

template <typename CallObject>
requires(!std::is_lvalue_reference_v<CallObject>) bool SocketListener::start(CallObject&& co) {
    return launch(std::forward<CallObject>(co));
}

template <typename Holder>
bool SocketListener::launch(Holder&& holder) {
    if (startRefused()) {
        return false;
    }
    if (!bind()) {
        return false;
    }
    if (!listen()) {
        return false;
    }
    listenThreadStarting();
    try {
        // The thread holds either a reference to the caller's handler or the handler itself.
        std::thread ListenThread(
            [this, held = std::forward<Holder>(holder), state = threadState]() mutable {
                listenLoop(static_cast<std::unwrap_reference_t<decltype(held)>&>(held));
                listenThreadEnded(*state);
            });
        ListenThread.detach();
    } catch (...) {
        // No listen thread: give the socket up, so that a later start can bind again.
        listenThreadEnded(*threadState);
        close();
        throw;
    }
    return true;
}

template <typename CallObject>
void SocketListener::listenLoop(CallObject& co) noexcept {
    logQuietly("\n  -- server waiting for connection");
    while (!acceptFailed && !stopRequested.load()) {
        try {
            Place place = takePlace();
            /// A stop requested while the cap held the thread ends it before another accept.
            if (stopRequested.load()) {
                break;
            }
            Socket clientSocket = accept();
            if (!clientSocket.validState()) {
                continue;
            }
            logQuietly("\n  -- server accepted connection");
            serve(co, std::move(place), std::move(clientSocket));
        } catch (const std::exception& error) {
            listenThreadCaught(error.what());
        } catch (...) {
            listenThreadCaught(nullptr);
        }
    }
    logQuietly("\n  -- Listen thread stopping");
}

template <typename CallObject>
void SocketListener::serve(CallObject& co, Place&& place, Socket&& clientSocket) {
    using Handler = std::remove_cv_t<CallObject>;
    // Copying the handler may throw: the listen loop catches it, and the connection, still here,
    // is closed.
    auto connection =
        std::make_unique<Connection<Handler>>(std::move(place), co, std::move(clientSocket));
    try {
        std::thread clientThread(&runConnection<Handler>, std::move(connection));
        clientThread.detach();
    } catch (const std::system_error& error) {
        // Out of threads: this connection is closed, and the listener goes on accepting.
        logWrite("\n  -- server could not start a connection thread: " +
                 toString(error.code().value()));
    }
}

template <typename Handler>
void SocketListener::runConnection(std::unique_ptr<Connection<Handler>> connection) noexcept {
    try {
        std::invoke(std::move(connection->handler), std::move(connection->socket));
    } catch (const std::exception& error) {
        handlerThrew(error.what());
    } catch (...) {
        handlerThrew(nullptr);
    }
    // Closes what the handler left of the connection, then gives its place back.
    connection.reset();
}

}  // namespace Sockets
