// Receives over TLS on a thread whose stack is small, as a server with many connection threads
// gives them: a message of any size, bounded or not, must fit in such a stack.
#include <gtest/gtest.h>

#include <utility>

#include "tests/support/small_stack.h"
#include "tests/tls/tls_support.h"

namespace {

TEST(TlsSmallStack, RecvStringTakesMessagesOfEverySize) {
    TestSupport::expectStringsOfEverySizeOnSmallStack([] {
        TlsSupport::Pair pair = TlsSupport::connectedPair();
        return std::pair{std::move(pair.server), std::move(pair.client)};
    });
}

}  // namespace
