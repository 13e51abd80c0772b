// Makes a client context on the system's trust store, then meets a loopback peer that does not
// speak TLS: the handshake must fail, with the TLS library's reason, and not hang.
#include <chrono>
#include <iostream>
#include <string>

#include "logging/logger.h"
#include "sockets/sockets.h"
#include "sockets/tls.h"

namespace {

// Answers in plain text, then waits for the client to go.
struct PlainText {
    void operator()(Sockets::Socket&& socket) {
        socket.sendString("this is not TLS", '\n');
        socket.recvString('\0');
    }
};

bool refusesPlainPeer(const Sockets::TlsClientContext& context) {
    Sockets::SocketListener listener(Sockets::TcpPort{0}, Sockets::IP4);
    if (!listener.start(PlainText{})) {
        return false;
    }
    Sockets::TlsConnecter connecter(context);
    const bool connected =
        connecter.connectToServer("127.0.0.1", listener.localPort(), std::chrono::seconds(10));
    const std::string reason = connecter.tlsErrorText();
    logWrite("\n  tls consumer: plain peer refused: " + reason);
    return !connected && !connecter.validState() && !reason.empty();
}

}  // namespace

int main() {
    logAttach(&std::cout);
    logStart();
    logTitle("Sockets TLS package consumer", '=');
    logWrite("\n  consumer: __cplusplus " + std::to_string(__cplusplus));
    const Sockets::SocketSystem system;
    const Sockets::TlsClientContext context;
    if (!context.valid()) {
        logWrite("\n  tls consumer: client context failed: " + context.errorText());
        return 1;
    }
    logWrite("\n  tls consumer: client context valid");
    const bool refused = refusesPlainPeer(context);
    logWrite(refused ? "\n  tls consumer: handshake failed as it must"
                     : "\n  tls consumer: handshake did not fail");
    return refused ? 0 : 1;
}
