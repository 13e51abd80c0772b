// At the end of every test, waits until the threads it started have ended: a listener's
// connection threads are detached, and one cut off by the end of the test's process in the middle
// of freeing its TLS connection would show as a leak.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "tests/tls/tls_support.h"

namespace {

class ThreadsEnded : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override {
        before = TlsSupport::threadCount();
    }
    void OnTestEnd(const testing::TestInfo& /*test*/) override {
        EXPECT_TRUE(TlsSupport::threadsBackTo(before, std::chrono::seconds(10)))
            << "a thread of the test did not end within 10 s";
    }

    std::size_t before = 0;
};

const bool registered = [] {
    // ThreadSanitizer starts a thread of its own with the process's first new thread, and keeps
    // it: start that first thread here, so that no test counts it as one it left running.
    std::thread([] {}).join();
    // GoogleTest on Windows gives each thread that first keeps a trace a thread of its own that
    // watches for its end, for as long as it runs: start the main thread's watcher here too.
    { SCOPED_TRACE("before the first test"); }
    testing::UnitTest::GetInstance()->listeners().Append(new ThreadsEnded);
    return true;
}();

}  // namespace
