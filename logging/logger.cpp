#include "logging/logger.h"

#include <functional>
#include <thread>

namespace {
// A literal, not a std::string: the global logger is stopped at exit from a static destructor in
// another file, which can run after the static objects of this file have been destroyed.
constexpr char sentinel[] = "quit";
}  // namespace

Logger::~Logger() {
    stop("");
}

void Logger::attach(std::ostream* target) {
    stream.store(target);
}

void Logger::start() {
    // exchange makes the test and the set one step, so two racing starts launch one writer.
    if (running.exchange(true)) {
        return;
    }
    std::function<void()> loop = [this] { writerLoop(); };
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
    std::unique_lock<std::mutex> lock(stopMutex);
    stopped.wait(lock, [this] { return !running.load(); });
}

void Logger::writerLoop() {
    for (;;) {
        const std::string message = queue.dequeue();
        if (message == sentinel) {
            // Notify while holding the lock: once stop sees running false it may destroy this
            // logger, and by then the writer has let go of everything it touched.
            std::lock_guard<std::mutex> lock(stopMutex);
            running.store(false);
            stopped.notify_all();
            return;
        }
        // With no stream attached the message is dropped.
        if (std::ostream* target = stream.load(std::memory_order_relaxed)) {
            *target << message;
        }
    }
}
