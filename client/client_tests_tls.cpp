// The client's tests over TLS connections: the steps of client_tests_steps.h.
#include "client/client_tests.h"
#include "client/client_tests_steps.h"
#include "sockets/tls.h"

void testStringHandling(Sockets::TlsSocket& si) {
    ClientTestSteps::stringTest(si);
}

void testBufferHandling(Sockets::TlsSocket& si) {
    ClientTestSteps::bufferTest(si);
}
