#pragma once

// Contexts made from the test certificates, and both ends of a TLS connection over loopback.

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "sockets/tls.h"
#include "tests/sockets/loopback.h"
#include "tests/tls/certificates.h"

namespace TlsSupport {

inline Sockets::TlsServerContext serverContext(const TestCertificates::Pem& pem) {
    return Sockets::TlsServerContext::fromPem(pem.certificate, pem.key);
}

// A server context for localhost, signed by the test root.
inline Sockets::TlsServerContext serverContext() {
    return serverContext(TestCertificates::certificates().server);
}

// A client context that trusts the test root alone.
inline Sockets::TlsClientContext clientContext() {
    return Sockets::TlsClientContext::trustingCaPem(
        TestCertificates::certificates().root.certificate);
}

struct Pair {
    Sockets::TlsSocket client;
    Sockets::TlsSocket server;
};

// Both ends of one TLS connection over IPv4 loopback, after both handshakes ran.
inline Pair connectedPair(const Sockets::TlsServerContext& server = serverContext(),
                          const Sockets::TlsClientContext& client = clientContext(),
                          const std::string& host = "localhost") {
    Loopback::Pair plain = Loopback::connectedPair();
    auto serverSide =
        std::async(std::launch::async, [&server, accepted = std::move(plain.peer)]() mutable {
            return Sockets::TlsSocket::handshakeAsServer(std::move(accepted), server);
        });
    Sockets::TlsSocket clientSide =
        Sockets::TlsSocket::handshakeAsClient(std::move(plain.local), client, host);
    return Pair{std::move(clientSide), serverSide.get()};
}

// A handler written once for plain and TLS connections: echoes strings until the peer closes.
struct Echo {
    template <typename Connection>
    void operator()(Connection&& connection) const {
        for (;;) {
            const std::string text = connection.recvString('\0', 1 << 20);
            if (connection.getLastResult() != 1) {
                return;
            }
            connection.sendString(text, '\0');
        }
    }
};

// Reads until the peer ends the connection; true when it did within the limit.
inline bool endsWithin(Sockets::Socket& socket, std::chrono::milliseconds limit) {
    socket.setReceiveTimeout(limit);
    char buffer[512];
    int received = 0;
    while ((received = socket.recvSome(sizeof buffer, buffer)) > 0) {
    }
    return received == 0 || !Sockets::isTimeout(Sockets::lastError());
}

// The threads of this process (thread_count_proc.cpp, thread_count_windows.cpp).
std::size_t threadCount();

// Waits until no more than count threads are left; true when that happened within limit.
// The answer is the reading that ended the wait, never a second one taken after it.
inline bool threadsBackTo(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (threadCount() <= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace TlsSupport
