// File descriptors: every socket is closed on exec, failed connects leave none open, and a
// listener keeps accepting through a shortage of them (in a child process with a low descriptor
// limit).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/sockets/serving_modes.h"
#include "tests/support/log_capture.h"

namespace {

using Sockets::Socket;
using TestSupport::rawConnect;

size_t openDescriptors() {
    namespace fs = std::filesystem;
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

bool closedOnExec(const Socket& socket) {
    const int flags = ::fcntl(static_cast<int>(socket.getHandle()), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(Descriptors, EverySocketIsClosedOnExec) {
    Sockets::SocketSystem system;
    for (const Sockets::IpVer version : {Sockets::IP4, Sockets::IP6}) {
        Sockets::SocketListener listener(0, version);
        ASSERT_TRUE(listener.bind() && listener.listen());
        Sockets::SocketConnecter connecter;
        ASSERT_TRUE(connecter.connectToServer(version == Sockets::IP4 ? "127.0.0.1" : "::1",
                                              Sockets::portNumberFor(listener.localPort())));
        const Socket accepted = listener.accept();
        ASSERT_TRUE(accepted.validState());
        EXPECT_TRUE(closedOnExec(listener)) << "listening socket, IP version " << version;
        EXPECT_TRUE(closedOnExec(connecter)) << "connected socket, IP version " << version;
        EXPECT_TRUE(closedOnExec(accepted)) << "accepted socket, IP version " << version;
    }
}

TEST(Descriptors, FailedConnectsLeaveNoDescriptorOpen) {
    Sockets::SocketSystem system;
    const std::uint16_t port = Loopback::unusedTcpPort();
    const size_t before = openDescriptors();
    Sockets::SocketConnecter connecter;
    for (int call = 0; call < 200; ++call) {
        ASSERT_FALSE(connecter.connectToServer("127.0.0.1", Sockets::portNumberFor(port))) << call;
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(Descriptors, LimitIsTheProcesssSoftLimit) {
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_EQ(Sockets::descriptorLimit(),
              original.rlim_cur == RLIM_INFINITY ? 0 : static_cast<size_t>(original.rlim_cur));
    // A lowered soft limit is what counts, not the hard one.
    rlimit lowered = original;
    lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, 100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(Sockets::descriptorLimit(), static_cast<size_t>(lowered.rlim_cur));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}

// Connections the starved listener has served to the end.
struct Served {
    std::mutex mutex;
    std::condition_variable changed;
    size_t count = 0;

    bool reach(size_t expected) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return count == expected; });
    }
};

// Echoes one string, then holds its descriptor until the client closes.
struct HoldingEcho {
    std::shared_ptr<Served> served;

    void operator()(Socket&& s) const {
        s.sendString(s.recvString('\0'), '\0');
        s.recvString('\0');
        std::lock_guard<std::mutex> lock(served->mutex);
        ++served->count;
        served->changed.notify_all();
    }
};

// HoldingEcho on an event loop.
Sockets::Async::Task<void> holdingEchoOnLoop(std::shared_ptr<Served> served,
                                             Sockets::Async::LoopSocket& s) {
    std::string text = co_await s.recvString('\0');
    const bool sent = co_await s.sendString(text, '\0');
    static_cast<void>(sent);
    text = co_await s.recvString('\0');
    std::lock_guard<std::mutex> lock(served->mutex);
    ++served->count;
    served->changed.notify_all();
}

constexpr int spareDescriptors = 4;
constexpr size_t clientCount = 12;  // more than the listener has descriptors for

ssize_t writeAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t written = write(fd, bytes + done, size - done);
        if (written <= 0) {
            return -1;
        }
        done += static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(done);
}

// Lowers the descriptor limit so that exactly `spare` descriptor numbers stay free: the lowest
// free numbers are the ones dup hands out, so the limit goes just above the last of them.
bool leaveSpareDescriptors(int spare) {
    std::vector<int> probes;
    for (int i = 0; i < spare; ++i) {
        probes.push_back(dup(0));
    }
    const int last = probes.back();
    for (const int probe : probes) {
        close(probe);
    }
    rlimit limit{};
    if (std::find(probes.begin(), probes.end(), -1) != probes.end() ||
        getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = static_cast<rlim_t>(last) + 1;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The child's part: a listener with only a few descriptors to spare. It reports its port on
// report, then 'S' once accept has run short, serves `expected` connections, and writes its log
// there last. The result is the exit code.
int runStarvedListener(Loopback::Mode mode, int report, size_t expected) {
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    HoldingEcho handler{std::make_shared<Served>()};
    {
        Loopback::AnyListener listener(mode, Loopback::Transport::tcp);
        const std::shared_ptr<Served> served = handler.served;
        if (!listener.start({handler, [served](Sockets::Async::LoopSocket& s) {
                                 return holdingEchoOnLoop(served, s);
                             }})) {
            return 10;
        }
        const std::uint16_t port = listener.localPort().number();
        // One connection served while descriptors are plentiful: UBSan's vptr check opens a pipe
        // the first time it meets a type, which it could not do during the shortage.
        Socket first = rawConnect("127.0.0.1", port);
        if (!Loopback::echoes(first, "first")) {
            return 11;
        }
        first.close();
        if (!handler.served->reach(1) || !leaveSpareDescriptors(spareDescriptors)) {
            return 12;
        }
        if (writeAll(report, &port, sizeof port) < 0) {
            return 13;
        }
        // Tell the parent once accept has run out of descriptors, so it drops the load only then.
        const char shortage =
            log.waitFor(Sockets::Lines::acceptFailed.str(), std::chrono::seconds(60)) ? 'S' : 'N';
        if (writeAll(report, &shortage, 1) < 0) {
            return 13;
        }
        if (!handler.served->reach(expected)) {
            return 14;
        }
    }
    const std::string text = log.text();
    return writeAll(report, text.data(), text.size()) < 0 ? 15 : 0;
}

// Kills and reaps the child if the test ends before it does.
class ChildProcess {
  public:
    explicit ChildProcess(pid_t id) : pid(id) {}
    ~ChildProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = 0;
        return status;
    }

  private:
    pid_t pid;
};

std::string readAll(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// What both serving modes do alike when descriptors run short.
class DescriptorsIn : public ::testing::TestWithParam<Loopback::Mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, DescriptorsIn, ::testing::ValuesIn(Loopback::modes),
                         [](const ::testing::TestParamInfo<Loopback::Mode>& row) {
                             return std::string(Loopback::nameOf(row.param));
                         });

TEST_P(DescriptorsIn, ListenerKeepsAcceptingThroughAShortage) {
    // Fork while this process runs no other thread.
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        close(channel[0]);
        _exit(runStarvedListener(GetParam(), channel[1], clientCount + 2));
    }
    close(channel[1]);
    ChildProcess child(pid);
    std::uint16_t port = 0;
    ASSERT_EQ(read(channel[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    // All connections are made (the backlog holds them); the listener runs out of descriptors
    // after the first few. Then the load drops: each one closed frees a descriptor for the next.
    Sockets::SocketSystem system;
    std::vector<Socket> clients;
    for (size_t i = 0; i < clientCount; ++i) {
        clients.push_back(rawConnect("127.0.0.1", port));
        ASSERT_TRUE(clients.back().validState()) << i;
        ASSERT_TRUE(clients.back().sendString("client " + std::to_string(i), '\0'));
    }
    char shortage = 0;
    ASSERT_EQ(read(channel[0], &shortage, 1), 1);
    ASSERT_EQ(shortage, 'S') << "accept never ran out of descriptors";
    for (size_t i = 0; i < clientCount; ++i) {
        ASSERT_TRUE(clients[i].waitForData(10000, 5)) << "client " << i << " was not served";
        EXPECT_EQ(clients[i].recvString('\0'), "client " + std::to_string(i));
        clients[i].close();
    }
    Socket late = rawConnect("127.0.0.1", port);
    EXPECT_TRUE(Loopback::echoes(late, "after the shortage"));
    late.close();

    const std::string childLog = readAll(channel[0]);
    close(channel[0]);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_NE(childLog.find(Sockets::Lines::acceptFailed.with("24")), std::string::npos);
    // Each failure is followed by a pause, from 5 ms doubling: a few dozen at most while the
    // shortage lasts, where accepting again at once would log thousands.
    EXPECT_LE(occurrences(childLog, Sockets::Lines::acceptFailed.str()), 100u);
    EXPECT_EQ(occurrences(childLog, Sockets::Lines::acceptedConnection.str()), clientCount + 2);
    // The listen thread ended only when the listener was destroyed.
    const size_t destroyed = childLog.find(Loopback::destroyedLine);
    ASSERT_NE(destroyed, std::string::npos) << childLog;
    EXPECT_EQ(Loopback::masked(childLog.substr(destroyed)),
              Loopback::destroyedLine + Loopback::acceptFailedLines + Loopback::stoppingLine);
}

}  // namespace
