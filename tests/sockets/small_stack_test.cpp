// Receives on a thread whose stack is small, as a server with many connection threads gives
// them: a message of any size, bounded or not, must fit in such a stack.
#include <gtest/gtest.h>

#include <utility>

#include "tests/sockets/loopback.h"
#include "tests/support/small_stack.h"

namespace {

TEST(SmallStack, RecvStringTakesMessagesOfEverySize) {
    Sockets::SocketSystem system;
    TestSupport::expectStringsOfEverySizeOnSmallStack([] {
        Loopback::Pair pair = Loopback::connectedPair();
        return std::pair{std::move(pair.local), std::move(pair.peer)};
    });
}

}  // namespace
