// A client that resets its connection (SO_LINGER with a zero time-out) after sending a whole test.
// The socket layer's header comes before the system's, whose macros share its names.
#include "tests/programs/handler_fixture.h"
#include "tests/programs/wire_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace ProgramsTest {
namespace {

using HandlerReset = HandlerTest;

// The reset arrives before the handler starts, so its first echo fails: a failed echo makes the
// verdict "failed" without an end line, and the handler goes on to the closed connection.
TEST_F(HandlerReset, ResetAfterAWholeTestGivesVerdictFailedAndTheServerGoesOn) {
    handler.shut();
    WirePeer vanishing = connect();
    ASSERT_TRUE(vanishing.connected());
    ASSERT_TRUE(log.waitForCount(accepted, 1, 30s)) << log.text();
    ASSERT_TRUE(vanishing.send(stringTest(ownTexts(1))));
    const ::linger reset{1, 0};
    ASSERT_EQ(::setsockopt(static_cast<int>(vanishing.handle()), SOL_SOCKET, SO_LINGER, &reset,
                           sizeof reset),
              0);
    vanishing.close();
    handler.open();

    const std::string first = firstLogAfterNextClientServed();
    const std::string expectedStart =
        "\n  server rcvd command: TEST_STRING_HANDLING"
        "\n  String handling test on server\n --------------------------------"
        "\n  server rcvd : peer 1 text #1";
    EXPECT_TRUE(first.starts_with(expectedStart)) << first;
    EXPECT_EQ(occurrences(first, "\n  ----String Handling test failed\n"), 1u) << first;
    EXPECT_EQ(occurrences(first, "\n  End of string handling test"), 0u) << first;
    EXPECT_TRUE(first.ends_with(
        "\n  client connection closed\n\n  ClientHandler socket connection closing" + handlerEnd))
        << first;
}

}  // namespace
}  // namespace ProgramsTest
