#pragma once

// A child process run from a test: its exact standard output, standard error and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace TestSupport {

struct ChildResult {
    bool finished = false;
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a child program with the given arguments, its output in files named after name; kills it
// if it has not ended in time.
inline ChildResult runChild(std::string program, const std::vector<std::string>& arguments,
                            const std::string& name) {
    const std::string base =
        ::testing::TempDir() + "child_" + name + "_" + std::to_string(getpid());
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
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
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

// Runs a child program with one argument, its mode (none if mode is empty).
inline ChildResult runChild(const std::string& program, const std::string& mode) {
    return runChild(program, mode.empty() ? std::vector<std::string>{} : std::vector{mode},
                    mode.empty() ? "none" : mode);
}

// Ended by itself, with status 0 and nothing on standard error (where a sanitizer reports).
inline void expectCleanExit(const ChildResult& child) {
    ASSERT_TRUE(child.finished) << "the child did not end in time";
    EXPECT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_EQ(child.err, "");
}

}  // namespace TestSupport
