#pragma once

// A listener of either serving mode behind one face, for the tests of what both modes do alike:
// a thread per connection (SocketListener) or connections waiting in event loops (EventListener).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "sockets/event/event_listener.h"
#include "sockets/event/loop.h"
#include "sockets/event/loop_socket.h"
#include "sockets/event/task.h"
#include "tests/sockets/loopback.h"

namespace Loopback {

enum class Mode { thread, event };

inline constexpr Mode modes[] = {Mode::thread, Mode::event};

inline const char* nameOf(Mode mode) {
    return mode == Mode::thread ? "Threads" : "Events";
}

// One behaviour written for each mode: the thread mode's blocking call and the event mode's
// coroutine.
struct Handlers {
    std::function<void(Sockets::Socket&&)> blocking;
    Sockets::Async::EventListener::Handler event;
};

// How many loops an event listener of the tests runs: more than one, so that connections spread.
inline constexpr std::size_t testLoops = 2;

class AnyListener {
  public:
    AnyListener(Mode mode, const Sockets::Endpoint& endpoint) {
        if (mode == Mode::thread) {
            threads = std::make_unique<Sockets::SocketListener>(endpoint);
        } else {
            events = std::make_unique<Sockets::Async::EventListener>(endpoint);
            events->setWorkers(testLoops);
        }
    }
    AnyListener(Mode mode, Transport transport)
        : AnyListener(mode, transport == Transport::tcp
                                ? Sockets::Endpoint{Sockets::TcpEndpoint{"", Sockets::TcpPort{0},
                                                                         Sockets::IP4}}
                                : Sockets::Endpoint{Sockets::UnixEndpoint{freshLocalPath()}}) {}
#if !defined(_WIN32)
    // A listener of the mode on a listening socket the process inherited.
    static AnyListener inherited(Mode mode, Sockets::SocketHandle listening) {
        // Made in place: a listener moved from would log its destruction, and an EventListener
        // cannot move.
        AnyListener listener;
        if (mode == Mode::thread) {
            listener.threads.reset(
                new Sockets::SocketListener(Sockets::SocketListener::inherited(listening)));
        } else {
            listener.events.reset(new Sockets::Async::EventListener(
                Sockets::Async::EventListener::inherited(listening)));
            listener.events->setWorkers(testLoops);
        }
        return listener;
    }
#endif

    // The handler is kept by the listener (a SocketListener given an lvalue would only refer
    // to it).
    bool start(Handlers handlers) {
        return threads ? threads->start(std::move(handlers.blocking))
                       : events->start(std::move(handlers.event));
    }
    void setConnectionLimit(std::size_t limit) {
        threads ? threads->setConnectionLimit(limit) : events->setConnectionLimit(limit);
    }
    void setAcceptHook(Sockets::AcceptHook hook) {
        threads ? threads->setAcceptHook(std::move(hook)) : events->setAcceptHook(std::move(hook));
    }
    bool drain(std::chrono::milliseconds grace) {
        return threads ? threads->drain(grace) : events->drain(grace);
    }
    std::size_t activeConnections() const {
        return threads ? threads->activeConnections() : events->activeConnections();
    }
    Sockets::ListenerCounters counters() const {
        return threads ? threads->counters() : events->counters();
    }
    const Sockets::Acceptor& acceptor() const {
        return threads ? static_cast<const Sockets::Acceptor&>(*threads) : *events;
    }
    Sockets::TcpPort localPort() const {
        return acceptor().localPort();
    }
    bool validState() const {
        return acceptor().validState();
    }
    Sockets::IpVer ipVer() {
        return threads ? threads->ipVer() : events->ipVer();
    }

  private:
    AnyListener() = default;

    std::unique_ptr<Sockets::SocketListener> threads;
    std::unique_ptr<Sockets::Async::EventListener> events;
};

inline Sockets::Socket rawConnectTo(const AnyListener& listener) {
    return rawConnectTo(listener.acceptor());
}

// Echo in the event mode: every string back until the peer closes.
inline Sockets::Async::Task<void> echoOnLoop(Sockets::Async::LoopSocket& s) {
    for (;;) {
        std::string text = co_await s.recvString('\0');
        if (text.empty()) {
            co_return;
        }
        const bool sent = co_await s.sendString(text, '\0');
        if (!sent) {
            co_return;
        }
    }
}

inline Handlers echoes() {
    return Handlers{Echo{}, echoOnLoop};
}

// Resumes a task on its loop once another thread has done a piece of work: how a handler on a
// loop runs something that blocks without blocking the loop.
template <typename Work>
struct OffLoop {
    Sockets::Async::Loop& loop;
    Work work;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> task) {
        std::thread([this, task] {
            work();
            loop.post([task] { task.resume(); });
        }).detach();
    }
    void await_resume() const noexcept {}
};
template <typename Work>
OffLoop(Sockets::Async::Loop&, Work) -> OffLoop<Work>;

}  // namespace Loopback
