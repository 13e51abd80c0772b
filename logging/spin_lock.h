#pragma once

/// @file
/// A lock for critical sections of a few instructions.

#include <atomic>
#include <thread>

/// A mutual-exclusion lock that spins rather than sleeping: for sections far shorter than a sleep
/// and a wake-up in the kernel. A waiter that has spun for a while yields its processor, so a
/// holder that was preempted gets to run. Meets the standard Lockable requirements.
class SpinLock {
  public:
    /// Takes the lock, spinning (then yielding) while another thread holds it.
    void lock() noexcept {
        while (held.exchange(true, std::memory_order_acquire)) {
            // Wait on a plain load, so waiters do not keep taking the holder's cache line.
            for (int spins = 0; held.load(std::memory_order_relaxed); ++spins) {
                if (spins < spinsBeforeYield) {
                    pause();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }

    /// Takes the lock if it is free; true when taken.
    bool try_lock() noexcept { return !held.exchange(true, std::memory_order_acquire); }

    /// Gives the lock back.
    void unlock() noexcept { held.store(false, std::memory_order_release); }

    /// Tells the processor that this is a spin-wait loop; elsewhere the tries follow each other
    /// at once.
    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

  private:
    static constexpr int spinsBeforeYield = 64;

    std::atomic<bool> held{false};
};
