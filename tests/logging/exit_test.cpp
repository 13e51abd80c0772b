// The exit sequence seen from outside: the child program logs and returns from main, and its
// exact standard output, standard error and exit status are checked here. The child is built
// with the same flags as the tests, so under a sanitizer preset its report fails the test too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct ChildResult {
    bool finished = false;
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a child program with one argument (none if mode is empty), its output in files; kills it
// if it has not ended in time.
ChildResult runChild(std::string program, const std::string& mode) {
    const std::string base = ::testing::TempDir() + "logging_exit_" +
                             (mode.empty() ? "static" : mode) + "_" + std::to_string(getpid());
    const std::string outPath = base + ".out";
    const std::string errPath = base + ".err";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv = {program.data()};
    if (!mode.empty()) {
        argv.push_back(const_cast<char*>(mode.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    ChildResult result;
    if (spawned != 0) {
        result.err = "posix_spawn failed: " + std::to_string(spawned);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!result.finished) {
        const pid_t done = waitpid(pid, &result.status, WNOHANG);
        if (done == pid) {
            result.finished = true;
        } else if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

ChildResult runChild(const std::string& mode) {
    return runChild(EXIT_CHILD_PATH, mode);
}

// Ended by itself, with status 0 and nothing on standard error (where a sanitizer reports).
void expectCleanExit(const ChildResult& child) {
    ASSERT_TRUE(child.finished) << "the child did not end in time";
    EXPECT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_EQ(child.err, "");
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
    const ChildResult child = runChild(STATIC_CHILD_PATH, "");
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
