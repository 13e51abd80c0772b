// A log file closed before the program's last messages: the child logs into a std::ofstream and
// stops or detaches the logger before the file is destroyed; the destructors that log later
// (the listener's, the socket system's) cost nothing, and a file that throws costs messages,
// never the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "sockets/lines.h"
#include "tests/support/child_process.h"

namespace {

TEST(LogFile, StoppedOrDetachedBeforeTheFileGoesTheProgramEndsCleanly) {
    for (const char* mode : {"stop", "detach"}) {
        SCOPED_TRACE(mode);
        const std::string logPath =
            ::testing::TempDir() + "log_file_" + mode + "_" + std::to_string(getpid()) + ".log";
        const TestSupport::ChildResult child =
            TestSupport::runChild(LOG_FILE_CHILD_PATH, {mode, logPath}, mode);
        TestSupport::expectCleanExit(child);
        EXPECT_EQ(child.out, "");
        const std::string log = TestSupport::readFile(logPath);
        unlink(logPath.c_str());

        EXPECT_EQ(log.find(Sockets::Lines::bindStarting.str()), 0u) << log.substr(0, 200);
        const std::string last = "\n  served 999";
        ASSERT_GE(log.size(), last.size());
        EXPECT_EQ(log.substr(log.size() - last.size()), last);
    }
}

TEST(LogFile, AFileThatThrowsCostsMessagesNotTheProcess) {
    const TestSupport::ChildResult child =
        TestSupport::runChild(LOG_FILE_CHILD_PATH, {"full", "/dev/full"}, "full");
    TestSupport::expectCleanExit(child);
    EXPECT_EQ(child.out, "failures counted");
}

}  // namespace
