// Terminated strings received over TLS on a loopback connection, in messages per second: by
// SocketReader over a TlsSocket, by TlsSocket::recvString, by asio's read_until on an
// asio::ssl::stream (when asio's header was found at configure time) and by a loop of SSL_read
// calls that takes the same bytes without looking at them.
//
// Every receiver is the client of the same sender, OpenSSL's own server connection on the
// library's server context, which sends on a thread of its own and keeps the connection full.
// Every client offers TLS 1.2 and later and OpenSSL's default ciphers, so each agrees with the
// sender on the same version and cipher; the label names them.
//
//   sockets_tls_strings_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/sockets/messages.h"
#include "bench/tls/tls_fixture.h"

#if SOCKETS_BENCH_ASIO
#include <asio.hpp>
#include <asio/ssl.hpp>
#endif

namespace {

using Bench::messageBlock;
using Bench::messagesPerBlock;
using Bench::receiveEach;
using TlsBench::clientContext;
using TlsBench::RawSsl;

constexpr std::size_t chunkSize = std::size_t{64} * 1024;

// The server's end: the handshake, then `blocks` copies of block; what it agreed on for the
// label.
std::string sendBlocks(Sockets::Socket& accepted, const std::string& block,
                       benchmark::IterationCount blocks) {
    RawSsl server(TlsBench::serverContext(), accepted.getHandle());
    if (SSL_accept(server.ssl) != 1) {
        return {};
    }
    for (benchmark::IterationCount i = 0; i < blocks; ++i) {
        std::size_t done = 0;
        while (done < block.size()) {
            const int sent =
                SSL_write(server.ssl, block.data() + done, static_cast<int>(block.size() - done));
            if (sent <= 0) {
                return {};
            }
            done += static_cast<std::size_t>(sent);
        }
    }
    return TlsBench::agreed(server.ssl);
}

// The messages of one block per iteration. setup(client) makes the client's end over the
// connected socket (the handshake included) and returns receiveBlock(length, count), which
// receives count messages and returns false on any fault.
template <typename Setup>
void receiveMessages(benchmark::State& state, Setup setup) {
    const auto length = static_cast<std::size_t>(state.range(0));
    const std::size_t count = messagesPerBlock(length);
    const std::string block = messageBlock(length);
    Sockets::SocketSystem system;
    TlsBench::Loopback loopback;
    TlsBench::PlainPair plain = loopback.pair();
    const Sockets::SocketHandle clientHandle = plain.client.getHandle();
    const benchmark::IterationCount blocks = state.max_iterations;
    std::string agreed;
    std::thread sender([&] { agreed = sendBlocks(plain.server, block, blocks); });
    auto receiveBlock = setup(plain.client);
    bool ok = true;
    for (auto _ : state) {
        if (!receiveBlock(length, count)) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        // Wakes a sender blocked on a full connection.
        ::shutdown(static_cast<int>(clientHandle), SHUT_RDWR);
    }
    sender.join();
    if (!ok) {
        state.SkipWithError("a receive failed or a message arrived wrong");
        return;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
    state.SetLabel(agreed);
}

std::unique_ptr<Sockets::TlsSocket> libraryClient(Sockets::Socket& client) {
    return std::make_unique<Sockets::TlsSocket>(
        Sockets::TlsSocket::handshakeAsClient(std::move(client), clientContext(), "localhost"));
}

void TlsReader(benchmark::State& state) {
    receiveMessages(state, [](Sockets::Socket& client) {
        auto tls = libraryClient(client);
        auto reader = std::make_unique<Sockets::SocketReader>(*tls);
        return [tls = std::move(tls), reader = std::move(reader)](std::size_t length,
                                                                  std::size_t count) {
            return receiveEach(length, count, [&] { return reader->recvString('\0'); });
        };
    });
}

void TlsRecvString(benchmark::State& state) {
    receiveMessages(state, [](Sockets::Socket& client) {
        return [tls = libraryClient(client)](std::size_t length, std::size_t count) {
            return receiveEach(length, count, [&] { return tls->recvString('\0'); });
        };
    });
}

#if SOCKETS_BENCH_ASIO
// read_until as its users write it: a std::string that holds what was read ahead, the message
// copied out of it and erased from its front. The context trusts the same root and checks the
// same name as the library's client; the stream has a descriptor of its own, which it closes.
struct AsioEnd {
    asio::io_context io;
    asio::ssl::context context{asio::ssl::context::tls_client};
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream;
    std::string buffer;
    bool connected = false;

    explicit AsioEnd(Sockets::SocketHandle handle) {
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
        const std::string& root = TestCertificates::certificates().root.certificate;
        context.add_certificate_authority(asio::buffer(root));
        context.set_verify_mode(asio::ssl::verify_peer);
        stream = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(io, context);
        stream->next_layer().assign(asio::ip::tcp::v4(), ::dup(static_cast<int>(handle)));
        SSL* ssl = stream->native_handle();
        SSL_set1_host(ssl, "localhost");
        std::string name = "localhost";
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data());
        asio::error_code error;
        stream->handshake(asio::ssl::stream_base::client, error);
        connected = !error;
    }
};

void AsioReadUntil(benchmark::State& state) {
    receiveMessages(state, [](Sockets::Socket& client) {
        return [end = std::make_unique<AsioEnd>(client.getHandle())](std::size_t length,
                                                                     std::size_t count) {
            for (std::size_t i = 0; i < count && end->connected; ++i) {
                asio::error_code error;
                const std::size_t n =
                    asio::read_until(*end->stream, asio::dynamic_buffer(end->buffer), '\0', error);
                if (error || n != length + 1) {
                    return false;
                }
                const std::string message = end->buffer.substr(0, n - 1);
                end->buffer.erase(0, n);
                benchmark::DoNotOptimize(message.data());
            }
            return end->connected;
        };
    });
}
#endif

// The same bytes in SSL_read calls of up to 64 KiB, nothing looked at.
void RawSslRead(benchmark::State& state) {
    receiveMessages(state, [](Sockets::Socket& client) {
        auto raw = std::make_unique<RawSsl>(clientContext(), client.getHandle());
        const bool connected = TlsBench::rawClientHandshake(*raw);
        return [raw = std::move(raw), connected, chunk = std::vector<char>(chunkSize)](
                   std::size_t length, std::size_t count) mutable {
            std::size_t remaining = connected ? count * (length + 1) : 0;
            while (remaining > 0) {
                const int got = SSL_read(raw->ssl, chunk.data(),
                                         static_cast<int>(std::min(remaining, chunkSize)));
                if (got <= 0) {
                    return false;
                }
                remaining -= static_cast<std::size_t>(got);
            }
            benchmark::DoNotOptimize(chunk.data());
            return connected;
        };
    });
}

void messageSizes(benchmark::internal::Benchmark* b) {
    b->ArgName("bytes")->Arg(14)->Arg(1024)->Arg(std::int64_t{64} * 1024)->UseRealTime();
}

BENCHMARK(TlsReader)->Apply(messageSizes);
BENCHMARK(TlsRecvString)->Apply(messageSizes);
#if SOCKETS_BENCH_ASIO
BENCHMARK(AsioReadUntil)->Apply(messageSizes);
#endif
BENCHMARK(RawSslRead)->Apply(messageSizes);

}  // namespace

BENCHMARK_MAIN();
