// TLS bulk transfer over loopback with nothing but the library: one TLS connection, a sender
// thread writing 1 MiB blocks with TlsSocket::sendBuffer and the main thread reading them with
// recvBuffer, the same work as the library's bulk benchmark in tls_bench.cpp. Needs no benchmark
// library, so the Windows build (under Wine) and the Linux build measure the same program:
//
//   tls_bulk [--plain] [MIB [RUNS]]    MIB per run (default 256), RUNS runs (default 7)
//
// --plain moves the same bytes over a plain connection (Socket::sendBuffer and recvBuffer), which
// tells the cost of the sockets (Wine's, under Wine) from the cost of TLS. Prints each run's rate
// and the median in MB/s (10^6 bytes per second).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/tls/tls_fixture.h"

namespace {

constexpr std::size_t blockBytes = std::size_t{1} << 20;

// Sends blocks blocks of 1 MiB from sender to receiver, the sender on a thread of its own; the
// rate in MB/s, or a negative number when the transfer failed.
template <typename Connection>
double transfer(Connection& sender, Connection& receiver, std::size_t blocks) {
    const std::string block(blockBytes, 'b');
    std::vector<char> received(blockBytes);
    const auto start = std::chrono::steady_clock::now();
    std::thread sending([&] {
        for (std::size_t i = 0; i < blocks; ++i) {
            if (!sender.sendBuffer(block.size(), block.data())) {
                return;
            }
        }
    });
    bool whole = true;
    for (std::size_t i = 0; i < blocks && whole; ++i) {
        whole = receiver.recvBuffer(received.size(), received.data());
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    sending.join();
    if (!whole) {
        std::cerr << "tls_bulk: recvBuffer failed\n";
        return -1;
    }
    return static_cast<double>(blocks * blockBytes) / took.count() / 1e6;
}

// One run over a fresh connection, TLS or plain.
double oneRun(TlsBench::Loopback& loopback, std::size_t blocks, bool tls) {
    TlsBench::PlainPair plain = loopback.pair();
    if (!tls) {
        return transfer(plain.server, plain.client, blocks);
    }
    auto serverSide = std::async(std::launch::async, [&] {
        return Sockets::TlsSocket::handshakeAsServer(std::move(plain.server),
                                                     TlsBench::serverContext());
    });
    Sockets::TlsSocket client = Sockets::TlsSocket::handshakeAsClient(
        std::move(plain.client), TlsBench::clientContext(), "localhost");
    Sockets::TlsSocket server = serverSide.get();
    if (!client.validState() || !server.validState()) {
        std::cerr << "tls_bulk: handshake failed: " << client.tlsErrorText() << "\n";
        return -1;
    }
    return transfer(server, client, blocks);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool tls = !(argc > 1 && std::string(argv[1]) == "--plain");
    if (!tls) {
        ++first;
    }
    const long mib = argc > first ? std::strtol(argv[first], nullptr, 10) : 256;
    const long runs = argc > first + 1 ? std::strtol(argv[first + 1], nullptr, 10) : 7;
    if (mib < 1 || runs < 1) {
        std::cerr << "usage: tls_bulk [--plain] [MIB [RUNS]]\n";
        return 2;
    }
    Sockets::SocketSystem system;
    TlsBench::Loopback loopback;
    std::vector<double> rates;
    std::cout << std::fixed << std::setprecision(0);
    for (long run = 0; run < runs; ++run) {
        const double rate = oneRun(loopback, static_cast<std::size_t>(mib), tls);
        if (rate < 0) {
            return 1;
        }
        std::cout << "run " << run + 1 << ": " << rate << " MB/s\n";
        rates.push_back(rate);
    }
    std::sort(rates.begin(), rates.end());
    std::cout << "median of " << runs << " runs of " << mib << " MiB "
              << (tls ? "over TLS" : "plain") << ": " << rates[rates.size() / 2] << " MB/s\n";
    return 0;
}
