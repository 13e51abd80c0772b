// A receive blocked in one thread ends when another thread shuts the socket down.
#include <gtest/gtest.h>

#include "tests/sockets/loopback.h"
#include "tests/sockets/wake.h"

namespace {

class SocketWake : public testing::TestWithParam<bool> {};

TEST_P(SocketWake, ShutDownFromAnotherThreadEndsABlockedReceive) {
    Sockets::SocketSystem system;
    Loopback::Pair pair = Loopback::connectedPair();
    Wake::blockedReceiveEndsOnShutDown(pair.local, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Waits, SocketWake, testing::Values(false, true), Wake::waitName);

}  // namespace
