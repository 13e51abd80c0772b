#include "logging/logger.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace {
// A literal, not a std::string: the global logger is stopped at exit from a static destructor in
// another file, which can run after the static objects of this file have been destroyed.
constexpr std::string_view sentinel = "quit";

// How long the writer waits, once it has caught up, for more messages before it flushes: long
// enough to bridge the gaps between a busy producer's messages, short beside a person's reading.
constexpr std::chrono::microseconds lingerTime{50};

// A round's text is printed once it holds this much, so its buffer stays small, and a run of
// messages this long is printed straight from the queue rather than copied.
constexpr std::size_t chunkBytes = std::size_t{256} << 10;

// A round that took less than this gives the producers a moment to queue more before the next:
// rounds, and the lane locks that each takes, stay few while a producer writes steadily.
constexpr std::size_t smallRound = std::size_t{64} << 10;
constexpr std::chrono::microseconds roundPause{20};

void pauseFor(std::chrono::microseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
        SpinLock::pause();
    }
}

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

void Logger::setQueueLimit(std::size_t bytes) {
    lanes.setLimit(bytes);
}

std::uint64_t Logger::droppedMessages() const {
    return lanes.dropped();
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
    const std::string_view text(message);
    lanes.push(text, text == sentinel ? MessageKind::sentinel : MessageKind::program);
}

void Logger::writeLibrary(const std::string& message) {
    // Dropped here already while the library's lines go nowhere.
    if (!running.load() || (librarySeparate.load() && libraryStream.load() == nullptr)) {
        return;
    }
    lanes.push(message, MessageKind::library);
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
    lanes.push(sentinel, MessageKind::sentinel);
    std::unique_lock<std::mutex> lock(writerEnd->mutex);
    writerEnd->stopped.wait(lock, [this] { return !running.load(); });
}

void Logger::close() {
    // Set before stop reads running, so that a racing start sees it (see start).
    closed.store(true);
    stop("");
}

std::ostream* Logger::libraryTarget() const {
    return librarySeparate.load() ? libraryStream.load() : stream.load();
}

bool Logger::Output::pending() const {
    return messages != 0;
}

void Logger::send(Output& output, std::string_view text, std::size_t count) {
    if (output.target == nullptr) {
        return;
    }
    if (text.size() >= chunkBytes) {
        print(output);
        insert(output, text, count);
        return;
    }
    output.text.append(text);
    output.messages += count;
    if (output.text.size() >= chunkBytes) {
        print(output);
    }
}

void Logger::insert(Output& output, std::string_view text, std::uint64_t count) {
    if (output.target == nullptr) {
        return;
    }
    output.inserted = true;
    try {
        output.target->write(text.data(), static_cast<std::streamsize>(text.size()));
        if (output.target->fail()) {
            failed.fetch_add(count, std::memory_order_relaxed);
        }
    } catch (...) {
        // The stream threw: its messages are lost, the writer is not.
        failed.fetch_add(count, std::memory_order_relaxed);
    }
}

void Logger::print(Output& output) {
    if (output.messages != 0) {
        insert(output, output.text, output.messages);
    }
    output.text.clear();
    output.messages = 0;
}

// Each round the writer takes every message at hand, in order, into one buffer per stream, and
// prints each buffer with one insertion (one per 256 KiB): the bytes are those of the messages
// one after another.
// While more is queued a short round's text waits for the next round's, so the stream gets few,
// large insertions. Once it has caught up the writer prints what it holds and waits a little for
// more before it flushes, so the last line printed is soon on the console, and a busy writer
// flushes only when the stream's buffer is full.
void Logger::writerLoop(WriterEnd& end) {
    bool unflushed = false;
    std::size_t roundBytes = smallRound;
    for (;;) {
        if (roundBytes < smallRound) {
            pauseFor(roundPause);
        }
        lanes.collect();
        bool sentinelTaken = false;
        roundBytes = 0;
        {
            const std::lock_guard<std::mutex> lock(streamMutex);
            // With no stream attached the messages are dropped.
            program.target = stream.load();
            std::ostream* library = libraryTarget();
            libraryLines.target = library == program.target ? nullptr : library;
            Output& libraryOutput = library == program.target ? program : libraryLines;
            lanes.take([&](std::string_view text, MessageKind kind, std::size_t count) {
                roundBytes += text.size();
                switch (kind) {
                    case MessageKind::sentinel:
                        sentinelTaken = true;
                        return false;
                    case MessageKind::library:
                        send(libraryOutput, text, count);
                        return true;
                    case MessageKind::program:
                        send(program, text, count);
                        return true;
                }
                return true;
            });
            if (sentinelTaken || lanes.caughtUp()) {
                reportDrops(libraryOutput);
            }
            if (sentinelTaken || !lanes.hasWork()) {
                print(program);
                print(libraryLines);
            }
            unflushed = unflushed || program.inserted || libraryLines.inserted;
            program.inserted = false;
            libraryLines.inserted = false;
            if (sentinelTaken) {
                flushBoth(program.target, library);
            }
        }
        if (!program.pending() && !libraryLines.pending()) {
            lanes.release();
        }
        if (sentinelTaken) {
            // What was queued behind the sentinel stays queued, for a later start to print first.
            // Clearing running is the last use of this logger: once stop sees it false it may
            // destroy the logger. The lock and the notification belong to the shared end signal.
            std::lock_guard<std::mutex> lock(end.mutex);
            running.store(false);
            end.stopped.notify_all();
            return;
        }
        if (lanes.hasWork()) {
            continue;
        }
        if (unflushed) {
            const auto until = std::chrono::steady_clock::now() + lingerTime;
            while (!lanes.hasWork() && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            if (lanes.hasWork()) {
                continue;
            }
            const std::lock_guard<std::mutex> lock(streamMutex);
            flushBoth(stream.load(), libraryTarget());
            unflushed = false;
        }
        lanes.waitForWork();
        // The first message after a quiet spell goes out at once.
        roundBytes = smallRound;
    }
}

void Logger::reportDrops(Output& output) {
    const std::uint64_t count = lanes.takeUnreportedDrops();
    if (count != 0) {
        send(output,
             "\n  -- logger dropped " + std::to_string(count) +
                 (count == 1 ? " message" : " messages"),
             1);
    }
}
