// The listener as a server meets it: connections accepted, served by a handler on a thread of
// their own and closed, one after another; and a drain that ends handlers stuck in a receive.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sockets/sockets.h"
#include "tests/support/raw_peer.h"

namespace {

// Answers one string and returns, so the server's side closes first.
struct AnswerOnce {
    void operator()(Sockets::Socket&& s) const { s.sendString(s.recvString('\0'), '\0'); }
};

// Connect, one string there and back, close: items are connections served.
void ConnectionsServed(benchmark::State& state) {
    Sockets::SocketSystem system;
    Sockets::SocketListener listener(0, Sockets::IP4);
    if (!listener.start(AnswerOnce{})) {
        state.SkipWithError("the listener did not start");
        return;
    }
    const std::uint16_t port = listener.localPort().number();
    for (auto _ : state) {
        Sockets::Socket client = TestSupport::rawConnect("127.0.0.1", port);
        if (!client.sendString("x", '\0') || client.recvString('\0') != "x") {
            state.SkipWithError("a connection was not served");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Blocked in a receive until its connection is shut down.
struct Stuck {
    void operator()(Sockets::Socket&& s) const { s.recvString('\0'); }
};

// drain(0) with range(0) handlers stuck in a receive: the time from the call to the return,
// when every handler has ended.
void DrainStuck(benchmark::State& state) {
    Sockets::SocketSystem system;
    const auto stuck = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Sockets::SocketListener listener(0, Sockets::IP4);
        if (!listener.start(Stuck{})) {
            state.SkipWithError("the listener did not start");
            return;
        }
        std::vector<Sockets::Socket> clients;
        for (std::size_t i = 0; i < stuck; ++i) {
            clients.push_back(TestSupport::rawConnect("127.0.0.1", listener.localPort()));
        }
        for (int i = 0; i < 10000 && listener.activeConnections() < stuck; ++i) {
            Sockets::sleepFor(1);
        }
        const auto started = std::chrono::steady_clock::now();
        const bool drained = listener.drain(std::chrono::milliseconds(0));
        const auto took = std::chrono::steady_clock::now() - started;
        if (!drained) {
            state.SkipWithError("the drain left connections running");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}

}  // namespace

BENCHMARK(ConnectionsServed)->Unit(benchmark::kMicrosecond);
BENCHMARK(DrainStuck)->Arg(1)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
