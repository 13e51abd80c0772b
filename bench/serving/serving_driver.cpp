// Serving benchmark driver: holds N whole Client conversations at once against a running server,
// each started again as soon as it ends, all on one thread over epoll, optionally beside M idle
// connections. Each conversation is the one the Client program holds (the string test, the buffer
// test, "Done"), every message its own send as the Client sends it, every echo checked. Reports
// conversations per second over the measured seconds, the p50 and p99 of a conversation's time
// from connect to "Done", and, given the server's process id, the most threads and resident
// memory it had while measured (read from /proc). A conversation ends with "Done"; the driver
// then reads to the end of the stream before it starts the next one. Linux only.
//
//   serving_driver [--port P] [--concurrent N] [--idle M] [--seconds S] [--warm-up S]
//                  [--nagle] [--processes K] [--server-pid PID] [--label TEXT]
//   (defaults: 28195, 100, 0, 5, 1, K = 1; no-delay on its side unless --nagle)
//
// --concurrent 0 with --idle M holds the idle connections alone, for the server's memory.
//
// One thread drives every conversation of its process; on loopback that thread also does the
// kernel's work for what it sends, so a fast server can outrun one. --processes K splits the
// conversations and idle connections among K such processes, started together, whose times are
// merged (and keeps each under its descriptor limit).
//
// The output is one line of a table: label, concurrent, idle, conversations/s, p50 ms, p99 ms,
// failed conversations, server threads, server resident MB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char terminator = '\0';
constexpr std::size_t bufferLength = 20;
constexpr int testTexts = 5;

// One leg of the conversation: the messages sent, each with a send of its own, and the bytes the
// server answers with.
struct Leg {
    std::vector<std::string> messages;
    std::string reply;
};

std::string terminated(std::string_view text) {
    std::string message(text);
    message.push_back(terminator);
    return message;
}

// A buffer message: the text, full stops up to the last byte, and a zero byte at the end.
std::string laidOut(const std::string& text) {
    std::string buffer(bufferLength, '.');
    buffer.replace(0, std::min(text.size(), bufferLength), text, 0, bufferLength);
    buffer[bufferLength - 1] = terminator;
    return buffer;
}

std::vector<Leg> conversationLegs() {
    std::vector<std::string> texts;
    for (int n = 1; n <= testTexts; ++n) {
        texts.push_back("Hello World #" + std::to_string(n));
    }
    texts.emplace_back("TEST_END");
    Leg strings{{terminated("TEST_STRING_HANDLING")}, {}};
    Leg buffers{{terminated("TEST_BUFFER_HANDLING")}, {}};
    for (const std::string& text : texts) {
        strings.messages.push_back(terminated(text));
        strings.reply += terminated(text);
        buffers.messages.push_back(laidOut(text));
        buffers.reply += laidOut(text);
    }
    Leg done{{terminated("Done")}, terminated("Done")};
    return {strings, buffers, done};
}

// One field of /proc/PID/status in its own unit (kB for memory); 0 when unreadable.
long statusField(long pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::atol(line.c_str() + name.size() + 1);
        }
    }
    return 0;
}

void writeAll(int fd, const void* data, std::size_t bytes) {
    const char* from = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t written = ::write(fd, from, bytes);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) {
                continue;
            }
            std::perror("serving_driver: results");
            std::exit(1);
        }
        from += written;
        bytes -= static_cast<std::size_t>(written);
    }
}

bool readAll(int fd, void* data, std::size_t bytes) {
    char* to = static_cast<char*>(data);
    while (bytes > 0) {
        const ssize_t got = ::read(fd, to, bytes);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        to += got;
        bytes -= static_cast<std::size_t>(got);
    }
    return true;
}

struct Options {
    unsigned short port = 28195;
    std::size_t concurrent = 100;
    std::size_t idle = 0;
    double seconds = 5;
    double warmUp = 1;
    bool noDelay = true;
    long serverPid = 0;
    std::string label = "server";
    std::size_t processes = 1;
};

class Driver {
  public:
    explicit Driver(const Options& chosen)
        : options(chosen), legs(conversationLegs()), slots(chosen.concurrent) {
        address.sin_family = AF_INET;
        address.sin_port = htons(options.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
    }
    ~Driver() {
        for (const Slot& slot : slots) {
            if (slot.fd >= 0) {
                ::close(slot.fd);
            }
        }
        for (const int fd : idle) {
            ::close(fd);
        }
        ::close(epoll);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool openIdle() {
        for (std::size_t i = 0; i < options.idle; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 ||
                ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                std::perror("serving_driver: idle connection");
                if (fd >= 0) {
                    ::close(fd);
                }
                return false;
            }
            idle.push_back(fd);
        }
        return true;
    }

    void run() {
        const Clock::time_point begin = Clock::now();
        measureFrom = begin + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.warmUp));
        measureTo = measureFrom + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.seconds));
        for (std::size_t i = 0; i < slots.size(); ++i) {
            start(i);
        }
        std::vector<epoll_event> events(1024);
        while (Clock::now() < measureTo) {
            const int count =
                ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < count; ++i) {
                step(events[static_cast<std::size_t>(i)].data.u32,
                     events[static_cast<std::size_t>(i)].events);
            }
        }
    }

    // Sends the conversations' times (microseconds) and the failures to fd.
    void sendResults(int fd) const {
        const std::array<std::uint64_t, 2> counts{latencies.size(), failed};
        writeAll(fd, counts.data(), sizeof counts);
        writeAll(fd, latencies.data(), latencies.size() * sizeof(std::uint32_t));
    }

    bool ready() const { return epoll >= 0; }

  private:
    // After the last leg the server ends the connection: waiting for its end leaves the server
    // the side that closed first, and TIME_WAIT with it, as a client does that reads to the end.
    // Closing first would fill the driver's ephemeral ports with TIME_WAIT, and every connect
    // would then search them.
    enum class Phase { connecting, sending, receiving, awaitingEnd };

    struct Slot {
        int fd = -1;
        Phase phase = Phase::connecting;
        std::size_t leg = 0;
        std::size_t message = 0;
        std::size_t sentOfMessage = 0;
        std::string received;
        Clock::time_point started{};
        bool watchingSend = false;
    };

    void watch(std::size_t index, int operation, bool send) {
        epoll_event event{};
        event.events = EPOLLIN | (send ? EPOLLOUT : 0u);
        event.data.u32 = static_cast<std::uint32_t>(index);
        ::epoll_ctl(epoll, operation, slots[index].fd, &event);
        slots[index].watchingSend = send;
    }

    // A new conversation in the slot: a non-blocking connect, finished when the socket can send.
    void start(std::size_t index) {
        Slot& slot = slots[index];
        slot = Slot{};
        slot.started = Clock::now();
        slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (slot.fd < 0) {
            std::perror("serving_driver: socket");
            std::exit(1);
        }
        if (options.noDelay) {
            const int on = 1;
            ::setsockopt(slot.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        if (::connect(slot.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            fail(index);
            return;
        }
        watch(index, EPOLL_CTL_ADD, true);
    }

    void fail(std::size_t index) {
        ++failed;
        finish(index);
    }

    void finish(std::size_t index) {
        ::close(slots[index].fd);
        slots[index].fd = -1;
        start(index);
    }

    void step(std::uint32_t index, std::uint32_t ready) {
        Slot& slot = slots[index];
        if (slot.phase == Phase::connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                fail(index);
                return;
            }
            slot.phase = Phase::sending;
        }
        if (slot.phase == Phase::sending) {
            send(index);
            return;
        }
        if ((ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) {
            return;
        }
        if (slot.phase == Phase::awaitingEnd) {
            awaitEnd(index);
        } else {
            receive(index);
        }
    }

    void awaitEnd(std::size_t index) {
        std::array<char, 64> chunk{};
        const ssize_t got = ::recv(slots[index].fd, chunk.data(), chunk.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (got != 0) {
            fail(index);
            return;
        }
        finish(index);
    }

    // The leg's messages, each with a send of its own; what the system cannot take yet waits
    // for room.
    void send(std::size_t index) {
        Slot& slot = slots[index];
        const Leg& leg = legs[slot.leg];
        while (slot.message < leg.messages.size()) {
            const std::string& message = leg.messages[slot.message];
            const ssize_t sent = ::send(slot.fd, message.data() + slot.sentOfMessage,
                                        message.size() - slot.sentOfMessage, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!slot.watchingSend) {
                        watch(index, EPOLL_CTL_MOD, true);
                    }
                    return;
                }
                fail(index);
                return;
            }
            slot.sentOfMessage += static_cast<std::size_t>(sent);
            if (slot.sentOfMessage == message.size()) {
                ++slot.message;
                slot.sentOfMessage = 0;
            }
        }
        slot.phase = Phase::receiving;
        if (slot.watchingSend) {
            watch(index, EPOLL_CTL_MOD, false);
        }
    }

    void receive(std::size_t index) {
        Slot& slot = slots[index];
        const std::string& reply = legs[slot.leg].reply;
        std::array<char, 4096> chunk{};
        for (;;) {
            const ssize_t got = ::recv(slot.fd, chunk.data(), chunk.size(), 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            if (got <= 0) {
                fail(index);
                return;
            }
            slot.received.append(chunk.data(), static_cast<std::size_t>(got));
            if (slot.received.size() > reply.size() ||
                reply.compare(0, slot.received.size(), slot.received) != 0) {
                fail(index);
                return;
            }
            if (slot.received.size() == reply.size()) {
                break;
            }
        }
        slot.received.clear();
        slot.message = 0;
        if (++slot.leg < legs.size()) {
            slot.phase = Phase::sending;
            send(index);
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= measureFrom && now <= measureTo) {
            latencies.push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - slot.started).count()));
        }
        finish(index);
    }

    Options options;
    std::vector<Leg> legs;
    std::vector<Slot> slots;
    std::vector<int> idle;
    sockaddr_in address{};
    int epoll = -1;
    Clock::time_point measureFrom{};
    Clock::time_point measureTo{};
    std::vector<std::uint32_t> latencies;
    std::size_t failed = 0;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool valued = i + 1 < argc;
        if (argument == "--nagle") {
            options.noDelay = false;
        } else if (argument == "--port" && valued) {
            options.port = static_cast<unsigned short>(std::atoi(argv[++i]));
        } else if (argument == "--concurrent" && valued) {
            options.concurrent = std::strtoul(argv[++i], nullptr, 10);
        } else if (argument == "--idle" && valued) {
            options.idle = std::strtoul(argv[++i], nullptr, 10);
        } else if (argument == "--seconds" && valued) {
            options.seconds = std::atof(argv[++i]);
        } else if (argument == "--warm-up" && valued) {
            options.warmUp = std::atof(argv[++i]);
        } else if (argument == "--server-pid" && valued) {
            options.serverPid = std::atol(argv[++i]);
        } else if (argument == "--processes" && valued) {
            options.processes = std::strtoul(argv[++i], nullptr, 10);
        } else if (argument == "--label" && valued) {
            options.label = argv[++i];
        } else {
            return false;
        }
    }
    const std::size_t connections = options.concurrent > 0 ? options.concurrent : options.idle;
    return connections > 0 && options.seconds > 0 && options.warmUp >= 0 && options.processes > 0 &&
           options.processes <= connections;
}

// One driving process's share of n, the first ones taking what does not divide evenly.
std::size_t share(std::size_t n, std::size_t processes, std::size_t index) {
    return n / processes + (index < n % processes ? 1 : 0);
}

struct Child {
    pid_t pid;
    int results;
};

// Starts one driving process: it opens its idle connections, says so on its results pipe, waits
// for the byte that starts every process at once, drives, and sends its results.
Child startChild(Options options, int go) {
    std::array<int, 2> results{};
    if (::pipe(results.data()) != 0) {
        std::perror("serving_driver: pipe");
        std::exit(1);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("serving_driver: fork");
        std::exit(1);
    }
    if (pid > 0) {
        ::close(results[1]);
        return Child{pid, results[0]};
    }
    ::close(results[0]);
    Driver driver(options);
    if (!driver.ready() || !driver.openIdle()) {
        std::_Exit(1);
    }
    const char ready = 'r';
    writeAll(results[1], &ready, 1);
    char start = 0;
    if (!readAll(go, &start, 1)) {
        std::_Exit(1);
    }
    driver.run();
    driver.sendResults(results[1]);
    std::_Exit(0);
}

void report(const Options& options, std::vector<std::uint32_t>& latencies, std::uint64_t failed,
            long mostThreads, long mostResidentKiB) {
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&latencies](double p) {
        if (latencies.empty()) {
            return 0.0;
        }
        const auto at = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
        return static_cast<double>(latencies[at]) / 1000.0;
    };
    std::printf("%-28s %6zu %6zu %10.0f/s  p50 %7.2f ms  p99 %7.2f ms  failed %llu",
                options.label.c_str(), options.concurrent, options.idle,
                static_cast<double>(latencies.size()) / options.seconds, percentile(0.50),
                percentile(0.99), static_cast<unsigned long long>(failed));
    if (options.serverPid > 0) {
        std::printf("  threads %ld  resident %.1f MB", mostThreads,
                    static_cast<double>(mostResidentKiB) / 1024.0);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::cerr << "usage: serving_driver [--port P] [--concurrent N] [--idle M] [--seconds S]"
                     " [--warm-up S] [--nagle] [--processes K] [--server-pid PID]"
                     " [--label TEXT]\n";
        return 2;
    }
    std::array<int, 2> go{};
    if (::pipe(go.data()) != 0) {
        std::perror("serving_driver: pipe");
        return 1;
    }
    std::vector<Child> children;
    for (std::size_t i = 0; i < options.processes; ++i) {
        Options part = options;
        part.concurrent = share(options.concurrent, options.processes, i);
        part.idle = share(options.idle, options.processes, i);
        children.push_back(startChild(part, go[0]));
    }
    bool ready = true;
    for (const Child& child : children) {
        char byte = 0;
        ready = readAll(child.results, &byte, 1) && ready;
    }
    if (ready) {
        const std::string starts(children.size(), 'g');
        writeAll(go[1], starts.data(), starts.size());
    }
    ::close(go[1]);
    // The server is watched while the processes drive it, from the end of the warm-up on.
    long mostThreads = 0;
    long mostResidentKiB = 0;
    const Clock::time_point begin = Clock::now();
    const auto measureFrom = begin + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(options.warmUp));
    const auto measureTo = measureFrom + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.seconds));
    while (ready && options.serverPid > 0 && Clock::now() < measureTo) {
        if (Clock::now() >= measureFrom) {
            mostThreads = std::max(mostThreads, statusField(options.serverPid, "Threads"));
            mostResidentKiB = std::max(mostResidentKiB, statusField(options.serverPid, "VmRSS"));
        }
        std::this_thread::sleep_for(200ms);
    }
    std::vector<std::uint32_t> latencies;
    std::uint64_t failed = 0;
    bool complete = ready;
    for (const Child& child : children) {
        std::array<std::uint64_t, 2> counts{};
        if (complete && readAll(child.results, counts.data(), sizeof counts)) {
            const std::size_t before = latencies.size();
            latencies.resize(before + counts[0]);
            complete = readAll(child.results, latencies.data() + before,
                               counts[0] * sizeof(std::uint32_t));
            failed += counts[1];
        } else {
            complete = false;
        }
        ::close(child.results);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        complete = complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!complete) {
        std::cerr << "serving_driver: a driving process failed\n";
        return 1;
    }
    report(options, latencies, failed, mostThreads, mostResidentKiB);
    return 0;
}
