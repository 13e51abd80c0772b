// How Server reads the variables a service manager passes it a socket with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "server/activation.h"

namespace {

using Value = std::optional<std::string>;
// An unset variable differs from one set to the empty string: as the process id, unset gives
// neither socket nor error, while "" gives an error.
const Value unset = std::nullopt;
// Handed to readActivation in place of the real process id, so the table can use fixed texts:
// "4242" names this process and "4241" another one.
constexpr long ownPid = 4242;

TEST(Activation, TheVariablesAreReadStrictly) {
    const struct {
        const char* name;
        Value pid;
        Value fds;
        Value names;
        // Descriptor 3 in the accepted rows and nothing in the others. An empty error alone does
        // not tell the two apart: it also goes with variables that are absent or meant for another
        // process, so each row states both results.
        std::optional<int> listening;
        std::string error;
    } cases[] = {
        {"nothing set", unset, unset, unset, std::nullopt, ""},
        {"no process named", unset, "1", unset, std::nullopt, ""},
        {"meant for another process", "4241", "1", unset, std::nullopt, ""},
        {"one socket", "4242", "1", unset, 3, ""},
        {"one named socket", "4242", "1", "wire", 3, ""},
        {"one socket with an empty name", "4242", "1", "", 3, ""},
        {"a process id with text", "42x", "1", unset, std::nullopt,
         "Server: LISTEN_PID is not a process id: \"42x\""},
        {"a process id with a sign", "+4242", "1", unset, std::nullopt,
         "Server: LISTEN_PID is not a process id: \"+4242\""},
        {"a process id after a space", " 4242", "1", unset, std::nullopt,
         "Server: LISTEN_PID is not a process id: \" 4242\""},
        {"an empty process id", "", "1", unset, std::nullopt,
         "Server: LISTEN_PID is not a process id: \"\""},
        {"process 0", "0", "1", unset, std::nullopt,
         "Server: LISTEN_PID is not a process id: \"0\""},
        {"a process id past any", "99999999999", "1", unset, std::nullopt,
         "Server: LISTEN_PID is not a process id: \"99999999999\""},
        {"no count", "4242", unset, unset, std::nullopt,
         "Server: LISTEN_PID names this process, but LISTEN_FDS is not set"},
        {"a count that is no number", "4242", "one", unset, std::nullopt,
         "Server: LISTEN_FDS is not a number of sockets: \"one\""},
        {"a negative count", "4242", "-1", unset, std::nullopt,
         "Server: LISTEN_FDS is not a number of sockets: \"-1\""},
        {"a count with a space", "4242", "1 ", unset, std::nullopt,
         "Server: LISTEN_FDS is not a number of sockets: \"1 \""},
        {"no socket", "4242", "0", unset, std::nullopt,
         "Server: the service manager passed 0 sockets (LISTEN_FDS); Server serves exactly one"},
        {"two sockets", "4242", "2", "a:b", std::nullopt,
         "Server: the service manager passed 2 sockets (LISTEN_FDS); Server serves exactly one"},
        {"names for two", "4242", "1", "a:b", std::nullopt,
         "Server: LISTEN_FDNAMES names 2 sockets, not the 1 of LISTEN_FDS: \"a:b\""},
    };
    // All rows share the two expectations below, so the trace is what names the failing row.
    // Neither expectation stops the loop, and one run reports every row that differs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Activation read = readActivation(c.pid, c.fds, c.names, ownPid);
        EXPECT_EQ(read.listening, c.listening);
        EXPECT_EQ(read.error, c.error);
    }
}

// Taking them unsets the three variables, so that no program Server starts takes them too.
TEST(Activation, TakingThemUnsetsThem) {
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "wire", 1);

    // This call is given no process id and works on the real environment, which is why LISTEN_PID
    // was set from getpid() above and not from ownPid. With "4242" there, the variables would
    // normally be meant for another process and no socket would be taken.
    const Activation taken = takeActivation();
    EXPECT_EQ(taken.listening, std::optional<int>(firstPassedDescriptor));
    EXPECT_EQ(taken.error, "");
    // getenv returns null only for a variable that is absent. One that was merely blanked would
    // give a pointer to an empty string and fail here.
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
}

}  // namespace
