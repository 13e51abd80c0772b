#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ProgramsTest {

// A program run as a child process, its console watched as it is written. Its standard output
// and error go to a pseudo-terminal, so the program line-buffers its console as it would on a
// real one; the terminal passes every byte through unchanged. Its standard input is a pipe that
// the test holds open or closes. Destruction kills a child that is still running.
class ChildProcess {
  public:
    enum class Input { HeldOpen, EndOfFile };

    // arguments: what the program gets after its name.
    ChildProcess(const std::string& path, Input input,
                 const std::vector<std::string>& arguments = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return spawned; }

    // Waits until the console shows needle; true if it did within the limit.
    bool waitForConsole(const std::string& needle, std::chrono::milliseconds limit);

    // Writes text to the child's standard input; false if it could not.
    bool type(const std::string& text);

    // Sends the signal to the child while it runs; false if it could not.
    bool signal(int number);

    // Waits for the child to exit, killing it when the limit passes first. The exit status, or
    // nothing when the child was killed or ended by a signal. After this the console is complete.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);

    // What the console shows so far; everything the child wrote once waitForExit has returned.
    std::string console();

  private:
    void readConsole();
    void killAndReap();

    pid_t pid = -1;
    bool spawned = false;
    int terminal = -1;
    int input = -1;
    std::optional<int> status;

    std::mutex mutex;
    std::condition_variable changed;
    std::string written;
    bool ended = false;
    std::thread reader;
};

}  // namespace ProgramsTest
