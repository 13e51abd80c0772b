#include "logging/logger.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace {
// A literal, not a std::string: the global logger is stopped at exit from a static destructor in
// another file, which can run after the static objects of this file have been destroyed.
constexpr char sentinel[] = "quit";
}  // namespace

Logger::~Logger() {
    close();
}

// The stream lock is held by the writer while it prints, so a stream is swapped only between
// messages, and once attach returns the writer is done with the stream it replaced.
void Logger::attach(std::ostream* target) {
    const std::lock_guard<std::mutex> lock(streamMutex);
    stream.store(target);
}

void Logger::attachLibrary(std::ostream* target) {
    const std::lock_guard<std::mutex> lock(streamMutex);
    libraryStream.store(target);
    librarySeparate.store(true);
}

void Logger::libraryWithProgram() {
    const std::lock_guard<std::mutex> lock(streamMutex);
    librarySeparate.store(false);
}

std::uint64_t Logger::failedWrites() const {
    return failed.load();
}

void Logger::writeLibrary(const std::string& message) {
    if (!librarySeparate.load()) {
        write(message);
    } else if (running.load() && libraryStream.load() != nullptr) {
        enqueue(message, true);
    }
}

void Logger::setQueueLimit(std::size_t bytes) {
    queueLimit.store(bytes);
}

std::uint64_t Logger::droppedMessages() const {
    return dropped.load();
}

void Logger::enqueue(const std::string& message, bool marked) {
    // The sentinel is never dropped: a stop must end the writer.
    const std::size_t limit = !marked && message == sentinel ? 0 : queueLimit.load();
    if (!queue.enqueueWithin(message, marked, limit)) {
        dropped.fetch_add(1);
        unreportedDrops.fetch_add(1);
    }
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
    enqueue(message, false);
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

namespace {
// A stream that throws as it flushes has already failed the messages it held, which were counted
// if their insertion failed; the writer goes on.
void flush(std::ostream* target) {
    if (target == nullptr) {
        return;
    }
    try {
        target->flush();
    } catch (...) {
        // Nothing more to lose.
    }
}

void flushBoth(std::ostream* target, std::ostream* library) {
    flush(target);
    if (library != target) {
        flush(library);
    }
}
}  // namespace

void Logger::print(std::ostream* target, std::string_view message) {
    if (target == nullptr) {
        return;
    }
    try {
        *target << message;
        if (!target->fail()) {
            return;
        }
    } catch (...) {
        // The stream threw: the message is lost, the writer is not.
    }
    failed.fetch_add(1, std::memory_order_relaxed);
}

std::ostream* Logger::libraryTarget() const {
    return librarySeparate.load() ? libraryStream.load() : stream.load();
}

void Logger::reportDrops() {
    const std::uint64_t count = unreportedDrops.exchange(0);
    if (count != 0) {
        print(libraryTarget(), "\n  -- logger dropped " + std::to_string(count) +
                                   (count == 1 ? " message" : " messages"));
    }
}

// The writer takes everything queued at once and prints it message by message, so producers
// contend with it once a batch rather than once a message. Whenever it finds the queue empty it
// flushes the stream before it sleeps: the last line printed is then on the console, not in the
// stream's buffer, and a busy writer does not flush message by message.
void Logger::writerLoop(WriterEnd& end) {
    MessageBatch batch;
    for (;;) {
        if (!queue.tryDequeueAll(batch)) {
            {
                // Caught up: the messages dropped since the last report are reported now.
                const std::lock_guard<std::mutex> lock(streamMutex);
                reportDrops();
                flushBoth(stream.load(std::memory_order_relaxed), libraryTarget());
            }
            queue.dequeueAll(batch);
        }
        std::unique_lock<std::mutex> streamLock(streamMutex);
        // With no stream attached the messages are dropped. Marked messages are the library's
        // lines, queued so only while they go to a stream of their own.
        std::ostream* target = stream.load(std::memory_order_relaxed);
        std::ostream* libraryOut = libraryTarget();
        bool sentinelTaken = false;
        const std::size_t handled = batch.visit([&](std::string_view message, bool marked) {
            if (marked) {
                print(libraryOut, message);
                return true;
            }
            if (message == sentinel) {
                sentinelTaken = true;
                reportDrops();
                return false;
            }
            print(target, message);
            return true;
        });
        if (sentinelTaken) {
            // What was queued behind the sentinel goes back to the front of the queue, for a
            // later start to print first.
            batch.dropFront(handled);
            queue.requeueFront(batch);
            flushBoth(target, libraryOut);
            streamLock.unlock();
            // Clearing running is the last use of this logger: once stop sees it false it may
            // destroy the logger. The lock and the notification belong to the shared end signal.
            std::lock_guard<std::mutex> lock(end.mutex);
            running.store(false);
            end.stopped.notify_all();
            return;
        }
        batch.clear();
    }
}
