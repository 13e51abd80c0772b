// Receive and send deadlines over real loopback connections: a peer that trickles its bytes, a
// peer that reads nothing, a deadline already past, and a deadline beside a time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using Loopback::Outcome;
using Loopback::timed;
using Sockets::Socket;
using Sockets::SocketReader;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Deadlines are asked for in milliseconds and end the call after about that long: not before,
// and not ever so much later, even on a loaded machine.
constexpr milliseconds asked = 600ms;
constexpr milliseconds soonest = asked * 9 / 10;
constexpr milliseconds latest = asked * 8;

// Prints what a deadline test asked and what it took, for the record.
void report(const std::string& name, milliseconds took) {
    std::printf("[ deadline ] %s: asked %lld ms, took %lld ms\n", name.c_str(),
                static_cast<long long>(asked.count()), static_cast<long long>(took.count()));
}

// A peer that sends one byte every 100 ms, never a terminator, until it is stopped or has sent
// `most` bytes: without a deadline a receive on the other end would go on for all of them.
class Trickle {
  public:
    explicit Trickle(Socket& peer, int most = 150)
        : thread([this, &peer, most] {
              for (int sent = 0; sent < most && !stopped; ++sent) {
                  if (!Loopback::rawSend(peer, "t")) {
                      return;
                  }
                  Sockets::sleepFor(100);
              }
          }) {}
    Trickle(const Trickle&) = delete;
    Trickle& operator=(const Trickle&) = delete;
    ~Trickle() {
        stopped = true;
        thread.join();
    }

  private:
    std::atomic<bool> stopped{false};
    std::thread thread;
};

class Deadlines : public ::testing::Test {
  protected:
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    Loopback::Pair pair = Loopback::connectedPair();
    const std::size_t logged = log.text().size();

    std::string newLines() { return log.text().substr(logged); }
};

TEST_F(Deadlines, ReceiveDeadlineStopsATricklingPeer) {
    struct Case {
        const char* name;
        // Receives on the socket, from the peer's trickle, and checks what the receive returned.
        std::function<void(Socket&)> receive;
    };
    const Case cases[] = {
        {"recvString",
         [](Socket& s) {
             const std::string got = s.recvString('\0');
             EXPECT_FALSE(got.empty());
             EXPECT_EQ(got, std::string(got.size(), 't'));
             EXPECT_EQ(s.getLastResult(), Sockets::socketError);
         }},
        {"bounded recvString",
         [](Socket& s) {
             EXPECT_FALSE(s.recvString('\0', 4096).empty());
             EXPECT_EQ(s.getLastResult(), Sockets::socketError);
         }},
        {"recvBuffer",
         [](Socket& s) {
             std::vector<char> buffer(4096, '-');
             EXPECT_FALSE(s.recvBuffer(buffer.size(), buffer.data()));
             EXPECT_EQ(buffer[0], 't');
         }},
        {"recvSome in a loop",
         [](Socket& s) {
             char byte = 0;
             int received = 0;
             while (s.recvSome(1, &byte) == 1) {
                 ++received;
             }
             EXPECT_GT(received, 0);
         }},
        {"SocketReader::recvString",
         [](Socket& s) {
             SocketReader reader(s);
             EXPECT_FALSE(reader.recvString('\0').empty());
             EXPECT_EQ(reader.getLastResult(), Sockets::socketError);
         }},
        {"SocketReader::recvBuffer",
         [](Socket& s) {
             SocketReader reader(s, 16);
             std::vector<char> buffer(4096, '-');
             EXPECT_FALSE(reader.recvBuffer(buffer.size(), buffer.data()));
             EXPECT_EQ(reader.getLastResult(), Sockets::socketError);
             EXPECT_EQ(buffer[0], 't');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback::Pair fresh = Loopback::connectedPair();
        Socket& local = fresh.local;
        // A receive time-out well above the trickle's pace: it never fires on its own.
        ASSERT_TRUE(local.setReceiveTimeout(2000ms));
        const Trickle trickle(fresh.peer);
        ASSERT_TRUE(local.setReceiveDeadline(steady_clock::now() + asked));
        const Outcome outcome = timed(local, latest, [&local, &c] { c.receive(local); });
        ASSERT_TRUE(outcome.ended) << "still receiving after " << latest.count() << " ms";
        EXPECT_TRUE(Sockets::isTimeout(outcome.error)) << outcome.error;
        EXPECT_GE(outcome.took, soonest);
        report(c.name, outcome.took);
    }
    // A deadline that passes logs nothing (the pairs' listeners log their own lines).
    EXPECT_EQ(newLines().find("failed"), std::string::npos) << newLines();
}

TEST_F(Deadlines, APastDeadlineFailsAtOnceAndAClearedOneLetsTheConnectionGoOn) {
    Socket& local = pair.local;
    ASSERT_TRUE(Loopback::rawSend(pair.peer, std::string("waiting") + '\0'));
    ASSERT_TRUE(local.waitForData(10000, 5));

    ASSERT_TRUE(local.setReceiveDeadline(steady_clock::now() - 1ms));
    const auto start = steady_clock::now();
    EXPECT_EQ(local.recvString('\0'), "");
    EXPECT_EQ(local.getLastResult(), Sockets::socketError);
    EXPECT_TRUE(Sockets::isTimeout(Sockets::lastError())) << Sockets::lastError();
    char byte = 0;
    EXPECT_EQ(local.recvSome(1, &byte), Sockets::socketError);
    EXPECT_LT(steady_clock::now() - start, asked);

    // Nothing was taken from the stream: with the deadline cleared the message arrives whole.
    ASSERT_TRUE(local.setReceiveDeadline(steady_clock::time_point::max()));
    EXPECT_EQ(local.recvString('\0'), "waiting");
    EXPECT_EQ(local.getLastResult(), 1);

    ASSERT_TRUE(local.setSendDeadline(steady_clock::now() - 1ms));
    EXPECT_FALSE(local.sendString("late", '\0'));
    EXPECT_TRUE(Sockets::isTimeout(Sockets::lastError())) << Sockets::lastError();
    ASSERT_TRUE(local.setSendDeadline(steady_clock::time_point::max()));
    ASSERT_TRUE(local.sendString("on time", '\0'));
    EXPECT_EQ(pair.peer.recvString('\0'), "on time");
    EXPECT_EQ(newLines(), "");
}

TEST_F(Deadlines, TheEarlierOfDeadlineAndTimeoutEndsTheWait) {
    struct Case {
        const char* name;
        milliseconds timeout;
        milliseconds deadline;
    };
    const Case cases[] = {
        {"deadline first", asked * 20, asked},
        {"time-out first", asked, asked * 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback::Pair fresh = Loopback::connectedPair();
        Socket& local = fresh.local;
        ASSERT_TRUE(local.setReceiveTimeout(c.timeout));
        ASSERT_TRUE(local.setReceiveDeadline(steady_clock::now() + c.deadline));
        char byte = 0;
        const Outcome outcome =
            timed(local, latest, [&local, &byte] { EXPECT_EQ(local.recvSome(1, &byte), -1); });
        ASSERT_TRUE(outcome.ended) << "still receiving after " << latest.count() << " ms";
        EXPECT_TRUE(Sockets::isTimeout(outcome.error)) << outcome.error;
        EXPECT_GE(outcome.took, soonest);
        report(c.name, outcome.took);
    }
}

TEST_F(Deadlines, SendDeadlineEndsSendsToAPeerThatDoesNotRead) {
    // The peer reads nothing, so the system's buffers fill long before this is sent.
    const std::string flood(64u << 20, 'x');
    struct Case {
        const char* name;
        std::function<bool(Socket&)> send;
    };
    const Case cases[] = {
        {"sendBuffer", [&flood](Socket& s) { return s.sendBuffer(flood.size(), flood.data()); }},
        {"sendString", [&flood](Socket& s) { return s.sendString(flood, '\0'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback::Pair fresh = Loopback::connectedPair();
        Socket& local = fresh.local;
        ASSERT_TRUE(local.setSendDeadline(steady_clock::now() + asked));
        bool sent = true;
        const Outcome outcome = timed(local, latest, [&] { sent = c.send(local); });
        ASSERT_TRUE(outcome.ended) << "still sending after " << latest.count() << " ms";
        EXPECT_FALSE(sent);
        EXPECT_TRUE(Sockets::isTimeout(outcome.error)) << outcome.error;
        EXPECT_GE(outcome.took, soonest);
        report(c.name, outcome.took);
    }
}

TEST_F(Deadlines, WhatASendReportedSentIsWhatThePeerReceives) {
    Socket& local = pair.local;
    ASSERT_TRUE(local.setSendDeadline(steady_clock::now() + asked));
    const std::string chunk(256u << 10, 'y');
    std::size_t reported = 0;
    int sent = 0;
    // Bounded: 64 MiB is far more than loopback buffers hold.
    for (int calls = 0; calls < 256 && (sent = local.sendSome(chunk.size(), chunk.data())) > 0;
         ++calls) {
        reported += static_cast<std::size_t>(sent);
    }
    ASSERT_EQ(sent, Sockets::socketError);
    EXPECT_TRUE(Sockets::isTimeout(Sockets::lastError())) << Sockets::lastError();
    ASSERT_GT(reported, 0u);

    local.shutDownSend();
    const std::optional<std::string> received = Loopback::readToEnd(pair.peer);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->size(), reported);
}

// A send deadline bounds the sends alone: a thread that receives on the same socket meanwhile,
// with no deadline of its own, blocks and receives as it would without one, however its receives
// and the sends interleave. The peer answers every message, so the receives keep beginning while
// sends are under way.
TEST_F(Deadlines, SendDeadlineLeavesReceivesOnAnotherThreadBlocking) {
    constexpr int messages = 2000;
    Socket& local = pair.local;
    ASSERT_TRUE(local.setSendDeadline(steady_clock::now() + std::chrono::seconds(60)));
    std::thread answering([&peer = pair.peer] {
        for (int i = 0; i < messages; ++i) {
            const std::string message = peer.recvString('\n');
            if (peer.getLastResult() != 1 || !peer.sendString(message, '\n')) {
                return;
            }
        }
    });
    std::thread sending([&local] {
        for (int i = 0; i < messages; ++i) {
            if (!local.sendString("m", '\n')) {
                return;
            }
        }
    });
    int received = 0;
    int result = 1;
    int error = 0;
    const Outcome outcome = timed(local, std::chrono::seconds(60), [&] {
        for (; received < messages; ++received) {
            const std::string answer = local.recvString('\n');
            result = local.getLastResult();
            if (result != 1 || answer != "m") {
                error = Sockets::lastError();
                return;
            }
        }
    });
    if (!outcome.ended) {
        pair.peer.shutDown();
    }
    sending.join();
    answering.join();
    ASSERT_TRUE(outcome.ended) << "receives still blocked after 60 s";
    EXPECT_EQ(received, messages) << "receive failed with result " << result << ", error " << error
                                  << " (" << Sockets::errorText(error) << ")";
}

}  // namespace
