// Throughput of the socket library's transfers over one loopback connection, each beside a plain
// loop of the same system calls, so that the ratio to what the system allows shows.

#include "bench/sockets/connection.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t chunkSize = 64 * 1024;
constexpr size_t bulkBytes = size_t{1} << 30;    // 1 GiB per iteration
constexpr size_t stringBytes = size_t{1} << 20;  // about 1 MiB of string messages per iteration

using Bench::Connection;
using Bench::rawSendAll;

// One loopback connection for the whole run.
Connection& connection() {
    static Connection shared;
    return shared;
}

bool rawRecvAll(int fd, char* data, size_t count) {
    while (count > 0) {
        const ssize_t received = ::recv(fd, data, count, 0);
        if (received <= 0) {
            return false;
        }
        data += received;
        count -= static_cast<size_t>(received);
    }
    return true;
}

// Moves `bytes` in 64 KiB chunks: sendChunk on a second thread, recvChunk on this one.
template <typename SendChunk, typename RecvChunk>
void transferChunks(benchmark::State& state, size_t bytes, SendChunk sendChunk,
                    RecvChunk recvChunk) {
    std::vector<char> out(chunkSize, 'x');
    std::vector<char> in(chunkSize);
    for (auto _ : state) {
        std::thread sender([&] {
            for (size_t sent = 0; sent < bytes && sendChunk(out.data()); sent += chunkSize) {
            }
        });
        bool ok = true;
        for (size_t got = 0; got < bytes && ok; got += chunkSize) {
            ok = recvChunk(in.data());
        }
        sender.join();
        if (!ok) {
            state.SkipWithError("receive failed");
            return;
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void LibraryBuffers(benchmark::State& state) {
    Connection& c = connection();
    transferChunks(
        state, bulkBytes, [&](const char* data) { return c.sender.sendBuffer(chunkSize, data); },
        [&](char* data) { return c.receiver.recvBuffer(chunkSize, data); });
}

void RawSendRecv(benchmark::State& state) {
    Connection& c = connection();
    transferChunks(
        state, bulkBytes,
        [&](const char* data) { return rawSendAll(c.senderFd(), data, chunkSize); },
        [&](char* data) { return rawRecvAll(c.receiverFd(), data, chunkSize); });
}

// Receives string messages of state.range(0) bytes, sent as one block from a second thread;
// recvOne returns one message.
template <typename RecvOne>
void receiveStrings(benchmark::State& state, RecvOne recvOne) {
    Connection& c = connection();
    const auto messageLength = static_cast<size_t>(state.range(0));
    const size_t messages = std::max<size_t>(1, stringBytes / (messageLength + 1));
    std::string block;
    for (size_t i = 0; i < messages; ++i) {
        block += std::string(messageLength, 'a') + '\0';
    }
    for (auto _ : state) {
        std::thread sender([&] { rawSendAll(c.senderFd(), block.data(), block.size()); });
        bool ok = true;
        for (size_t i = 0; i < messages; ++i) {
            const std::string message = recvOne(c);
            ok = ok && message.size() == messageLength;
            benchmark::DoNotOptimize(message.data());
        }
        sender.join();
        if (!ok) {
            state.SkipWithError("a message arrived incomplete");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages));
}

void LibraryRecvString(benchmark::State& state) {
    receiveStrings(state, [](Connection& c) { return c.receiver.recvString('\0'); });
}

// The calls recvString made before it looked ahead: one receive of one byte each, up to the
// terminator.
void RawOneByteRecv(benchmark::State& state) {
    receiveStrings(state, [](Connection& c) {
        std::string message;
        char byte = 0;
        while (::recv(c.receiverFd(), &byte, 1, 0) == 1 && byte != '\0') {
            message += byte;
        }
        return message;
    });
}

void configure(benchmark::internal::Benchmark* b) {
    b->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(LibraryBuffers)->Apply(configure);
BENCHMARK(RawSendRecv)->Apply(configure);
// Messages of 14 bytes (the conversation's texts), 1 KiB and 64 KiB.
void messageSizes(benchmark::internal::Benchmark* b) {
    b->Arg(14)->Arg(1024)->Arg(64 * 1024)->Apply(configure);
}

BENCHMARK(LibraryRecvString)->Apply(messageSizes);
BENCHMARK(RawOneByteRecv)->Apply(messageSizes);

}  // namespace

BENCHMARK_MAIN();
