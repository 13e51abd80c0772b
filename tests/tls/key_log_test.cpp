// A key log is written only when a context is told to, in the key log format, and says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "sockets/lines.h"
#include "tests/support/log_capture.h"
#include "tests/tls/tls_support.h"

namespace {

using testing::HasSubstr;

bool isHex(const std::string& text, std::size_t least) {
    return text.size() >= least && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The labels of the file's lines; fails the test on a line that is not "LABEL <64 hex> <hex>".
std::set<std::string> labels(const std::string& path) {
    std::set<std::string> seen;
    std::ifstream file(path);
    for (std::string text; std::getline(file, text);) {
        std::istringstream fields(text);
        std::string label;
        std::string random;
        std::string secret;
        std::string more;
        fields >> label >> random >> secret;
        const bool wellFormed =
            !label.empty() &&
            label.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789") == std::string::npos &&
            isHex(random, 64) && random.size() == 64 && isHex(secret, 64) && !(fields >> more);
        if (wellFormed) {
            seen.insert(label);
        } else {
            ADD_FAILURE() << "not a key log line: " << text;
        }
    }
    return seen;
}

TEST(KeyLog, HoldsTheSecretsOfEveryConnectionOfItsContext) {
    TestSupport::LogCapture log;
    const std::string path = TestCertificates::writeTemporary("keys.log", "");
    std::filesystem::remove(path);
    // The context keeps its file open while it lives: Windows removes no open file.
    std::optional<Sockets::TlsClientContext> client(TlsSupport::clientContext());
    ASSERT_TRUE(client->writeKeyLog(path));
    EXPECT_THAT(log.text(), HasSubstr(Sockets::Lines::keyLogWriting.str() + path));
    for (int connection = 0; connection < 2; ++connection) {
        TlsSupport::Pair pair = TlsSupport::connectedPair(TlsSupport::serverContext(), *client);
        ASSERT_TRUE(pair.client.validState()) << pair.client.tlsErrorText();
        ASSERT_TRUE(pair.client.sendString("x", '\0'));
        EXPECT_EQ(pair.server.recvString('\0'), "x");
    }
    const std::set<std::string> seen = labels(path);
    for (const char* label :
         {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
          "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"}) {
        EXPECT_EQ(seen.count(label), 1u) << label;
    }
    {
        std::ifstream file(path);
        const auto lines = std::count(std::istreambuf_iterator<char>(file), {}, '\n');
        EXPECT_EQ(lines, 2 * 5) << "five secrets for each TLS 1.3 connection";
    }
#if !defined(_WIN32)
    // Windows has no mode bits for the owner alone: a new file takes its folder's access list.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    client.reset();
    std::filesystem::remove(path);
}

TEST(KeyLog, AFileThatCannotBeOpenedIsRefusedAndLeavesTheContextUsable) {
    TestSupport::LogCapture log;
    Sockets::TlsClientContext client = TlsSupport::clientContext();
    EXPECT_FALSE(client.writeKeyLog("/nonexistent-directory/keys.log"));
    EXPECT_TRUE(client.valid());
    const std::string text = log.text();
    EXPECT_EQ(text.find("secrets are being written"), std::string::npos) << text;
}

}  // namespace
