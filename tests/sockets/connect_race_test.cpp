// The race of connects over real loopback: a list of endpoints spliced from one lookup each, some
// refusing (nothing listens), some silent (a full backlog), one accepting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sockets/connect_race.h"
#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

#include "tests/headers/system_headers.h"

namespace {

namespace P = Sockets::Platform;
using Sockets::Race::attemptDelay;
using Sockets::Race::Outcome;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A resolver list of numeric endpoints in the order given, one lookup each joined end to end.
class Endpoints {
  public:
    // A host that cannot be looked up is skipped rather than reported, so the list may hold fewer
    // entries than were asked for. The tests therefore check size() before they use entry().
    explicit Endpoints(const std::vector<std::pair<const char*, std::uint16_t>>& endpoints) {
        P::AddressInfo hints{};
        hints.ai_family = P::familyUnspec;
        hints.ai_socktype = P::typeStream;
        hints.ai_protocol = P::protocolTcp;
        for (const auto& [host, port] : endpoints) {
            P::AddressInfo* found = nullptr;
            if (P::getAddresses(host, std::to_string(port).c_str(), &hints, &found) != 0) {
                continue;
            }
            // One entry each: a numeric host has one address.
            P::freeAddresses(found->ai_next);
            // The rest of the lookup was freed just above. Without this reset the last entry of
            // the list would still point at freed memory, and whoever walks the list would follow
            // it.
            found->ai_next = nullptr;
            if (!parts.empty()) {
                parts.back()->ai_next = found;
            }
            parts.push_back(found);
        }
    }
    // Freeing an entry frees everything linked behind it, so each link is cut first. With two
    // parts still joined, freeing the first would free the second as well, and the next turn of
    // the loop would free it again.
    ~Endpoints() {
        for (P::AddressInfo* part : parts) {
            part->ai_next = nullptr;
            P::freeAddresses(part);
        }
    }
    // The parts are owned through raw pointers, so a copy would free the same entries a second
    // time.
    Endpoints(const Endpoints&) = delete;
    Endpoints& operator=(const Endpoints&) = delete;

    std::size_t size() const { return parts.size(); }
    // With no entries there is no front to take, so an empty list is given as null.
    const P::AddressInfo* list() const { return parts.empty() ? nullptr : parts.front(); }
    const P::AddressInfo* entry(std::size_t i) const { return parts.at(i); }

  private:
    std::vector<P::AddressInfo*> parts;
};

// Whether a handle no longer names a socket of this process.
bool closed(P::SocketHandle handle) {
    unsigned long waiting = 0;
    // Any failure of the query counts as closed. The number of waiting bytes is not used. The
    // answer holds only until the system gives the same number to a new socket.
    return P::ioControl(handle, P::commandBytesReadable, &waiting) == P::socketError;
}

// Holds what one race leaves behind for the checks: the sockets it made in order, the time it took
// and the point in the log where it began. The sockets are only noted here, so a test has to take
// over the winning handle itself.
class ConnectRace : public ::testing::Test {
  protected:
    // Runs the race, noting every socket it makes.
    Outcome race(const Endpoints& endpoints,
                 steady_clock::time_point deadline = Sockets::Race::noLimit) {
        // Everything logged earlier, such as a listener's own lines, lies before this mark and
        // stays out of logged().
        logMark = log.text().size();
        const auto start = steady_clock::now();
        const Outcome outcome =
            Sockets::Race::connectFirst(endpoints.list(), deadline, [this](P::SocketHandle s) {
                // Handles are added at the end and race() never clears them, so a test that races
                // more than once has to empty the vector in between.
                made.push_back(s);
                return true;
            });
        took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
        return outcome;
    }

    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    // What the race logged.
    std::string logged() { return log.text().substr(logMark); }

    std::size_t logMark = 0;
    std::vector<P::SocketHandle> made;
    milliseconds took{};
};

// The port of the first endpoint has no listener, so its attempt is refused at once. The race must
// then start the second attempt straight away instead of waiting out attemptDelay.
TEST_F(ConnectRace, ARefusedFirstAddressMovesOnAtOnce) {
    Sockets::SocketListener listener(0, Sockets::IP4);
    ASSERT_TRUE(listener.bind() && listener.listen());
    const Endpoints endpoints(
        {{"127.0.0.1", Loopback::unusedTcpPort()}, {"127.0.0.1", listener.localPort().number()}});
    ASSERT_EQ(endpoints.size(), 2u);

    const Outcome outcome = race(endpoints);
    ASSERT_EQ(outcome.ending, Outcome::connected);
    EXPECT_EQ(outcome.entry, endpoints.entry(1));
    EXPECT_LT(took, attemptDelay) << "the second attempt waited for the delay";
    // Exactly one line is expected: the refused attempt logs its error number, and the attempt
    // that connects logs nothing.
    EXPECT_EQ(logged(),
              Sockets::Lines::attemptFailed.str() + std::to_string(Native::connectionRefused));
    ASSERT_EQ(made.size(), 2u);
    // A system that hands out the lowest free descriptor gave the refused one's number again.
    EXPECT_TRUE(made[0] == made[1] || closed(made[0]));

    // A string sent through the handle has to arrive at the listener's side, which shows that the
    // race handed over a usable connection and not just an open socket.
    Sockets::Socket connected(outcome.handle);
    Sockets::Socket accepted = listener.accept();
    ASSERT_TRUE(connected.sendString("won", '\0'));
    EXPECT_EQ(accepted.recvString('\0'), "won");
}

// The first attempt gets neither an acceptance nor a refusal, so only the delay can bring the
// second one into play. That is why the race is expected to last about attemptDelay here, while a
// refusal has to be quicker than that.
TEST_F(ConnectRace, ASilentFirstAddressLosesToTheOneThatConnectsAndIsClosed) {
    const Loopback::FullBacklog silent;
    ASSERT_TRUE(silent.ready());
    Sockets::SocketListener listener(0, Sockets::IP6);
    ASSERT_TRUE(listener.bind() && listener.listen());
    const Endpoints endpoints(
        {{"127.0.0.1", silent.port()}, {"::1", listener.localPort().number()}});
    ASSERT_EQ(endpoints.size(), 2u);

    const Outcome outcome = race(endpoints);
    ASSERT_EQ(outcome.ending, Outcome::connected);
    EXPECT_EQ(outcome.entry, endpoints.entry(1));
    EXPECT_GE(took, attemptDelay * 9 / 10);
    EXPECT_EQ(logged(), "") << "a loser that never answered is no failure";
    ASSERT_EQ(made.size(), 2u);
    // The first socket was still open when the second was made, so their handles differ. The check
    // on made[0] needs no allowance for a reused number.
    EXPECT_EQ(outcome.handle, made[1]);
    EXPECT_TRUE(closed(made[0]));

    // The connection is the listener's, and blocking: a receive waits for the data.
    Sockets::Socket connected(outcome.handle);
    Sockets::Socket accepted = listener.accept();
    ASSERT_TRUE(accepted.sendString("the winner", '\0'));
    EXPECT_EQ(connected.recvString('\0'), "the winner");
}

// Both ways to lose every attempt are covered: refusals, which end by themselves, and silence,
// which only the deadline ends. In both, the error of the outcome and the number in the log lines
// must agree.
TEST_F(ConnectRace, EveryAttemptFailingLeavesNoSocketAndTheLastError) {
    struct Case {
        const char* name;
        bool silent;
        // Zero stands for no deadline and is turned into noLimit below.
        milliseconds timeout;
        int error;
    };
    // The silent case allows 200 ms more than attemptDelay, so the second attempt has time to
    // start before the deadline. With a shorter time only one socket might be made, and the checks
    // for two sockets and two lines would fail.
    const Case cases[] = {
        {"both refuse", false, milliseconds(0), Native::connectionRefused},
        {"neither answers within the time", true, attemptDelay + milliseconds(200),
         Native::timedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        made.clear();
        const Loopback::FullBacklog first;
        const Loopback::FullBacklog second;
        ASSERT_TRUE(first.ready() && second.ready());
        const Endpoints endpoints(
            c.silent
                ? std::vector<std::pair<const char*, std::uint16_t>>{{"127.0.0.1", first.port()},
                                                                     {"127.0.0.1", second.port()}}
                : std::vector<std::pair<const char*, std::uint16_t>>{
                      {"127.0.0.1", Loopback::unusedTcpPort()},
                      {"127.0.0.1", Loopback::unusedTcpPort()}});
        // The deadline is worked out after the backlogs are filled, so that setting them up does
        // not use up the time the race is given.
        const auto deadline =
            c.timeout.count() == 0 ? Sockets::Race::noLimit : steady_clock::now() + c.timeout;
        const Outcome outcome = race(endpoints, deadline);
        EXPECT_EQ(outcome.ending, Outcome::everyAttemptFailed);
        EXPECT_EQ(outcome.handle, Sockets::invalidSocket);
        EXPECT_EQ(outcome.error, c.error);
        const std::string line = Sockets::Lines::attemptFailed.str() + std::to_string(c.error);
        // Each of the two attempts logs its own line with the same number, so the expected text is
        // one line twice.
        EXPECT_EQ(logged(), line + line);
        ASSERT_EQ(made.size(), 2u);
        EXPECT_TRUE(closed(made[0]));
        EXPECT_TRUE(closed(made[1]));
        if (c.silent) {
            EXPECT_GE(took, c.timeout * 9 / 10);
        }
    }
}

}  // namespace
