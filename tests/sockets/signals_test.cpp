// Signals that the POSIX socket layer absorbs: SIGPIPE from a send to a peer that has gone, and
// blocking calls interrupted by a signal handler (EINTR).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Installs a disposition for one signal and restores the previous one at the end of the test.
class SignalDisposition {
  public:
    SignalDisposition(int signalNumber, void (*handler)(int)) : number(signalNumber) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: an interrupted call returns EINTR
        sigaction(number, &action, &saved);
    }
    ~SignalDisposition() { sigaction(number, &saved, nullptr); }
    SignalDisposition(const SignalDisposition&) = delete;
    SignalDisposition& operator=(const SignalDisposition&) = delete;

  private:
    int number;
    struct sigaction saved {};
};

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool sigpipeIn(const sigset_t& set) {
    return sigismember(&set, SIGPIPE) == 1;
}

// Sends to a peer that has gone, on a thread whose signal mask blocks SIGPIPE or not, as the
// program chose; the process keeps SIGPIPE's default action, which would end it.
void sendToAPeerThatHasGone(bool programBlocksSigpipe) {
    SignalDisposition defaultAction(SIGPIPE, SIG_DFL);
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t saved;
    pthread_sigmask(programBlocksSigpipe ? SIG_BLOCK : SIG_UNBLOCK, &pipeSet, &saved);
    Sockets::SocketSystem system;
    Loopback::Pair pair = Loopback::connectedPair();
    pair.peer.close();

    // The first sends may still be taken; once the peer's reset is back, sends fail.
    const std::string chunk(4096, 'x');
    bool sent = true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < 10000 && sent && std::chrono::steady_clock::now() < deadline; ++i) {
        sent = pair.local.sendBuffer(chunk.size(), chunk.data());
    }
    EXPECT_FALSE(sent);
    EXPECT_FALSE(pair.local.sendBuffer(chunk.size(), chunk.data()));
    EXPECT_FALSE(pair.local.sendString("still gone", '\0'));

    // The thread's mask is as the program left it, and no SIGPIPE waits for it: none reaches
    // the program, now or once it unblocks the signal.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigpipeIn(mask), programBlocksSigpipe);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigpipeIn(pending));
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST(PosixLayer, SendToAPeerThatHasGoneFailsWithoutSigpipe) {
    sendToAPeerThatHasGone(false);
}

TEST(PosixLayer, SendToAPeerThatHasGoneLeavesNoSigpipeWaitingWhereTheProgramBlocksIt) {
    sendToAPeerThatHasGone(true);
}

std::atomic<int> signalsHandled{0};

void countSignal(int) {
    signalsHandled.fetch_add(1);
}

// Whether the thread tid is asleep in the kernel, as a blocked call leaves it.
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t nameEnd = text.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] == 'S';
}

class Interrupted : public ::testing::Test {
  protected:
    // Signals the thread five times, each time once it is asleep in its blocking call.
    ::testing::AssertionResult interruptWhileBlocked(std::thread& blocked) {
        if (!waitUntil([this] { return tid.load() != 0; })) {
            return ::testing::AssertionFailure() << "the thread did not start";
        }
        for (int round = 1; round <= 5; ++round) {
            if (!waitUntil([this] { return asleep(tid.load()); })) {
                return ::testing::AssertionFailure() << "the thread never blocked";
            }
            const int before = signalsHandled.load();
            pthread_kill(blocked.native_handle(), SIGUSR1);
            if (!waitUntil([before] { return signalsHandled.load() > before; })) {
                return ::testing::AssertionFailure() << "signal " << round << " was not handled";
            }
        }
        return ::testing::AssertionSuccess();
    }

    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    SignalDisposition handler{SIGUSR1, countSignal};
    std::atomic<pid_t> tid{0};
};

TEST_F(Interrupted, RecvStringIsResumed) {
    Loopback::Pair pair = Loopback::connectedPair();
    std::string received;
    std::thread reader([&] {
        tid = gettid();
        received = pair.local.recvString('\0');
    });
    const auto interrupted = interruptWhileBlocked(reader);
    pair.peer.sendString("after the signals", '\0');
    reader.join();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(received, "after the signals");
}

TEST_F(Interrupted, AcceptIsResumed) {
    Sockets::SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.bind() && listener.listen());
    std::optional<Sockets::Socket> accepted;
    std::thread acceptor([&] {
        tid = gettid();
        accepted.emplace(listener.accept());
    });
    const auto interrupted = interruptWhileBlocked(acceptor);
    Sockets::Socket client = TestSupport::rawConnect("127.0.0.1", listener.localPort());
    acceptor.join();
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(accepted->validState());
    EXPECT_EQ(log.text().find("accept failed"), std::string::npos);
}

}  // namespace
