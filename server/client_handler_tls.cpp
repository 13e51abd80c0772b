// ClientHandler over TLS connections: the conversation of client_handler_serve.h.
#include "server/client_handler.h"
#include "server/client_handler_serve.h"
#include "sockets/tls.h"

// A named rvalue reference is an lvalue, so serve shuts down and closes the caller's own object.
void ClientHandler::operator()(Sockets::TlsSocket&& socket) {
    serve(socket);
}

// Leaves lost as it stands; only serve clears it.
bool ClientHandler::testStringHandling(Sockets::TlsSocket& socket) {
    return stringTest(socket);
}

bool ClientHandler::testBufferHandling(Sockets::TlsSocket& socket) {
    return bufferTest(socket);
}
