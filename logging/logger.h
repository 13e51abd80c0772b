#pragma once

/// @file
/// The asynchronous console logger and the program's one global instance.

#include "logging/requires_cxx20.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "logging/display.h"
#include "logging/exit_spacer.h"
#include "logging/message_lanes.h"

/// Asynchronous console logger: callers queue finished messages and return at once; one writer
/// thread prints them whole, in queue order, to the attached stream. The logger adds nothing to
/// a message (no line end, no prefix), prints what it finds queued in few large insertions (at
/// most 256 KiB each, unless one thread's run of messages is longer), and flushes the stream soon
/// after its queue runs empty (within a few tens of microseconds).
/// Programs use the one global instance through logAttach, logStart, logWrite and logTitle.
class Logger {
  public:
    /// An idle logger: nothing attached, no writer thread.
    Logger() = default;
    /// Stops the logger as stop("") does; it is not started again.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /// The stream the writer prints to (not owned); without one, messages are dropped. On a
    /// running logger the stream is swapped between two messages: attach waits for the message
    /// being printed, and once it returns the stream it replaced is no longer written. A stream
    /// must therefore outlive its attachment: until another attach, or a stop, returns.
    void attach(std::ostream* target);
    /// Launches the writer thread unless it runs; a second start launches none. Messages
    /// written before start are dropped, not kept. If the thread cannot be launched, the
    /// standard library's exception reaches the caller.
    void start();
    /// Queues a copy of message while the logger runs, and returns at once; otherwise drops it.
    /// The message "quit" ends the writer, as stop does, without waiting.
    void write(const std::string& message);
    /// Sends the library's own lines (writeLibrary) to target instead of the attached stream;
    /// nullptr drops them. The program's own messages are not affected.
    void attachLibrary(std::ostream* target);
    /// Sends the library's own lines with the program's messages to the attached stream again,
    /// as before any attachLibrary.
    void libraryWithProgram();
    /// Queues one of the library's own lines: by default exactly as write does, in order with the
    /// program's messages; after attachLibrary, to that stream instead, or nowhere.
    void writeLibrary(const std::string& message);
    /// How many messages were lost to their stream: it threw, or was or became failed (the
    /// writer leaves the stream's state as it finds it, so a failed stream loses every message
    /// until it is repaired and attached again).
    std::uint64_t failedWrites() const;
    /// Bounds the queue: a message that would take the bytes of the messages queued and not yet
    /// printed past bytes is dropped and counted, and once the writer has caught up with the queue
    /// it prints one line, with the library's lines, that says how many: "\n  -- logger dropped N
    /// messages". 0, the default, leaves the queue unbounded.
    void setQueueLimit(std::size_t bytes);
    /// How many messages the queue limit has dropped.
    std::uint64_t droppedMessages() const;
    /// Queues a heading: "\n  " and text, then "\n " and a run of underline two longer than
    /// the text.
    void title(const std::string& text, char underline);
    /// Queues finalMessage (unless empty) and the sentinel, and returns once everything queued
    /// before the sentinel has been printed. Returns at once on a logger that is not running.
    /// Messages queued after the sentinel are printed by the next start.
    void stop(const std::string& finalMessage);

  private:
    /// The global logger is never destroyed: at exit this object closes it instead.
    friend class GlobalLoggerExit;

    /// Stops the logger for good: a later start launches no writer, so everything written from
    /// then on is dropped.
    void close();

    /// Raised by the writer as it clears running, so stop sleeps rather than spinning while a long
    /// queue drains. Shared with the writer thread: it may still be inside the notification when
    /// the stopping thread returns and destroys this logger.
    struct WriterEnd {
        std::mutex mutex;
        std::condition_variable stopped;
    };

    /// The messages the writer has taken for one stream and not yet printed, back to back.
    struct Output {
        std::ostream* target = nullptr;
        std::string text;
        std::uint64_t messages = 0;
        /// Set by each insertion into target; the writer clears it once it knows to flush.
        bool inserted = false;
        /// True while it holds messages.
        bool pending() const;
    };

    void writerLoop(WriterEnd& end);
    /// The stream the library's lines go to, or nullptr.
    std::ostream* libraryTarget() const;
    /// Adds count messages, text back to back, to output, printing what it holds once that is
    /// long, and a long text straight away; drops them if output has no stream.
    void send(Output& output, std::string_view text, std::size_t count);
    /// Inserts text, count messages, into output's stream, counting them as failed if that fails.
    void insert(Output& output, std::string_view text, std::uint64_t count);
    /// Prints what output holds with one insertion, and empties it.
    void print(Output& output);
    /// Adds the line that reports the messages dropped since the last one, if any.
    void reportDrops(Output& output);

    /// Held by the writer while it prints and flushes, and by attach as it swaps a stream.
    std::mutex streamMutex;
    /// Atomic as well, so that a caller may read it without the stream lock.
    std::atomic<std::ostream*> stream{nullptr};
    /// Set by attachLibrary: the library's lines go to libraryStream.
    std::atomic<bool> librarySeparate{false};
    std::atomic<std::ostream*> libraryStream{nullptr};
    MessageLanes lanes;
    /// Read by every write; apart from what the writer writes as it prints.
    alignas(64) std::atomic<bool> running{false};
    std::atomic<bool> closed{false};
    std::atomic<std::uint64_t> failed{0};
    std::shared_ptr<WriterEnd> writerEnd = std::make_shared<WriterEnd>();
    /// The writer's buffers, kept between rounds.
    alignas(64) Output program;
    Output libraryLines;
};

/// The one logger of a program, built on first use, so that it can be used from any static
/// initialiser. It is never destroyed: at exit it is closed (after printing everything queued
/// before the sentinel, then the exit spacer prints "\n\n" if asked for), so a static destructor or
/// a detached thread that writes later meets a stopped logger instead of a destroyed queue. A
/// static object that first used the logger in its constructor is destroyed before the logger is
/// closed.
Logger& globalLoggerInstance();

/// An inline variable is initialised before the static objects that any file including this
/// header defines after it, so the name is bound before any of them can use it.
inline Logger& globalLogger = globalLoggerInstance();

/// globalLogger.attach(stream): the stream the program's messages go to. On a running logger the
/// stream is swapped between two messages. The stream is written by the writer thread, so it must
/// outlive its attachment: before a stream is destroyed or closed (a std::ofstream at the end of
/// its scope), call logDetach, logStop or logAttach with another stream; otherwise the logger
/// may write to it as late as the end of the program, when it is closed.
void logAttach(std::ostream* stream);
/// globalLogger.start().
void logStart();
/// Stops the global logger as its exit sequence does: returns once everything queued before it
/// has been printed and flushed; later messages are dropped until logStart is called again.
void logStop();
/// Detaches the global logger's stream: once it returns the stream is no longer written, and
/// messages are dropped until logAttach. It waits for the message being printed, not for the
/// queue; call logStop first to have everything queued printed.
void logDetach();
/// How many messages the global logger lost to its streams (see Logger::failedWrites).
std::uint64_t logFailedWrites();
/// globalLogger.setQueueLimit(bytes): past bytes of queued messages, messages are dropped and
/// counted, and a line says how many once the writer catches up; 0, the default, is unbounded.
void logSetQueueLimit(std::size_t bytes);
/// How many messages the global logger's queue limit has dropped.
std::uint64_t logDroppedMessages();
/// Asks for the exit spacer: at exit, once the global logger has printed everything queued,
/// "\n\n" goes to std::cout, ending the console output on an empty line. Server and Client ask
/// for it; a program that does not ask gets nothing from the library on its standard output.
void logExitSpacer();
/// globalLogger.write(message): safe from any thread, static initialisers and destructors
/// included; dropped while the logger is not running.
void logWrite(const std::string& message);
/// globalLogger.title(text, underline).
void logTitle(const std::string& text, char underline);

/// Writes one of the library's own progress lines ("\n  -- ..."). By default it goes exactly as
/// logWrite sends it: to the attached stream, in order with the program's messages.
void logLibrary(std::string message);
/// Sends the library's own lines to stream from now on, or drops them if stream is nullptr; the
/// program's messages still go to the stream of logAttach. The stream is written by the logger's
/// writer thread and must outlive its use there.
void logLibraryAttach(std::ostream* stream);
/// Sends the library's own lines with the program's messages again, the default.
void logLibraryWithProgram();
