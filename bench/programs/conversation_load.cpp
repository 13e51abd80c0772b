// Load driver: starts Server on TCP port 28195 and holds N whole conversations with it at once,
// each checking every echo. Reports the wall time, conversations per second, the server's peak
// resident memory (VmHWM) and its thread count. Linux only: it reads the server from /proc.
//
//   conversation_load [--server PATH] [--runs R] [N ...]      (defaults: R = 5, N = 100 1000)
//
// The socket layer's header comes before the system's, whose macros share its names.
#include "sockets/sockets.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t serverPort = 9070;  // TCP port 28195 on the wire
constexpr char listeningPort[] = ":6E23 ";  // 28195 as /proc/net/tcp writes a local address
constexpr char terminator = '\0';
constexpr size_t bufferLength = 20;

// Whether anything listens on TCP port 28195, IPv4 or IPv6.
bool portListening() {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if ((local + " ").ends_with(listeningPort) && state == "0A") {
                return true;
            }
        }
    }
    return false;
}

// One field of /proc/<pid>/status, in its own unit (kB for memory); 0 when unreadable.
long statusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name + ":")) {
            return std::atol(line.c_str() + name.size() + 1);
        }
    }
    return 0;
}

// Server with its standard input on a pipe held open and its console in an unnamed file.
struct ServerProcess {
    pid_t pid = -1;
    int keys = -1;
    std::FILE* console = std::tmpfile();

    explicit ServerProcess(const std::string& path) {
        std::array<int, 2> pipeEnds{-1, -1};
        if (console == nullptr || ::pipe2(pipeEnds.data(), O_CLOEXEC) != 0) {
            return;
        }
        ::posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, ::fileno(console), 1);
        ::posix_spawn_file_actions_adddup2(&actions, ::fileno(console), 2);
        std::string program = path;
        std::array<char*, 2> arguments{program.data(), nullptr};
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments.data(), environ) !=
            0) {
            pid = -1;
        }
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[0]);
        keys = pipeEnds[1];
    }

    // Gives Server its key and waits for it to end; its exit status, or nothing.
    std::optional<int> stop() {
        if (pid <= 0) {
            return std::nullopt;
        }
        ::close(keys);  // end of input counts as the key
        keys = -1;
        const auto deadline = Clock::now() + 30s;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                pid = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid = -1;
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }

    std::string consoleText() const {
        std::string text;
        std::rewind(console);
        std::array<char, 65536> chunk{};
        size_t count = 0;
        while ((count = std::fread(chunk.data(), 1, chunk.size(), console)) > 0) {
            text.append(chunk.data(), count);
        }
        return text;
    }

    ~ServerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (keys >= 0) {
            ::close(keys);
        }
        if (console != nullptr) {
            std::fclose(console);
        }
    }
};

std::array<char, bufferLength> bufferOf(const std::string& text) {
    std::array<char, bufferLength> buffer{};
    for (size_t i = 0; i < bufferLength; ++i) {
        buffer[i] = i < text.size() ? text[i] : '.';
    }
    buffer[bufferLength - 1] = '\0';
    return buffer;
}

// One whole conversation as Client holds it, through the library; true when every echo came
// back exactly and the reply to "Done" was "Done".
bool holdConversation(int id) {
    Sockets::SocketConnecter client;
    // Retried like Client, but within a bound: a conversation that never connects has failed.
    bool connected = client.connectToServer("localhost", serverPort);
    for (int attempt = 1; !connected && attempt < 50; ++attempt) {
        Sockets::sleepFor(100);
        connected = client.connectToServer("localhost", serverPort);
    }
    if (!connected) {
        return false;
    }
    std::vector<std::string> texts;
    for (int n = 1; n <= 5; ++n) {
        texts.push_back("load " + std::to_string(id) + " #" + std::to_string(n));
    }
    texts.push_back("TEST_END");

    bool echoed = client.sendString("TEST_STRING_HANDLING", terminator);
    for (const std::string& text : texts) {
        echoed = client.sendString(text, terminator) && echoed;
    }
    for (const std::string& text : texts) {
        echoed = client.recvString(terminator) == text && echoed;
    }
    echoed = client.sendString("TEST_BUFFER_HANDLING", terminator) && echoed;
    for (const std::string& text : texts) {
        const std::array<char, bufferLength> buffer = bufferOf(text);
        echoed = client.sendBuffer(buffer.size(), buffer.data()) && echoed;
    }
    for (const std::string& text : texts) {
        std::array<char, bufferLength> echo{};
        echoed = client.recvBuffer(echo.size(), echo.data()) && echo == bufferOf(text) && echoed;
    }
    echoed = client.sendString("Done", terminator) && echoed;
    echoed = client.recvString(terminator) == "Done" && echoed;
    client.shutDownSend();
    return echoed;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

struct Figures {
    double seconds = 0;
    long peakKiB = 0;           // VmHWM at the end of the run
    long threadsAtPeak = 0;     // Threads when the sampled resident size was highest
    long mostThreads = 0;       // the most threads sampled
    int conversationsOk = 0;    // every echo right, seen by the driver
    size_t verdictsPassed = 0;  // "passed" verdict lines on the server's console
    bool serverExited = false;
};

std::optional<Figures> run(const std::string& server, int conversations) {
    if (portListening()) {
        std::cerr << "conversation_load: TCP port 28195 is already taken\n";
        return std::nullopt;
    }
    ServerProcess process(server);
    if (process.pid <= 0) {
        std::cerr << "conversation_load: could not start " << server << "\n";
        return std::nullopt;
    }
    const auto startLimit = Clock::now() + 30s;
    while (!portListening() && Clock::now() < startLimit) {
        std::this_thread::sleep_for(5ms);
    }
    if (!portListening()) {
        std::cerr << "conversation_load: Server is not listening\n";
        return std::nullopt;
    }

    Figures figures;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        long mostResident = 0;
        while (sampling.load()) {
            const long resident = statusField(process.pid, "VmRSS");
            const long threads = statusField(process.pid, "Threads");
            if (resident > mostResident) {
                mostResident = resident;
                figures.threadsAtPeak = threads;
            }
            figures.mostThreads = std::max(figures.mostThreads, threads);
            std::this_thread::sleep_for(1ms);
        }
    });

    std::vector<char> ok(static_cast<size_t>(conversations), 0);
    std::latch ready(conversations + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < conversations; ++i) {
        clients.emplace_back([&, i] {
            ready.arrive_and_wait();
            ok[static_cast<size_t>(i)] = holdConversation(i) ? 1 : 0;
        });
    }
    ready.arrive_and_wait();
    const auto begin = Clock::now();
    for (std::thread& client : clients) {
        client.join();
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // One last sample after the last conversation, then the high-water mark of the whole run.
    std::this_thread::sleep_for(20ms);
    sampling.store(false);
    sampler.join();
    figures.peakKiB = statusField(process.pid, "VmHWM");

    figures.conversationsOk = static_cast<int>(std::count(ok.begin(), ok.end(), 1));
    figures.serverExited = process.stop() == 0;
    const std::string console = process.consoleText();
    figures.verdictsPassed = occurrences(console, "\n  ----String Handling test passed\n") +
                             occurrences(console, "\n  ----Buffer Handling test passed\n");
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string server = SERVER_PROGRAM;
    int runs = 5;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--server" && i + 1 < argc) {
            server = argv[++i];
        } else if (argument == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::atoi(argv[i]) > 0) {
            counts.push_back(std::atoi(argv[i]));
        } else {
            std::cerr << "usage: conversation_load [--server PATH] [--runs R] [N ...]\n";
            return 2;
        }
    }
    if (counts.empty()) {
        counts = {100, 1000};
    }

    Sockets::SocketSystem system;
    bool allGood = true;
    std::printf("%6s %4s %10s %12s %12s %14s %12s %10s %9s\n", "N", "run", "wall ms", "conv/s",
                "VmHWM KiB", "threads@peak", "max threads", "echoes ok", "verdicts");
    for (const int conversations : counts) {
        std::vector<double> walls, rates, peaks, threads;
        for (int r = 1; r <= runs; ++r) {
            const std::optional<Figures> figures = run(server, conversations);
            if (!figures) {
                return 1;
            }
            const bool good = figures->conversationsOk == conversations &&
                              figures->verdictsPassed == 2 * static_cast<size_t>(conversations) &&
                              figures->serverExited;
            allGood = allGood && good;
            std::printf("%6d %4d %10.1f %12.0f %12ld %14ld %12ld %10d %9zu%s\n", conversations, r,
                        figures->seconds * 1000, conversations / figures->seconds, figures->peakKiB,
                        figures->threadsAtPeak, figures->mostThreads, figures->conversationsOk,
                        figures->verdictsPassed, good ? "" : "  <-- FAILED");
            walls.push_back(figures->seconds * 1000);
            rates.push_back(conversations / figures->seconds);
            peaks.push_back(static_cast<double>(figures->peakKiB));
            threads.push_back(static_cast<double>(figures->threadsAtPeak));
        }
        std::printf("%6d %4s %10.1f %12.0f %12.0f %14.0f\n", conversations, "med", median(walls),
                    median(rates), median(peaks), median(threads));
    }
    if (!allGood) {
        std::cerr << "conversation_load: some conversation lost an echo or a verdict\n";
        return 1;
    }
    return 0;
}
