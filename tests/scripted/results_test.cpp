// The result a resolver failure leaves, whatever code the resolver gave, and what it logs.
#include <functional>
#include <string>

#include "tests/scripted/fixture.h"

namespace Scripted {
namespace {

using ResultsTest = ScriptedTest;

TEST_F(ResultsTest, ResolverFailureReadsNotResolvedWhateverTheResolversCode) {
    struct Operation {
        const char* name;
        std::function<int()> fail;
    };
    const Operation operations[] = {
        {"connectToServer",
         [] {
             Sockets::SocketConnecter connecter;
             EXPECT_FALSE(connecter.connectToServer("peer.example", 9070));
             return connecter.getLastResult();
         }},
        {"bind",
         [] {
             Sockets::SocketListener listener(9070, Sockets::IP6);
             EXPECT_FALSE(listener.bind());
             return listener.getLastResult();
         }},
    };
    // Codes that read as the library's other results: EAI_BADFLAGS is socketError's -1 and
    // EAI_NONAME tooLong's -2 on Linux; 1 would read as a terminator; 11001 is Windows' own.
    const int codes[] = {-1, -2, 1, 11001};
    for (const Operation& operation : operations) {
        for (const int code : codes) {
            SCOPED_TRACE(std::string(operation.name) + " " + std::to_string(code));
            reset().resolverResult = code;
            const std::size_t logMark = log.text().size();
            EXPECT_EQ(operation.fail(), Sockets::Socket::notResolved);
            const std::string logged = log.text().substr(logMark);
            EXPECT_NE(logged.find(resolverFailedLines(code)), std::string::npos) << logged;
            EXPECT_EQ(args(callsTo(Fn::resolverErrorText)), std::vector<std::int64_t>{code});
        }
    }
}

}  // namespace
}  // namespace Scripted
