#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "client/client_tests.h"
#include "logging/logger.h"
#include "logging/peer_text.h"
#include "sockets/event/blocking.h"
#include "sockets/sockets.h"
#if SOCKETS_CLIENT_TLS
#include "sockets/tls.h"
#endif

namespace {
// The standard loopback name; it reaches the server's IPv6 listener over whichever family the
// name resolves to first, since the connecter tries every address. Over TLS the server's
// certificate must be valid for it.
const std::string serverHost = "localhost";
constexpr std::uint32_t serverPort = 9070;
constexpr unsigned long retryPause = 100;
constexpr char terminator = '\0';

const char* const clientUsage = "usage: Client [--tls-ca FILE] [--unix PATH]\n";
#if SOCKETS_CLIENT_TLS
const char* const usageNote = "";
#else
const char* const usageNote = "  --tls-ca: not in this build, which has no TLS\n";
#endif

// One connect: to the server's TCP port, or to its local socket path when one is given (over
// TLS checking the certificate for serverHost all the same).
bool connectOnce(Sockets::SocketConnecter& si, const std::string& unixPath) {
    return unixPath.empty() ? si.connectToServer(serverHost, serverPort)
                            : si.connectToServer(Sockets::UnixEndpoint{unixPath});
}
#if SOCKETS_CLIENT_TLS
bool connectOnce(Sockets::TlsConnecter& si, const std::string& unixPath) {
    return unixPath.empty() ? si.connectToServer(serverHost, serverPort)
                            : si.connectToServer(Sockets::UnixEndpoint{unixPath}, serverHost);
}
#endif

// Connects, retrying every retryPause until the server accepts (over TLS: until a handshake
// succeeds too), then holds the whole conversation.
template <typename Connecter>
void converse(Connecter& si, const std::string& unixPath) {
    while (!connectOnce(si, unixPath)) {
        logWrite("\n  client waiting to connect");
        Sockets::sleepFor(retryPause);
    }

    Sockets::Async::Blocking<Connecter> connection(si);
    logWrite("\n");
    logTitle("Starting string test on client", '-');
    Sockets::Async::runHere(testStringHandling(connection));

    logWrite("\n");
    logTitle("Starting buffer test on client", '-');
    Sockets::Async::runHere(testBufferHandling(connection));

    logWrite("\n");
    logTitle("Testing complete", '-');
    si.sendString("Done", terminator);
    logWrite("\n  client sent Done");
    const std::string reply = si.recvString(terminator);
    logWrite("\n  client rcvd : " + peerText(reply));

    logWrite("\n\n  client calling send shutdown\n");
    si.shutDownSend();
}

}  // namespace

// Client, or Client --tls-ca FILE: the same conversation over TLS, trusting only the CA
// certificates of FILE and checking the server's certificate for localhost. --unix PATH holds it
// over the server's local socket PATH instead of its TCP port. Other arguments are ignored.
int main(int argc, char* argv[]) {
    logExitSpacer();
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string caFile;
    std::string unixPath;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--tls-ca") {
            if (i + 1 == args.size() || args[i + 1].empty()) {
                std::cerr << "Client: --tls-ca needs a file\n" << clientUsage << usageNote;
                return 2;
            }
            caFile = args[++i];
        } else if (args[i] == "--unix") {
            if (i + 1 == args.size() || args[i + 1].empty()) {
                std::cerr << "Client: --unix needs a path\n" << clientUsage << usageNote;
                return 2;
            }
            unixPath = args[++i];
        }
    }
#if SOCKETS_CLIENT_TLS
    // The file is read before the console starts: a file that cannot be trusted ends the program
    // with one line and nothing else.
    std::optional<Sockets::TlsClientContext> context;
    if (!caFile.empty()) {
        context = Sockets::TlsClientContext::trustingCaFile(caFile);
        if (!context->valid()) {
            std::cerr << "Client: --tls-ca cannot be trusted: " << context->errorText() << "\n";
            return 1;
        }
    }
#else
    if (!caFile.empty()) {
        std::cerr << "Client: this build has no TLS; --tls-ca is not available\n"
                  << clientUsage << usageNote;
        return 2;
    }
#endif
    logAttach(&std::cout);
    logStart();
    logTitle("Testing Socket Client", '=');
    try {
        Sockets::SocketSystem ss;
        if (caFile.empty()) {
            Sockets::SocketConnecter si;
            converse(si, unixPath);
        }
#if SOCKETS_CLIENT_TLS
        else {
            Sockets::TlsConnecter si(*context);
            converse(si, unixPath);
        }
#endif
    } catch (const std::exception& ex) {
        logWrite("\n  Exception caught:");
        logWrite("\n\n  " + std::string(ex.what()) + "\n\n");
    }
    return 0;
}
