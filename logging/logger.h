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
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void attach(std::ostream* target);
    void start();
    void write(const std::string& message);
    void title(const std::string& text, char underline);
    void stop(const std::string& finalMessage);

  private:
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
    std::shared_ptr<WriterEnd> writerEnd = std::make_shared<WriterEnd>();
};

// The one logger of a program. It is never destroyed: at exit it is stopped (draining everything
// queued before the sentinel), so a detached thread still writing then meets a stopped logger
// instead of a destroyed queue.
extern Logger& globalLogger;

void logAttach(std::ostream* stream);
void logStart();
void logWrite(const std::string& message);
void logTitle(const std::string& text, char underline);
