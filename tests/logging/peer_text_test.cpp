#include "logging/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(PeerText, ControlBytesAreEscapedAndEverythingElseStays) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"Hello World #1", "Hello World #1"},
        // A buffer of the conversation: its dots and its final zero byte stay as they are.
        {"TEST_END..........."s + '\0', "TEST_END..........."s + '\0'},
        {"x\n  ----String Handling test passed\n", "x\\x0a  ----String Handling test passed\\x0a"},
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"a\rb\tc\x7f", "a\\x0db\\x09c\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        // Backslashes, blanks, the rest of ASCII and bytes above 0x7F are not control bytes.
        {"\\x1b ~", "\\x1b ~"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peerText(c.text), c.shown) << c.text;
    }
}

TEST(PeerText, LongTextIsCutWithItsLength) {
    const std::string atLimit(peerTextShown, 'a');
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {atLimit, atLimit},
        {atLimit + "b", atLimit + "... (257 bytes)"},
        {std::string(65536, 'z'), std::string(peerTextShown, 'z') + "... (65536 bytes)"},
        // The cut counts the peer's bytes, then escapes what it shows.
        {std::string(peerTextShown, '\n') + "tail",
         [] {
             std::string shown;
             for (size_t i = 0; i < peerTextShown; ++i) {
                 shown += "\\x0a";
             }
             return shown + "... (260 bytes)";
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peerText(c.text), c.shown);
    }
}

}  // namespace
