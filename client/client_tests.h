#pragma once

#include "sockets/sockets.h"

namespace Sockets {
class TlsSocket;
}  // namespace Sockets

// The client's halves of the test conversation. They judge nothing: they log what they send
// and what comes back.
void testStringHandling(Sockets::Socket& si);
void testBufferHandling(Sockets::Socket& si);
// The same over a TLS connection. Defined in the client_tests_tls library, which is built where
// the TLS library is.
void testStringHandling(Sockets::TlsSocket& si);
void testBufferHandling(Sockets::TlsSocket& si);
