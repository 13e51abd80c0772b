// TLS over loopback, the library beside the same work done with OpenSSL's own calls on the same
// contexts (so the same protocol version and cipher): bulk transfer in bytes per second
// (TlsSocket::sendBuffer and recvBuffer against SSL_write and SSL_read loops), and handshakes per
// second, each over a fresh TCP connection (TlsConnecter-style handshakes against SSL_connect and
// SSL_accept), full ones and ones that resume the session of an earlier connection (a
// TlsConnecter's next connect against SSL_set_session and SSL_connect).
//
//   sockets_tls_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/tls/tls_fixture.h"

namespace {

using TlsBench::clientContext;
using TlsBench::Loopback;
using TlsBench::PlainPair;
using TlsBench::rawClientHandshake;
using TlsBench::RawSsl;
using TlsBench::serverContext;

// One MiB. A TLS record carries at most 16 KiB of data, so a block spans at least 64 records; the
// size also fits the int lengths that SSL_write and SSL_read take.
constexpr std::size_t blockBytes = std::size_t{1} << 20;

// Times one direction only: a thread writes blocks on the server's end while the benchmark's own
// thread reads them on the client's. The connection and its handshake are made before the timed
// loop, so they stay out of the figure.
void libraryBulk(benchmark::State& state) {
    Sockets::SocketSystem system;
    Loopback loopback;
    PlainPair plain = loopback.pair();
    // Each half of a handshake waits for the other's messages, so the server's half runs on a
    // second thread while this one makes the client's.
    auto serverSide = std::async(std::launch::async, [&] {
        return Sockets::TlsSocket::handshakeAsServer(std::move(plain.server), serverContext());
    });
    Sockets::TlsSocket client = Sockets::TlsSocket::handshakeAsClient(std::move(plain.client),
                                                                      clientContext(), "localhost");
    Sockets::TlsSocket server = serverSide.get();
    const std::string block(blockBytes, 'b');
    std::vector<char> received(blockBytes);
    // The timed loop runs max_iterations times, so the sender writes exactly that many blocks:
    // neither end is left waiting for the other when all goes well.
    const auto iterations = static_cast<std::size_t>(state.max_iterations);
    std::thread sender([&] {
        for (std::size_t i = 0; i < iterations; ++i) {
            if (!server.sendBuffer(block.size(), block.data())) {
                return;
            }
        }
    });
    for (auto _ : state) {
        if (!client.recvBuffer(received.size(), received.data())) {
            state.SkipWithError("recvBuffer failed");
            break;
        }
    }
    // The thread uses server, block and iterations by reference, so it has to end before they go
    // out of scope.
    sender.join();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blockBytes));
    state.SetLabel(client.protocolVersion());
}

// The same one-way transfer as libraryBulk with bare OpenSSL calls. The RawSsl objects only use
// the descriptors, which plain owns; plain is declared first and so outlives them.
void rawBulk(benchmark::State& state) {
    Sockets::SocketSystem system;
    Loopback loopback;
    PlainPair plain = loopback.pair();
    RawSsl client(clientContext(), plain.client.getHandle());
    RawSsl server(serverContext(), plain.server.getHandle());
    auto accepted = std::async(std::launch::async, [&] { return SSL_accept(server.ssl) == 1; });
    if (!rawClientHandshake(client) || !accepted.get()) {
        state.SkipWithError("handshake failed");
        return;
    }
    const std::string block(blockBytes, 'b');
    std::vector<char> received(blockBytes);
    const auto iterations = static_cast<std::size_t>(state.max_iterations);
    std::thread sender([&] {
        for (std::size_t i = 0; i < iterations; ++i) {
            std::size_t done = 0;
            // Goes on from the bytes already taken, should one SSL_write accept less than the rest
            // of the block.
            while (done < block.size()) {
                const int sent = SSL_write(server.ssl, block.data() + done,
                                           static_cast<int>(block.size() - done));
                if (sent <= 0) {
                    return;
                }
                done += static_cast<std::size_t>(sent);
            }
        }
    });
    for (auto _ : state) {
        std::size_t done = 0;
        // One SSL_read returns data from at most one record, so a block takes many calls: after a
        // first read of 16384 bytes, the next asks for the remaining 1032192.
        while (done < received.size()) {
            const int got = SSL_read(client.ssl, received.data() + done,
                                     static_cast<int>(received.size() - done));
            if (got <= 0) {
                state.SkipWithError("SSL_read failed");
                break;
            }
            done += static_cast<std::size_t>(got);
        }
    }
    sender.join();
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blockBytes));
    state.SetLabel(TlsBench::agreed(client.ssl));
}

// Each iteration makes a TCP connection, starts a thread for the server's half, completes both
// handshakes and closes the sockets, all inside the timing. rawHandshakes bears the same extra
// costs, so the two can be compared.
void libraryHandshakes(benchmark::State& state) {
    Sockets::SocketSystem system;
    Loopback loopback;
    for (auto _ : state) {
        PlainPair plain = loopback.pair();
        auto serverSide = std::async(std::launch::async, [&] {
            return Sockets::TlsSocket::handshakeAsServer(std::move(plain.server), serverContext());
        });
        // Only the client's context follows the argument; the server's is the same for both
        // versions, so the client's limit decides which one is agreed on.
        Sockets::TlsSocket client = Sockets::TlsSocket::handshakeAsClient(
            std::move(plain.client), clientContext(state.range(0)), "localhost");
        // In TLS 1.3 the client finishes before the server has read its last message, so the
        // iteration also waits for the server's result.
        Sockets::TlsSocket server = serverSide.get();
        if (!client.validState() || !server.validState()) {
            state.SkipWithError(client.tlsErrorText().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void rawHandshakes(benchmark::State& state) {
    Sockets::SocketSystem system;
    Loopback loopback;
    for (auto _ : state) {
        PlainPair plain = loopback.pair();
        RawSsl client(clientContext(state.range(0)), plain.client.getHandle());
        RawSsl server(serverContext(), plain.server.getHandle());
        auto accepted = std::async(std::launch::async, [&] { return SSL_accept(server.ssl) == 1; });
        // The result is kept so that the server's half is waited for whether or not the client's
        // succeeded.
        const bool connected = rawClientHandshake(client);
        if (!accepted.get() || !connected) {
            state.SkipWithError("handshake failed");
            break;
        }
        // Each call sends that end's close notification and does not wait for the peer's.
        SSL_shutdown(client.ssl);
        SSL_shutdown(server.ssl);
    }
    state.SetItemsProcessed(state.iterations());
}

// Resumed handshakes: a TlsConnecter connects again and again to the same place, with the session
// of its first connection, whose ticket came with the server's first data.
void libraryResumedHandshakes(benchmark::State& state) {
    Sockets::SocketSystem system;
    Loopback loopback;
    // One connecter serves all iterations, since it carries the session from one connect to the
    // next.
    Sockets::TlsConnecter connecter(clientContext(state.range(0)));
    const Sockets::TcpPort port{loopback.port()};
    // One connection's handshake; its server side, to write on or to end with the iteration.
    auto connect = [&](bool& resumed) {
        // The listener is already listening, so the client's connect can succeed before this
        // thread reaches accept.
        auto serverSide = std::async(std::launch::async, [&] {
            return Sockets::TlsSocket::handshakeAsServer(loopback.accept(), serverContext());
        });
        const bool connected = connecter.connectToServer("127.0.0.1", port);
        Sockets::TlsSocket server = serverSide.get();
        // True only when both ends completed the handshake and the client resumed a session.
        resumed = connected && server.validState() && connecter.sessionResumed();
        return server;
    };
    bool resumed = false;
    {
        // There is no session to resume yet, so the value of resumed is ignored here. The scope
        // closes the server's end before the timing starts.
        Sockets::TlsSocket first = connect(resumed);
        if (!first.sendString("t", '\0') || connecter.recvString('\0') != "t") {
            state.SkipWithError("the first connection failed");
            return;
        }
    }
    for (auto _ : state) {
        const Sockets::TlsSocket server = connect(resumed);
        // A full handshake would still connect but costs more, so it ends the run rather than blur
        // the figure.
        if (!resumed) {
            state.SkipWithError("not resumed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(connecter.protocolVersion());
}

// Makes one full handshake outside the timing, keeps its session, and offers that same session on
// every timed connection.
void rawResumedHandshakes(benchmark::State& state) {
    Sockets::SocketSystem system;
    Loopback loopback;
    SSL_SESSION* session = nullptr;
    {
        // The first connection: a full handshake, then a ticket with the server's first byte.
        PlainPair plain = loopback.pair();
        RawSsl client(clientContext(state.range(0)), plain.client.getHandle());
        RawSsl server(serverContext(), plain.server.getHandle());
        // With argument 13 the ticket is queued and goes out with the byte written next; with 12
        // the version test is already true and no ticket is asked for.
        auto accepted = std::async(std::launch::async, [&] {
            // TLS 1.2 brought its session in the handshake.
            return SSL_accept(server.ssl) == 1 &&
                   (SSL_version(server.ssl) != TLS1_3_VERSION ||
                    SSL_new_session_ticket(server.ssl) == 1) &&
                   SSL_write(server.ssl, "t", 1) == 1;
        });
        char byte = 0;
        const bool connected = rawClientHandshake(client);
        // Reading the byte makes the client process the ticket that precedes it; a TLS 1.3 session
        // taken before that could not be resumed.
        if (!accepted.get() || !connected || SSL_read(client.ssl, &byte, 1) != 1) {
            state.SkipWithError("the first connection failed");
            return;
        }
        // Takes a reference of its own, so the session outlives the client's SSL. The early return
        // above comes before this and has nothing to free.
        session = SSL_get1_session(client.ssl);
        // OpenSSL treats the session of a connection freed without a shutdown as bad, so this
        // comes before the scope ends.
        SSL_shutdown(client.ssl);
        SSL_shutdown(server.ssl);
    }
    for (auto _ : state) {
        PlainPair plain = loopback.pair();
        RawSsl client(clientContext(state.range(0)), plain.client.getHandle());
        RawSsl server(serverContext(), plain.server.getHandle());
        // Has to precede the handshake, because the client offers the session in its first
        // message.
        SSL_set_session(client.ssl, session);
        auto accepted = std::async(std::launch::async, [&] { return SSL_accept(server.ssl) == 1; });
        const bool connected = rawClientHandshake(client);
        if (!accepted.get() || !connected || SSL_session_reused(client.ssl) != 1) {
            state.SkipWithError("not resumed");
            break;
        }
        SSL_shutdown(client.ssl);
        SSL_shutdown(server.ssl);
    }
    // Releases the reference from SSL_get1_session; a loop left early by break comes through here
    // too.
    SSL_SESSION_free(session);
    state.SetItemsProcessed(state.iterations());
}

// Rates are taken from wall-clock time: the CPU time of the benchmark's thread would leave out the
// server's thread and the waits between the ends.
BENCHMARK(libraryBulk)->Name("tls_bulk/library")->UseRealTime();
BENCHMARK(rawBulk)->Name("tls_bulk/raw_ssl")->UseRealTime();
// The handshakes' argument is the protocol version: 13 for TLS 1.3, 12 for TLS 1.2.
BENCHMARK(libraryHandshakes)->Name("tls_handshakes/library")->Arg(13)->Arg(12)->UseRealTime();
// The argument reaches the function as state.range(0), which clientContext turns into a context.
BENCHMARK(rawHandshakes)->Name("tls_handshakes/raw_ssl")->Arg(13)->Arg(12)->UseRealTime();
BENCHMARK(libraryResumedHandshakes)
    ->Name("tls_resumed_handshakes/library")
    ->Arg(13)
    ->Arg(12)
    ->UseRealTime();
BENCHMARK(rawResumedHandshakes)
    ->Name("tls_resumed_handshakes/raw_ssl")
    ->Arg(13)
    ->Arg(12)
    ->UseRealTime();

}  // namespace

// Supplies main, which reads the --benchmark_ options and runs the benchmarks registered above.
BENCHMARK_MAIN();
