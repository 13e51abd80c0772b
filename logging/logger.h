#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "logging/blocking_queue.h"
#include "logging/display.h"
#include "logging/exit_spacer.h"

// Asynchronous console logger: callers queue finished messages and return at once; one writer
// thread prints them whole, in queue order, to the attached stream.
class Logger {
  public:
    Logger() = default;
    // Stops the logger as stop("") does; it is not started again.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void attach(std::ostream* target);
    void start();
    void write(const std::string& message);
    void title(const std::string& text, char underline);
    void stop(const std::string& finalMessage);

  private:
    // The global logger is never destroyed: at exit this object closes it instead.
    friend class GlobalLoggerExit;

    // Stops the logger for good: a later start launches no writer, so everything written from
    // then on is dropped.
    void close();

    // Raised by the writer as it clears running, so stop sleeps rather than spinning while a long
    // queue drains. Shared with the writer thread: it may still be inside the notification when
    // the stopping thread returns and destroys this logger.
    struct WriterEnd {
        std::mutex mutex;
        std::condition_variable stopped;
    };

    void writerLoop(WriterEnd& end);

    // Atomic so that an attach while the writer runs is not a data race.
    std::atomic<std::ostream*> stream{nullptr};
    BlockingQueue queue;
    std::atomic<bool> running{false};
    std::atomic<bool> closed{false};
    std::shared_ptr<WriterEnd> writerEnd = std::make_shared<WriterEnd>();
};

// The one logger of a program, built on first use, so that it can be used from any static
// initialiser. It is never destroyed: at exit it is closed (after printing everything queued
// before the sentinel, then the exit spacer prints "\n\n"), so a static destructor or a detached
// thread that writes later meets a stopped logger instead of a destroyed queue. A static object
// that first used the logger in its constructor is destroyed before the logger is closed.
Logger& globalLoggerInstance();

// An inline variable is initialised before the static objects that any file including this
// header defines after it, so the name is bound before any of them can use it.
inline Logger& globalLogger = globalLoggerInstance();

void logAttach(std::ostream* stream);
void logStart();
void logWrite(const std::string& message);
void logTitle(const std::string& text, char underline);
