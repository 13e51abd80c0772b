// What logging costs: the caller's side of logWrite with 1 to 8 producer threads, and how many
// messages per second the writer thread gets through. The writer prints into a stream that
// discards its input, so the console's own speed is left out.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

#include "logging/logger.h"

namespace {

// A log line of the usual length: long enough that its copy is a heap allocation.
const std::string message = "\n  -- a progress message of typical length, 0123456789";

// Discards what it is given. While held, an insertion waits for release, so a backlog can be
// queued behind the writer before it is timed.
class DiscardingBuffer : public std::streambuf {
  public:
    void hold() { held.store(true); }

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held.store(false);
        }
        released.notify_all();
    }

  protected:
    std::streamsize xsputn(const char*, std::streamsize count) override {
        if (held.load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [this] { return !held.load(); });
        }
        return count;
    }

    int_type overflow(int_type c) override { return traits_type::not_eof(c); }

  private:
    std::atomic<bool> held{false};
    std::mutex mutex;
    std::condition_variable released;
};

DiscardingBuffer discarding;
std::ostream discardingStream(&discarding);

void startGlobalLogger(const benchmark::State&) {
    logAttach(&discardingStream);
    logStart();
}

void stopGlobalLogger(const benchmark::State&) {
    globalLogger.stop("");
    logAttach(nullptr);
}

void BM_LogWrite(benchmark::State& state) {
    for (auto _ : state) {
        logWrite(message);
    }
    // Wall time per call as one producer sees it: the time divided by that thread's calls.
    state.counters["per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           static_cast<benchmark::Counter::Flags>(
                               benchmark::Counter::kAvgThreadsRate | benchmark::Counter::kInvert));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogWrite)
    ->Setup(startGlobalLogger)
    ->Teardown(stopGlobalLogger)
    ->ThreadRange(1, 8)
    ->UseRealTime();

// The writer drains a backlog queued while it was held; timed from its release until stop has
// seen the last message printed.
void BM_WriterThroughput(benchmark::State& state) {
    const auto backlog = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        DiscardingBuffer buffer;
        std::ostream stream(&buffer);
        auto logger = std::make_unique<Logger>();
        logger->attach(&stream);
        buffer.hold();
        logger->start();
        for (size_t i = 0; i < backlog; ++i) {
            logger->write(message);
        }
        const auto begin = std::chrono::steady_clock::now();
        buffer.release();
        logger->stop("");
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(backlog));
}
BENCHMARK(BM_WriterThroughput)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
