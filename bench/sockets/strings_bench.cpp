// Terminated strings received over a loopback connection, in messages per second: by
// Socket::recvString, by SocketReader (with one terminator and with two), by an event loop's
// LoopSocket (each message awaited by a coroutine on the loop), by asio's read_until with
// a dynamic string buffer (when asio's header was found at configure time) and by a plain loop of
// bulk receives that takes the same bytes without looking at them. A sender on a thread of its own
// keeps the connection full.
//
// Then one-byte commands, each under the deadlines of a server's idle and message limits.
//
// Then string round trips, one message each way per iteration, to weigh how sendString hands the
// content and the terminator to the system: the library's sendString beside two plain sends and
// two sends whose first one says that more follows, with Nagle's algorithm on and off.
//
//   sockets_strings_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/sockets/connection.h"
#include "bench/sockets/messages.h"
#include "sockets/event/loop.h"
#include "sockets/event/loop_socket.h"
#include "sockets/event/task.h"

#if SOCKETS_BENCH_ASIO
#include <asio.hpp>
#endif

namespace {

constexpr size_t chunkSize = 64 * 1024;

using Bench::Connection;
using Bench::messageBlock;
using Bench::messagesPerBlock;
using Bench::rawSendAll;
using Bench::receiveEach;

// The messages of one block per iteration; the sender's thread sends exactly as many blocks as
// there are iterations. receiveBlock(connection, length, count) returns false on any fault.
template <typename Setup>
void receiveMessages(benchmark::State& state, Setup setup) {
    const auto length = static_cast<size_t>(state.range(0));
    const size_t count = messagesPerBlock(length);
    const std::string block = messageBlock(length);
    Connection c;
    auto receiveBlock = setup(c);
    const benchmark::IterationCount blocks = state.max_iterations;
    std::thread sender([&] {
        for (benchmark::IterationCount i = 0; i < blocks; ++i) {
            if (!rawSendAll(c.senderFd(), block.data(), block.size())) {
                return;
            }
        }
    });
    bool ok = true;
    for (auto _ : state) {
        if (!receiveBlock(c, length, count)) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        // Wakes a sender blocked on a full connection.
        c.receiver.shutDown();
    }
    sender.join();
    if (!ok) {
        state.SkipWithError("a message arrived wrong");
        return;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}

void SocketRecvString(benchmark::State& state) {
    receiveMessages(state, [](Connection&) {
        return [](Connection& c, size_t length, size_t count) {
            return receiveEach(length, count, [&] { return c.receiver.recvString('\0'); });
        };
    });
}

void Reader(benchmark::State& state) {
    receiveMessages(state, [](Connection& c) {
        return [reader = std::make_unique<Sockets::SocketReader>(c.receiver)](
                   Connection&, size_t length, size_t count) {
            return receiveEach(length, count, [&] { return reader->recvString('\0'); });
        };
    });
}

// The same messages through a reader told to end a message at a line end or a zero byte.
void ReaderEitherTerminator(benchmark::State& state) {
    receiveMessages(state, [](Connection& c) {
        return [reader = std::make_unique<Sockets::SocketReader>(c.receiver)](
                   Connection&, size_t length, size_t count) {
            const Sockets::Terminators lineOrZero{'\n', '\0'};
            return receiveEach(length, count, [&] { return reader->recvString(lineOrZero); });
        };
    });
}

// The receiving end taken into an event loop: each block is one task on the loop that awaits its
// messages one by one, as a handler in the event mode does.
struct LoopEnd {
    Sockets::Async::Loop loop;
    Sockets::Async::LoopSocket socket;
    explicit LoopEnd(int descriptor) : socket(loop, Sockets::Socket(descriptor)) {}
};

Sockets::Async::Task<void> receiveOnLoop(LoopEnd& end, size_t length, size_t count, bool& ok) {
    for (size_t i = 0; i < count; ++i) {
        const std::string message = co_await end.socket.recvString('\0');
        if (message.size() != length) {
            ok = false;
            break;
        }
        benchmark::DoNotOptimize(message.data());
    }
    end.loop.stop();
}

void LoopRecvString(benchmark::State& state) {
    receiveMessages(state, [](Connection& c) {
        // A descriptor of its own for the loop socket, which closes it.
        auto end = std::make_unique<LoopEnd>(::dup(c.receiverFd()));
        return [end = std::move(end)](Connection&, size_t length, size_t count) {
            bool ok = end->socket.validState();
            if (ok) {
                end->loop.spawn(receiveOnLoop(*end, length, count, ok));
                ok = end->loop.run() && ok;
            }
            return ok;
        };
    });
}

#if SOCKETS_BENCH_ASIO
// read_until as its users write it: a std::string that holds what was read ahead, the message
// copied out of it and erased from its front.
struct AsioEnd {
    asio::io_context context;
    asio::ip::tcp::socket socket{context};
    std::string buffer;
};

void AsioReadUntil(benchmark::State& state) {
    receiveMessages(state, [](Connection& c) {
        auto end = std::make_unique<AsioEnd>();
        // A descriptor of its own for asio, which closes it.
        end->socket.assign(asio::ip::tcp::v4(), ::dup(c.receiverFd()));
        return [end = std::move(end)](Connection&, size_t length, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                asio::error_code error;
                const size_t n =
                    asio::read_until(end->socket, asio::dynamic_buffer(end->buffer), '\0', error);
                if (error || n != length + 1) {
                    return false;
                }
                const std::string message = end->buffer.substr(0, n - 1);
                end->buffer.erase(0, n);
                benchmark::DoNotOptimize(message.data());
            }
            return true;
        };
    });
}
#endif

// The same bytes in 64 KiB receives, nothing looked at.
void RawBulkRecv(benchmark::State& state) {
    std::vector<char> chunk(chunkSize);
    receiveMessages(state, [&chunk](Connection&) {
        return [&chunk](Connection& c, size_t length, size_t count) {
            size_t remaining = count * (length + 1);
            while (remaining > 0) {
                const ssize_t got =
                    ::recv(c.receiverFd(), chunk.data(), std::min(remaining, chunkSize), 0);
                if (got <= 0) {
                    return false;
                }
                remaining -= static_cast<size_t>(got);
            }
            benchmark::DoNotOptimize(chunk.data());
            return true;
        };
    });
}

// One string of state.range(0) bytes each way per iteration: this end sends it, the far end
// receives it and sends it back the same way. With state.range(1) set, both ends turn Nagle's
// algorithm off.
template <typename Send>
void roundTrips(benchmark::State& state, Send send) {
    const std::string message(static_cast<size_t>(state.range(0)), 'm');
    Connection c;
    if (state.range(1) != 0 && !(c.sender.setNoDelay(true) && c.receiver.setNoDelay(true))) {
        state.SkipWithError("no-delay could not be set");
        return;
    }
    std::thread echo([&] {
        Sockets::SocketReader reader(c.receiver);
        for (;;) {
            const std::string text = reader.recvString('\0');
            if (reader.getLastResult() != 1 || !send(c.receiver, text)) {
                return;
            }
        }
    });
    Sockets::SocketReader reader(c.sender);
    bool ok = true;
    for (auto _ : state) {
        if (!send(c.sender, message) || reader.recvString('\0') != message) {
            ok = false;
            break;
        }
    }
    c.sender.shutDownSend();
    echo.join();
    if (!ok) {
        state.SkipWithError("an echo arrived wrong");
        return;
    }
    state.SetItemsProcessed(state.iterations());
}

void SendString(benchmark::State& state) {
    roundTrips(state, [](Sockets::Socket& s, const std::string& text) {
        return s.sendString(text, '\0');
    });
}

// The content and the terminator in two sends, as sendString makes them; with moreFlag on the
// content's send, the terminator's send pushes both out in one segment.
template <int moreFlag>
void TwoSends(benchmark::State& state) {
    roundTrips(state, [](Sockets::Socket& s, const std::string& text) {
        const int fd = s.getHandle();
        const char terminator = '\0';
        return (text.empty() || rawSendAll(fd, text.data(), text.size(), moreFlag)) &&
               rawSendAll(fd, &terminator, 1);
    });
}

// One-byte commands, each behind its own limits as a server with idle and message limits reads
// them: a deadline for the first byte, taken alone, then another for the rest of the message.
// Beside them, the same commands by one bounded recvString each with no deadline, and by a
// reader under the same deadlines.
constexpr size_t commandBound = 64 * 1024;

std::chrono::steady_clock::time_point secondsFromNow(int seconds) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

void CommandRecvString(benchmark::State& state) {
    receiveMessages(state, [](Connection&) {
        return [](Connection& c, size_t length, size_t count) {
            return receiveEach(length, count,
                               [&] { return c.receiver.recvString('\0', commandBound); });
        };
    });
}

void CommandUnderDeadlines(benchmark::State& state) {
    receiveMessages(state, [](Connection&) {
        return [](Connection& c, size_t length, size_t count) {
            return receiveEach(length, count, [&] {
                char first = '\0';
                c.receiver.setReceiveDeadline(secondsFromNow(60));
                if (c.receiver.recvSome(1, &first) != 1) {
                    return std::string();
                }
                c.receiver.setReceiveDeadline(secondsFromNow(30));
                return first + c.receiver.recvString('\0', commandBound - 1);
            });
        };
    });
}

void CommandReaderUnderDeadlines(benchmark::State& state) {
    receiveMessages(state, [](Connection& c) {
        return [reader = std::make_unique<Sockets::SocketReader>(c.receiver)](
                   Connection& connection, size_t length, size_t count) {
            return receiveEach(length, count, [&] {
                connection.receiver.setReceiveDeadline(secondsFromNow(30));
                return reader->recvString('\0', commandBound);
            });
        };
    });
}

void messageSizes(benchmark::internal::Benchmark* b) {
    b->ArgName("bytes")->Arg(14)->Arg(1024)->Arg(64 * 1024)->UseRealTime();
}

void roundTripCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bytes", "nodelay"});
    for (const int64_t noDelay : {0, 1}) {
        for (const int64_t bytes : {0, 14, 1024}) {
            b->Args({bytes, noDelay});
        }
    }
    b->UseRealTime();
}

BENCHMARK(SocketRecvString)->Apply(messageSizes);
BENCHMARK(Reader)->Apply(messageSizes);
BENCHMARK(ReaderEitherTerminator)->Apply(messageSizes);
BENCHMARK(LoopRecvString)->Apply(messageSizes);
#if SOCKETS_BENCH_ASIO
BENCHMARK(AsioReadUntil)->Apply(messageSizes);
#endif
BENCHMARK(RawBulkRecv)->Apply(messageSizes);

BENCHMARK(CommandRecvString)->ArgName("bytes")->Arg(1)->UseRealTime();
BENCHMARK(CommandUnderDeadlines)->ArgName("bytes")->Arg(1)->UseRealTime();
BENCHMARK(CommandReaderUnderDeadlines)->ArgName("bytes")->Arg(1)->UseRealTime();

BENCHMARK(SendString)->Apply(roundTripCases);
BENCHMARK(TwoSends<0>)->Apply(roundTripCases);
BENCHMARK(TwoSends<MSG_MORE>)->Apply(roundTripCases);

}  // namespace

BENCHMARK_MAIN();
