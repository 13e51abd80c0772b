#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/logger.h"
#include "sockets/socket.h"

namespace Sockets {

// The server side: binds a port on the wildcard address of one family, listens, and runs the
// accept loop on a detached listen thread. Every accepted connection is served on a detached
// thread of its own by a copy of the handler given to start.
class SocketListener : public Socket {
  public:
    SocketListener(std::uint32_t portNumber, IpVer ipv);
    SocketListener(SocketListener&& other) noexcept;
    SocketListener& operator=(SocketListener&& other) noexcept;
    // Shuts the listening socket down, waits until a running listen thread has ended, then
    // closes: the thread never meets a closed (and possibly reused) descriptor.
    ~SocketListener() override;

    bool bind();
    bool listen();
    Socket accept();

    // The handler must be copyable and callable with a Socket&&; it must outlive the listen
    // thread. One copy serves each connection.
    template <typename CallObject>
    bool start(CallObject& co);
    void stop() { stopRequested.store(true); }

  private:
    template <typename CallObject>
    void listenLoop(CallObject& co);
    template <typename CallObject>
    void serve(CallObject& co, Socket&& clientSocket);

    // Listen thread bookkeeping, shared with the thread itself so that its last signal never
    // touches a listener that the waiting destructor has already freed.
    struct ListenThreadState {
        std::mutex mutex;
        std::condition_variable changed;
        bool running = false;
    };

    void listenThreadStarting();
    static void listenThreadEnded(ListenThreadState& state);
    void backOff();

    std::atomic<bool> stopRequested{false};
    std::uint32_t port;
    bool acceptFailed = false;

    // Destruction waits on it for the listen thread to end, and wakes a back-off through it.
    std::shared_ptr<ListenThreadState> threadState = std::make_shared<ListenThreadState>();
    std::atomic<bool> closing{false};
    // Pause after a transient accept failure: doubles up to a second, resets after a success.
    std::chrono::milliseconds acceptDelay{0};
};

template <typename CallObject>
bool SocketListener::start(CallObject& co) {
    if (!bind()) {
        return false;
    }
    if (!listen()) {
        return false;
    }
    listenThreadStarting();
    try {
        std::thread ListenThread([this, &co, state = threadState] {
            listenLoop(co);
            listenThreadEnded(*state);
        });
        ListenThread.detach();
    } catch (...) {
        listenThreadEnded(*threadState);
        throw;
    }
    return true;
}

template <typename CallObject>
void SocketListener::listenLoop(CallObject& co) {
    logWrite("\n  -- server waiting for connection");
    while (!acceptFailed && !stopRequested.load()) {
        Socket clientSocket = accept();
        if (!clientSocket.validState()) {
            continue;
        }
        logWrite("\n  -- server accepted connection");
        serve(co, std::move(clientSocket));
    }
    logWrite("\n  -- Listen thread stopping");
}

template <typename CallObject>
void SocketListener::serve(CallObject& co, Socket&& clientSocket) {
    try {
        // The thread's own storage holds the handler copy and the socket; both are destroyed
        // when the handler returns.
        std::thread clientThread(co, std::move(clientSocket));
        clientThread.detach();
    } catch (const std::system_error& error) {
        // Out of threads: this connection is closed, and the listener goes on accepting.
        logWrite("\n  -- server could not start a connection thread: " +
                 toString(error.code().value()));
    }
}

}  // namespace Sockets
