#include "sockets/event/loop.h"

#include <array>
#include <utility>

#include "sockets/platform/platform.h"

namespace Sockets::Async {

// The coroutine that owns a spawned task: it starts at once, awaits the task, hands on what it
// throws, and frees itself at its end. The loop keeps its frame until then, to destroy it with
// the loop if it never ends.
struct Loop::Spawned {
    struct promise_type {
        Loop& loop;
        promise_type(Loop& owner, Task<void>& /*task*/, Failure& /*failed*/) : loop(owner) {}
        Spawned get_return_object() {
            loop.frames.insert(std::coroutine_handle<promise_type>::from_promise(*this).address());
            return {};
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept {
            loop.frames.erase(std::coroutine_handle<promise_type>::from_promise(*this).address());
            return {};
        }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

Loop::Spawned Loop::hold(Task<void> task, Failure failed) {
    try {
        co_await task;
    } catch (...) {
        if (!failed) {
            std::terminate();
        }
        failed(std::current_exception());
    }
}

Loop::Loop() = default;

Loop::~Loop() {
    // Each frame destroyed takes its task, whose locals unwatch their sockets.
    while (!frames.empty()) {
        void* frame = *frames.begin();
        frames.erase(frames.begin());
        std::coroutine_handle<>::from_address(frame).destroy();
    }
}

void Loop::spawn(Task<void> task, Failure failed) {
    hold(std::move(task), std::move(failed));
}

void Loop::post(std::function<void()> work) {
    // The wake is made under the lock, which the loop takes before it runs what was posted: once
    // the work can run, this thread touches the loop no more, and the work may end the loop's life.
    const std::lock_guard<std::mutex> lock(postedMutex);
    posted.push_back(std::move(work));
    poller.wake();
}

void Loop::stop() {
    stopping.store(true);
    poller.wake();
}

int Loop::watch(Watch& w) {
    w.token = nextToken++;
    // Watched for receiving from the start: a connection's first wait is most often a receive's,
    // which then costs no system call.
    if (poller.add(w.handle, Platform::pollReceive, w.token) != 0) {
        return Platform::socketError;
    }
    w.interest = Platform::pollReceive;
    w.timer = timers.add(w.token);
    watches.emplace(w.token, &w);
    return 0;
}

void Loop::unwatch(Watch& w) {
    if (watches.erase(w.token) == 0) {
        return;
    }
    timers.remove(w.timer);
    poller.remove(w.handle);
    w.waiting = {};
}

void Loop::endWait(Watch& w) {
    if (w.waiting) {
        resume(w, false);
    }
}

bool Loop::Readiness::await_suspend(std::coroutine_handle<> task) {
    w.timedOut = false;
    w.refused = 0;
    if (w.interest != ready) {
        if (loop.poller.modify(w.handle, ready, w.token) != 0) {
            // Nothing would ever end the wait: it ends at once, failed.
            w.refused = Platform::lastError();
            return false;
        }
        w.interest = ready;
    }
    if (until != TimePoint::max()) {
        loop.timers.arm(w.timer, until);
    }
    w.wanted = ready;
    w.waiting = task;
    return true;
}

void Loop::resume(Watch& w, bool timedOut) {
    const std::coroutine_handle<> task = std::exchange(w.waiting, {});
    w.wanted = 0;
    w.timedOut = timedOut;
    if (!timedOut) {
        timers.cancel(w.timer);
    }
    task.resume();
}

void Loop::runPosted() {
    {
        const std::lock_guard<std::mutex> lock(postedMutex);
        running.swap(posted);
    }
    for (auto& work : running) {
        work();
    }
    running.clear();
}

bool Loop::run() {
    std::array<Platform::PollEvent, 256> events{};
    // The stop ends this run alone: a later run serves again.
    struct Stopped {
        std::atomic<bool>& flag;
        ~Stopped() { flag.store(false); }
    } const stopped{stopping};
    while (!stopping.load()) {
        runPosted();
        if (stopping.load()) {
            break;
        }
        const int count = poller.wait(events, timers.millisecondsUntilNext(Clock::now()));
        if (count == Platform::socketError) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            const Platform::PollEvent& event = events[static_cast<std::size_t>(i)];
            // A socket unwatched by a task resumed earlier in this batch is gone from the map.
            const auto found = watches.find(event.token);
            if (found == watches.end()) {
                continue;
            }
            Watch& w = *found->second;
            if (w.waiting && (event.ready & w.wanted) != 0) {
                resume(w, false);
            } else if (!w.waiting && w.interest != 0) {
                // Ready while no task waits: watched for nothing until the next wait, so that a
                // level-triggered poller does not report it on every turn.
                if (poller.modify(w.handle, 0, w.token) == 0) {
                    w.interest = 0;
                }
            }
        }
        timers.expire(Clock::now(), [this](Timers::Id /*id*/, std::uint64_t token) {
            const auto found = watches.find(token);
            if (found != watches.end() && found->second->waiting) {
                resume(*found->second, true);
            }
        });
    }
    return true;
}

}  // namespace Sockets::Async
