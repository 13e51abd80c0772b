// The whole suite runs inside one SocketSystem, as a program's main does: Windows Sockets must be
// started before the first socket and cleaned up after the last.
#include <gtest/gtest.h>

#include <optional>

#include "sockets/sockets.h"

namespace {

class SocketSystemEnvironment : public testing::Environment {
    void SetUp() override { system.emplace(); }
    void TearDown() override { system.reset(); }

    std::optional<Sockets::SocketSystem> system;
};

const testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new SocketSystemEnvironment);

}  // namespace
