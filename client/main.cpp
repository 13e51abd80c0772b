#include <exception>
#include <iostream>
#include <string>

#include "client/client_tests.h"
#include "logging/logger.h"
#include "logging/peer_text.h"
#include "sockets/sockets.h"

namespace {
// The standard loopback name; it reaches the server's IPv6 listener over whichever family the
// name resolves to first, since the connecter tries every address.
const std::string serverHost = "localhost";
constexpr std::uint32_t serverPort = 9070;
constexpr unsigned long retryPause = 100;
constexpr char terminator = '\0';
}  // namespace

int main() {
    logExitSpacer();
    logAttach(&std::cout);
    logStart();
    logTitle("Testing Socket Client", '=');
    try {
        Sockets::SocketSystem ss;
        Sockets::SocketConnecter si;
        while (!si.connectToServer(serverHost, serverPort)) {
            logWrite("\n  client waiting to connect");
            Sockets::sleepFor(retryPause);
        }

        logWrite("\n");
        logTitle("Starting string test on client", '-');
        testStringHandling(si);

        logWrite("\n");
        logTitle("Starting buffer test on client", '-');
        testBufferHandling(si);

        logWrite("\n");
        logTitle("Testing complete", '-');
        si.sendString("Done", terminator);
        logWrite("\n  client sent Done");
        const std::string reply = si.recvString(terminator);
        logWrite("\n  client rcvd : " + peerText(reply));

        logWrite("\n\n  client calling send shutdown\n");
        si.shutDownSend();
    } catch (const std::exception& ex) {
        logWrite("\n  Exception caught:");
        logWrite("\n\n  " + std::string(ex.what()) + "\n\n");
    }
    return 0;
}
