#pragma once

#include "sockets/sockets.h"

// The client's halves of the test conversation. They judge nothing: they log what they send
// and what comes back.
void testStringHandling(Sockets::Socket& si);
void testBufferHandling(Sockets::Socket& si);
