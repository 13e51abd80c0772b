#include "logging/logger.h"

#include <functional>
#include <thread>

namespace {
// A literal, not a std::string: the global logger is stopped at exit from a static destructor in
// another file, which can run after the static objects of this file have been destroyed.
constexpr char sentinel[] = "quit";
}  // namespace

Logger::~Logger() {
    close();
}

void Logger::attach(std::ostream* target) {
    stream.store(target);
}

void Logger::start() {
    // exchange makes the test and the set one step, so two racing starts launch one writer.
    if (closed.load() || running.exchange(true)) {
        return;
    }
    if (closed.load()) {
        // Closed while this start was under way: launch nothing, and release a close that saw
        // running set and waits for it to clear.
        std::lock_guard<std::mutex> lock(writerEnd->mutex);
        running.store(false);
        writerEnd->stopped.notify_all();
        return;
    }
    std::function<void()> loop = [this, end = writerEnd] { writerLoop(*end); };
    try {
        std::thread(loop).detach();
    } catch (...) {
        running.store(false);
        throw;
    }
}

void Logger::write(const std::string& message) {
    if (!running.load()) {
        return;
    }
    queue.enqueue(message);
}

void Logger::title(const std::string& text, char underline) {
    write(titleText(text, underline));
}

void Logger::stop(const std::string& finalMessage) {
    if (!running.load()) {
        return;
    }
    if (!finalMessage.empty()) {
        write(finalMessage);
    }
    write(sentinel);
    std::unique_lock<std::mutex> lock(writerEnd->mutex);
    writerEnd->stopped.wait(lock, [this] { return !running.load(); });
}

void Logger::close() {
    // Set before stop reads running, so that a racing start sees it (see start).
    closed.store(true);
    stop("");
}

void Logger::writerLoop(WriterEnd& end) {
    for (;;) {
        const std::string message = queue.dequeue();
        if (message == sentinel) {
            // Clearing running is the last use of this logger: once stop sees it false it may
            // destroy the logger. The lock and the notification belong to the shared end signal.
            std::lock_guard<std::mutex> lock(end.mutex);
            running.store(false);
            end.stopped.notify_all();
            return;
        }
        // With no stream attached the message is dropped.
        if (std::ostream* target = stream.load(std::memory_order_relaxed)) {
            *target << message;
        }
    }
}
