#pragma once

// Helpers for tests over real loopback connections, written against the socket layer's own
// vocabulary so that they build on every system the library runs on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "sockets/lines.h"
#include "sockets/sockets.h"
#include "tests/support/raw_peer.h"

namespace Loopback {

namespace P = Sockets::Platform;

// Both ends of one IPv4 loopback connection: local is the end under test, peer the other one.
struct Pair {
    Sockets::Socket local;
    Sockets::Socket peer;
};

inline Pair connectedPair() {
    Sockets::SocketListener listener(0, Sockets::IP4);
    listener.bind();
    listener.listen();
    Sockets::Socket local = TestSupport::rawConnect("127.0.0.1", listener.localPort());
    Sockets::Socket peer = listener.accept();
    return Pair{std::move(local), std::move(peer)};
}

// What a connection of a test runs over: TCP on loopback, or a local (Unix domain) socket.
enum class Transport { tcp, local };

// The transports of the system built for: local sockets are not in the Windows build.
#if defined(_WIN32)
inline constexpr Transport transports[] = {Transport::tcp};
#else
inline constexpr Transport transports[] = {Transport::tcp, Transport::local};
#endif

inline const char* nameOf(Transport transport) {
    return transport == Transport::tcp ? "Tcp" : "Local";
}

// A local socket path of the temporary folder that no other pair of this process takes.
inline std::string freshLocalPath() {
    static std::atomic<unsigned> made{0};
    return (std::filesystem::temp_directory_path() /
            ("sockets-pair-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             std::to_string(++made) + ".sock"))
        .string();
}

// A connection to the local socket at path, made with raw socket-layer calls; a Socket without
// a handle when nothing accepts there.
inline Sockets::Socket rawLocalConnect(const std::string& path) {
    P::AddressInfo* address = nullptr;
    Sockets::Socket local{Sockets::invalidSocket};
    if (P::localAddress(path.c_str(), &address) == 0) {
        local = Sockets::Socket(P::socket(P::familyLocal, P::typeStream, 0));
        if (P::connect(local.getHandle(), address->ai_addr, address->ai_addrlen) != 0) {
            local.close();
        }
        P::freeAddresses(address);
    }
    return local;
}

// A listener over transport: the IPv4 wildcard with a port the system chooses, or a fresh local
// socket path. Creates nothing until it binds.
inline Sockets::SocketListener listenerOver(Transport transport) {
    if (transport == Transport::tcp) {
        return Sockets::SocketListener(0, Sockets::IP4);
    }
    return Sockets::SocketListener(Sockets::Endpoint{Sockets::UnixEndpoint{freshLocalPath()}});
}

// A raw connection to a listener of listenerOver.
inline Sockets::Socket rawConnectTo(const Sockets::Acceptor& listener) {
    if (const auto* local = std::get_if<Sockets::UnixEndpoint>(&listener.endpoint())) {
        return rawLocalConnect(local->path);
    }
    return TestSupport::rawConnect("127.0.0.1", listener.localPort());
}

// Both ends of one connection over transport. The listener that made a local pair has gone, and
// its socket file with it; the connection lives on.
inline Pair connectedPair(Transport transport) {
    if (transport == Transport::tcp) {
        return connectedPair();
    }
    Sockets::SocketListener listener = listenerOver(transport);
    listener.bind();
    listener.listen();
    Sockets::Socket local = rawConnectTo(listener);
    Sockets::Socket peer = local.validState() ? listener.accept() : Sockets::Socket(Sockets::IP4);
    return Pair{std::move(local), std::move(peer)};
}

// A TCP port that was free a moment ago and on which nothing listens now.
inline std::uint16_t unusedTcpPort() {
    Sockets::SocketListener probe(0, Sockets::IP4);
    probe.bind();
    return probe.localPort().number();
}

// A listener on 127.0.0.1 with a backlog of 0 that never accepts, and the one connection that
// fills that backlog: further connection requests get no answer.
class FullBacklog {
  public:
    FullBacklog() {
        if (listening.validState()) {
            tcpPort = listening.localPort().number();
            filler = TestSupport::rawConnect("127.0.0.1", tcpPort);
        }
    }

    bool ready() const { return tcpPort != 0 && filler.validState(); }
    std::uint16_t port() const { return tcpPort; }

  private:
    Sockets::Socket listening = TestSupport::rawListen("127.0.0.1", P::familyInet, 0);
    std::uint16_t tcpPort = 0;
    Sockets::Socket filler{Sockets::IP4};
};

// Sends all of bytes with raw socket-layer calls.
inline bool rawSend(const Sockets::Socket& s, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const int sent = P::send(s.getHandle(), bytes.data() + done, bytes.size() - done, 0);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Everything the other end sends until it ends its stream, read with raw socket-layer calls.
// Gives up after limit (shutting the socket down to wake the read): nullopt then.
inline std::optional<std::string> readToEnd(Sockets::Socket& s,
                                            std::chrono::seconds limit = std::chrono::seconds(10)) {
    const Sockets::SocketHandle handle = s.getHandle();
    auto reading = std::async(std::launch::async, [handle] {
        std::string bytes;
        char chunk[4096];
        int got;
        while ((got = P::recv(handle, chunk, sizeof chunk, 0)) > 0) {
            bytes.append(chunk, static_cast<size_t>(got));
        }
        return got == 0 ? std::optional<std::string>(bytes) : std::nullopt;
    });
    if (reading.wait_for(limit) != std::future_status::ready) {
        s.shutDown();
        reading.wait();
        return std::nullopt;
    }
    return reading.get();
}

// What one receive or send saw, taken on the thread that made it.
struct Outcome {
    bool ended = false;
    std::chrono::milliseconds took{};
    int error = 0;
};

// Runs operation on a thread of its own. Should it still block after limit, the socket is shut
// down to wake it and the outcome says it did not end by itself.
template <typename Operation>
Outcome timed(Sockets::Socket& s, std::chrono::milliseconds limit, Operation operation) {
    auto running = std::async(std::launch::async, [operation] {
        const auto start = std::chrono::steady_clock::now();
        operation();
        Outcome outcome;
        outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        outcome.error = Sockets::lastError();
        outcome.ended = true;
        return outcome;
    });
    if (running.wait_for(limit) != std::future_status::ready) {
        s.shutDown();
        running.wait();
        return Outcome{};
    }
    return running.get();
}

// The log with every platform error number replaced by '#', so that message sequences can be
// compared whole on any system.
inline std::string masked(std::string log) {
    for (const std::string prefix : {"error: ", "error = ", "returned "}) {
        for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at)) {
            at += prefix.size();
            size_t end = at;
            if (end < log.size() && log[end] == '-') {
                ++end;
            }
            while (end < log.size() && log[end] >= '0' && log[end] <= '9') {
                ++end;
            }
            if (end > at) {
                log.replace(at, end - at, "#");
            }
        }
    }
    return log;
}

// Handler that echoes every string of a connection until the peer closes.
struct Echo {
    void operator()(Sockets::Socket&& s) const {
        for (;;) {
            const std::string text = s.recvString('\0');
            if (text.empty()) {
                return;
            }
            s.sendString(text, '\0');
        }
    }
};

// Sends text on s and tells whether the same text comes back within ten seconds.
inline bool echoes(Sockets::Socket& s, const std::string& text) {
    return s.sendString(text, '\0') && s.waitForData(10000, 5) && s.recvString('\0') == text;
}

// The log lines of a listener whose start succeeded, up to its listen thread's first line.
inline std::string startedLines(std::uint16_t tcpPort) {
    return Sockets::Lines::bindStarting.str() + Sockets::Lines::bindPort.str() +
           std::to_string(tcpPort) + Sockets::Lines::listenSocketCreated.str() +
           Sockets::Lines::bindComplete.str() + Sockets::Lines::listenStarting.str() +
           Sockets::Lines::listenComplete.str();
}

inline const std::string waitingLine = Sockets::Lines::waitingForConnection.str();
inline const std::string stoppingLine = Sockets::Lines::listenThreadStopping.str();
inline const std::string destroyedLine = Sockets::Lines::listenerDestroyed.str();
inline const std::string acceptFailedLines =
    Sockets::Lines::acceptFailed.with("#") + Sockets::Lines::acceptEnded.str();

}  // namespace Loopback
