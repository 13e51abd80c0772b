// The library's lines as events: what the handler is given beside the console, the console's
// severity filter, and a handler that is cleared or that disturbs the system's error number.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "sockets/events.h"
#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/support/event_record.h"
#include "tests/support/log_capture.h"

#include "tests/headers/system_headers.h"

namespace {

using Sockets::Event;
using Sockets::Severity;
namespace Lines = Sockets::Lines;

// Gives each test a captured console log and a record of events. The record fills without a test
// installing a handler; a test that sets its own handler replaces that, and must pass events to
// recorded.add itself to keep them.
class Events : public ::testing::Test {
  protected:
    // The severity is set through a free function, so it outlasts the fixture: without this, a
    // test that ends at failure would silence progress lines in later tests of the same process.
    void TearDown() override { Sockets::setConsoleSeverity(Severity::progress); }

    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    TestSupport::EventRecord recorded;
};

// A connect that is refused logs two failures, and the connecter's end a progress line.
TEST_F(Events, EachLineReachesTheHandlerWithItsSeverityAndErrorWhateverTheConsoleKeeps) {
    struct Case {
        Severity least;
        bool progressLogged;
    };
    for (const Case c : {Case{Severity::progress, true}, Case{Severity::failure, false}}) {
        SCOPED_TRACE(c.progressLogged ? "every line logged" : "failures only");
        const Sockets::TcpPort port{Loopback::unusedTcpPort()};
        Sockets::setConsoleSeverity(c.least);
        // Log and record both grow across the two rounds, so each round compares only what lies
        // past these marks. With three events already recorded, it reads entries 3 to 5.
        const size_t eventsBefore = recorded.taken().size();
        const size_t logBefore = log.text().size();
        {
            // The inner scope destroys the connecter before the log is read, which puts its
            // closing line among those compared.
            Sockets::SocketConnecter connecter;
            EXPECT_FALSE(connecter.connectToServer("127.0.0.1", port));
        }
        const std::string refused = std::to_string(Native::connectionRefused);
        const std::string attempt = Lines::attemptFailed.with(refused);
        const std::string gaveUp = Lines::unableToConnect.with(refused);
        const std::string destroyed = Lines::connecterDestroyed.str();
        EXPECT_EQ(log.text().substr(logBefore),
                  attempt + gaveUp + (c.progressLogged ? destroyed : ""));

        // Kept in a local because the events pointer below points into this vector.
        const std::vector<Event> all = recorded.taken();
        ASSERT_EQ(all.size(), eventsBefore + 3);
        const Event* events = all.data() + eventsBefore;
        EXPECT_EQ(events[0].line, attempt);
        EXPECT_EQ(events[1].line, gaveUp);
        EXPECT_EQ(events[2].line, destroyed);
        EXPECT_EQ(events[0].severity, Severity::failure);
        EXPECT_EQ(events[1].severity, Severity::failure);
        EXPECT_EQ(events[2].severity, Severity::progress);
        EXPECT_EQ(events[0].error, Sockets::errorCodeOf(Native::connectionRefused));
        EXPECT_EQ(events[1].error, Sockets::errorCodeOf(Native::connectionRefused));
        EXPECT_FALSE(events[2].error);
    }
}

TEST_F(Events, AResolverFailureCarriesTheLibrarysOwnError) {
    Sockets::SocketConnecter connecter;
    // The .invalid domain is reserved and never resolves, so the failure comes from name lookup,
    // before the port matters.
    EXPECT_FALSE(connecter.connectToServer("name.invalid", Sockets::TcpPort{28195}));
    const std::vector<Event> events = recorded.taken();
    ASSERT_GE(events.size(), 2u);
    // rfind with position 0 can match only at the start, making this a prefix test that leaves the
    // rest of the line open.
    EXPECT_EQ(events[0].line.rfind(Lines::resolveFailed.str(), 0), 0u) << events[0].line;
    EXPECT_EQ(events[0].error, Sockets::Errc::notResolved);
    EXPECT_EQ(events[1].line.rfind(Lines::resolveError.str(), 0), 0u) << events[1].line;
}

TEST_F(Events, AHandlerThatTouchesTheErrorNumberLeavesTheCallersAlone) {
    Sockets::setEventHandler([this](const Event& event) {
        recorded.add(event);
        // One more than the number expected below, so a handler's value leaking through to the
        // caller would show up as a mismatch.
        Sockets::Platform::setLastError(Native::notASocket + 1);
    });
    Sockets::Socket empty(Sockets::IP4);
    EXPECT_FALSE(empty.setNoDelay(true));
    EXPECT_EQ(Sockets::lastError(), Native::notASocket);
    ASSERT_EQ(recorded.taken().size(), 1u);
    EXPECT_EQ(recorded.taken()[0].line,
              Lines::optionFailed.with("setNoDelay", std::to_string(Native::notASocket)));
}

TEST_F(Events, AThrowingHandlerCostsNothingAndAClearedOneIsNotCalled) {
    Sockets::setEventHandler([this](const Event& event) {
        // Recorded before the throw, so the count of one below proves that the handler ran.
        recorded.add(event);
        throw std::runtime_error("handler failed");
    });
    Sockets::Socket empty(Sockets::IP4);
    EXPECT_FALSE(empty.setKeepAlive(true));
    const std::string line =
        Lines::optionFailed.with("setKeepAlive", std::to_string(Native::notASocket));
    // The whole log is compared, so an extra line about the exception would fail the test too.
    EXPECT_EQ(log.text(), line);
    EXPECT_EQ(recorded.taken().size(), 1u);

    Sockets::clearEventHandler();
    EXPECT_FALSE(empty.setKeepAlive(true));
    // The console gets the line a second time while the record stays at one: clearing the handler
    // does not stop the logging.
    EXPECT_EQ(log.text(), line + line);
    EXPECT_EQ(recorded.taken().size(), 1u);
}

}  // namespace
