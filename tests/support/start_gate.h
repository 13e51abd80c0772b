#pragma once

#include <condition_variable>
#include <mutex>

namespace TestSupport {

// Holds a number of threads until all of them have arrived, so that they start together.
// std::latch is not used: in the Windows build (libstdc++ 12, whose atomic waits have no futex
// there) a waiting thread now and then missed the last arrival and hung.
class StartGate {
  public:
    explicit StartGate(int count) : left(count) {}

    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        if (--left == 0) {
            allArrived.notify_all();
            return;
        }
        allArrived.wait(lock, [this] { return left == 0; });
    }

  private:
    std::mutex mutex;
    std::condition_variable allArrived;
    int left;
};

}  // namespace TestSupport
