#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <streambuf>

#include <pthread.h>
#include <string>
#include <vector>

namespace LoggingTest {

// A stream buffer for the logger to print into. It records what is inserted and every flush, can
// hold the writer inside an insertion until released, and sees each writer thread that printed
// into it end (through a per-thread object that the thread's exit destroys).
class RecordingBuffer : public std::streambuf {
  public:
    static constexpr std::chrono::seconds patience{30};

    // Everything inserted so far.
    std::string text() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->text;
    }

    // For each flush so far, how many bytes had been inserted when it came.
    std::vector<size_t> flushes() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->flushes;
    }

    // Waits until a flush comes after at least count bytes.
    bool waitForFlushAfter(size_t count) const {
        std::unique_lock<std::mutex> lock(state->mutex);
        return state->changed.wait_for(lock, patience, [&] {
            return !state->flushes.empty() && state->flushes.back() >= count;
        });
    }

    // How many distinct threads have inserted into this buffer.
    size_t writerThreads() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->writers;
    }

    // Waits until count of the threads that inserted here have ended.
    bool waitForWritersEnded(size_t count) const {
        std::unique_lock<std::mutex> lock(state->mutex);
        return state->changed.wait_for(lock, patience,
                                       [&] { return state->writersEnded >= count; });
    }

    // The next insertion is recorded and then blocks until release().
    void holdNextInsertion() {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->holdNext = true;
    }

    bool waitUntilHeld() const {
        std::unique_lock<std::mutex> lock(state->mutex);
        return state->changed.wait_for(lock, patience, [&] { return state->holding; });
    }

    bool isHeld() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->holding;
    }

    void release() {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->holdNext = false;
            state->holding = false;
        }
        state->changed.notify_all();
    }

  protected:
    // The writer inserts what it prints at once as one string, which reaches the buffer here.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        std::unique_lock<std::mutex> lock(state->mutex);
        noteWriterThread();
        state->text.append(data, static_cast<size_t>(count));
        if (state->holdNext) {
            state->holdNext = false;
            state->holding = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return !state->holding; });
        }
        return count;
    }

    int sync() override {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->flushes.push_back(state->text.size());
        }
        state->changed.notify_all();
        return 0;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string text;
        std::vector<size_t> flushes;
        size_t writers = 0;
        size_t writersEnded = 0;
        bool holdNext = false;
        bool holding = false;
    };

    // Shared so that a writer thread that ends after the buffer is gone touches nothing freed.
    struct ExitWatch {
        std::vector<std::shared_ptr<State>> watched;
        ~ExitWatch() {
            for (const std::shared_ptr<State>& s : watched) {
                {
                    std::lock_guard<std::mutex> lock(s->mutex);
                    ++s->writersEnded;
                }
                s->changed.notify_all();
            }
        }
    };

    // The watch is held through thread-specific data rather than as a thread_local object: with
    // the emulated thread-local storage of the Windows toolchain, a thread_local's storage can be
    // freed before its destructor has run.
    static pthread_key_t exitWatchKey() {
        static const pthread_key_t key = [] {
            pthread_key_t created{};
            pthread_key_create(&created,
                               [](void* watch) { delete static_cast<ExitWatch*>(watch); });
            return created;
        }();
        return key;
    }

    // Keyed by the per-thread watch, not by thread id: a new thread may reuse an ended one's id.
    void noteWriterThread() {
        auto* watch = static_cast<ExitWatch*>(pthread_getspecific(exitWatchKey()));
        if (watch == nullptr) {
            watch = new ExitWatch;
            pthread_setspecific(exitWatchKey(), watch);
        }
        if (std::find(watch->watched.begin(), watch->watched.end(), state) ==
            watch->watched.end()) {
            watch->watched.push_back(state);
            ++state->writers;
        }
    }

    std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace LoggingTest
