// The exit sequence seen from outside: the child program logs and returns from main, and its
// exact standard output, standard error and exit status are checked here. The child is built
// with the same flags as the tests, so under a sanitizer preset its report fails the test too.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>
#include <string>

#include "tests/support/child_process.h"

namespace {

using TestSupport::ChildResult;
using TestSupport::expectCleanExit;

ChildResult runChild(const std::string& mode) {
    return TestSupport::runChild(EXIT_CHILD_PATH, mode);
}

TEST(ExitSequence, EveryLoggedMessageIsPrintedInOrderThenTheSpacer) {
    const ChildResult child = runChild("drain");
    expectCleanExit(child);
    std::string expected = "\n  Exit Drain\n ============";
    for (int i = 0; i < 2000; ++i) {
        expected += "\n  message " + std::to_string(i);
    }
    expected += "\n\n";
    EXPECT_EQ(child.out, expected);
}

TEST(ExitSequence, ALoggerNeverStartedStillEndsWithTheSpacer) {
    const ChildResult child = runChild("never-started");
    expectCleanExit(child);
    EXPECT_EQ(child.out, "\n\n");
}

// A program that does not ask for the spacer prints only what it prints itself.
TEST(ExitSequence, WithoutTheSpacerTheProgramsOutputIsItsOwn) {
    const ChildResult child = runChild("json");
    ASSERT_TRUE(child.finished);
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
    EXPECT_EQ(child.out, "{}");
    EXPECT_EQ(child.err, "\n  logged");
}

TEST(ExitSequence, AThreadStillWritingAtExitDoesNotDisturbIt) {
    const ChildResult child = runChild("late-writer");
    expectCleanExit(child);

    const std::string title = "\n  Late Writer\n =============";
    ASSERT_EQ(child.out.substr(0, title.size()), title);
    ASSERT_GE(child.out.size(), title.size() + 2);
    ASSERT_EQ(child.out.substr(child.out.size() - 2), "\n\n");
    const std::string body = child.out.substr(title.size(), child.out.size() - title.size() - 2);

    // Between the title and the spacer: main's messages all in order, and the late thread's
    // messages whole and in its order, interleaved anyhow; after the spacer nothing at all.
    std::istringstream lines(body);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "");
    int nextMain = 0;
    size_t nextLate = 0;
    while (std::getline(lines, line)) {
        if (line == "  main " + std::to_string(nextMain)) {
            ++nextMain;
        } else {
            ASSERT_EQ(line, "  late " + std::to_string(nextLate));
            ++nextLate;
        }
    }
    EXPECT_EQ(nextMain, 100);
    EXPECT_GE(nextLate, 1000u);
}

// The child's static objects log before main and after it: writes before start are dropped, a
// static object that started the logger before main is printed, so are the destructors that run
// before the exit-time stop, and after it the logger stays closed, even to a new start.
TEST(ExitSequence, StaticObjectsLogBeforeAndAfterMain) {
    const ChildResult child = TestSupport::runChild(STATIC_CHILD_PATH, "");
    expectCleanExit(child);
    EXPECT_EQ(child.out,
              "\n  written before main"
              "\n  Static Objects\n ================"
              "\n  written in main"
              "\n  written after main"
              "\n  destroyed before the exit-time stop"
              "\n\n");
}

}  // namespace
