// At the end of every test, waits until the threads it started have ended: a listener's
// connection threads are detached, and one cut off by the end of the test's process in the middle
// of freeing its TLS connection would show as a leak.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

namespace {

std::size_t threadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

class ThreadsEnded : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override { before = threadCount(); }
    void OnTestEnd(const testing::TestInfo& /*test*/) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (threadCount() > before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_LE(threadCount(), before) << "a thread of the test did not end within 10 s";
    }

    std::size_t before = 0;
};

const bool registered = [] {
    // ThreadSanitizer starts a thread of its own with the process's first new thread, and keeps
    // it: start that first thread here, so that no test counts it as one it left running.
    std::thread([] {}).join();
    testing::UnitTest::GetInstance()->listeners().Append(new ThreadsEnded);
    return true;
}();

}  // namespace
