// Errors as values: the library's category, and system numbers kept as the system's.
#include <gtest/gtest.h>

#include <set>
#include <system_error>

#include "sockets/sockets.h"
#include "tests/headers/system_headers.h"

namespace {

// Categories are compared by address because a std::error_category is identified by its object,
// not by its name. The enumerator converts to std::error_code implicitly, and the last check holds
// because its value is not zero.
TEST(ErrorCodes, LibraryFailuresTakeTheLibrarysCategoryAndText) {
    const std::error_code code = Sockets::Errc::pathTooLong;
    EXPECT_EQ(&code.category(), &Sockets::socketsCategory());
    EXPECT_STREQ(code.category().name(), "sockets");
    EXPECT_EQ(code.message(), "Socket path too long");
    EXPECT_TRUE(static_cast<bool>(code));
}

TEST(ErrorCodes, SystemNumbersStayTheSystemsAndTheUnresolvedNumberIsTheLibrarys) {
    // Zero means no failure, so it gives an empty code that tests false.
    EXPECT_FALSE(Sockets::errorCodeOf(0));
    const std::error_code system = Sockets::errorCodeOf(Native::connectionRefused);
    EXPECT_EQ(&system.category(), &std::system_category());
    EXPECT_EQ(system.value(), Native::connectionRefused);
    // This number goes through the same function as a system number, yet must come out as the
    // library's own error.
    EXPECT_EQ(Sockets::errorCodeOf(Sockets::notResolvedError), Sockets::Errc::notResolved);
    EXPECT_EQ(Sockets::make_error_code(Sockets::Errc::notResolved).message(),
              Sockets::errorText(Sockets::notResolvedError));
}

TEST(ErrorCodes, ResultCodesAreDistinct) {
    // A set drops duplicates, so two equal constants would leave three entries.
    const std::set<int> results{Sockets::Socket::tooLong, Sockets::Socket::notResolved,
                                Sockets::SocketReader::truncated, Sockets::socketError};
    EXPECT_EQ(results.size(), 4u);
}

}  // namespace
