#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "tests/support/grouping_locale.h"

namespace {

using Tokens = std::vector<std::string>;

TEST(ToString, IntIsPlainDecimal) {
    const struct {
        int value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {-1, "-1"},
        {7, "7"},
        {9070, "9070"},
        {-10035, "-10035"},
        {INT_MAX, "2147483647"},
        {INT_MIN, "-2147483648"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toString(c.value), c.text);
    }
}

TEST(ToString, SizeIsPlainDecimalWithoutSign) {
    const struct {
        size_t value;
        // A std::string, because the text for SIZE_MAX depends on the platform's width and is
        // computed at run time.
        std::string text;
    } cases[] = {
        {0, "0"},
        {9070, "9070"},
        {1000000, "1000000"},
        {SIZE_MAX, std::to_string(SIZE_MAX)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toString(c.value), c.text);
    }
}

TEST(ToString, IgnoresAGlobalLocaleThatGroupsDigits) {
    const TestSupport::GlobalGroupingLocale grouping;
    std::ostringstream grouped;
    grouped << 28195;
    ASSERT_EQ(grouped.str(), "28,195") << "the locale does not group: nothing is shown";
    EXPECT_EQ(toString(28195), "28195");
    EXPECT_EQ(toString(-1234567), "-1234567");
    EXPECT_EQ(toString(size_t{1000000}), "1000000");
}

TEST(Split, CutsAtCommasAndWhiteSpaceOtherThanLineFeed) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        // Holds zero bytes only when built from an s literal: "a\0b"s has three characters, while
        // a plain literal would stop at "a".
        std::string text;
        Tokens tokens;
    } cases[] = {
        {"empty", "", {}},
        {"one word", "word", {"word"}},
        {"comma and blank runs", "a, b,,c", {"a", "b", "c"}},
        {"separators at both ends", " ,a,b, ", {"a", "b"}},
        {"every separator", "a,b c\td\ve\ff\rg", {"a", "b", "c", "d", "e", "f", "g"}},
        {"line feed is part of a token", "x\ny z", {"x\ny", "z"}},
        {"carriage return cuts, line feed stays",
         " one,two\tthree\r\n",
         {"one", "two", "three", "\n"}},
        {"zero byte is dropped", "a\0b"s, {"ab"}},
        {"zero byte alone makes no token", "a,\0,b"s, {"a", "b"}},
        {"bytes from 0x80 are ordinary",
         "\x80\xA0,\xFF \xC3\xA9t\xC3\xA9",
         {"\x80\xA0", "\xFF", "\xC3\xA9t\xC3\xA9"}},
        {"separators only", " ,\t\v\f\r, ", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text), c.tokens) << c.name;
    }
}

// Replaces std::cout's buffer for the life of the object.
class CoutCapture {
  public:
    CoutCapture() : previous(std::cout.rdbuf(captured.rdbuf())) {}
    // Runs before captured is destroyed, so std::cout is never left pointing at a dead buffer.
    ~CoutCapture() { std::cout.rdbuf(previous); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    std::string text() const { return captured.str(); }

  private:
    // Must stay declared before previous, whose initialiser already uses this stream's buffer.
    std::ostringstream captured;
    std::streambuf* previous;
};

const struct TitleCase {
    std::string text;
    char underline;
    // The underline follows one space and is two characters longer than the text: "x" gets three,
    // an empty text two.
    std::string heading;
} titleCases[] = {
    {"Testing Socket Server", '=', "\n  Testing Socket Server\n ======================="},
    {"", '-', "\n  \n --"},
    {"x", '*', "\n  x\n ***"},
};

TEST(Title, LoggerQueuesTheHeadingAsOneMessage) {
    for (const TitleCase& c : titleCases) {
        std::ostringstream out;
        Logger logger;
        logger.attach(&out);
        logger.start();
        logger.title(c.text, c.underline);
        // Returns once the queued heading is printed, so out can be read; the empty argument adds
        // no final message.
        logger.stop("");
        EXPECT_EQ(out.str(), c.heading) << c.text;
    }
}

TEST(Title, DirectPrintersUseTheLoggersLayout) {
    for (const TitleCase& c : titleCases) {
        CoutCapture out;
        printTitle(c.text, c.underline);
        EXPECT_EQ(out.text(), c.heading) << c.text;
    }
    CoutCapture out;
    printSubtitle("Sub");
    consoleTitle("Main");
    consoleSubtitle("");
    printNewline();
    // Each heading starts with a line feed and ends without one, so the last "\n" comes from
    // printNewline.
    EXPECT_EQ(out.text(), "\n  Sub\n -----\n  Main\n ======\n  \n --\n");
}

}  // namespace
