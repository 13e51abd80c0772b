#pragma once

// TLS connections on an event loop for the tests that run in both modes: a loop run on the
// calling thread until one operation ends, a TLS server on an event listener, and one end of a
// connection in either mode, called as a TlsSocket is.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "sockets/event/loop.h"
#include "sockets/event/loop_socket.h"
#include "sockets/tls/loop_tls_socket.h"
#include "tests/tls/tls_support.h"

namespace LoopSupport {

using Sockets::Async::Loop;
using Sockets::Async::LoopSocket;
using Sockets::Async::LoopTlsSocket;
using Sockets::Async::Task;

// Where a connection is served: on a thread of its own, or on an event loop.
enum class Mode { thread, event };
inline constexpr Mode modes[] = {Mode::thread, Mode::event};
inline const char* nameOf(Mode mode) {
    return mode == Mode::thread ? "Thread" : "Event";
}

// Runs task on loop, on the calling thread, until it ends; its result.
template <typename T>
T runOn(Loop& loop, Task<T> task) {
    std::optional<T> result;
    loop.spawn([](Loop& on, Task<T> awaited, std::optional<T>& into) -> Task<void> {
        into = co_await awaited;
        on.stop();
    }(loop, std::move(task), result));
    // A task that ended at once has stopped the loop already: this run then returns at once.
    loop.run();
    return std::move(*result);
}

// Echoes strings until the peer ends the stream, then sends the close-notify.
inline Task<void> echo(LoopTlsSocket& tls) {
    for (;;) {
        const std::string text = co_await tls.recvString('\0', 1 << 20);
        if (tls.getLastResult() != 1) {
            break;
        }
        const bool sent = co_await tls.sendString(text, '\0');
        if (!sent) {
            break;
        }
    }
    tls.shutDown();
}

// A TLS server on an EventListener with one loop thread, serving with tlsHandler and handler.
class LoopTlsServer {
  public:
    using Handler = std::function<Task<void>(LoopTlsSocket&)>;

    LoopTlsServer(const Sockets::Endpoint& endpoint, const Sockets::TlsServerContext& context,
                  std::chrono::milliseconds handshakeLimit, Handler handler = echo)
        : listener(endpoint) {
        listener.setWorkers(1);
        started =
            listener.start(Sockets::Async::tlsHandler(context, handshakeLimit, std::move(handler)));
    }

    bool valid() const { return started; }
    Sockets::TcpPort localPort() const { return listener.localPort(); }
    Sockets::ListenerCounters counters() const { return listener.counters(); }

  private:
    Sockets::Async::EventListener listener;
    bool started = false;
};

// One end of a TLS connection in either mode, called as a TlsSocket is: in the event mode each
// call runs a loop of its own on the calling thread until the operation ends.
class End {
  public:
    // The server's side over accepted, after its handshake.
    static End server(Mode mode, Sockets::Socket&& accepted,
                      const Sockets::TlsServerContext& context, std::chrono::milliseconds limit) {
        End end(mode);
        if (mode == Mode::thread) {
            end.blocking =
                Sockets::TlsSocket::handshakeAsServer(std::move(accepted), context, limit);
        } else {
            end.plain = std::make_unique<LoopSocket>(*end.loop, std::move(accepted));
            end.looped = std::make_unique<LoopTlsSocket>(*end.plain, context);
            runOn(*end.loop, end.looped->handshake(limit));
        }
        return end;
    }
    // The client's side over connected, verifying the server against host, after its handshake.
    static End client(Mode mode, Sockets::Socket&& connected,
                      const Sockets::TlsClientContext& context, const std::string& host,
                      std::chrono::milliseconds limit) {
        End end(mode);
        if (mode == Mode::thread) {
            end.blocking =
                Sockets::TlsSocket::handshakeAsClient(std::move(connected), context, host, limit);
        } else {
            end.plain = std::make_unique<LoopSocket>(*end.loop, std::move(connected));
            end.looped = std::make_unique<LoopTlsSocket>(*end.plain, context, host);
            runOn(*end.loop, end.looped->handshake(limit));
        }
        return end;
    }

    bool validState() const { return looped ? looped->validState() : blocking.validState(); }
    int getLastResult() const {
        return looped ? looped->getLastResult() : blocking.getLastResult();
    }
    std::string tlsErrorText() const {
        return looped ? looped->tlsErrorText() : blocking.tlsErrorText();
    }
    std::error_code lastErrorCode() const {
        return looped ? looped->lastErrorCode() : blocking.lastErrorCode();
    }
    bool setReceiveTimeout(std::chrono::milliseconds timeout) {
        return looped ? looped->setReceiveTimeout(timeout) : blocking.setReceiveTimeout(timeout);
    }
    bool setReceiveDeadline(std::chrono::steady_clock::time_point deadline) {
        if (looped) {
            looped->setReceiveDeadline(deadline);
            return true;
        }
        return blocking.setReceiveDeadline(deadline);
    }

    std::string recvString(char terminator,
                           std::size_t maxLength = std::numeric_limits<std::size_t>::max()) {
        return looped ? runOn(*loop, looped->recvString(terminator, maxLength))
                      : blocking.recvString(terminator, maxLength);
    }
    int recvSome(std::size_t bytes, char* buffer) {
        return looped ? runOn(*loop, looped->recvSome(bytes, buffer))
                      : blocking.recvSome(bytes, buffer);
    }
    bool recvBuffer(std::size_t bytes, char* buffer) {
        return looped ? runOn(*loop, looped->recvBuffer(bytes, buffer))
                      : blocking.recvBuffer(bytes, buffer);
    }
    bool sendString(const std::string& str, char terminator) {
        return looped ? runOn(*loop, looped->sendString(str, terminator))
                      : blocking.sendString(str, terminator);
    }
    bool shutDown() { return looped ? looped->shutDown() : blocking.shutDown(); }

    // The thread mode's connection (for what only it offers, such as a SocketReader); null in
    // the event mode.
    Sockets::TlsSocket* threaded() { return looped ? nullptr : &blocking; }

  private:
    explicit End(Mode mode) {
        if (mode == Mode::event) {
            loop = std::make_unique<Loop>();
        }
    }

    Sockets::TlsSocket blocking;
    // Destroyed in this order: the connection, its socket, then the loop.
    std::unique_ptr<Loop> loop;
    std::unique_ptr<LoopSocket> plain;
    std::unique_ptr<LoopTlsSocket> looped;
};

// Both ends of one TLS connection over IPv4 loopback after their handshakes: the client's in
// mode, the server's a TlsSocket on a thread of its own.
struct Pair {
    End client;
    Sockets::TlsSocket server;
};

inline Pair connectedPair(Mode mode) {
    Loopback::Pair plain = Loopback::connectedPair();
    const Sockets::TlsServerContext serverContext = TlsSupport::serverContext();
    auto serverSide = std::async(
        std::launch::async, [&serverContext, accepted = std::move(plain.peer)]() mutable {
            return Sockets::TlsSocket::handshakeAsServer(std::move(accepted), serverContext);
        });
    End client = End::client(mode, std::move(plain.local), TlsSupport::clientContext(), "localhost",
                             Sockets::TlsSocket::defaultHandshakeTimeout);
    return Pair{std::move(client), serverSide.get()};
}

}  // namespace LoopSupport
