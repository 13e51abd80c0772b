// The logger against spdlog's asynchronous logger, side by side in one run, as a user meets them:
// both print into a std::ofstream's or spdlog's basic file sink's file, on a real file in the
// temporary folder and on /dev/null.
//
// - Throughput: 1, 4 and 8 producer threads each write their share of 2^20 messages; the clock
//   runs from their start until everything they wrote has been printed and flushed (logStop; for
//   spdlog, the destruction of its logger and thread pool, which drains the queue, joins the
//   worker and closes the file).
// - The caller's cost: one producer times each of its calls; median and 99th percentile, in
//   nanoseconds, of the call alone (the cost of reading the clock twice, measured beside it, is
//   taken off each sample).
// - Idle latency: a message logged while the logger is idle, until its bytes are in the file.
//
// spdlog is set up as its asynchronous factory sets it up: a thread pool of one worker with its
// usual queue of 8192 messages and the block overflow policy (a producer waits for room, so no
// message is lost, as none is in the logger), and its basic file sink. Its pattern is the bare
// message with no line end, so both write the same bytes; a message is handed over as a string
// view, so spdlog copies it without formatting, as the logger copies its string.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

// A log line of the usual length: long enough that its copy is a heap allocation.
const std::string message = "\n  -- a progress message of typical length, 0123456789";

// Messages per iteration of the throughput cases, shared among the producers.
constexpr std::int64_t totalMessages = 1 << 20;

// The sinks: argument 0 a real file, 1 /dev/null.
std::string sinkPath(std::int64_t sink) {
    if (sink == 1) {
        return "/dev/null";
    }
    return (std::filesystem::temp_directory_path() / "logging_peer_bench.log").string();
}

const char* sinkName(std::int64_t sink) {
    return sink == 1 ? "/dev/null" : "file";
}

// Runs write() share times on each of producers threads started together, then drain(); returns
// the seconds from the start until drain() returned.
template <typename Write, typename Drain>
double timedRun(int producers, Write write, Drain drain) {
    const std::int64_t share = totalMessages / producers;
    std::latch ready(producers + 1);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            ready.arrive_and_wait();
            for (std::int64_t i = 0; i < share; ++i) {
                write();
            }
        });
    }
    const auto begin = Clock::now();
    ready.arrive_and_wait();
    for (std::thread& t : threads) {
        t.join();
    }
    drain();
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

std::shared_ptr<spdlog::async_logger> makeSpdlog(
    const std::string& path, const std::shared_ptr<spdlog::details::thread_pool>& pool) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                         spdlog::async_overflow_policy::block);
    logger->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    return logger;
}

std::uintmax_t sizeOf(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// Checks that the file holds every message written, once the run is over.
void checkComplete(benchmark::State& state, const std::string& path, int producers) {
    if (path == "/dev/null") {
        return;
    }
    const auto expected =
        static_cast<std::uintmax_t>(totalMessages / producers * producers) * message.size();
    if (sizeOf(path) != expected) {
        state.SkipWithError("the file does not hold every message");
    }
}

void BM_Logger(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const std::string path = sinkPath(state.range(1));
    for (auto _ : state) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        logAttach(&file);
        logStart();
        state.SetIterationTime(timedRun(
            producers, [] { logWrite(message); }, [] { logStop(); }));
        logDetach();
        file.close();
        checkComplete(state, path, producers);
    }
    state.SetItemsProcessed(state.iterations() * totalMessages);
    state.SetLabel(sinkName(state.range(1)));
}

void BM_Spdlog(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const std::string path = sinkPath(state.range(1));
    const spdlog::string_view_t text(message);
    for (auto _ : state) {
        auto pool = std::make_shared<spdlog::details::thread_pool>(
            spdlog::details::default_async_q_size, 1);
        auto logger = makeSpdlog(path, pool);
        state.SetIterationTime(timedRun(
            producers, [&] { logger->log(spdlog::level::info, text); },
            [&] {
                logger.reset();
                pool.reset();
            }));
        checkComplete(state, path, producers);
    }
    state.SetItemsProcessed(state.iterations() * totalMessages);
    state.SetLabel(sinkName(state.range(1)));
}

// The median cost of reading the clock twice, which every timed call's sample includes.
double clockCost() {
    std::vector<double> samples(100000);
    for (double& s : samples) {
        const auto a = Clock::now();
        const auto b = Clock::now();
        s = std::chrono::duration<double, std::nano>(b - a).count();
    }
    std::nth_element(samples.begin(), samples.begin() + 50000, samples.end());
    return samples[50000];
}

// Times each of totalMessages calls of write() and sets the counters median_ns and p99_ns.
template <typename Write>
void callerCost(benchmark::State& state, Write write) {
    std::vector<double> samples(static_cast<size_t>(totalMessages));
    const double overhead = clockCost();
    for (double& s : samples) {
        const auto a = Clock::now();
        write();
        const auto b = Clock::now();
        s = std::chrono::duration<double, std::nano>(b - a).count() - overhead;
    }
    const auto at = [&](double fraction) {
        const auto n = static_cast<std::ptrdiff_t>(fraction * static_cast<double>(samples.size()));
        std::nth_element(samples.begin(), samples.begin() + n, samples.end());
        return samples[static_cast<size_t>(n)];
    };
    state.counters["median_ns"] = at(0.5);
    state.counters["p99_ns"] = at(0.99);
    state.counters["clock_ns"] = overhead;
}

void BM_LoggerCallerCost(benchmark::State& state) {
    const std::string path = sinkPath(0);
    for (auto _ : state) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        logAttach(&file);
        logStart();
        callerCost(state, [] { logWrite(message); });
        logStop();
        logDetach();
    }
}

void BM_SpdlogCallerCost(benchmark::State& state) {
    const std::string path = sinkPath(0);
    const spdlog::string_view_t text(message);
    for (auto _ : state) {
        auto pool = std::make_shared<spdlog::details::thread_pool>(
            spdlog::details::default_async_q_size, 1);
        auto logger = makeSpdlog(path, pool);
        callerCost(state, [&] { logger->log(spdlog::level::info, text); });
        logger.reset();
        pool.reset();
    }
}

// A message logged after 2 ms of quiet, until the file has grown by its bytes: median and 99th
// percentile of 500, in microseconds.
void BM_LoggerIdleLatency(benchmark::State& state) {
    const std::string path = sinkPath(0);
    for (auto _ : state) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        logAttach(&file);
        logStart();
        std::vector<double> samples;
        std::uintmax_t size = 0;
        for (int i = 0; i < 500; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto begin = Clock::now();
            logWrite(message);
            const auto deadline = begin + std::chrono::seconds(1);
            while (sizeOf(path) < size + message.size() && Clock::now() < deadline) {
            }
            samples.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            size += message.size();
        }
        logStop();
        logDetach();
        std::sort(samples.begin(), samples.end());
        state.counters["median_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[samples.size() * 99 / 100];
        state.counters["max_us"] = samples.back();
    }
}

void throughputArgs(benchmark::internal::Benchmark* b) {
    for (const std::int64_t sink : {0, 1}) {
        for (const std::int64_t producers : {1, 4, 8}) {
            b->Args({producers, sink});
        }
    }
    b->ArgNames({"producers", "sink"})->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Logger)->Apply(throughputArgs);
BENCHMARK(BM_Spdlog)->Apply(throughputArgs);
BENCHMARK(BM_LoggerCallerCost)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpdlogCallerCost)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoggerIdleLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
