#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace TestSupport {

// A stream buffer that collects what is written to it and wakes threads waiting for a text.
class CollectingBuffer : public std::streambuf {
  public:
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        return collected;
    }

    // Waits until the collected text contains needle (at or after position from); true if it did.
    bool waitFor(const std::string& needle, std::chrono::milliseconds limit, size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            return collected.size() >= from && collected.find(needle, from) != std::string::npos;
        });
    }

  protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }

    // The logger inserts whole messages, so a marker arrives here whole, among the others.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const std::string_view text(data, static_cast<size_t>(count));
            for (size_t at = 0; at < text.size();) {
                const size_t marker = text.find(markerByte, at);
                collected.append(text.substr(at, marker - at));
                if (marker == std::string_view::npos) {
                    break;
                }
                const size_t end = text.find(markerEnd, marker);
                const size_t next = end == std::string_view::npos ? text.size() : end + 1;
                markersSeen.append(text.substr(marker, next - marker));
                at = next;
            }
        }
        changed.notify_all();
        return count;
    }

  public:
    // Messages that begin with this byte and end with markerEnd mark progress and are not
    // collected.
    static constexpr char markerByte = '\x01';
    static constexpr char markerEnd = ';';

    bool waitForMarker(const std::string& marker, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit,
                                [&] { return markersSeen.find(marker) != std::string::npos; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::string collected;
    std::string markersSeen;
};

// Attaches the global logger to a collecting stream and starts it for the life of a test;
// text() waits until everything queued so far has been printed before reading.
class LogCapture {
  public:
    LogCapture() : stream(&buffer) {
        globalLogger.attach(&stream);
        globalLogger.start();
    }
    ~LogCapture() {
        globalLogger.stop("");
        globalLogger.attach(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far, in order. A marker queued behind it shows when the writer has
    // printed it all; the logger keeps running, so other threads' messages are never dropped.
    std::string text() {
        std::string marker(1, CollectingBuffer::markerByte);
        marker += std::to_string(++markers);
        marker += CollectingBuffer::markerEnd;
        logWrite(marker);
        buffer.waitForMarker(marker, std::chrono::seconds(30));
        return buffer.text();
    }

    // Waits for a message from another thread without stopping the logger.
    bool waitFor(const std::string& needle,
                 std::chrono::milliseconds limit = std::chrono::seconds(10), size_t from = 0) {
        return buffer.waitFor(needle, limit, from);
    }

    // Waits until needle has been printed count times; true if it was within the limit.
    bool waitForCount(const std::string& needle, size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        size_t from = 0;
        for (size_t seen = 0; seen < count; ++seen) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0) || !buffer.waitFor(needle, left, from)) {
                return false;
            }
            from = buffer.text().find(needle, from) + needle.size();
        }
        return true;
    }

  private:
    CollectingBuffer buffer;
    std::ostream stream;
    unsigned markers = 0;
};

}  // namespace TestSupport
