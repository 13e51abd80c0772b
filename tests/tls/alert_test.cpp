// A peer whose bytes make the handshake fail reads the fatal alert, and then the end of the
// stream, not a reset: the failed connection is not closed under the peer's next records.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "tests/support/log_capture.h"
#include "tests/tls/loop_support.h"
#include "tests/tls/tls_support.h"

namespace {

namespace P = Sockets::Platform;

struct PeerCase {
    const char* name;
    std::string record;  // the first bytes the peer sends
};

// The server's side on a thread of its own, or on an event loop.
class BadRecord : public testing::TestWithParam<std::tuple<PeerCase, LoopSupport::Mode>> {};

TEST_P(BadRecord, ThePeerReadsTheAlertAndThenTheEnd) {
    TestSupport::LogCapture log;
    Loopback::Pair plain = Loopback::connectedPair();
    ASSERT_TRUE(Loopback::rawSend(plain.local, std::get<PeerCase>(GetParam()).record));
    auto server =
        std::async(std::launch::async, [accepted = std::move(plain.peer),
                                        mode = std::get<LoopSupport::Mode>(GetParam())]() mutable {
            LoopSupport::End tls = LoopSupport::End::server(
                mode, std::move(accepted), TlsSupport::serverContext(), std::chrono::seconds(10));
            return tls.tlsErrorText();
            // The failed connection closes here.
        });

    // An alert record: type 21, then the version, a length of 2, level 2 (fatal) and the reason.
    plain.local.setReceiveTimeout(std::chrono::seconds(10));
    char alert[7];
    ASSERT_TRUE(plain.local.recvBuffer(sizeof alert, alert));
    EXPECT_EQ(alert[0], '\x15');
    EXPECT_EQ(std::string(alert + 3, 3), std::string("\x00\x02\x02", 3));
    // A peer that has more records on their way, as one sending a batch of them has: its sends
    // still find the connection, which a close under them would have reset.
    const std::string more(1024, '\x17');
    EXPECT_TRUE(Loopback::rawSend(plain.local, more));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Loopback::rawSend(plain.local, more))
        << "error " << Sockets::lastError() << ": " << Sockets::errorText(Sockets::lastError());
    plain.local.shutDownSend();
    char rest[64];
    const int got = P::recv(plain.local.getHandle(), rest, sizeof rest, 0);
    const int error = Sockets::lastError();
    EXPECT_EQ(got, 0) << "the stream ended with error " << error << ": "
                      << Sockets::errorText(error);
    EXPECT_FALSE(server.get().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tls, BadRecord,
    testing::Combine(testing::Values(
                         // Application data before any handshake.
                         PeerCase{"dataFirst",
                                  std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, 'x')},
                         // A record longer than any record may be.
                         PeerCase{"oversizedRecord", std::string("\x16\x03\x01\x48\x01", 5)}),
                     testing::ValuesIn(LoopSupport::modes)),
    [](const testing::TestParamInfo<std::tuple<PeerCase, LoopSupport::Mode>>& row) {
        return std::string(std::get<PeerCase>(row.param).name) + "_" +
               LoopSupport::nameOf(std::get<LoopSupport::Mode>(row.param));
    });

}  // namespace
