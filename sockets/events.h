#pragma once

/// @file
/// The library's lines as events: each line it logs also goes, with its severity, its peer and
/// its error, to a handler the program may set; and a listener's counters.

#include "logging/requires_cxx20.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace Sockets {

/// How much a library line matters: progress tells what the library is doing; failure tells
/// what went wrong, or what an operator must see (TLS secrets written, verification off).
enum class Severity {
    progress,  ///< what the library is doing
    failure,   ///< what went wrong, or what an operator must see
};

/// One line of the library, as it is defined in Sockets::Lines: its text, or for a line with
/// details the text before the first, and what goes between the first and the second.
struct Line {
    /// The line, or for a line with details what comes before the first.
    std::string_view text;
    /// How much the line matters.
    Severity severity;
    /// For a line with two details, what goes between them.
    std::string_view between = {};

    /// The line as it is logged without details.
    std::string str() const { return std::string(text); }
    /// The line as it is logged with one detail after its text.
    std::string with(std::string_view detail) const {
        std::string line(text);
        line += detail;
        return line;
    }
    /// The line as it is logged with two details, between them what the line puts there.
    std::string with(std::string_view first, std::string_view second) const {
        std::string line = with(first);
        line += between;
        line += second;
        return line;
    }
};

/// One library line given to the event handler.
struct Event {
    /// The line's severity.
    Severity severity = Severity::progress;
    /// The line exactly as it goes to the console (when it goes there).
    std::string line;
    /// The peer's address, as Socket::peerAddress gives it, where the line is about one.
    std::string peer;
    /// What failed, where the line reports a failure the library has as a value.
    std::error_code error;
};

/// What receives the library's events.
using EventHandler = std::function<void(const Event&)>;

/// Sends every library line from now on to handler as well as to the console, on the thread that
/// logs the line, which may be any of the library's threads: the handler must be safe to call
/// from many threads at once, and must not throw (an exception from it is dropped). An empty
/// handler clears it. A handler being called when it is replaced may still finish that call.
void setEventHandler(EventHandler handler);
/// Sends the library lines to the console only, as by default.
void clearEventHandler();
/// Logs only the library lines of severity least or above: Severity::failure keeps the failures
/// on the console and drops the progress lines; Severity::progress, the default, logs them all.
/// The event handler is given every line either way.
void setConsoleSeverity(Severity least);

/// Logs a library line with its details (none, one or two, as the line takes them) through
/// logLibrary, unless the console severity leaves it out, and gives it to the event handler with
/// the error and the peer. The one way the library's own lines are logged.
void report(const Line& line, std::initializer_list<std::string_view> details = {},
            const std::error_code& error = {}, std::string_view peer = {});
/// Whether an event handler is set: a caller that would work to find a line's peer does so only
/// then.
bool eventsWanted() noexcept;

/// What a listener has done since it was made: a snapshot read at one instant, so that its
/// fields agree with each other.
struct ListenerCounters {
    /// Connections accepted, the ones the accept hook refused included.
    std::uint64_t accepted = 0;
    /// Peers refused because the connection cap was reached. The thread-per-connection listener
    /// refuses none: at its cap, new peers wait in the backlog.
    std::uint64_t refusedAtCap = 0;
    /// TLS handshakes that failed (TlsListener).
    std::uint64_t failedHandshakes = 0;
    /// Idle limits that a handler applied to its connection and counted (countLimit).
    std::uint64_t idleLimits = 0;
    /// Message limits that a handler applied and counted.
    std::uint64_t messageLimits = 0;
    /// Send limits that a handler applied and counted.
    std::uint64_t sendLimits = 0;
    /// Connections being served now: their handler, or their handshake, has not yet ended.
    std::size_t running = 0;
    /// Peers the accept hook refused.
    std::uint64_t refusedByHook = 0;
};

/// What may refuse a peer once a listener has accepted it: called with the peer's address, as
/// Socket::peerAddress gives it; false refuses the peer.
using AcceptHook = std::function<bool(const std::string& peerAddress)>;

/// The limits a handler may apply to its connection.
enum class Limit {
    idle,     ///< no message began within the idle limit
    message,  ///< a message took longer than the message limit
    send,     ///< a send waited longer than the send limit
};

/// Counts a limit applied by the handler running on this thread in the counters of the listener
/// that started the thread. On a thread no listener started (the handler handed its connection
/// on to a thread of its own, say) it counts nothing.
void countLimit(Limit which) noexcept;

}  // namespace Sockets
