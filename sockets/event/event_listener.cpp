#include "sockets/event/event_listener.h"

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "logging/display.h"
#include "sockets/error.h"
#include "sockets/lines.h"
#include "sockets/listen_service.h"
#include "sockets/platform/platform.h"

namespace Sockets::Async {

namespace {
// How many pending connections one turn of a loop takes before the loop's other tasks run again:
// a few, so that a burst of peers spreads over the loops that see the listening socket ready,
// and a loop busy with its connections, whose turns come slower, takes fewer of them. With a
// larger batch the first loop to look took the whole burst, and its conversations waited longest.
constexpr int acceptBatch = 4;
// How often a drain that waits for the loops to stop accepting looks whether they still run.
constexpr std::chrono::milliseconds loopCheck{100};
}  // namespace

// One run of the listener: its loops and their threads, each loop's accepting task, and what
// those tasks share with the connections' tasks.
//
// Every loop watches the listening socket and serves the connections it accepts itself: a loop
// held up by a handler that blocks leaves accepting to the others, and a connection is never
// handed from one thread to another. A loop busy with its connections comes back to the
// listening socket later than an idle one, which takes the next peer first.
class EventListener::Serving {
  public:
    Serving(std::shared_ptr<ListenService> shared, Handler served, SocketHandle listeningSocket,
            std::size_t loops)
        : service(std::move(shared)), handler(std::move(served)), listening(listeningSocket) {
        for (std::size_t i = 0; i < loops; ++i) {
            workers.push_back(std::make_unique<Worker>());
        }
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    /// Stops the loops and waits for their threads, ends the accepting tasks that still run,
    /// then destroys the loops with the tasks left in them.
    ~Serving() {
        stopLoops();
        // No loop runs now: this thread may act for them.
        for (const auto& worker : workers) {
            wakeAcceptor(*worker);
        }
        while (!workers.empty()) {
            workers.pop_back();
        }
    }

    /// Whether every loop has its poller; logs the system's refusal otherwise.
    bool valid() const {
        for (const auto& worker : workers) {
            if (!worker->loop.valid()) {
                const int error = Platform::lastError();
                report(Lines::loopFailed, {toString(error)}, errorCodeOf(error));
                return false;
            }
        }
        return true;
    }

    /// Starts accepting on every loop, and the loops' threads. A thread that cannot be made
    /// throws the standard library's exception; destroying the serving then stops the others.
    void run() {
        ListenService::logQuietly(Lines::waitingForConnection);
        accepting.store(workers.size());
        for (const auto& worker : workers) {
            worker->accepting = true;
            worker->loop.spawn(acceptConnections(*worker));
        }
        for (const auto& worker : workers) {
            Worker* const w = worker.get();
            w->thread = std::thread([this, w] {
                // Every connection of this thread is this listener's: countLimit counts here.
                const ListenService::CountedHere counting(*service);
                if (!w->loop.run()) {
                    const int error = Platform::lastError();
                    report(Lines::loopFailed, {toString(error)}, errorCodeOf(error));
                }
                w->ended.store(true);
            });
        }
    }

    /// Ends the accepting task of every loop and returns once they have ended (or their loops).
    void stopAccepting() {
        closing.store(true);
        std::vector<std::future<void>> stopped;
        for (const auto& worker : workers) {
            Worker* const w = worker.get();
            auto done = std::make_shared<std::promise<void>>();
            stopped.push_back(done->get_future());
            w->loop.post([w, done] {
                wakeAcceptor(*w);
                done->set_value();
            });
        }
        for (std::size_t i = 0; i < workers.size(); ++i) {
            while (stopped[i].wait_for(loopCheck) != std::future_status::ready &&
                   !workers[i]->ended.load()) {
            }
        }
    }

    /// Shuts every open connection down on its loop and ends its wait, which the system's
    /// poller may not do for a shutdown made here. Returns at once.
    void shutDownConnections() {
        for (const auto& worker : workers) {
            Worker* const w = worker.get();
            w->loop.post([w] { shutDownOpen(*w); });
        }
    }

    /// Stops every loop and waits for the threads.
    void stopLoops() {
        closing.store(true);
        for (const auto& worker : workers) {
            worker->loop.stop();
        }
        for (const auto& worker : workers) {
            if (worker->thread.joinable()) {
                worker->thread.join();
            }
        }
    }

  private:
    // One loop, its thread, and its accepting task's state, which is the loop's alone but for
    // waitingForRoom.
    struct Worker {
        Loop loop;
        std::thread thread;
        std::atomic<bool> ended{false};
        Watch acceptWatch;
        bool listeningWatched = false;
        bool accepting = false;
        std::coroutine_handle<> roomWaiter;
        // Set by the accepting task at the cap, so that the connection that ends first tells it.
        std::atomic<bool> waitingForRoom{false};
        std::chrono::milliseconds acceptDelay{0};
        // The connections its tasks serve now.
        std::unordered_set<LoopSocket*> open;
    };

    // A connection counted among its loop's open ones while it lives.
    struct Open {
        Worker& worker;
        LoopSocket& connection;
        Open(Worker& w, LoopSocket& s) : worker(w), connection(s) { worker.open.insert(&s); }
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;
        ~Open() { worker.open.erase(&connection); }
    };

    // What one pass over the pending connections ended with.
    enum class Accepted { more, pause, end };

    // An accepting task at the cap waits here until a connection gives its place back.
    struct Room {
        Worker& worker;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> task) noexcept { worker.roomWaiter = task; }
        void await_resume() const noexcept {}
    };

    // A connection's place: given back when its task ends, and the accepting tasks that wait for
    // one told.
    struct PlaceBack {
        Serving& serving;
        std::optional<ListenService::Place> place;
        PlaceBack(Serving& owner, ListenService::Place&& taken)
            : serving(owner), place(std::move(taken)) {}
        PlaceBack(const PlaceBack&) = delete;
        PlaceBack& operator=(const PlaceBack&) = delete;
        ~PlaceBack() {
            place.reset();
            if (serving.closing.load()) {
                return;
            }
            for (const auto& worker : serving.workers) {
                if (!worker->waitingForRoom.exchange(false)) {
                    continue;
                }
                Worker* const w = worker.get();
                try {
                    w->loop.post([w] { resumeRoom(*w); });
                } catch (...) {
                    // Out of memory for the message: the next connection that ends tells it.
                    w->waitingForRoom.store(true);
                }
            }
        }
    };

    Task<void> acceptConnections(Worker& worker);
    Accepted acceptPending(Worker& worker, std::optional<ListenService::Place>& place);
    // Takes place and socket by reference, which a frame holds for the whole connection in a
    // pointer's room rather than their own: spawn starts the task at once, and it moves both out
    // before its first wait, while the caller's objects still live.
    static Task<void> serveConnection(Serving& serving, Worker& worker,
                                      ListenService::Place&& place, Socket&& socket);
    static void shutDownOpen(Worker& worker);

    // Takes a place under the cap into place, if there is room.
    void takePlace(std::optional<ListenService::Place>& place) {
        if (std::optional<ListenService::Place> taken = service->tryTakePlace()) {
            place.emplace(std::move(*taken));
        }
    }
    bool watchListening(Worker& worker) const;
    static void unwatchListening(Worker& worker);
    static void resumeRoom(Worker& worker);
    static void wakeAcceptor(Worker& worker);
    void acceptorEnded(bool failed);

    std::shared_ptr<ListenService> service;
    const Handler handler;
    const SocketHandle listening;
    std::vector<std::unique_ptr<Worker>> workers;
    // Set once accepting must end, or the loops are going.
    std::atomic<bool> closing{false};
    // The accepting tasks still running, and whether one ended at a failure.
    std::atomic<std::size_t> accepting{0};
    std::atomic<bool> acceptFailed{false};
};

bool EventListener::Serving::watchListening(Worker& worker) const {
    if (worker.listeningWatched) {
        return true;
    }
    worker.acceptWatch.handle = listening;
    worker.listeningWatched = worker.loop.watch(worker.acceptWatch) == 0;
    return worker.listeningWatched;
}

void EventListener::Serving::unwatchListening(Worker& worker) {
    if (std::exchange(worker.listeningWatched, false)) {
        worker.loop.unwatch(worker.acceptWatch);
    }
}

void EventListener::Serving::resumeRoom(Worker& worker) {
    if (const std::coroutine_handle<> task = std::exchange(worker.roomWaiter, {})) {
        task.resume();
    }
}

void EventListener::Serving::wakeAcceptor(Worker& worker) {
    if (!worker.accepting) {
        return;
    }
    if (worker.roomWaiter) {
        resumeRoom(worker);
        return;
    }
    // Waiting for the listening socket, or in a pause: the wait ends as if it had timed out.
    const std::coroutine_handle<> task = worker.acceptWatch.waiting;
    unwatchListening(worker);
    if (task) {
        worker.acceptWatch.timedOut = true;
        task.resume();
    }
}

void EventListener::Serving::acceptorEnded(bool failed) {
    if (failed) {
        acceptFailed.store(true);
    }
    if (accepting.fetch_sub(1) != 1) {
        return;
    }
    // The last loop to stop accepting logs what the listen thread of a SocketListener logs.
    if (!acceptFailed.load()) {
        service->acceptFailure(Platform::acceptStoppedError());
    }
    ListenService::logQuietly(Lines::listenThreadStopping);
}

Task<void> EventListener::Serving::acceptConnections(Worker& worker) {
    std::optional<ListenService::Place> place;
    bool failed = false;
    while (!closing.load() && !failed) {
        if (!place) {
            takePlace(place);
        }
        if (!place) {
            // At the cap: peers wait in the backlog until a connection ends.
            unwatchListening(worker);
            worker.waitingForRoom.store(true);
            takePlace(place);
            if (!place) {
                co_await Room{worker};
            }
            worker.waitingForRoom.store(false);
            continue;
        }
        if (!watchListening(worker)) {
            failed = !service->acceptFailure(Platform::lastError());
            continue;
        }
        const bool ready = co_await worker.loop.readiness(worker.acceptWatch, Platform::pollReceive,
                                                          Loop::TimePoint::max());
        if (closing.load()) {
            break;
        }
        if (!ready) {
            failed = !service->acceptFailure(worker.acceptWatch.refused);
            continue;
        }
        const Accepted accepted = acceptPending(worker, place);
        if (accepted == Accepted::end) {
            failed = true;
        } else if (accepted == Accepted::pause) {
            // A passing shortage: the listening socket is left alone for a while, on a timer.
            worker.acceptDelay = ListenService::nextAcceptDelay(worker.acceptDelay);
            const auto until = Loop::Clock::now() + worker.acceptDelay;
            const bool woken = co_await worker.loop.readiness(worker.acceptWatch, 0, until);
            static_cast<void>(woken);
        }
    }
    place.reset();
    unwatchListening(worker);
    worker.accepting = false;
    acceptorEnded(failed);
}

EventListener::Serving::Accepted EventListener::Serving::acceptPending(
    Worker& worker, std::optional<ListenService::Place>& place) {
    for (int i = 0; i < acceptBatch; ++i) {
        if (!place) {
            takePlace(place);
            if (!place) {
                return Accepted::more;
            }
        }
        const SocketHandle accepted = Platform::acceptPending(listening, nullptr, nullptr);
        if (accepted == Platform::invalidSocket) {
            const int error = Platform::lastError();
            // Another loop took it, or nothing is left.
            if (Platform::isWouldBlockError(error)) {
                return Accepted::more;
            }
            return service->acceptFailure(error) ? Accepted::pause : Accepted::end;
        }
        worker.acceptDelay = std::chrono::milliseconds{0};
        Socket connection(accepted);
        try {
            if (!service->admit(connection)) {
                continue;
            }
            // From here the connection counts as running. A drain shuts it down on its loop: a
            // shutdown from another thread would not end its wait on every system, and on
            // Windows it cancels the loop's wait for every socket.
            place->countRunning();
            worker.loop.spawn(
                serveConnection(*this, worker, std::move(*place), std::move(connection)));
            place.reset();
        } catch (const std::exception& error) {
            ListenService::logCaught(Lines::listenThreadCaught, Lines::listenThreadCaughtOther,
                                     error.what());
            place.reset();
            return Accepted::pause;
        } catch (...) {
            ListenService::logCaught(Lines::listenThreadCaught, Lines::listenThreadCaughtOther,
                                     nullptr);
            place.reset();
            return Accepted::pause;
        }
    }
    return Accepted::more;
}

void EventListener::Serving::shutDownOpen(Worker& worker) {
    // A task whose wait ends may end, and leave the set.
    const std::vector<LoopSocket*> open(worker.open.begin(), worker.open.end());
    for (LoopSocket* connection : open) {
        if (worker.open.count(connection) != 0) {
            connection->shutDown();
            worker.loop.endWait(connection->loopWatch());
        }
    }
}

Task<void> EventListener::Serving::serveConnection(Serving& serving, Worker& worker,
                                                   ListenService::Place&& place, Socket&& socket) {
    // Destroyed last: the connection is closed before its place is given back.
    const PlaceBack back(serving, std::move(place));
    LoopSocket connection(worker.loop, std::move(socket));
    if (!connection.validState()) {
        co_return;
    }
    const Open counted(worker, connection);
    try {
        Task<void> served = serving.handler(connection);
        co_await served;
    } catch (const std::exception& error) {
        ListenService::handlerThrew(error.what());
    } catch (...) {
        ListenService::handlerThrew(nullptr);
    }
}

EventListener::EventListener(const Endpoint& endpoint)
    : Acceptor(endpoint), service(std::make_shared<ListenService>()) {}

EventListener::EventListener(TcpPort port, IpVer ipv)
    : EventListener(Endpoint{TcpEndpoint{"", port, ipv}}) {}

#if !defined(_WIN32)
EventListener::EventListener(Inherited /*tag*/, SocketHandle listening)
    : EventListener(TcpPort{0}, IP6) {
    adoptInherited(listening);
}

EventListener EventListener::inherited(SocketHandle listening) {
    return {Inherited{}, listening};
}
#endif

EventListener::~EventListener() {
    report(Lines::listenerDestroyed);
    stopAll();
    shutDown();
    closeListening();
}

void EventListener::stopAll() noexcept {
    serving.reset();
    leftRunning.clear();
}

std::size_t EventListener::workers() const {
    if (workerCount != 0) {
        return workerCount;
    }
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

void EventListener::setConnectionLimit(std::size_t limit) {
    service->setLimit(limit);
}

void EventListener::setAcceptHook(AcceptHook hook) {
    service->setAcceptHook(std::move(hook));
}

bool EventListener::start(Handler handler) {
    // An inherited socket is held from the start; a bound one only once started.
    if ((validState() && !inheritedSocket) || serving) {
        report(Lines::startRefused);
        return false;
    }
    if (inheritedSocket) {
        if (!useInherited()) {
            return false;
        }
    } else {
        Acceptor::bind();
        if (lastResult == notResolved || Acceptor::listen()) {
            return false;
        }
    }
    auto made = std::make_unique<Serving>(service, std::move(handler), handle, workers());
    if (!made->valid()) {
        closeListening();
        return false;
    }
    try {
        made->run();
    } catch (...) {
        made.reset();
        closeListening();
        throw;
    }
    serving = std::move(made);
    return true;
}

bool EventListener::drain(std::chrono::milliseconds grace) {
    if (serving) {
        serving->stopAccepting();
    }
    shutDown();
    closeListening();
    const bool drained = service->drainConnections(grace, [this] {
        if (serving) {
            serving->shutDownConnections();
        }
    });
    if (serving) {
        if (drained) {
            serving->stopLoops();
            serving.reset();
        } else {
            leftRunning.push_back(std::move(serving));
        }
    }
    return drained;
}

std::size_t EventListener::activeConnections() const {
    return service->activeConnections();
}

ListenerCounters EventListener::counters() const {
    return service->counters();
}

}  // namespace Sockets::Async
