/*
 * Spawns a program with a pipe as its input and a pseudo-terminal as its output, and collects what
 * it prints. The constructor sets up the descriptors, spawns the child and starts a reader thread,
 * which appends the output to written and finally sets ended, both under the mutex. waitForConsole
 * sleeps on the condition variable that the reader notifies. waitForExit and the destructor first
 * see the child reaped, then join the reader. The process id, input and status are used without
 * the mutex, so the calls that touch them belong on one thread.
 */
#include "tests/programs/child_process_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child this
// process's environment.
extern char** environ;

namespace ProgramsTest {

namespace {

// A pseudo-terminal whose output side passes bytes through untranslated (no "\r\n" for "\n").
// Returns the controller's descriptor and sets device to the terminal's own, or -1 on failure.
int openTerminal(int& device) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (controller < 0) {
        return -1;
    }
    std::array<char, 128> name{};
    ::termios settings{};
    // The device can be opened only after grantpt and unlockpt, and the chain stops at the first
    // failure, when only the controller is open. Close-on-exec keeps both ends out of other
    // programs spawned meanwhile; a device copy held there would delay the end that the reader
    // waits for.
    if (::fcntl(controller, F_SETFD, FD_CLOEXEC) != 0 || ::grantpt(controller) != 0 ||
        ::unlockpt(controller) != 0 || ::ptsname_r(controller, name.data(), name.size()) != 0 ||
        (device = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        ::close(controller);
        return -1;
    }
    if (::tcgetattr(device, &settings) == 0) {
        settings.c_oflag &= ~static_cast<::tcflag_t>(OPOST);
        ::tcsetattr(device, TCSANOW, &settings);
    }
    return controller;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, Input inputMode,
                           const std::vector<std::string>& programArguments) {
    // Typing into a child that has gone must fail, not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    int device = -1;
    terminal = openTerminal(device);
    std::array<int, 2> pipeEnds{-1, -1};
    if (terminal < 0 || ::pipe2(pipeEnds.data(), O_CLOEXEC) != 0) {
        if (device >= 0) {
            ::close(device);
        }
        // No reader will run to set this, and without it waitForConsole would sit out its whole
        // limit. A terminal that did open is left to the destructor.
        ended = true;
        return;
    }

    ::posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, device, 1);
    ::posix_spawn_file_actions_adddup2(&actions, device, 2);
    // The child starts with the default signal set-up, whatever this process has changed.
    ::posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::sigset_t signals;
    sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(&attributes, &signals);
    // An ignored signal stays ignored across exec, so the SIG_IGN above would reach the child. The
    // set serves twice: empty as the signal mask, then with SIGPIPE as the signals to reset.
    sigaddset(&signals, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &signals);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words{path};
    words.insert(words.end(), programArguments.begin(), programArguments.end());
    std::vector<char*> arguments;
    // The pointers refer into words, so words must be complete before this loop and stay unchanged
    // until the spawn.
    for (std::string& word : words) {
        arguments.push_back(word.data());
    }
    arguments.push_back(nullptr);
    if (::posix_spawn(&pid, words[0].c_str(), &actions, &attributes, arguments.data(), environ) !=
        0) {
        // posix_spawn returns an error number and leaves pid unspecified on failure; -1 keeps the
        // later kill and wait calls away from it.
        pid = -1;
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);

    // The child holds its own copies; the terminal reports its end once the child has gone.
    ::close(device);
    ::close(pipeEnds[0]);
    // The child has no copy of the write end, so closing this one makes its first read report end
    // of file.
    if (inputMode == Input::EndOfFile) {
        ::close(pipeEnds[1]);
    } else {
        input = pipeEnds[1];
    }
    if (pid <= 0) {
        ended = true;
        return;
    }
    spawned = true;
    reader = std::thread([this] { readConsole(); });
}

// The order matters: killing the child closes its side of the terminal, which ends the reader's
// blocking read, and the descriptor is closed only when no thread reads from it.
ChildProcess::~ChildProcess() {
    killAndReap();
    if (input >= 0) {
        ::close(input);
    }
    if (reader.joinable()) {
        reader.join();
    }
    if (terminal >= 0) {
        ::close(terminal);
    }
}

void ChildProcess::readConsole() {
    std::array<char, 4096> chunk{};
    for (;;) {
        const ::ssize_t count = ::read(terminal, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;  // EIO: every holder of the terminal's device side has closed it
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            written.append(chunk.data(), static_cast<size_t>(count));
        }
        changed.notify_all();
    }
    {
        // Set after the last append and under the mutex, so a waiter that sees ended also sees the
        // complete text.
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
    }
    changed.notify_all();
}

bool ChildProcess::waitForConsole(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, limit,
                     [&] { return ended || written.find(needle) != std::string::npos; });
    // The wait also stops at the end of output or at the limit, so the text decides. Searching all
    // of it finds a needle that arrived split over two reads.
    return written.find(needle) != std::string::npos;
}

bool ChildProcess::type(const std::string& text) {
    size_t done = 0;
    // A pipe may accept only part of the text, so the loop goes on from done. Without an open
    // input the result is false, even for empty text.
    while (input >= 0 && done < text.size()) {
        const ::ssize_t count = ::write(input, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return input >= 0;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // waitpid has no time limit of its own, so the child is polled every 5 ms. An exit with code 3
    // yields 3; an end by a signal leaves status empty. A later call finds pid at 0 and returns
    // the stored status.
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            // A reaped id can be reused by the system, so it is forgotten at once.
            pid = 0;
            if (WIFEXITED(raw)) {
                status = WEXITSTATUS(raw);
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Does nothing when the child was reaped above. The join that follows is what makes the
    // console complete.
    killAndReap();
    if (reader.joinable()) {
        reader.join();
    }
    return status;
}

std::string ChildProcess::console() {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
}

bool ChildProcess::signal(int number) {
    // The check matters because kill treats 0 as the caller's process group and -1 as every
    // process it may signal.
    return pid > 0 && ::kill(pid, number) == 0;
}

void ChildProcess::killAndReap() {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    pid = 0;
}

}  // namespace ProgramsTest
