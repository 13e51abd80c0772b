#pragma once

/// @file
/// A connected Socket served by an event loop: the blocking calls' receives and sends as
/// awaitable operations with the same results, time-outs and deadlines, which wait in the loop
/// instead of a thread.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "sockets/event/loop.h"
#include "sockets/event/task.h"
#include "sockets/socket.h"

namespace Sockets::Async {

/// Takes a connected socket into a loop: the socket is made non-blocking and watched by the loop's
/// poller. Each operation is awaited on the loop's thread (`co_await conn.recvString('\0', 64)`),
/// one receive and one send at a time, and gives what the Socket call of the same name gives:
/// recvString the message (what had arrived, after a close or an error), getLastResult() 1, 0,
/// socketError or tooLong; recvBuffer and the sends true or false; recvSome the count, 0 at the
/// end, or socketError. A receive time-out bounds each wait, a deadline all of them; one that
/// passes fails the operation with isTimeout(lastError()) true, and the connection stays usable.
///
/// Strings are framed from a buffer of the connection's own, filled by one receive of what is
/// waiting, so that a burst of messages costs one system call; it holds bytes beyond the
/// terminator for the next receive, and is given back whenever it is empty and before every
/// wait (the start of a message that is still arriving waits in the message instead). Bytes past
/// a message that exceeded its bound stay in it too (a Socket leaves them in the stream). A
/// small recvSome fills it as well. Whatever reads the socket's handle itself (a LoopTlsSocket)
/// therefore starts before any receive of this object.
class LoopSocket {
  public:
    class StringReceive;

    /// The loop's clock, which deadlines are given in.
    using Clock = Loop::Clock;
    /// A time of Clock.
    using TimePoint = Loop::TimePoint;

    /// getLastResult() after a recvString whose message was longer than its bound.
    static constexpr int tooLong = Socket::tooLong;

    /// Takes socket into loop. validState() is false when the socket holds no handle or the
    /// system refused non-blocking mode or the watch, with the reason in lastError().
    LoopSocket(Loop& loop, Socket&& socket);
    /// Stops the loop's watch, then shuts down and closes the socket.
    ~LoopSocket();
    LoopSocket(const LoopSocket&) = delete;
    LoopSocket& operator=(const LoopSocket&) = delete;

    /// Whether the socket is held and watched by the loop.
    bool validState() const { return watched; }

    /// One receive of up to `bytes` bytes: the count, 0 when the peer has closed, socketError.
    Task<int> recvSome(std::size_t bytes, char* buffer);
    /// Exactly `bytes` bytes into buffer; false when the peer closes or a receive fails first,
    /// with the bytes that arrived at the start of buffer.
    Task<bool> recvBuffer(std::size_t bytes, char* buffer);
    /// One message up to its terminator, without it; at most maxLength bytes (longer: the empty
    /// string with getLastResult() tooLong, and the framing is lost). Awaited: a message already
    /// in the read-ahead is taken without suspending, the others by a task that waits.
    StringReceive recvString(char terminator,
                             std::size_t maxLength = std::numeric_limits<std::size_t>::max());
    /// Exactly `bytes` bytes, however many sends it takes; false when a send fails or its time
    /// runs out (what went out before stays sent).
    Task<bool> sendBuffer(std::size_t bytes, const char* data);
    /// str and then the terminator; false as sendBuffer. str must outlive the await.
    Task<bool> sendString(const std::string& str, char terminator);

    /// See Socket::getLastResult: the outcome of the last recvString.
    int getLastResult() const { return lastResult; }

    /// How long each wait of a receive may take; 0 for no limit. False for a negative duration.
    bool setReceiveTimeout(std::chrono::milliseconds timeout);
    /// How long each wait of a send may take; 0 for no limit. False for a negative duration.
    bool setSendTimeout(std::chrono::milliseconds timeout);
    /// Bounds every later receive as Socket's deadline does; TimePoint::max() clears it. A
    /// deadline already past fails the next receive at once.
    void setReceiveDeadline(TimePoint deadline) { receiveDeadline = deadline; }
    /// Bounds every later send the same way.
    void setSendDeadline(TimePoint deadline) { sendDeadline = deadline; }

    /// As Socket's: replies sent at once.
    bool setNoDelay(bool on) { return connection.setNoDelay(on); }
    /// As Socket's: keep-alive probes with their times.
    bool setKeepAlive(bool on, std::chrono::seconds idle, std::chrono::seconds interval,
                      int count) {
        return connection.setKeepAlive(on, idle, interval, count);
    }

    /// Shuts both directions down; returns validState().
    bool shutDown();
    /// Stops the watch and closes the socket; a second close does nothing.
    void close();

    /// The socket, for its options and queries.
    Socket& socket() { return connection; }
    /// The loop and the socket's watch in it, for a layer over the socket (TLS) that makes its
    /// own receives and sends and waits for readiness itself.
    Loop& eventLoop() { return loop; }
    /// The socket's watch in its loop, for the same layer.
    Watch& loopWatch() { return watch; }

  private:
    // Makes the socket non-blocking and watched; false when the system refuses either.
    bool enter();
    // When a wait begun now must end: the deadline, or the time-out from now if sooner.
    TimePoint waitEnd(TimePoint deadline, std::chrono::milliseconds timeout) const;
    // One receive into buffer, waiting in the loop while nothing is there: as recvSome.
    Task<int> receive(char* buffer, std::size_t count);
    // One receive into buffer without waiting; a deadline passed fails it as a time-out.
    int receiveNow(char* buffer, std::size_t count);
    // Whether a receive's result says that nothing was there yet.
    static bool wouldBlock(int received);
    // Waits in the loop until a receive can go on: 0, or socketError at the time-out or the
    // deadline, or when the poller refuses the wait.
    Task<int> waitReceivable();
    // Sends all of data and then the terminator, if one is given, each send gathering what is
    // left of both; waits in the loop while there is no room.
    Task<bool> sendAll(const char* data, std::size_t count, std::optional<char> terminator);
    // What findAhead gives when the read-ahead holds neither the terminator nor the whole window.
    static constexpr std::size_t notFound = std::numeric_limits<std::size_t>::max();
    // Looks for the terminator among the first window bytes of the read-ahead, searching on from
    // `searched`: the message's length; window when they hold no terminator (the bound exceeded:
    // window is below notFound then); notFound, with searched moved on, when more must come.
    std::size_t findAhead(char terminator, std::size_t window, std::size_t& searched) const {
        const std::size_t waiting = aheadEnd - readAt;
        const std::size_t span = std::min(waiting, window);
        if (searched < span) {
            const char* start = ahead.get() + readAt;
            if (const void* found = std::memchr(start + searched, terminator, span - searched)) {
                return static_cast<std::size_t>(static_cast<const char*>(found) - start);
            }
        }
        if (waiting >= window) {
            return window;
        }
        searched = span;
        return notFound;
    }
    // Takes what findAhead found out of the read-ahead: the message of that length, or the window
    // of a message past its bound, and sets lastResult.
    std::string takeFound(std::size_t length, std::size_t window) {
        if (length == window) {
            consume(window);
            lastResult = tooLong;
            return {};
        }
        std::string message(ahead.get() + readAt, length);
        consume(length + 1);
        lastResult = 1;
        return message;
    }
    // recvString's receives and waits, once findAhead has found too little.
    Task<std::string> receiveString(char terminator, std::size_t window, std::size_t searched);
    // Room at the end of the read-ahead for one more receive: a buffer taken when there is none,
    // the held bytes moved to its front, or a larger one when they fill most of it.
    void makeRoom();
    // Takes up to count bytes of the read-ahead into buffer; the count taken.
    std::size_t takeAhead(char* buffer, std::size_t count);
    // Drops the first count bytes of the read-ahead, giving its memory back once it is empty.
    void consume(std::size_t count) {
        readAt += count;
        if (readAt == aheadEnd) {
            releaseAhead();
        }
    }
    // Gives the read-ahead's memory back; whatever it held is dropped.
    void releaseAhead();

    Loop& loop;
    Socket connection;
    Watch watch;
    bool watched = false;
    int lastResult = 0;
    TimePoint receiveDeadline = TimePoint::max();
    TimePoint sendDeadline = TimePoint::max();
    std::chrono::milliseconds receiveTimeout{0};
    std::chrono::milliseconds sendTimeout{0};
    // Bytes received and not yet taken are ahead[readAt, aheadEnd) of aheadSize; no buffer is
    // held while there are none.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays): left unfilled, unlike a vector's.
    std::unique_ptr<char[]> ahead;
    std::size_t aheadSize = 0;
    std::size_t readAt = 0;
    std::size_t aheadEnd = 0;
};

/// What LoopSocket::recvString gives to be awaited at once: ready without a suspension (and
/// without a coroutine frame) when the read-ahead holds the message, else the task that receives
/// it.
class [[nodiscard]] LoopSocket::StringReceive {
  public:
    /// Looks for the message in the read-ahead; true when it is there.
    bool await_ready() {
        found = socket.findAhead(terminator, window, searched);
        return found != notFound;
    }
    /// Starts the receiving task; false, going on at once, when it ended without a wait.
    bool await_suspend(std::coroutine_handle<> caller) {
        receiving.emplace(socket.receiveString(terminator, window, searched));
        return receiving->await_suspend(caller);
    }
    /// The message, as LoopSocket::recvString says.
    std::string await_resume() {
        return receiving ? receiving->await_resume() : socket.takeFound(found, window);
    }

  private:
    friend class LoopSocket;
    StringReceive(LoopSocket& owner, char end, std::size_t bound)
        : socket(owner), terminator(end), window(bound) {}

    LoopSocket& socket;
    char terminator;
    // The terminator must come within the first window bytes.
    std::size_t window;
    std::size_t searched = 0;
    // What findAhead found, taken at the resumption that follows it at once.
    std::size_t found = notFound;
    std::optional<Task<std::string>> receiving;
};

}  // namespace Sockets::Async
