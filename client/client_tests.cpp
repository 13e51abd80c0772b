/*
 * Instantiates the shared test templates for plain sockets, without any TLS header.
 */
#include "client/client_tests.h"

#include "client/client_tests_steps.h"

void testStringHandling(Sockets::Socket& si) {
    ClientTestSteps::stringTest(si);
}

void testBufferHandling(Sockets::Socket& si) {
    ClientTestSteps::bufferTest(si);
}
