#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "tests/logging/recording_buffer.h"
#include "tests/support/start_gate.h"

namespace {

using namespace std::chrono_literals;
using LoggingTest::RecordingBuffer;
using Messages = std::vector<std::string>;

// What the messages print as, one after another.
std::string joined(const Messages& messages) {
    std::string text;
    for (const std::string& m : messages) {
        text += m;
    }
    return text;
}

Messages numberedMessages(size_t count) {
    Messages messages;
    for (size_t i = 0; i < count; ++i) {
        messages.push_back("\n  message " + std::to_string(i));
    }
    return messages;
}

// Runs body(i) for i in [0, count) on count threads that start together, and joins them.
void onThreadsAtOnce(int count, const std::function<void(int)>& body) {
    TestSupport::StartGate go(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            go.arriveAndWait();
            body(i);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

// Starts the logger and parks its writer inside the insertion of first; true once it is parked.
bool startHeldOn(Logger& logger, RecordingBuffer& record, const std::string& first) {
    record.holdNextInsertion();
    logger.start();
    logger.write(first);
    return record.waitUntilHeld();
}

// A logger attached to a recording stream. A test that fails while the writer is held still
// lets it go, so the logger's destruction can drain.
class LoggerTest : public ::testing::Test {
  protected:
    LoggerTest() { logger.attach(&stream); }
    ~LoggerTest() override { record.release(); }

    RecordingBuffer record;
    std::ostream stream{&record};
    Logger logger;
};

TEST_F(LoggerTest, MessagesWrittenBeforeStartAreNeverPrinted) {
    logger.write("\n  early");
    logger.title("Early", '=');
    logger.write("quit");
    logger.start();
    logger.write("\n  a");
    logger.stop("");
    EXPECT_EQ(record.text(), "\n  a");
}

TEST_F(LoggerTest, StartingAgainWhileRunningLaunchesNoSecondWriter) {
    onThreadsAtOnce(4, [&](int) { logger.start(); });
    logger.start();

    const Messages messages = numberedMessages(2000);
    for (const std::string& m : messages) {
        logger.write(m);
    }
    logger.stop("");
    EXPECT_EQ(record.text(), joined(messages));
    EXPECT_EQ(record.writerThreads(), 1u);
    EXPECT_TRUE(record.waitForWritersEnded(1));
}

TEST_F(LoggerTest, StopOnAnIdleLoggerReturnsAtOnceAndQueuesNothing) {
    logger.stop("\n  never started");
    logger.start();
    logger.write("\n  a");
    logger.stop("");
    logger.stop("\n  already stopped");
    logger.start();
    logger.write("\n  b");
    logger.stop("");
    EXPECT_EQ(record.text(), "\n  a\n  b");
}

// Each way of ending a running logger prints the whole backlog queued before it, and the final
// message (if any) last, by the time it returns.
TEST(LoggerDrain, EndingALoggerPrintsEverythingQueuedBeforeIt) {
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<Logger>&)> end;
        const char* finalMessage;
    };
    const Case cases[] = {
        {"stop without final message", [](auto& logger) { logger->stop(""); }, nullptr},
        {"stop with final message", [](auto& logger) { logger->stop("\n  final"); }, "\n  final"},
        {"destruction", [](auto& logger) { logger.reset(); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBuffer record;
        std::ostream stream(&record);
        auto logger = std::make_unique<Logger>();
        logger->attach(&stream);

        // The writer is held on the first message while the rest pile up behind it.
        Messages expected = numberedMessages(5000);
        ASSERT_TRUE(startHeldOn(*logger, record, expected.front()));
        for (size_t i = 1; i < expected.size(); ++i) {
            logger->write(expected[i]);
        }
        record.release();
        c.end(logger);

        if (c.finalMessage != nullptr) {
            expected.push_back(c.finalMessage);
        }
        EXPECT_EQ(record.text(), joined(expected));
    }
}

std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST_F(LoggerTest, StopSleepsWhileTheWriterIsBusy) {
    ASSERT_TRUE(startHeldOn(logger, record, "\n  slow"));
    std::atomic<bool> returned{false};
    std::chrono::nanoseconds stopCpu{};
    std::thread stopper([&] {
        const auto before = threadCpuTime();
        logger.stop("\n  final");
        stopCpu = threadCpuTime() - before;
        returned = true;
    });

    // The writer stays busy for this long; a stop that polled without sleeping would burn it.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(returned.load());
    record.release();
    stopper.join();

    EXPECT_EQ(record.text(), "\n  slow\n  final");
    EXPECT_LT(stopCpu, 100ms);
}

// Only the exact message "quit" ends the writer: one that merely holds the word prints.
TEST_F(LoggerTest, MessagesThatOnlyResembleQuitArePrinted) {
    const Messages resembling = {"quit\n", "\nquit", "Quit", "QUIT",
                                 " quit",  "quit ",  "qui",  std::string("quit\0", 5)};
    logger.start();
    for (const std::string& m : resembling) {
        logger.write(m);
    }
    logger.stop("");
    EXPECT_EQ(record.text(), joined(resembling));
}

TEST_F(LoggerTest, WritingQuitEndsTheWriterWithoutWaiting) {
    ASSERT_TRUE(startHeldOn(logger, record, "\n  a"));
    logger.write("\n  before the sentinel");
    logger.write("quit");
    // write returned while the writer is still parked before the sentinel.
    EXPECT_TRUE(record.isHeld());
    // Still running: these land behind the sentinel, in the writer's next batch with it, and are
    // left for a later start.
    logger.write("\n  behind the sentinel");
    logger.write("");
    logger.write("\n  behind it too");
    record.release();

    // The writer ends by itself; from then on messages are dropped.
    ASSERT_TRUE(record.waitForWritersEnded(1));
    logger.write("\n  dropped");
    logger.title("Dropped", '-');

    logger.start();
    logger.write("\n  b");
    logger.stop("");
    EXPECT_EQ(record.text(),
              joined(Messages{"\n  a", "\n  before the sentinel", "\n  behind the sentinel", "",
                              "\n  behind it too", "\n  b"}));
    EXPECT_EQ(record.writerThreads(), 2u);
}

TEST_F(LoggerTest, DestructionDiscardsWhatWasQueuedBehindTheSentinel) {
    auto owned = std::make_unique<Logger>();
    owned->attach(&stream);
    ASSERT_TRUE(startHeldOn(*owned, record, "\n  a"));
    owned->write("quit");
    owned->write("\n  behind the sentinel");
    record.release();
    ASSERT_TRUE(record.waitForWritersEnded(1));

    owned.reset();
    EXPECT_EQ(record.text(), "\n  a");
}

// The last line shows without waiting for the next message, and a busy writer does not flush
// message by message.
TEST_F(LoggerTest, WriterFlushesWhenItFindsTheQueueEmpty) {
    const Messages backlog = numberedMessages(1000);
    ASSERT_TRUE(startHeldOn(logger, record, backlog.front()));
    for (size_t i = 1; i < backlog.size(); ++i) {
        logger.write(backlog[i]);
    }
    record.release();
    // Still running: the flush comes because the queue ran empty, not because of a stop.
    const size_t backlogBytes = joined(backlog).size();
    ASSERT_TRUE(record.waitForFlushAfter(backlogBytes));
    for (const size_t at : record.flushes()) {
        // The backlog was printed without a flush between its messages (one before the first is
        // allowed: the writer may find the queue empty before the first write).
        EXPECT_TRUE(at == 0 || at == backlogBytes) << "flush after " << at << " bytes";
    }

    logger.write("\n  the last line");
    EXPECT_TRUE(record.waitForFlushAfter(backlogBytes + 1));
    logger.stop("");
    EXPECT_EQ(record.text(), joined(backlog) + "\n  the last line");
}

// attach on a running logger waits for the message being printed; the stream it replaced is not
// written again.
TEST_F(LoggerTest, AttachSwapsTheStreamBetweenMessages) {
    RecordingBuffer otherRecord;
    std::ostream other(&otherRecord);
    ASSERT_TRUE(startHeldOn(logger, record, "\n  a"));
    logger.write("\n  b");
    std::atomic<bool> attached{false};
    std::thread attacher([&] {
        logger.attach(&other);
        attached = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(attached.load());
    record.release();
    attacher.join();
    logger.write("\n  c");
    logger.stop("");
    // b was queued before the swap, but the writer had not begun it: it may go either way.
    const std::string before = record.text();
    const std::string after = otherRecord.text();
    EXPECT_TRUE(before == "\n  a" || before == "\n  a\n  b") << before;
    EXPECT_EQ(before + after, "\n  a\n  b\n  c");
}

// A stream buffer that throws on every insertion of a message that begins with '!'.
class ThrowingBuffer : public std::streambuf {
  protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (count > 0 && data[0] == '!') {
            throw std::runtime_error("refused");
        }
        text.append(data, static_cast<size_t>(count));
        return count;
    }

  public:
    std::string text;
};

// A stream that throws, or that is in a failed state, costs the messages it fails and counts
// them; the writer goes on, and a repaired stream attached again is written.
TEST(LoggerFailingStream, CostsTheMessagesAndCountsThem) {
    struct Case {
        const char* name;
        std::function<void(std::ostream&)> prepare;
        Messages messages;
        std::string printed;
        std::uint64_t failed;
    };
    const Case cases[] = {
        {"a throwing buffer, exceptions off",
         [](std::ostream&) {},
         {"\n  a", "!b", "\n  c"},
         "\n  a",
         2},
        {"a throwing buffer, exceptions on",
         [](std::ostream& s) { s.exceptions(std::ios::badbit); },
         {"\n  a", "!b", "\n  c"},
         "\n  a",
         2},
        {"a stream in a failed state",
         [](std::ostream& s) { s.setstate(std::ios::failbit); },
         {"\n  a", "\n  b"},
         "",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThrowingBuffer buffer;
        std::ostream stream(&buffer);
        c.prepare(stream);
        Logger logger;
        logger.attach(&stream);
        // One message at a time, so that each is printed on its own.
        for (const std::string& m : c.messages) {
            logger.start();
            logger.write(m);
            logger.stop("");
        }
        EXPECT_EQ(buffer.text, c.printed);
        EXPECT_EQ(logger.failedWrites(), c.failed);

        logger.attach(nullptr);
        stream.clear();
        logger.attach(&stream);
        logger.start();
        logger.write("\n  repaired");
        logger.stop("");
        EXPECT_EQ(buffer.text, c.printed + "\n  repaired");
        EXPECT_EQ(logger.failedWrites(), c.failed);
    }
}

// Past the queue limit messages are dropped and counted; once the writer catches up one line says
// how many. The sentinel is never dropped, so a stop still ends a full queue.
TEST_F(LoggerTest, PastTheQueueLimitMessagesAreDroppedAndReportedOnce) {
    // Ten-byte messages; the limit holds exactly ten of them beside the one being printed.
    const auto tenBytes = [](size_t i) { return "\n  msg  " + std::to_string(i % 10) + "\n"; };
    ASSERT_EQ(tenBytes(0).size(), 10u);
    const std::string held = "\n  held";
    logger.setQueueLimit(held.size() + 100);
    ASSERT_TRUE(startHeldOn(logger, record, held));
    Messages expected{held};
    for (size_t i = 0; i < 25; ++i) {
        logger.write(tenBytes(i));
        if (i < 10) {
            expected.push_back(tenBytes(i));
        }
    }
    logger.write("quit");  // queued past the limit all the same: ends the writer
    record.release();
    ASSERT_TRUE(record.waitForWritersEnded(1));
    expected.emplace_back("\n  -- logger dropped 15 messages");
    EXPECT_EQ(record.text(), joined(expected));
    EXPECT_EQ(logger.droppedMessages(), 15u);

    // Unbounded again: nothing more is dropped, and no second report comes.
    logger.setQueueLimit(0);
    ASSERT_TRUE(startHeldOn(logger, record, "\n  held again"));
    for (size_t i = 0; i < 25; ++i) {
        logger.write(tenBytes(i));
    }
    record.release();
    logger.stop("");
    std::string more = "\n  held again";
    for (size_t i = 0; i < 25; ++i) {
        more += tenBytes(i);
    }
    EXPECT_EQ(record.text(), joined(expected) + more);
    EXPECT_EQ(logger.droppedMessages(), 15u);
}

TEST(LoggerWithoutStream, WriterDropsMessagesAndKeepsGoing) {
    RecordingBuffer record;
    std::ostream stream(&record);
    Logger logger;

    logger.start();
    for (const std::string& m : numberedMessages(100)) {
        logger.write(m);
    }
    logger.stop("\n  final");

    logger.attach(&stream);
    logger.start();
    logger.write("\n  attached");
    logger.stop("");

    logger.attach(nullptr);
    logger.start();
    logger.write("\n  detached");
    logger.stop("");

    EXPECT_EQ(record.text(), "\n  attached");
}

// The library's own lines go with the program's messages unless they are sent elsewhere; the
// program's messages are never affected by where they go.
TEST(LoggerLibraryLines, GoWithTheProgramsOrToAStreamOfTheirOwnOrNowhere) {
    struct Case {
        const char* name;
        std::function<void(Logger&, std::ostream& library)> route;
        Messages program;
        Messages library;
    };
    const Case cases[] = {
        {"by default, in order with the program's",
         [](Logger&, std::ostream&) {},
         {"\n  a", "\n  -- one", "\n  b", "\n  -- two"},
         {}},
        {"to a stream of their own",
         [](Logger& logger, std::ostream& library) { logger.attachLibrary(&library); },
         {"\n  a", "\n  b"},
         {"\n  -- one", "\n  -- two"}},
        {"nowhere",
         [](Logger& logger, std::ostream&) { logger.attachLibrary(nullptr); },
         {"\n  a", "\n  b"},
         {}},
        {"back with the program's",
         [](Logger& logger, std::ostream& library) {
             logger.attachLibrary(&library);
             logger.libraryWithProgram();
         },
         {"\n  a", "\n  -- one", "\n  b", "\n  -- two"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBuffer programRecord;
        RecordingBuffer libraryRecord;
        std::ostream programStream(&programRecord);
        std::ostream libraryStream(&libraryRecord);
        Logger logger;
        logger.attach(&programStream);
        c.route(logger, libraryStream);
        logger.start();
        logger.write("\n  a");
        logger.writeLibrary("\n  -- one");
        logger.write("\n  b");
        logger.writeLibrary("\n  -- two");
        logger.stop("");
        EXPECT_EQ(programRecord.text(), joined(c.program));
        EXPECT_EQ(libraryRecord.text(), joined(c.library));
    }
}

TEST(LoggerThreads, EveryMessageIsPrintedOnceWholeAndInItsThreadsOrder) {
    constexpr int threads = 8;
    constexpr int perThread = 10000;
    const auto message = [](int thread, int i) {
        return "\n  thread " + std::to_string(thread) + " message " + std::to_string(i);
    };

    RecordingBuffer record;
    std::ostream stream(&record);
    Logger logger;
    logger.attach(&stream);
    logger.start();
    onThreadsAtOnce(threads, [&](int t) {
        for (int i = 0; i < perThread; ++i) {
            logger.write(message(t, i));
        }
    });
    logger.stop("");

    // Every message begins with the prefix, and no message holds it elsewhere.
    const std::string prefix = "\n  thread ";
    const std::string text = record.text();
    Messages printed;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find(prefix, at + 1);
        printed.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    ASSERT_EQ(printed.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const std::string& m : printed) {
        ASSERT_GT(m.size(), prefix.size()) << m;
        const int t = m[prefix.size()] - '0';
        ASSERT_TRUE(t >= 0 && t < threads) << m;
        ASSERT_EQ(m, message(t, next[static_cast<size_t>(t)]++));
    }
}

// A message queued after another thread's message has been queued (the two threads take turns)
// is printed after it, although the threads queue their messages apart.
TEST(LoggerThreads, AMessageQueuedAfterAnotherThreadsIsPrintedAfterIt) {
    constexpr int turns = 2000;
    RecordingBuffer record;
    std::ostream stream(&record);
    Logger logger;
    logger.attach(&stream);
    logger.start();
    std::atomic<int> turn{0};
    onThreadsAtOnce(2, [&](int t) {
        for (int i = t; i < 2 * turns; i += 2) {
            while (turn.load() != i) {
                std::this_thread::yield();
            }
            logger.write("\n  " + std::to_string(i));
            turn.store(i + 1);
        }
    });
    logger.stop("");
    std::string expected;
    for (int i = 0; i < 2 * turns; ++i) {
        expected += "\n  " + std::to_string(i);
    }
    EXPECT_EQ(record.text(), expected);
}

}  // namespace
