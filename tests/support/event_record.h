#pragma once

// The library's events as a test sees them, and a listener waited on until its connections end.

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "sockets/events.h"

namespace TestSupport {

// Records every library event while it lives, in order; the handler is cleared when it goes, so
// that no event reaches it afterwards.
class EventRecord {
  public:
    EventRecord() {
        Sockets::setEventHandler([this](const Sockets::Event& event) { add(event); });
    }
    ~EventRecord() { Sockets::clearEventHandler(); }
    EventRecord(const EventRecord&) = delete;
    EventRecord& operator=(const EventRecord&) = delete;

    // What a handler of the test's own calls to record an event here.
    void add(const Sockets::Event& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<Sockets::Event> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

  private:
    std::mutex mutex;
    std::vector<Sockets::Event> events;
};

// Waits, up to limit, until the listener's counters show no connection running.
template <typename Listener>
bool settled(const Listener& listener, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (listener.counters().running != 0) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace TestSupport
