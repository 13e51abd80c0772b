// The whole conversation on one event loop thread: the Client's two tests and its "Done"
// exchange against ClientHandler::converse, both over LoopSockets, neither holding the thread
// while it waits for the other.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "client/client_tests.h"
#include "server/client_handler.h"
#include "sockets/event/loop.h"
#include "sockets/event/loop_socket.h"
#include "sockets/event/task.h"
#include "tests/programs/handler_fixture.h"
#include "tests/sockets/loopback.h"

namespace ProgramsTest {
namespace {

using Sockets::Async::Loop;
using Sockets::Async::LoopSocket;
using Sockets::Async::Task;

static_assert(Sockets::Async::AsyncConnection<LoopSocket>);

Task<void> serve(ClientHandler handler, LoopSocket& connection) {
    co_await handler.converse(connection);
}

Task<void> client(LoopSocket& connection, std::string& reply) {
    co_await testStringHandling(connection);
    co_await testBufferHandling(connection);
    co_await connection.sendString("Done", '\0');
    reply = co_await connection.recvString('\0', 64);
    connection.shutDown();
}

// Runs task, then stops the loop once it is the last of them to end.
Task<void> stopsAfter(Task<void> task, Loop& loop, int& left) {
    co_await task;
    if (--left == 0) {
        loop.stop();
    }
}

TEST(ConversationOnALoop, BothSidesHoldTheWholeConversationOnOneThread) {
    Watchdog watchdog{60s};
    TestSupport::LogCapture log;
    const Sockets::SocketSystem system;
    Loopback::Pair pair = Loopback::connectedPair();
    Loop loop;
    ASSERT_TRUE(loop.valid());
    LoopSocket server(loop, std::move(pair.peer));
    LoopSocket peer(loop, std::move(pair.local));
    ASSERT_TRUE(server.validState());
    ASSERT_TRUE(peer.validState());
    std::string reply;
    int left = 2;
    loop.spawn(stopsAfter(serve(ClientHandler(), server), loop, left));
    loop.spawn(stopsAfter(client(peer, reply), loop, left));
    // Each side waits for the other at once: only the loop can take them on.
    EXPECT_EQ(loop.tasks(), 2u);
    ASSERT_TRUE(loop.run());
    ASSERT_EQ(loop.tasks(), 0u);
    EXPECT_EQ(reply, "Done");

    ASSERT_TRUE(log.waitForCount(handlerEnd, 1, 30s)) << log.text();
    const std::string text = log.text();
    for (int n = 1; n <= ClientTestSteps::testTexts; ++n) {
        const std::string echo = ClientTestSteps::testText(n);
        SCOPED_TRACE(echo);
        EXPECT_EQ(occurrences(text, "\n  server rcvd : " + echo + "\n"), 1u);
        EXPECT_EQ(occurrences(text, "\n  client recvd: " + echo + "\n"), 1u);
        EXPECT_EQ(occurrences(text, "\n  client rcvd : " + echo + "."), 1u);
    }
    for (const char* line :
         {"\n  ----String Handling test passed\n", "\n  ----Buffer Handling test passed\n",
          "\n  server rcvd command: Done", "\n  ClientHandler socket connection closing"}) {
        EXPECT_EQ(occurrences(text, line), 1u) << line << " in:\n" << text;
    }
    EXPECT_EQ(occurrences(text, "\n  End of string handling test"), 2u) << text;
    EXPECT_EQ(occurrences(text, "\n  End of buffer handling test"), 2u) << text;
    EXPECT_EQ(occurrences(text, "closed connection"), 0u) << text;
}

}  // namespace
}  // namespace ProgramsTest
