// What idle connections cost a server: resident memory and threads for N connections that have
// each exchanged one message and then wait, served by an EventListener on W loops or, with
// --threads, by a SocketListener's thread per connection. The clients run in a child process, so
// that the server's figures and descriptors are its own.
//
//   idle_connections [connections] [loops] [--threads]      (defaults: 10000 and 4)
//
// Run it in a network namespace of its own, with a descriptor limit above the connections.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sockets/event/event_listener.h"
#include "sockets/sockets.h"
#include "tests/support/raw_peer.h"

namespace {

using Sockets::Socket;
using Sockets::Async::LoopSocket;
using Sockets::Async::Task;

// A field of /proc/self/status, in kB (VmRSS) or as a count (Threads).
long statusField(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
            return std::strtol(line.c_str() + length + 1, nullptr, 10);
        }
    }
    return -1;
}

Task<void> echoOnLoop(LoopSocket& s) {
    for (;;) {
        std::string text = co_await s.recvString('\0', 1024);
        if (text.empty()) {
            co_return;
        }
        const bool sent = co_await s.sendString(text, '\0');
        if (!sent) {
            co_return;
        }
    }
}

void echoOnThread(Socket&& s) {
    for (std::string text = s.recvString('\0', 1024); !text.empty();
         text = s.recvString('\0', 1024)) {
        s.sendString(text, '\0');
    }
}

// The child: reads the port from the pipe, connects count clients, each exchanging one message,
// then holds them until the parent closes the pipe. Exit code 0 when every client was answered.
int runClients(std::size_t count, int done) {
    std::uint16_t port = 0;
    if (::read(done, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
        return 1;
    }
    Sockets::SocketSystem system;
    std::vector<Socket> clients;
    clients.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(TestSupport::rawConnect("127.0.0.1", Sockets::TcpPort{port}));
        Socket& client = clients.back();
        if (!client.validState() || !client.sendString("hello", '\0') ||
            client.recvString('\0') != "hello") {
            std::fprintf(stderr, "client %zu was not served\n", i);
            return 1;
        }
    }
    char byte = 0;
    while (::read(done, &byte, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 10000;
    std::size_t loops = 4;
    bool threads = false;
    std::vector<std::string> numbers;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--threads") {
            threads = true;
        } else {
            numbers.emplace_back(argv[i]);
        }
    }
    if (!numbers.empty()) {
        count = std::stoul(numbers[0]);
    }
    if (numbers.size() > 1) {
        loops = std::stoul(numbers[1]);
    }

    // The child is made while this process has a single thread.
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[1]);
        ::_exit(runClients(count, pipeEnds[0]));
    }
    ::close(pipeEnds[0]);

    Sockets::SocketSystem system;
    Sockets::setConsoleSeverity(Sockets::Severity::failure);
    const long rssBefore = statusField("VmRSS");
    const long threadsBefore = statusField("Threads");
    Sockets::Async::EventListener events(Sockets::TcpPort{0}, Sockets::IP4);
    Sockets::SocketListener perThread(0, Sockets::IP4);
    bool started = false;
    if (threads) {
        started = perThread.start(echoOnThread);
    } else {
        events.setWorkers(loops);
        started = events.start(echoOnLoop);
    }
    if (!started) {
        std::fprintf(stderr, "the listener did not start\n");
        return 1;
    }
    const std::uint16_t port = (threads ? perThread.localPort() : events.localPort()).number();
    const auto active = [&] {
        return threads ? perThread.activeConnections() : events.activeConnections();
    };

    if (::write(pipeEnds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (active() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Let the last answers settle before the figures are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t held = active();
    const long rssHeld = statusField("VmRSS");
    const long threadsHeld = statusField("Threads");
    ::close(pipeEnds[1]);
    int status = 0;
    ::waitpid(child, &status, 0);

    const long grown = rssHeld - rssBefore;
    std::printf("mode %s, loops %zu, connections held %zu of %zu\n",
                threads ? "thread per connection" : "event", threads ? 0 : loops, held, count);
    std::printf("resident memory: %ld kB before, %ld kB holding them: %ld kB more, %.2f kB each\n",
                rssBefore, rssHeld, grown,
                held != 0 ? static_cast<double>(grown) / static_cast<double>(held) : 0.0);
    std::printf("threads: %ld before, %ld holding them\n", threadsBefore, threadsHeld);
    const bool clientsServed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clientsServed || held != count) {
        std::fprintf(stderr, "not every connection was held and served\n");
        return 1;
    }
    return 0;
}
