// A handle shared with a duplicate descriptor: destroying the Socket shuts the connection down
// for the duplicate too, while release() leaves it to the duplicate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

namespace {

using Sockets::Socket;

TEST(ReleaseDup, TheDuplicateKeepsTheConnectionOnlyWhenTheSocketReleasedIt) {
    struct Case {
        const char* name;
        bool release;
        // What the peer reads after the Socket has gone and the duplicate has sent "dup".
        std::string peerReads;
    };
    const Case cases[] = {
        {"released", true, std::string("dup\0", 4)},
        {"destroyed", false, ""},
    };
    Sockets::SocketSystem system;
    TestSupport::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback::Pair pair = Loopback::connectedPair();
        std::optional<Socket> owner(std::move(pair.local));
        const int duplicate = ::dup(owner->getHandle());
        ASSERT_GE(duplicate, 0);
        if (c.release) {
            ASSERT_EQ(::close(owner->release()), 0);
        }
        owner.reset();

        Socket viaDuplicate(duplicate);
        viaDuplicate.sendString("dup", '\0');
        viaDuplicate.shutDownSend();
        EXPECT_EQ(Loopback::readToEnd(pair.peer), c.peerReads);
    }
}

}  // namespace
