// One string exchange over a loopback connection as the programs' conversation makes it: the
// content and its terminator in sends of their own, then the echo received back. Without
// no-delay the terminator waits until the content is acknowledged; with it on at both ends it
// goes out at once.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "sockets/sockets.h"
#include "tests/support/raw_peer.h"

namespace {

void Exchange(benchmark::State& state) {
    const bool noDelay = state.range(0) != 0;
    Sockets::SocketSystem system;
    Sockets::SocketListener listener(0, Sockets::IP4);
    listener.bind();
    listener.listen();
    Sockets::Socket client = TestSupport::rawConnect("127.0.0.1", listener.localPort());
    Sockets::Socket server = listener.accept();
    if (!client.setNoDelay(noDelay) || !server.setNoDelay(noDelay)) {
        state.SkipWithError("no-delay could not be set");
        return;
    }
    // Echoes every string until the client ends its stream.
    std::thread echo([&server] {
        for (;;) {
            const std::string text = server.recvString('\0');
            if (server.getLastResult() != 1) {
                return;
            }
            server.sendString(text, '\0');
        }
    });

    const std::string message = "Hello World #1";
    bool echoed = true;
    for (auto _ : state) {
        echoed = client.sendString(message, '\0') && client.recvString('\0') == message;
        if (!echoed) {
            break;
        }
    }
    client.shutDownSend();
    echo.join();
    if (!echoed) {
        state.SkipWithError("the echo did not come back");
    }
}

BENCHMARK(Exchange)
    ->ArgName("noDelay")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
