#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "server/client_handler.h"
#include "sockets/lines.h"
#include "sockets/sockets.h"
#include "tests/programs/wire_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_peer.h"

namespace ProgramsTest {

using namespace std::chrono_literals;

const std::string handlerEnd = "\n  ClientHandler thread terminating";
const std::string accepted = Sockets::Lines::acceptedConnection.str();

inline size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Ends the test process when a test runs past its limit, so that a server that never answers a
// blocking receive fails the test instead of hanging it.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread([this, limit] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!changed.wait_for(lock, limit, [this] { return done; })) {
                  std::fprintf(stderr, "\ntest still running after %lld s: stopped\n",
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread thread;
};

// The server's handler behind a gate that the test can shut, so that a connection's handler
// starts only once the peer is ready for it; every copy shares the one gate. Open unless shut.
class GatedHandler {
  public:
    void operator()(Sockets::Socket&& socket) {
        {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->changed.wait(lock, [this] { return gate->open; });
        }
        handler(std::move(socket));
    }

    void shut() { set(false); }
    void open() { set(true); }

  private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = true;
    };

    void set(bool open) {
        {
            std::lock_guard<std::mutex> lock(gate->mutex);
            gate->open = open;
        }
        gate->changed.notify_all();
    }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    ClientHandler handler;
};

// A listener on a free port of the IPv6 wildcard address serving with ClientHandler, and the
// console it writes to. Every connection's handler has finished before the test ends.
class HandlerTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(listener.start(handler));
        port = listener.localPort().number();
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        handler.open();
        EXPECT_TRUE(handlersDone()) << log.text();
    }

    WirePeer connect() {
        ++connections;
        return WirePeer(port);
    }

    bool handlersDone() { return log.waitForCount(handlerEnd, connections, 60s); }

    // Each connection's handler lines, for connections served one after another.
    std::vector<std::string> connectionLogs() {
        EXPECT_TRUE(handlersDone()) << log.text();
        const std::string text = log.text();
        std::vector<std::string> logs;
        for (size_t at = text.find(accepted); at != std::string::npos;) {
            const size_t begin = at + accepted.size();
            at = text.find(accepted, begin);
            logs.push_back(text.substr(begin, at == std::string::npos ? at : at - begin));
        }
        return logs;
    }

    // After a first connection that misbehaved: a second client holds the whole conversation
    // and passes both tests. Returns the first connection's handler lines.
    std::string firstLogAfterNextClientServed() {
        EXPECT_TRUE(handlersDone()) << log.text();
        WirePeer next = connect();
        EXPECT_TRUE(holdConversation(next, ownTexts(2)));
        const std::vector<std::string> logs = connectionLogs();
        if (logs.size() != 2) {
            ADD_FAILURE() << "not two connections in:\n" << log.text();
            return "";
        }
        EXPECT_EQ(occurrences(logs[1], "\n  ----String Handling test passed\n"), 1u) << logs[1];
        EXPECT_EQ(occurrences(logs[1], "\n  ----Buffer Handling test passed\n"), 1u) << logs[1];
        return logs[0];
    }

    Watchdog watchdog{120s};
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    GatedHandler handler;
    Sockets::SocketListener listener{0, Sockets::IP6};
    std::uint16_t port = 0;
    size_t connections = 0;
};

const std::vector<std::string> closingLines = {"\n", "\n  ClientHandler socket connection closing",
                                               handlerEnd};

inline std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
    }
    return text;
}

}  // namespace ProgramsTest
