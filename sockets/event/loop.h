#pragma once

/// @file
/// An event loop: one thread that serves many connections, each by a coroutine (Task) that runs
/// only while its connection has work and waits in the loop's poller, under one timer, while it
/// has none.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sockets/event/task.h"
#include "sockets/event/timers.h"
#include "sockets/platform/poller.h"

namespace Sockets::Async {

/// What a throwing task's exception is handed to, on the loop's thread.
using Failure = std::function<void(std::exception_ptr)>;

/// One socket the loop watches, and the coroutine waiting on it: a LoopSocket's. Registered with
/// Loop::watch before its first wait, and with Loop::unwatch before its socket closes.
struct Watch {
    /// The socket watched.
    Platform::SocketHandle handle = Platform::invalidSocket;
    /// The socket's name in the poller's events and in the timers, given by Loop::watch.
    std::uint64_t token = 0;
    /// The timer that ends a wait at its time.
    Timers::Id timer = 0;
    /// What the poller watches the socket for now; left as it is after a wait, so that the next
    /// wait for the same readiness costs no system call.
    Platform::Readiness interest = 0;
    /// The coroutine waiting; empty while none waits.
    std::coroutine_handle<> waiting;
    /// What the waiting coroutine waits for.
    Platform::Readiness wanted = 0;
    /// Set when the wait ended at its time rather than at readiness.
    bool timedOut = false;
    /// The system's error number when the poller refused the wait (which then ends at once, not
    /// ready); 0 otherwise.
    int refused = 0;
};

/// Runs tasks on the thread that calls run(). Every wait of a task's connection is a poller
/// registration and a timer, never a blocked thread. spawn, watch, unwatch and the waits belong to
/// the loop's thread (or to the thread that made the loop, before run); post and stop may be
/// called from any thread.
class Loop {
  public:
    /// The clock of the loop's timers and of every deadline given to it.
    using Clock = Timers::Clock;
    /// A time of Clock.
    using TimePoint = Timers::TimePoint;

    /// A loop with nothing to run; the socket layer must be started (SocketSystem). valid() is
    /// false when the system refused its poller, with the reason in lastError().
    Loop();
    /// Destroys the tasks that have not ended, with what they hold.
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    /// Whether the loop has its poller, and so can run.
    bool valid() const { return poller.valid(); }

    /// Starts task at once on the calling thread, which must be the loop's; it runs until its
    /// first wait, and on from there in run(). A task that throws hands its exception to failed;
    /// without failed, the exception ends the program (std::terminate), as a thread's does.
    void spawn(Task<void> task, Failure failed = {});
    /// Runs work on the loop's thread at its next turn (at once when it is waiting). Safe from
    /// any thread. Once work can run, post touches the loop no more: the work may be what lets
    /// the loop's owner destroy it.
    void post(std::function<void()> work);

    /// Serves until stop(): waits for readiness and for the earliest timer, and resumes the tasks
    /// whose waits ended. False when the poller fails.
    bool run();
    /// Ends run() at its next turn, or the next run() at once when none is under way; a run
    /// after that serves again. Safe from any thread.
    void stop();

    /// How many spawned tasks have not ended.
    std::size_t tasks() const { return frames.size(); }

    /// Starts watching w.handle, for receiving until a wait asks for something else; 0, or
    /// socketError with the reason in lastError().
    int watch(Watch& w);
    /// Stops watching; a task waiting on w is left suspended, to be destroyed with the loop.
    void unwatch(Watch& w);
    /// Ends the wait of the task waiting on w, if one waits, as if its socket were ready: for a
    /// socket that this process has shut down, which not every system's poller reports.
    void endWait(Watch& w);

    /// Suspends the calling task until w's socket is ready for `ready` (pollReceive or pollSend)
    /// or until `until` (TimePoint::max(): no limit); true when it is ready, false at the time,
    /// or at once when the poller refuses the wait (w.refused then holds the error number).
    struct Readiness {
        Loop& loop;                     ///< the loop whose poller and timers the wait takes
        Watch& w;                       ///< the socket waited on
        Platform::Readiness ready = 0;  ///< what it waits for
        TimePoint until;                ///< when the wait ends at the latest
        /// A wait always suspends: the caller has just seen the socket not ready.
        bool await_ready() const noexcept { return false; }
        /// Registers the wait; false, resuming at once, when the poller refuses it.
        bool await_suspend(std::coroutine_handle<> task);
        /// True when the socket is ready; false at the time or after a refused wait.
        bool await_resume() const noexcept { return !w.timedOut && w.refused == 0; }
    };
    /// The wait described at Readiness, to be awaited at once.
    Readiness readiness(Watch& w, Platform::Readiness ready, TimePoint until) {
        return Readiness{*this, w, ready, until};
    }

  private:
    struct Spawned;
    Spawned hold(Task<void> task, Failure failed);
    void resume(Watch& w, bool timedOut);
    void runPosted();

    Platform::Poller poller;
    Timers timers;
    std::unordered_map<std::uint64_t, Watch*> watches;
    std::uint64_t nextToken = 0;
    std::unordered_set<void*> frames;
    std::atomic<bool> stopping{false};
    std::mutex postedMutex;
    std::vector<std::function<void()>> posted;
    std::vector<std::function<void()>> running;
};

}  // namespace Sockets::Async
