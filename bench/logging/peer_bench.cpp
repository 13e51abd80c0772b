// The logger against spdlog's asynchronous logger, side by side in one run: 1, 4 and 8 producer
// threads each write their share of the same messages, and the clock runs from their start until
// everything they wrote has reached the sink. Both sides print into a sink that discards its input
// and only counts it, so the console's own speed is left out.
//
// spdlog is set up as its asynchronous factory sets it up: a thread pool of one worker thread with
// its usual queue of 8192 messages, the block overflow policy (a producer waits for room, so no
// message is lost; the library's own queue is unbounded and loses nothing either), and a sink that
// formats nothing, like its null sink. A message is handed over as a string view, so spdlog copies
// it without formatting, as the logger copies its string.
//
// Beside the rate, peak_queue is the longest backlog seen between the producers and the sink,
// sampled every 100 microseconds: with an unbounded queue it shows whether the writer keeps up.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"

namespace {

// A log line of the usual length: long enough that its copy is a heap allocation.
const std::string message = "\n  -- a progress message of typical length, 0123456789";

// Messages per iteration, shared among the producers.
constexpr std::int64_t totalMessages = 1 << 20;

// Each producer's count of messages written, on a cache line of its own.
struct alignas(64) ProducerCount {
    std::atomic<std::int64_t> written{0};
};

// The logger's sink: discards and counts what the writer inserts.
class CountingBuffer : public std::streambuf {
  public:
    std::int64_t count() const { return inserted.load(std::memory_order_relaxed); }

  protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        inserted.store(inserted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return n;
    }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }

  private:
    std::atomic<std::int64_t> inserted{0};
};

// spdlog's sink: like its null sink (no mutex, no formatting), and it counts.
class CountingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    std::int64_t count() const { return received.load(std::memory_order_relaxed); }

  protected:
    void sink_it_(const spdlog::details::log_msg&) override {
        received.store(received.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void flush_() override {}

  private:
    std::atomic<std::int64_t> received{0};
};

// One timed run: producers write their share through write(i) on threads started together,
// then drain() waits until the sink has everything. Returns the seconds from the producers'
// start until drain() returned; peakQueue gets the longest backlog the sampler saw.
template <typename Write, typename Drain, typename Sunk>
double timedRun(int producers, Write write, Drain drain, Sunk sunk, std::int64_t& peakQueue) {
    const std::int64_t share = totalMessages / producers;
    std::vector<ProducerCount> counts(static_cast<size_t>(producers));
    std::latch ready(producers + 1);
    std::atomic<bool> sampling{true};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            std::atomic<std::int64_t>& written = counts[static_cast<size_t>(p)].written;
            ready.arrive_and_wait();
            for (std::int64_t i = 0; i < share; ++i) {
                write();
                written.store(i + 1, std::memory_order_relaxed);
            }
        });
    }
    peakQueue = 0;
    std::thread sampler([&] {
        while (sampling.load(std::memory_order_relaxed)) {
            std::int64_t queued = -sunk();
            for (const ProducerCount& c : counts) {
                queued += c.written.load(std::memory_order_relaxed);
            }
            peakQueue = std::max(peakQueue, queued);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    const auto begin = std::chrono::steady_clock::now();
    ready.arrive_and_wait();
    for (std::thread& t : threads) {
        t.join();
    }
    drain();
    const auto end = std::chrono::steady_clock::now();
    sampling.store(false);
    sampler.join();
    return std::chrono::duration<double>(end - begin).count();
}

void report(benchmark::State& state, std::int64_t peak, bool complete) {
    if (!complete) {
        state.SkipWithError("the sink did not receive every message");
    }
    state.SetItemsProcessed(state.iterations() * totalMessages);
    state.counters["peak_queue"] = benchmark::Counter(static_cast<double>(peak));
}

void BM_Logger(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    std::int64_t peak = 0;
    bool complete = true;
    for (auto _ : state) {
        CountingBuffer buffer;
        std::ostream stream(&buffer);
        logAttach(&stream);
        logStart();
        std::int64_t iterationPeak = 0;
        const double seconds = timedRun(
            producers, [] { logWrite(message); }, [] { globalLogger.stop(""); },
            [&] { return buffer.count(); }, iterationPeak);
        logAttach(nullptr);
        state.SetIterationTime(seconds);
        peak = std::max(peak, iterationPeak);
        complete = complete && buffer.count() == totalMessages / producers * producers;
    }
    report(state, peak, complete);
}

void BM_Spdlog(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const spdlog::string_view_t text(message);
    std::int64_t peak = 0;
    bool complete = true;
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        auto pool = std::make_shared<spdlog::details::thread_pool>(
            spdlog::details::default_async_q_size, 1);
        auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                             spdlog::async_overflow_policy::block);
        std::int64_t iterationPeak = 0;
        const double seconds = timedRun(
            producers, [&] { logger->log(spdlog::level::info, text); },
            // The pool's destruction lets its worker finish the queue and joins it.
            [&] {
                logger.reset();
                pool.reset();
            },
            [&] { return sink->count(); }, iterationPeak);
        state.SetIterationTime(seconds);
        peak = std::max(peak, iterationPeak);
        complete = complete && sink->count() == totalMessages / producers * producers;
    }
    report(state, peak, complete);
}

BENCHMARK(BM_Logger)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spdlog)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
