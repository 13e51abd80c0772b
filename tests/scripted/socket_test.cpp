// Socket ownership and SocketSystem start-up, seen through the calls they make.
#include <optional>
#include <string>

#include "sockets/lines.h"
#include "tests/scripted/fixture.h"

namespace Scripted {
namespace {

namespace P = Sockets::Platform;

using SocketTest = ScriptedTest;

constexpr SocketHandle held = 7;
constexpr SocketHandle other = 8;

TEST_F(SocketTest, ShutdownOperationsPassTheirDirectionAndKeepTheHandle) {
    struct Case {
        // A pointer to member, so that one loop runs all three operations.
        bool (Sockets::Socket::*operation)();
        int how;
    };
    const Case cases[] = {{&Sockets::Socket::shutDown, P::shutBoth},
                          {&Sockets::Socket::shutDownSend, P::shutSend},
                          {&Sockets::Socket::shutDownRecv, P::shutReceive}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Probe socket(held);
        // Taken after construction, so that only the operation's own calls are looked at.
        const std::size_t mark = callCount();
        EXPECT_TRUE((socket.*c.operation)());
        const std::vector<Call> made = calls(mark);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].fn, Fn::shutdown);
        EXPECT_EQ(made[0].handle, held);
        EXPECT_EQ(made[0].arg, c.how);
        // Shutting down must not give up the handle: the socket still has to close it later.
        EXPECT_EQ(socket.handle, held);
    }
}

TEST_F(SocketTest, MovedFromSocketHoldsNothingAndItsDestructionClosesNothing) {
    // The optional lets the test destroy the moved-from socket at a chosen moment, while target
    // lives on.
    std::optional<Probe> source(std::in_place, held);
    Probe target(std::move(*source));
    EXPECT_EQ(target.handle, held);
    EXPECT_FALSE(source->validState());
    EXPECT_EQ(source->getHandle(), invalidSocket);
    // The layer answers a shutdown of invalidSocket with socketError, which the operation hands on
    // as false.
    EXPECT_FALSE(source->shutDown());
    EXPECT_FALSE(source->shutDownSend());
    EXPECT_FALSE(source->shutDownRecv());

    const std::size_t mark = callCount();
    source.reset();
    // Destroying an empty socket still asks for a shutdown, of invalidSocket, but must not close
    // anything: handle 7 now belongs to target.
    EXPECT_EQ(trace(calls(mark), {Fn::shutdown, Fn::closeSocket}),
              (Trace{{Fn::shutdown, invalidSocket}}));
    EXPECT_EQ(calls(mark).at(0).arg, P::shutBoth);
}

TEST_F(SocketTest, MoveConstructionCarriesHandleAndFamily) {
    Probe source(held);
    source.ipVersion = Sockets::IP6;

    const std::size_t mark = callCount();
    Probe target(std::move(source));
    // The count covers every recorded function, so even a harmless query during the move would
    // show.
    EXPECT_EQ(callCount(), mark) << "a move makes no platform call";

    EXPECT_EQ(target.handle, held);
    EXPECT_EQ(source.handle, invalidSocket);
    EXPECT_EQ(target.ipVersion, Sockets::IP6);
}

TEST_F(SocketTest, MoveAssignmentReleasesTheTargetsHandleFirst) {
    Probe target(held);
    // An arbitrary value, there to show below that the assignment leaves the result alone.
    target.lastResult = 3;
    Probe source(other);
    source.ipVersion = Sockets::IP6;

    const std::size_t mark = callCount();
    target = std::move(source);
    // Handle 7 has to be shut down and closed before 8 replaces it, or it would leak; 8 itself
    // must not appear in the trace.
    EXPECT_EQ(trace(calls(mark), {Fn::shutdown, Fn::closeSocket}),
              (Trace{{Fn::shutdown, held}, {Fn::closeSocket, held}}));

    EXPECT_EQ(target.handle, other);
    EXPECT_EQ(source.handle, invalidSocket);
    EXPECT_EQ(target.ipVersion, Sockets::IP6);
    // What the assignment does not hand over stays the target's own.
    EXPECT_EQ(target.lastResult, 3);
}

TEST_F(SocketTest, SelfMoveAssignmentChangesNothing) {
    Probe socket(held);
    socket.ipVersion = Sockets::IP6;
    // Assigning through a reference keeps compilers from warning about the self-move.
    Sockets::Socket& self = socket;

    const std::size_t mark = callCount();
    self = std::move(socket);
    // An assignment that released its target first without noticing the self-move would close
    // handle 7 here and lose it.
    EXPECT_EQ(callCount(), mark);
    EXPECT_EQ(socket.handle, held);
    EXPECT_EQ(socket.ipVersion, Sockets::IP6);
}

// The shutdown and the first close act on handle 7. The second close adds nothing to the trace,
// and destruction adds only the shutdown of invalidSocket that an empty socket makes.
TEST_F(SocketTest, ShutDownCloseAndDestructionCloseExactlyOnce) {
    std::optional<Probe> socket(std::in_place, held);
    const std::size_t mark = callCount();
    socket->shutDown();
    socket->close();
    EXPECT_FALSE(socket->validState());
    socket->close();
    socket.reset();
    EXPECT_EQ(
        trace(calls(mark), {Fn::shutdown, Fn::closeSocket}),
        (Trace{{Fn::shutdown, held}, {Fn::closeSocket, held}, {Fn::shutdown, invalidSocket}}));
}

TEST_F(SocketTest, SocketWithIpVersionOnlyHoldsNothingAndClosesNothing) {
    {
        Probe socket(Sockets::IP4);
        EXPECT_FALSE(socket.validState());
        // ipVer() returns a reference, so the assignment changes the socket's own member.
        socket.ipVer() = Sockets::IP6;
        EXPECT_EQ(socket.ipVersion, Sockets::IP6);
    }
    // Counted after the block, so that the destruction is included.
    EXPECT_EQ(count(Fn::closeSocket), 0u);
}

TEST_F(SocketTest, SocketSystemLogsAFailedStartUpAndCleansUpEitherWay) {
    struct Case {
        int startup;
        // What construction logs; empty when start-up succeeds.
        std::string startLog;
    };
    const Case cases[] = {{0, ""}, {10091, "\n  WSAStartup failed with error = 10091"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startup);
        script.startupResult = c.startup;
        // The calls and the log run on from one case to the next, so both are marked for each
        // case.
        const std::size_t mark = callCount();
        const std::size_t logMark = log.text().size();
        {
            Sockets::SocketSystem system;
            EXPECT_EQ(log.text().substr(logMark), c.startLog);
            // While the system lives there is a start-up and no clean-up yet.
            EXPECT_EQ(trace(calls(mark), {Fn::startup, Fn::cleanup}),
                      (Trace{{Fn::startup, invalidSocket}}));
            EXPECT_EQ(calls(mark).at(0).arg, P::makeVersion(2, 2));
        }
        // The clean-up follows destruction even when start-up returned 10091.
        EXPECT_EQ(trace(calls(mark), {Fn::startup, Fn::cleanup}),
                  (Trace{{Fn::startup, invalidSocket}, {Fn::cleanup, invalidSocket}}));
        EXPECT_EQ(log.text().substr(logMark),
                  c.startLog + Sockets::Lines::socketSystemCleaning.str());
    }
}

}  // namespace
}  // namespace Scripted
