// Options of a Socket: what each setter hands the layer, and the one line each refusal logs.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sockets/lines.h"
#include "tests/scripted/fixture.h"

namespace Scripted {
namespace {

namespace P = Sockets::Platform;
using namespace std::chrono_literals;
using Sockets::Socket;

constexpr SocketHandle connected = 7;

class OptionsTest : public ScriptedTest {};

// The braces fill the address with zeros and at most size - 1 characters are copied, so the text
// stays null-terminated, although copy writes no terminator; a longer address is cut.
P::Endpoint endpoint(int family, const std::string& address, std::uint16_t port) {
    P::Endpoint made{family, {}, port};
    address.copy(made.address.data(), made.address.size() - 1);
    return made;
}

// Each case runs one setter on a fresh script and checks its return value, the single call it made
// to the layer and the text it added to the log.
TEST_F(OptionsTest, SettersPassTheirValueAndLogEachRefusalWithItsNumber) {
    struct Case {
        const char* name;
        SocketHandle handle;
        // Calls the setter under test, so that setters with different parameters fit one table.
        std::function<bool(Socket&)> set;
        // Outcomes the layer gives in order; with none, it accepts any value it does not refuse by
        // itself, as it does -1 ms and a keep-alive count of 0, both with error 22.
        std::deque<Step> steps;
        Fn fn;
        // The number the layer must record: 1 or 0 for a switch, milliseconds for a duration, so
        // 30s arrives as 30000 and 24 hours as 86'400'000.
        std::int64_t passed;
        bool result;
        // The exact text the setter adds to the log, empty when it succeeds.
        std::string logged;
    };
    // clang-format off
    const Case cases[] = {
        {"no-delay on", connected, [](Socket& s) { return s.setNoDelay(true); }, {},
         Fn::setNoDelay, 1, true, ""},
        {"no-delay off", connected, [](Socket& s) { return s.setNoDelay(false); }, {},
         Fn::setNoDelay, 0, true, ""},
        {"no-delay refused", connected, [](Socket& s) { return s.setNoDelay(true); },
         {fails(92)}, Fn::setNoDelay, 1, false, Sockets::Lines::optionFailed.with("setNoDelay", "92")},
        {"receive time-out", connected, [](Socket& s) { return s.setReceiveTimeout(1500ms); },
         {}, Fn::setReceiveTimeout, 1500, true, ""},
        {"receive time-out removed", connected,
         [](Socket& s) { return s.setReceiveTimeout(0ms); }, {}, Fn::setReceiveTimeout, 0, true,
         ""},
        {"receive time-out refused", connected,
         [](Socket& s) { return s.setReceiveTimeout(250ms); }, {fails(10042)},
         Fn::setReceiveTimeout, 250, false, Sockets::Lines::optionFailed.with("setReceiveTimeout", "10042")},
        {"negative receive time-out reaches the layer as it is", connected,
         [](Socket& s) { return s.setReceiveTimeout(-1ms); }, {}, Fn::setReceiveTimeout, -1,
         false, Sockets::Lines::optionFailed.with("setReceiveTimeout", "22")},
        {"send time-out of a day", connected,
         [](Socket& s) { return s.setSendTimeout(std::chrono::hours(24)); }, {},
         Fn::setSendTimeout, 86'400'000, true, ""},
        {"send time-out refused", connected, [](Socket& s) { return s.setSendTimeout(30s); },
         {fails(104)}, Fn::setSendTimeout, 30000, false,
         Sockets::Lines::optionFailed.with("setSendTimeout", "104")},
        {"keep-alive on", connected, [](Socket& s) { return s.setKeepAlive(true); }, {},
         Fn::setKeepAlive, 1, true, ""},
        {"keep-alive with times", connected,
         [](Socket& s) { return s.setKeepAlive(true, 60s, 10s, 5); }, {}, Fn::setKeepAlive, 1,
         true, ""},
        {"keep-alive refused", connected, [](Socket& s) { return s.setKeepAlive(false); },
         {fails(10042)}, Fn::setKeepAlive, 0, false,
         Sockets::Lines::optionFailed.with("setKeepAlive", "10042")},
        {"keep-alive count of 0 reaches the layer as it is", connected,
         [](Socket& s) { return s.setKeepAlive(true, 60s, 10s, 0); }, {}, Fn::setKeepAlive, 1,
         false, Sockets::Lines::optionFailed.with("setKeepAlive", "22")},
        {"socket without handle", invalidSocket,
         [](Socket& s) { return s.setSendTimeout(10ms); }, {}, Fn::setSendTimeout, 10, false,
         Sockets::Lines::optionFailed.with("setSendTimeout", "9")},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset().optionSteps = c.steps;
        // reset() leaves the log alone, so this mark separates the case's own text from that of
        // the cases before it.
        const std::size_t logged = log.text().size();
        {
            // The inner block destroys the socket before the log is compared, so a line logged on
            // destruction would fail the case too.
            Socket socket(c.handle);
            EXPECT_EQ(c.set(socket), c.result);
            const std::vector<Call> made = callsTo(c.fn);
            // made[0] is read next, so a wrong count has to end the test here.
            ASSERT_EQ(made.size(), 1u);
            // This holds for invalidSocket too: the setter still calls the layer, which answers
            // with error 9.
            EXPECT_EQ(made[0].handle, c.handle);
            EXPECT_EQ(made[0].arg, c.passed);
        }
        EXPECT_EQ(log.text().substr(logged), c.logged);
    }
}

// The brackets keep the colons of an IPv6 address apart from the one before the port, as in
// [2001:db8::5]:0. The ports 65535 and 0 are the two ends of the range.
TEST_F(OptionsTest, PeerAddressWritesTheFamilysNotationAndLogsNothing) {
    struct Case {
        const char* name;
        // Without a value the layer fails the query as not connected, and the address must read as
        // empty text.
        std::optional<P::Endpoint> peer;
        std::string address;
    };
    const Case cases[] = {
        {"IPv4", endpoint(P::familyInet, "192.0.2.7", 65535), "192.0.2.7:65535"},
        {"IPv6 in brackets", endpoint(P::familyInet6, "2001:db8::5", 0), "[2001:db8::5]:0"},
        {"not connected", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset().peer = c.peer;
        const Socket socket(connected);
        EXPECT_EQ(socket.peerAddress(), c.address);
        // reset() cleared the calls, so this counts the current case alone: one query for each
        // address asked for.
        EXPECT_EQ(count(Fn::peerEndpoint), 1u);
    }
    // Checked once after the loop, because the log keeps the text of all the cases, the one that
    // is not connected included.
    EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace Scripted
