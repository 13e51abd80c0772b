// The resident memory an idle TLS connection costs a server on an event loop. A child process
// connects N clients one after another, each exchanging one message, and keeps them open; the
// server holds each one on one loop thread, waiting for its next message. The growth of the
// server's resident set from before the first connection to all N idle, divided by N, is the
// figure; it is printed as measured, and again after the allocator has given back what it holds
// free (malloc_trim), and as the heap the allocator has handed out (mallinfo2), which tells the
// connections' live memory from the allocator's slack.
//
//   loop_tls_memory [connections]   (default 2000)
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockets/acceptor.h"
#include "sockets/event/loop.h"
#include "sockets/event/loop_socket.h"
#include "sockets/sockets.h"
#include "sockets/tls.h"
#include "sockets/tls/loop_tls_socket.h"
#include "tests/support/raw_peer.h"
#include "tests/tls/certificates.h"

namespace {

using Sockets::Async::Loop;
using Sockets::Async::LoopSocket;
using Sockets::Async::LoopTlsSocket;
using Sockets::Async::Task;

// The resident set of this process, in bytes.
long residentBytes() {
    long pages = 0;
    long resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0;
    }
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
        resident = 0;
    }
    std::fclose(statm);
    return resident * sysconf(_SC_PAGESIZE);
}

// Counts the connections that have echoed their message and gone idle.
struct Idle {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
    void add() {
        const std::lock_guard<std::mutex> lock(mutex);
        ++count;
        changed.notify_all();
    }
};

Task<void> serveOne(Loop& loop, std::shared_ptr<Sockets::Socket> accepted,
                    const Sockets::TlsServerContext& context, Idle& idle) {
    LoopSocket plain(loop, std::move(*accepted));
    plain.socket().setNoDelay(true);
    LoopTlsSocket tls(plain, context);
    const bool established = co_await tls.handshake(std::chrono::seconds(10));
    if (!established) {
        std::fprintf(stderr, "handshake failed: %s\n", tls.tlsErrorText().c_str());
        co_return;
    }
    const std::string message = co_await tls.recvString('\0', 64);
    const bool sent = co_await tls.sendString(message, '\0');
    if (!sent) {
        co_return;
    }
    idle.add();
    // Idle: waits in the loop for a message that comes only when the client goes.
    const std::string next = co_await tls.recvString('\0', 64);
    (void)next;
}

// The clients, in a process of their own: one connection after another, each exchanging one
// message, all kept open until the server closes the pipe.
int runClients(Sockets::TcpPort port, std::size_t connections, int fromServer) {
    const Sockets::SocketSystem system;
    const Sockets::TlsClientContext context =
        Sockets::TlsClientContext::trustingCaPem(TestCertificates::certificates().root.certificate);
    std::vector<Sockets::TlsSocket> held;
    held.reserve(connections);
    for (std::size_t i = 0; i < connections; ++i) {
        Sockets::Socket plain = TestSupport::rawConnect("127.0.0.1", port);
        plain.setNoDelay(true);
        Sockets::TlsSocket tls =
            Sockets::TlsSocket::handshakeAsClient(std::move(plain), context, "localhost");
        if (!tls.validState() || !tls.sendString("hello", '\0') ||
            tls.recvString('\0', 64) != "hello") {
            std::fprintf(stderr, "client %zu failed: %s\n", i, tls.tlsErrorText().c_str());
            return 1;
        }
        held.push_back(std::move(tls));
    }
    char done = 0;
    while (read(fromServer, &done, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t connections = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    // Each process holds one descriptor per connection: the soft limit goes up to the hard one.
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        descriptors.rlim_cur = descriptors.rlim_max;
        setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    // The certificates are made before the fork, so that both processes share them.
    const TestCertificates::Set& set = TestCertificates::certificates();
    const Sockets::SocketSystem system;
    Sockets::Acceptor acceptor(Sockets::TcpEndpoint{"127.0.0.1"});
    if (acceptor.bind() || acceptor.listen()) {
        std::fprintf(stderr, "no listening socket\n");
        return 1;
    }
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[1]);
        std::_Exit(runClients(acceptor.localPort(), connections, pipeEnds[0]));
    }
    close(pipeEnds[0]);

    const Sockets::TlsServerContext context =
        Sockets::TlsServerContext::fromPem(set.server.certificate, set.server.key);
    Loop loop;
    Idle idle;
    const long before = residentBytes();
    const std::size_t heapBefore = mallinfo2().uordblks;
    std::thread looping([&loop] { loop.run(); });
    Sockets::Platform::Wake* wake = Sockets::Platform::createWake();
    std::thread accepting([&] {
        for (std::size_t i = 0; i < connections; ++i) {
            std::error_code error;
            auto accepted = std::make_shared<Sockets::Socket>(
                Sockets::Acceptor::acceptFrom(acceptor.getHandle(), wake, error));
            if (!accepted->validState()) {
                return;
            }
            loop.post([&, accepted] { loop.spawn(serveOne(loop, accepted, context, idle)); });
        }
    });
    bool allIdle = false;
    {
        std::unique_lock<std::mutex> lock(idle.mutex);
        allIdle = idle.changed.wait_for(lock, std::chrono::minutes(2),
                                        [&] { return idle.count == connections; });
    }
    // Let the last replies go out and the loop settle into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = residentBytes();
    const std::size_t heapAfter = mallinfo2().uordblks;
    malloc_trim(0);
    const long trimmed = residentBytes();

    close(pipeEnds[1]);
    Sockets::Platform::signalWake(wake);
    accepting.join();
    Sockets::Platform::closeWake(wake);
    loop.stop();
    looping.join();
    int status = 0;
    waitpid(child, &status, 0);
    if (!allIdle) {
        std::fprintf(stderr, "only %zu of %zu connections went idle\n", idle.count, connections);
        return 1;
    }
    const auto mib = [](long bytes) { return static_cast<double>(bytes) / 1048576.0; };
    const auto perConnection = [connections](long bytes) {
        return static_cast<double>(bytes) / static_cast<double>(connections) / 1024.0;
    };
    std::printf("idle TLS connections on one loop: %zu\n", connections);
    std::printf(
        "resident before: %.1f MiB, with them idle: %.1f MiB, after malloc_trim: %.1f MiB\n",
        mib(before), mib(after), mib(trimmed));
    std::printf("per idle connection: %.1f KiB (%.1f KiB after malloc_trim)\n",
                perConnection(after - before), perConnection(trimmed - before));
    std::printf("heap in use per idle connection (mallinfo2): %.1f KiB\n",
                perConnection(static_cast<long>(heapAfter) - static_cast<long>(heapBefore)));
    return 0;
}
