#include <algorithm>
#include <cstddef>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "server/client_handler.h"
#include "server/memory_return.h"
#include "server/server_options.h"
#include "sockets/event/event_listener.h"
#include "sockets/event/loop_socket.h"
#include "sockets/event/task.h"
#include "sockets/sockets.h"
#if SOCKETS_SERVER_TLS
#include "sockets/tls.h"
#include "sockets/tls/loop_tls_socket.h"
#endif
#if SOCKETS_SERVER_ACTIVATION
#include "server/activation.h"
#endif

namespace {

// The console's queue stays within 4 MiB: a conversation queues a few KiB, and a peer text is
// shown cut to a few hundred bytes, so only a flood against a console that is not read reaches
// it. Past it lines are dropped and counted rather than held without end.
constexpr std::size_t consoleQueueLimit = std::size_t{4} * 1024 * 1024;

#if SOCKETS_SERVER_TLS
const char* const usageNote = "";
#else
const char* const usageNote = "  --tls-cert and --tls-key: not in this build, which has no TLS\n";
#endif

// Server's listener: on the listening socket a service manager passed, or else on the local
// socket path given with --unix, or else on TCP port 28195 of the IPv6 wildcard address.
template <typename Listener, typename... Context>
Listener serverListener([[maybe_unused]] std::optional<int> passed, const std::string& unixPath,
                        Context&&... context) {
#if SOCKETS_SERVER_ACTIVATION
    if (passed) {
        return Listener::inherited(*passed, std::forward<Context>(context)...);
    }
#endif
    if (!unixPath.empty()) {
        return Listener(Sockets::Endpoint{Sockets::UnixEndpoint{unixPath}},
                        std::forward<Context>(context)...);
    }
    return Listener(Sockets::TcpPort{28195}, Sockets::IP6, std::forward<Context>(context)...);
}

// Serves every connection with handler until a character arrives on the console or, started by
// a service manager (whose services have no console to read), until SIGTERM or SIGINT. False,
// with the reason logged, when the listener cannot serve at all.
template <typename Listener, typename Handler>
bool serveUntilKey(Listener& listener, Handler& handler, std::size_t connectionCap,
                   [[maybe_unused]] bool managed) {
    listener.setConnectionLimit(connectionCap);
    if (!listener.start(handler)) {
        const int error = Sockets::lastError();
        logWrite("\n  Server cannot serve: " + Sockets::errorText(error) + " (error " +
                 toString(error) + ")");
        return false;
    }
#if SOCKETS_SERVER_ACTIVATION
    if (managed) {
        logWrite("\n  started by a service manager: serving until SIGTERM or SIGINT");
        logWrite(std::string("\n  ") + waitForStop() + " received: stopping");
        return true;
    }
#endif
    logWrite("\n -------------------\n  press key to exit: \n -------------------");
    std::cout.flush();
    std::cin.get();
    return true;
}

using ServingHandler = ReturningMemory<ClientHandler>;

// One connection's conversation on an event loop, with a copy of handler for as long as it runs.
template <typename Connection>
Sockets::Async::Task<void> serveOne(const ServingHandler& handler, Connection& connection) {
    return ServingHandler::converse(handler, connection);
}

}  // namespace

int main(int argc, char* argv[]) {
    logExitSpacer();
    const ParsedOptions parsed =
        parseServerOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::cout << serverUsage << usageNote;
        return 0;
    }
    if (!parsed.options) {
        std::cerr << parsed.error << "\n" << serverUsage << usageNote;
        return 2;
    }
    const ServerOptions& options = *parsed.options;
    const bool tls = !options.tlsCertificate.empty();
    // The socket a service manager passed: Server serves it instead of binding its port.
    std::optional<int> passed;
#if SOCKETS_SERVER_ACTIVATION
    const Activation activation = takeActivation();
    if (!activation.error.empty()) {
        std::cerr << activation.error << "\n";
        return 1;
    }
    passed = activation.listening;
    if (passed) {
        // Before any thread starts, so that every thread leaves the stop signals to the wait.
        holdStopSignals();
    }
#endif
#if SOCKETS_SERVER_TLS
    // The files are read before the console starts: files that cannot serve end the program with
    // one line and nothing else.
    std::optional<Sockets::TlsServerContext> context;
    if (tls) {
        context = Sockets::TlsServerContext::fromFiles(options.tlsCertificate, options.tlsKey);
        if (!context->valid()) {
            std::cerr << "Server: --tls-cert and --tls-key cannot serve: " << context->errorText()
                      << "\n";
            return 1;
        }
    }
#else
    if (tls) {
        std::cerr << "Server: this build has no TLS; --tls-cert and --tls-key are not available\n"
                  << serverUsage << usageNote;
        return 2;
    }
#endif
    // One allocator pool per core, not eight: thousands of connection threads would otherwise
    // spread over so many pools that what they free stays resident long after they end. Serving
    // TLS, one pool: giving memory back frees the unused pages inside every pool, but the free
    // space at the end of a pool only in the main one, and the many small blocks a TLS connection
    // frees last leave that space resident in the others (after a thousand TLS connections at
    // once, several MB more than with one pool).
    Sockets::limitAllocatorPools(tls ? 1U : std::max(1U, std::thread::hardware_concurrency()));

    logAttach(&std::cout);
    logSetQueueLimit(consoleQueueLimit);
    logStart();
    logTitle("Testing Socket Server", '=');
    try {
        Sockets::SocketSystem ss;
        ServingHandler cp{
            ClientHandler(ConnectionLimits{options.idleTimeout, options.messageTimeout,
                                           options.sendTimeout, true, options.noDelay})};
        const std::size_t cap = connectionCap(options, Sockets::descriptorLimit());
        if (options.eventLoop) {
            using Sockets::Async::EventListener;
            EventListener::Handler serve = [cp](Sockets::Async::LoopSocket& socket) {
                return serveOne(cp, socket);
            };
#if SOCKETS_SERVER_TLS
            if (tls) {
                // Each handshake runs on its connection's loop, under its own limit.
                serve = Sockets::Async::tlsHandler(
                    *context, handshakeLimit(options),
                    [cp](Sockets::Async::LoopTlsSocket& socket) { return serveOne(cp, socket); });
            }
#endif
            EventListener sl = serverListener<EventListener>(passed, options.unixPath);
            sl.setWorkers(options.workers);
            if (!serveUntilKey(sl, serve, cap, passed.has_value())) {
                return 1;
            }
        } else if (!tls) {
            Sockets::SocketListener sl =
                serverListener<Sockets::SocketListener>(passed, options.unixPath);
            if (!serveUntilKey(sl, cp, cap, passed.has_value())) {
                return 1;
            }
        }
#if SOCKETS_SERVER_TLS
        else {
            // Each handshake runs on its connection's thread, under its own limit.
            Sockets::TlsListener sl =
                serverListener<Sockets::TlsListener>(passed, options.unixPath, *context);
            sl.setHandshakeTimeout(handshakeLimit(options));
            if (!serveUntilKey(sl, cp, cap, passed.has_value())) {
                return 1;
            }
        }
#endif
    } catch (const std::exception& ex) {
        logWrite("\n  Exception caught:");
        logWrite(std::string("\n  ") + "\n  " + ex.what() + "\n\n");
    }
    return 0;
}
