#pragma once

/// @file
/// The coroutine type of a handler that runs in an event loop: `Task<T>` is started when it is
/// awaited, runs until it waits for its connection, and gives its caller a T (or the exception it
/// threw) when it ends. Awaiting one task from another costs no thread and no stack of its own:
/// the caller resumes straight from the callee's end.

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "logging/requires_cxx20.h"

namespace Sockets::Async {

template <typename T = void>
class Task;

namespace Detail {

// What the promises of every Task share: a lazy start, the caller resumed at the end, and the
// exception kept for the caller.
class PromiseBase {
  public:
    std::suspend_always initial_suspend() noexcept { return {}; }

    // Resumes the caller straight from the end, without a return to the loop in between; or,
    // when the task ends while its caller is still starting it, leaves the caller to go on by
    // itself, so that a run of tasks that end at once leaves no stack behind.
    struct Ending {
        PromiseBase& promise;
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> /*ended*/) noexcept {
            if (promise.starting) {
                promise.starting = false;
                return std::noop_coroutine();
            }
            return promise.caller ? promise.caller : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    Ending final_suspend() noexcept { return {*this}; }

    void unhandled_exception() noexcept { failure = std::current_exception(); }

    // The coroutine that awaits this one, resumed when it ends.
    std::coroutine_handle<> caller;
    // Set while the caller's await runs the task's first steps.
    bool starting = false;

  protected:
    void rethrowFailure() const {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

  private:
    std::exception_ptr failure;
};

template <typename T>
class Promise : public PromiseBase {
  public:
    Task<T> get_return_object() noexcept;
    template <typename Value>
    void return_value(Value&& value) {
        result.emplace(std::forward<Value>(value));
    }
    T take() {
        rethrowFailure();
        return std::move(*result);
    }

  private:
    std::optional<T> result;
};

template <>
class Promise<void> : public PromiseBase {
  public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() const { rethrowFailure(); }
};

}  // namespace Detail

/// A coroutine that runs when it is awaited (`co_await task`, or an event loop's spawn) and
/// ends with a T. Owns its frame: destroying a task that has not ended destroys its frame, and
/// with it the locals it holds. Moved, never copied; awaited at most once.
template <typename T>
class [[nodiscard]] Task {
  public:
    using promise_type = Detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : frame(std::exchange(other.frame, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            destroy();
            frame = std::exchange(other.frame, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { destroy(); }

    /// Whether the coroutine has run to its end.
    bool done() const { return frame && frame.done(); }

    bool await_ready() const noexcept { return false; }
    /// Runs the task until it ends or waits: the caller goes on at once when it has ended, and
    /// is resumed by its end otherwise.
    bool await_suspend(std::coroutine_handle<> caller) noexcept {
        promise_type& promise = frame.promise();
        promise.caller = caller;
        promise.starting = true;
        frame.resume();
        const bool waiting = promise.starting;
        promise.starting = false;
        return waiting;
    }
    /// The coroutine's result, or the exception it threw, thrown again.
    T await_resume() { return frame.promise().take(); }

  private:
    friend promise_type;
    explicit Task(Handle handle) : frame(handle) {}

    void destroy() {
        if (frame) {
            frame.destroy();
            frame = {};
        }
    }

    Handle frame;
};

template <typename T>
Task<T> Detail::Promise<T>::get_return_object() noexcept {
    return Task<T>(Task<T>::Handle::from_promise(*this));
}

inline Task<void> Detail::Promise<void>::get_return_object() noexcept {
    return Task<void>(Task<void>::Handle::from_promise(*this));
}

}  // namespace Sockets::Async
