#pragma once

/// @file
/// What a listener shares with its listen thread and its connection threads.

#include "logging/requires_cxx20.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "sockets/events.h"
#include "sockets/socket.h"

namespace Sockets {

/// The running service of a SocketListener: its flags, its cap and its connections. The listener
/// holds it through a shared pointer, and so do its listen thread and every connection thread, so
/// that none of them ever works on the listener object itself: moving a running listener moves
/// the pointer, and the threads go on with the same service. Not for use outside the listener.
class ListenService : public std::enable_shared_from_this<ListenService> {
  public:
    class CountedHere;
    /// One connection's place under the cap, taken before its accept; once the accepted
    /// connection is attached it also counts as a running connection. Destroying it gives both
    /// back.
    class Place {
      public:
        /// A place held in service.
        explicit Place(std::shared_ptr<ListenService> service);
        /// Takes the other place; the other holds none.
        Place(Place&& other) noexcept = default;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

        /// Counts the place as a running connection until it is destroyed, and lets a drain
        /// shut the accepted connection down for as long as its socket (wherever the handler
        /// moves it) still owns the handle it was accepted with.
        void attach(Socket& connection);
        /// Counts the place as a running connection until it is destroyed, with no claim for a
        /// drain: for connections that their serving policy shuts down itself.
        void countRunning();

      private:
        friend class CountedHere;
        std::shared_ptr<ListenService> service;
        bool attached = false;
        std::shared_ptr<HandleClaim> claim;
    };

    /// A service with no cap, no listen thread and no connections.
    ListenService() = default;
    ListenService(const ListenService&) = delete;
    ListenService& operator=(const ListenService&) = delete;
    /// Releases the wake, if a run left one.
    ~ListenService();

    /// Whether a listen thread runs.
    bool listenThreadRuns() const;
    /// Prepares a run of the listen thread: a wake to end its accepts, nothing closing, no
    /// accept failed, and the thread counted as running until listenThreadEnded. False, with one
    /// logged line, when the system has no room for the wake.
    bool listenThreadStarting();
    /// Called last by the listen thread, after it has let go of everything but this service.
    void listenThreadEnded();
    /// Ends the run: marks the service closing, so that a wait at the cap or in a back-off ends
    /// at once, signals the wake, which ends a blocked accept on every system, and returns once
    /// the thread has ended. The next run starts with no stop requested.
    void endListenThread();

    /// Asks the listen thread to stop before its next accept.
    void requestStop() { stopRequested.store(true); }
    /// Whether a stop was requested.
    bool stopping() const { return stopRequested.load(); }
    /// Whether the listen thread should end before its next accept: an accept failed for good,
    /// or a stop was requested. A closing service ends it through an accept that fails.
    bool ending() const { return acceptFailed || stopRequested.load(); }

    /// Accepts on the listening handle as SocketListener::accept describes.
    Socket accept(SocketHandle listening);
    /// The same, with the failure's error in error (cleared on success).
    Socket accept(SocketHandle listening, std::error_code& error);
    /// Waits until the cap leaves room for one more connection, or the service closes, and takes
    /// a place.
    Place takePlace();
    /// A place when the cap leaves room for one more connection; none otherwise. Never waits.
    std::optional<Place> tryTakePlace();
    /// Pauses the listen thread after a passing failure, ending early when the service closes.
    void backOff();
    /// Logs a failed accept's line. True for a passing failure, after which accepting goes on
    /// after a pause (nextAcceptDelay); false, with a second line logged, when accepting ends.
    bool acceptFailure(int error);
    /// The pause after a passing accept failure that follows a pause of previous (0 after an
    /// accept that took a connection): 5 ms, doubling with each failure in a row up to a second.
    static std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

    /// Sets the cap on connections served at once (0: none) and wakes a listen thread waiting
    /// at it.
    void setLimit(std::size_t limit);
    /// The connection threads still running.
    std::size_t activeConnections() const;
    /// Waits up to grace for the connection threads to end; then shuts the connections still
    /// attached down in both directions, calls shutDownMore (when given) for what the policy
    /// must do besides, and waits a little longer. True when none runs; false, with one logged
    /// line giving how many still do, otherwise.
    bool drainConnections(std::chrono::milliseconds grace,
                          const std::function<void()>& shutDownMore = {});

    /// Sets the accept hook (an empty one: none, the default) for the accepts that follow.
    void setAcceptHook(AcceptHook hook);
    /// What the listen thread does with a connection it has accepted: counts it, logs its line
    /// and asks the accept hook. False when the hook refused the peer, which is then counted,
    /// logged with one line and left for the caller to close. An exception from the hook reaches
    /// the caller.
    bool admit(Socket& connection);
    /// The counters, read under one lock.
    ListenerCounters counters() const;
    /// Counts a failed TLS handshake for the listener whose connection this thread serves.
    static void countFailedHandshake() noexcept;
    /// Logs a line; a message lost to a shortage of memory must not end the thread that logs it.
    static void logQuietly(const Line& line) noexcept;
    /// One line for a caught exception: prefix and its text, or, when what is nullptr (a type
    /// not derived from std::exception), the line nonStandard.
    static void logCaught(const Line& line, const Line& nonStandard, const char* what) noexcept;
    /// The line of a connection handler that threw what (nullptr: a type not derived from
    /// std::exception).
    static void handlerThrew(const char* what) noexcept;
    /// While it lives, what is counted on the calling thread goes to the place's service; a
    /// connection thread holds one around its handler.
    class CountedHere {
      public:
        /// Counts what the calling thread counts in place's service.
        explicit CountedHere(const Place& place) noexcept;
        /// Counts what the calling thread counts in service: for a thread all of whose
        /// connections are the service's, such as an event loop's.
        explicit CountedHere(ListenService& service) noexcept;
        CountedHere(const CountedHere&) = delete;
        CountedHere& operator=(const CountedHere&) = delete;
        /// Counts in the service counted before, if any, again.
        ~CountedHere();

      private:
        ListenService* previous;
    };

  private:
    friend void countLimit(Limit which) noexcept;
    /// What the counters say but running, which is connections; under the lock.
    ListenerCounters counted;
    std::shared_ptr<const AcceptHook> acceptHook;
    /// Adds one to a counter of the service counted on the calling thread, if there is one.
    static void countHere(std::uint64_t ListenerCounters::*counter) noexcept;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    /// The cap (0: none), and the connections holding a place under it.
    std::size_t limit = 0;
    std::size_t serving = 0;
    /// Running connection threads, and the claims on their handles that a drain shuts down.
    std::size_t connections = 0;
    std::vector<std::shared_ptr<HandleClaim>> claims;
    /// Ends the listen thread's accepts; open while a listen thread may use it.
    Platform::Wake* wake = nullptr;

    std::atomic<bool> stopRequested{false};
    /// Set by endListenThread: the listener is closing or draining.
    std::atomic<bool> closing{false};
    /// Set by an accept that failed for good; an event listener's loops each accept.
    std::atomic<bool> acceptFailed{false};
    /// Pause after a transient accept failure: doubles up to a second, resets after a success.
    std::chrono::milliseconds acceptDelay{0};

    /// Takes a connection's claim out of the list; the lock is held.
    void forget(const std::shared_ptr<HandleClaim>& claim);
    /// Waits, up to the time given, until no connection thread runs.
    bool waitForConnections(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds longest);
};

}  // namespace Sockets
