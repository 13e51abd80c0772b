// Whole conversations in one process, one after another (/1) or many at once (/N, each on a
// thread of its own). The library's: a listener serving the Server's ClientHandler and a
// connecter running the Client's two tests and the "Done" exchange, as the programs hold them
// (the logger is not started, so nothing is printed), and the same with setNoDelay(true) on both
// ends. Beside them the same exchange over raw system calls with no-delay on both ends, reading
// strings one byte per call and sending each terminator on its own.

#include "client/client_tests.h"
#include "server/client_handler.h"
#include "sockets/event/blocking.h"
#include "sockets/sockets.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A string ends at this byte on the wire, so no text sent as a string may contain it.
constexpr char terminator = '\0';
constexpr std::size_t bufferLength = 20;

// ---- The library, as the programs use it ---------------------------------------------------

struct Served {
    bool noDelay;
    // The option is set before the move, because ownership of the socket then passes to the
    // handler. Each call makes its own ClientHandler.
    void operator()(Sockets::Socket&& socket) const {
        if (noDelay) {
            socket.setNoDelay(true);
        }
        ClientHandler handler;
        handler(std::move(socket));
    }
};

// A listener for the whole run, on a port of the system's choosing.
struct LibraryServer {
    explicit LibraryServer(bool noDelay) : handler{noDelay} {}
    // Members are initialized in the order they stand here, which the code relies on: start needs
    // the handler and the listener, and the port is read only once start has returned. Destruction
    // runs the other way, so the listener goes before the handler and the system.
    Sockets::SocketSystem system;
    Served handler;
    Sockets::SocketListener listener{0, Sockets::IP4};
    bool started = listener.start(handler);
    // The library numbers ports its own way: conversation_load passes 9070 to connectToServer to
    // reach TCP port 28195. The local port is therefore converted before clients use it.
    std::uint32_t port = Sockets::portNumberFor(listener.localPort());
};

// The first call builds both servers, whichever it asks for, and they live until the process
// exits.
LibraryServer& libraryServer(bool noDelay) {
    static LibraryServer plain(false);
    static LibraryServer fast(true);
    return noDelay ? fast : plain;
}

// Makes one connection attempt without retrying. The result rests on that attempt and on the reply
// to "Done".
bool libraryConversation(std::uint32_t port, bool noDelay) {
    Sockets::SocketConnecter si;
    if (!si.connectToServer("127.0.0.1", port)) {
        return false;
    }
    if (noDelay) {
        si.setNoDelay(true);
    }
    Sockets::Async::Blocking<Sockets::SocketConnecter> connection(si);
    Sockets::Async::runHere(testStringHandling(connection));
    Sockets::Async::runHere(testBufferHandling(connection));
    si.sendString("Done", terminator);
    const std::string reply = si.recvString(terminator);
    si.shutDownSend();
    return reply == "Done";
}

// Runs state.range(0) conversations at once per iteration, each on a thread of its own (the
// calling thread when there is one).
template <typename Conversation>
void conversations(benchmark::State& state, Conversation conversation) {
    const auto atOnce = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        bool ok = true;
        if (atOnce == 1) {
            ok = conversation();
        } else {
            // Each thread writes its own char. A std::vector<bool> would pack several results into
            // one byte, and the concurrent writes would race.
            std::vector<char> held(atOnce, 0);
            std::vector<std::thread> clients;
            clients.reserve(atOnce);
            for (std::size_t i = 0; i < atOnce; ++i) {
                // The index is copied because the loop goes on changing it while threads start.
                // The rest is captured by reference, which holds because every thread is joined
                // before these locals go. Starting and joining the threads is part of the measured
                // time.
                clients.emplace_back([&, i] { held[i] = conversation() ? 1 : 0; });
            }
            for (std::thread& client : clients) {
                client.join();
            }
            ok = std::find(held.begin(), held.end(), 0) == held.end();
        }
        // SkipWithError does not leave the function by itself, hence the return.
        if (!ok) {
            state.SkipWithError("a conversation failed");
            return;
        }
    }
    // Counts conversations, not iterations: 7 iterations with 100 at once give 700 items, so rates
    // compare across arguments.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <bool noDelay>
void LibraryConversations(benchmark::State& state) {
    // Fetched before the timed loop, so setting up the listener is not measured.
    LibraryServer& server = libraryServer(noDelay);
    if (!server.started) {
        state.SkipWithError("the listener did not start");
        return;
    }
    conversations(state, [&] { return libraryConversation(server.port, noDelay); });
}

// ---- The same exchange over raw system calls -----------------------------------------------

void noDelay(int fd) {
    // Turns off Nagle's algorithm. Otherwise the terminator, a one-byte send of its own, could
    // wait until the text before it is acknowledged.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// send may take only part of the data: if it takes 12 of 20 bytes, the next round starts 12
// further on with 8 left. MSG_NOSIGNAL makes a closed peer show up as an error result instead of a
// SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, std::size_t count) {
    while (count > 0) {
        const ssize_t sent = ::send(fd, data, count, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return true;
}

// TCP keeps no message boundaries, so this reads on until count bytes are in. False means the
// stream ended or failed first, perhaps with data partly filled.
bool recvAll(int fd, char* data, std::size_t count) {
    while (count > 0) {
        const ssize_t got = ::recv(fd, data, count, 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// Takes at least two sends for a text that isn't empty: "Hello World #1" goes out as 14 bytes and
// then 1.
bool sendString(int fd, std::string_view text) {
    return sendAll(fd, text.data(), text.size()) && sendAll(fd, &terminator, 1);
}

// Reading single bytes never takes anything past the terminator, so a buffer that follows stays in
// the socket for recvAll. An empty result can mean a lone terminator, a closed connection or an
// error; a stream that ends midway yields the part received.
std::string recvString(int fd) {
    std::string text;
    char byte = 0;
    while (::recv(fd, &byte, 1, 0) == 1 && byte != terminator) {
        text += byte;
    }
    return text;
}

using Buffer = std::array<char, bufferLength>;

bool holdsTestEnd(const Buffer& buffer) {
    return std::string_view(buffer.data(), buffer.size()).find("TEST_END") != std::string::npos;
}

void rawServe(int fd) {
    for (;;) {
        const std::string command = recvString(fd);
        if (command == "Done") {
            sendString(fd, command);
            break;
        }
        // Also the way out when the client closes without sending "Done".
        if (command.empty()) {
            break;
        }
        if (command == "TEST_STRING_HANDLING") {
            for (;;) {
                const std::string text = recvString(fd);
                // The echo is sent before the comparison, so the client gets "TEST_END" back too
                // and knows where to stop.
                if (text.empty() || !sendString(fd, text) || text == "TEST_END") {
                    break;
                }
            }
        } else if (command == "TEST_BUFFER_HANDLING") {
            Buffer buffer{};
            while (recvAll(fd, buffer.data(), buffer.size()) &&
                   sendAll(fd, buffer.data(), buffer.size()) && !holdsTestEnd(buffer)) {
            }
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// A raw listener for the whole run; every connection is served on a detached thread of its own.
struct RawServer {
    int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t tcpPort = 0;

    RawServer() {
        ::sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::socklen_t length = sizeof address;
        // The port in the zeroed address is 0, so bind picks a free one and getsockname reports
        // it. On failure tcpPort stays 0, which the benchmark checks for.
        if (::bind(listening, reinterpret_cast<::sockaddr*>(&address), length) != 0 ||
            ::listen(listening, SOMAXCONN) != 0 ||
            ::getsockname(listening, reinterpret_cast<::sockaddr*>(&address), &length) != 0) {
            return;
        }
        tcpPort = ntohs(address.sin_port);
        // The thread copies the descriptor and so doesn't depend on this object. It accepts until
        // accept fails.
        std::thread([fd = listening] {
            for (;;) {
                const int connection = ::accept(fd, nullptr, nullptr);
                if (connection < 0) {
                    return;
                }
                noDelay(connection);
                std::thread(rawServe, connection).detach();
            }
        }).detach();
    }
};

RawServer& rawServer() {
    static RawServer server;
    return server;
}

// Pads with dots and ends with a zero byte: "Hello World #1" fills 0 to 13, dots 14 to 18, the
// zero 19. Longer texts are cut to 19 characters.
Buffer layOut(std::string_view text) {
    Buffer buffer{};
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = i < text.size() ? text[i] : '.';
    }
    buffer[bufferLength - 1] = '\0';
    return buffer;
}

bool rawConversation(std::uint16_t tcpPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(tcpPort);
    if (::connect(fd, reinterpret_cast<::sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    noDelay(fd);
    const std::string texts[] = {"Hello World #1", "Hello World #2", "Hello World #3",
                                 "Hello World #4", "Hello World #5", "TEST_END"};
    sendString(fd, "TEST_STRING_HANDLING");
    for (const std::string& text : texts) {
        sendString(fd, text);
    }
    // All six strings were sent before the first echo is read. An empty string ends the loop as
    // well, so a lost connection can't keep it spinning.
    for (std::string echo = recvString(fd); !echo.empty() && echo != "TEST_END";
         echo = recvString(fd)) {
    }
    sendString(fd, "TEST_BUFFER_HANDLING");
    for (const std::string& text : texts) {
        const Buffer buffer = layOut(text);
        sendAll(fd, buffer.data(), buffer.size());
    }
    Buffer echo{};
    while (recvAll(fd, echo.data(), echo.size()) && !holdsTestEnd(echo)) {
    }
    sendString(fd, "Done");
    const bool done = recvString(fd) == "Done";
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return done;
}

void RawConversationsNoDelay(benchmark::State& state) {
    RawServer& server = rawServer();
    if (server.tcpPort == 0) {
        state.SkipWithError("the raw listener did not start");
        return;
    }
    conversations(state, [&] { return rawConversation(server.tcpPort); });
}

void atOnce(benchmark::internal::Benchmark* b) {
    b->ArgName("atOnce")->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
    // Real time is used because the calling thread mostly waits, for sockets or for joins, and its
    // CPU time would miss that.
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(LibraryConversations<false>)->Name("LibraryConversations")->Apply(atOnce);
BENCHMARK(LibraryConversations<true>)->Name("LibraryConversationsNoDelay")->Apply(atOnce);
BENCHMARK(RawConversationsNoDelay)->Apply(atOnce);

}  // namespace

BENCHMARK_MAIN();
