/*
 * Feeds argument lists to parseServerOptions and checks the ParsedOptions that comes back: its
 * options are present when the line is accepted, and its error holds the exact message when it is
 * refused. Most tests walk a table of lines, and a flag left out of a line is expected to keep its
 * default. The last two tests go round the parser and pass ServerOptions straight to
 * handshakeLimit and connectionCap, which derive working limits from them. The tests share no
 * state, so they can run in any order.
 */
#include "server/server_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

TEST(ServerOptions, NoFlagsGiveTheDefaults) {
    const ParsedOptions parsed = parseServerOptions({});
    // This must be an ASSERT, because the lines after it dereference the optional, which is
    // undefined behaviour when it is empty.
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->idleTimeout, seconds(60));
    EXPECT_EQ(parsed.options->messageTimeout, seconds(30));
    EXPECT_EQ(parsed.options->sendTimeout, seconds(30));
    // An empty optional means that no cap was asked for. It differs from a cap of 0, which
    // --max-connections 0 stores as a value.
    EXPECT_FALSE(parsed.options->maxConnections);
    EXPECT_EQ(parsed.options->tlsCertificate, "");
    EXPECT_EQ(parsed.options->tlsKey, "");
    EXPECT_EQ(parsed.options->unixPath, "");
    EXPECT_FALSE(parsed.options->noDelay);
    EXPECT_FALSE(parsed.options->eventLoop);
    // Zero can only mean that the flag was absent, since the parser refuses --workers 0.
    EXPECT_EQ(parsed.options->workers, 0u);
}

// --event-loop takes no value and turns no-delay on; --workers takes 1 to 1024 beside it, in
// any order.
TEST(ServerOptions, EventLoopTurnsNoDelayOnAndTakesItsWorkers) {
    // The values 1 and 1024 are the two ends of the accepted range; their neighbours 0 and 1025
    // are among the refused lines further down. One case puts --workers before --event-loop, so
    // the parser can't reject a worker count until it has read the whole line.
    const struct {
        std::vector<std::string> args;
        size_t workers;
        seconds idle;
    } cases[] = {
        {{"--event-loop"}, 0, seconds(60)},
        {{"--event-loop", "--idle-timeout", "5"}, 0, seconds(5)},
        {{"--event-loop", "--workers", "4"}, 4, seconds(60)},
        {{"--workers", "1", "--event-loop"}, 1, seconds(60)},
        {{"--workers", "1024", "--no-delay", "--event-loop", "--idle-timeout", "3"},
         1024,
         seconds(3)},
        // The last of a repeated flag counts.
        {{"--event-loop", "--workers", "8", "--workers", "2", "--event-loop"}, 2, seconds(60)},
    };
    for (const auto& c : cases) {
        const ParsedOptions parsed = parseServerOptions(c.args);
        // A refused line ends the whole test here, so later cases don't run; the parser's own
        // error is printed to show why.
        ASSERT_TRUE(parsed.options) << c.args.size() << ": " << parsed.error;
        EXPECT_TRUE(parsed.options->eventLoop);
        EXPECT_TRUE(parsed.options->noDelay);
        EXPECT_EQ(parsed.options->workers, c.workers);
        EXPECT_EQ(parsed.options->idleTimeout, c.idle);
    }
}

// --no-delay takes no value: the argument after it is the next flag.
TEST(ServerOptions, NoDelayTakesNoValueAnywhereOnTheLine) {
    // If --no-delay swallowed a value, the third line would lose "--unix" to it and "p" would then
    // be refused as an unknown option. The last case shows that repeating the flag does no harm.
    const struct {
        std::vector<std::string> args;
        seconds idle;
        std::string path;
    } cases[] = {
        {{"--no-delay"}, seconds(60), ""},
        {{"--no-delay", "--idle-timeout", "5"}, seconds(5), ""},
        {{"--idle-timeout", "5", "--no-delay", "--unix", "p"}, seconds(5), "p"},
        {{"--unix", "p", "--no-delay", "--no-delay"}, seconds(60), "p"},
    };
    for (const auto& c : cases) {
        const ParsedOptions parsed = parseServerOptions(c.args);
        ASSERT_TRUE(parsed.options) << c.args.size() << ": " << parsed.error;
        EXPECT_TRUE(parsed.options->noDelay);
        EXPECT_EQ(parsed.options->idleTimeout, c.idle);
        EXPECT_EQ(parsed.options->unixPath, c.path);
    }
}

// The parser hands the path on as written, so "@server" keeps its leading @. The second case
// places the flag between the two TLS flags, which must still be recognised as a pair.
TEST(ServerOptions, UnixTakesAPathOrAnAbstractNameBesideTheOtherFlags) {
    const struct {
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {{"--unix", "/run/server.sock"}, "/run/server.sock"},
        {{"--tls-cert", "c", "--unix", "@server", "--tls-key", "k"}, "@server"},
        {{"--unix", "a", "--unix", "b"}, "b"},
    };
    for (const auto& c : cases) {
        const ParsedOptions parsed = parseServerOptions(c.args);
        ASSERT_TRUE(parsed.options) << c.path << ": " << parsed.error;
        EXPECT_EQ(parsed.options->unixPath, c.path);
    }
}

TEST(ServerOptions, TlsFilesAreTakenTogetherInAnyOrder) {
    const struct {
        std::vector<std::string> args;
        std::string certificate, key;
    } cases[] = {
        {{"--tls-cert", "chain.pem", "--tls-key", "key.pem"}, "chain.pem", "key.pem"},
        {{"--tls-key", "k", "--idle-timeout", "5", "--tls-cert", "c"}, "c", "k"},
        // The last of a repeated flag counts.
        {{"--tls-cert", "a", "--tls-key", "k", "--tls-cert", "b"}, "b", "k"},
    };
    for (const auto& c : cases) {
        const ParsedOptions parsed = parseServerOptions(c.args);
        // The message prints the first flag's value, so a case added to this table needs at least
        // two arguments.
        ASSERT_TRUE(parsed.options) << c.args[1] << ": " << parsed.error;
        EXPECT_EQ(parsed.options->tlsCertificate, c.certificate);
        EXPECT_EQ(parsed.options->tlsKey, c.key);
    }
}

// A case lists all four values, not just the one its flag sets, so a flag that wrote to the wrong
// field would show. Zero is a valid timeout, and 1000000000 seconds is the largest one accepted:
// 1000000001 is refused in the next table.
TEST(ServerOptions, EachFlagSetsItsValue) {
    const struct {
        std::vector<std::string> args;
        seconds idle, message, send;
        std::optional<size_t> cap;
    } cases[] = {
        {{"--idle-timeout", "5"}, seconds(5), seconds(30), seconds(30), std::nullopt},
        {{"--message-timeout", "0"}, seconds(60), seconds(0), seconds(30), std::nullopt},
        {{"--send-timeout", "7", "--idle-timeout", "0"},
         seconds(0),
         seconds(30),
         seconds(7),
         std::nullopt},
        {{"--max-connections", "100"}, seconds(60), seconds(30), seconds(30), 100},
        {{"--max-connections", "0"}, seconds(60), seconds(30), seconds(30), 0},
        // The last of a repeated flag counts.
        {{"--idle-timeout", "5", "--idle-timeout", "9"},
         seconds(9),
         seconds(30),
         seconds(30),
         std::nullopt},
        {{"--idle-timeout", "1000000000"},
         seconds(1000000000),
         seconds(30),
         seconds(30),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const ParsedOptions parsed = parseServerOptions(c.args);
        ASSERT_TRUE(parsed.options) << c.args[0] << ": " << parsed.error;
        EXPECT_EQ(parsed.options->idleTimeout, c.idle) << c.args[0];
        EXPECT_EQ(parsed.options->messageTimeout, c.message) << c.args[0];
        EXPECT_EQ(parsed.options->sendTimeout, c.send) << c.args[0];
        // Optionals are compared here, so nullopt and a stored 0 count as different.
        EXPECT_EQ(parsed.options->maxConnections, c.cap) << c.args[0];
    }
}

// The table also fixes which fault is reported. "--tls-cert c --tls-key" complains of the missing
// file, not of the incomplete pair. An empty file or path counts as missing, while an empty number
// is reported as a bad number. The 23-digit connection count is too big for a 64-bit size_t and
// has to be refused, not wrapped round.
TEST(ServerOptions, MalformedLinesAreRefusedWithTheirFault) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--idle"}, "Server: unknown option \"--idle\""},
        {{"5"}, "Server: unknown option \"5\""},
        {{"--idle-timeout"}, "Server: --idle-timeout needs a value"},
        {{"--send-timeout", "5", "--max-connections"}, "Server: --max-connections needs a value"},
        {{"--idle-timeout", "-1"},
         "Server: --idle-timeout takes a whole number of seconds, not \"-1\""},
        {{"--message-timeout", "1.5"},
         "Server: --message-timeout takes a whole number of seconds, not \"1.5\""},
        {{"--send-timeout", ""},
         "Server: --send-timeout takes a whole number of seconds, not \"\""},
        {{"--idle-timeout", "1000000001"},
         "Server: --idle-timeout takes a whole number of seconds, not \"1000000001\""},
        {{"--max-connections", "ten"},
         "Server: --max-connections takes a whole number, not \"ten\""},
        {{"--max-connections", "99999999999999999999999"},
         "Server: --max-connections takes a whole number, not \"99999999999999999999999\""},
        {{"--tls-cert", "chain.pem"}, "Server: --tls-cert and --tls-key go together"},
        {{"--tls-key", "key.pem", "--idle-timeout", "5"},
         "Server: --tls-cert and --tls-key go together"},
        {{"--tls-cert"}, "Server: --tls-cert needs a file"},
        {{"--tls-cert", "c", "--tls-key"}, "Server: --tls-key needs a file"},
        {{"--tls-key", ""}, "Server: --tls-key needs a file"},
        {{"--unix"}, "Server: --unix needs a path"},
        {{"--idle-timeout", "5", "--unix", ""}, "Server: --unix needs a path"},
        {{"--no-delay", "--idle-timeout"}, "Server: --idle-timeout needs a value"},
        {{"--no-delay", "1"}, "Server: unknown option \"1\""},
        {{"--no-delay=1"}, "Server: unknown option \"--no-delay=1\""},
        {{"--event-loop", "1"}, "Server: unknown option \"1\""},
        {{"--event-loop", "--workers"}, "Server: --workers needs a value"},
        {{"--event-loop", "--workers", "0"},
         "Server: --workers takes a whole number from 1 to 1024, not \"0\""},
        {{"--event-loop", "--workers", "1025"},
         "Server: --workers takes a whole number from 1 to 1024, not \"1025\""},
        {{"--workers", "-4", "--event-loop"},
         "Server: --workers takes a whole number from 1 to 1024, not \"-4\""},
        {{"--event-loop", "--workers", ""},
         "Server: --workers takes a whole number from 1 to 1024, not \"\""},
        {{"--workers", "4"}, "Server: --workers needs --event-loop"},
        {{"--no-delay", "--workers", "4", "--idle-timeout", "5"},
         "Server: --workers needs --event-loop"},
    };
    for (const auto& c : cases) {
        const ParsedOptions parsed = parseServerOptions(c.args);
        // Nothing is dereferenced afterwards, so an EXPECT is enough and the remaining lines are
        // still checked.
        EXPECT_FALSE(parsed.options) << c.error;
        EXPECT_EQ(parsed.error, c.error);
    }
}

// The result is the smaller of 5 seconds and the idle limit, except that an idle limit of 0 means
// none. A plain minimum would turn that case into a handshake limit of 0.
TEST(ServerOptions, HandshakeTakesFiveSecondsOrAShorterIdleLimit) {
    const struct {
        seconds idle, handshake;
    } cases[] = {
        {seconds(60), seconds(5)},
        {seconds(5), seconds(5)},
        {seconds(1), seconds(1)},
        // No idle limit leaves the handshake its own.
        {seconds(0), seconds(5)},
    };
    for (const auto& c : cases) {
        ServerOptions options;
        options.idleTimeout = c.idle;
        EXPECT_EQ(handshakeLimit(options), c.handshake) << c.idle.count();
    }
}

TEST(ServerOptions, CapLeavesDescriptorsFreeUnlessOneIsGiven) {
    // The table below copies this object, so the cap has to be set before the table is built.
    ServerOptions given;
    given.maxConnections = 10;
    // A given cap of 10 is returned whatever the descriptor limit is. Otherwise the reserve is
    // taken off the limit, down to twice the reserve, where the result equals the reserve itself.
    // Below that small limits still leave room for connections: 16 gives 8, and 1 gives 1 instead
    // of 0, the result that belongs to having no limit.
    const struct {
        ServerOptions options;
        size_t descriptorLimit;
        size_t cap;
    } cases[] = {
        {{}, 20000, 20000 - reservedDescriptors},
        {{}, 1024, 1024 - reservedDescriptors},
        {{}, 2 * reservedDescriptors + 1, reservedDescriptors + 1},
        {{}, 2 * reservedDescriptors, reservedDescriptors},
        {{}, 16, 8},
        {{}, 1, 1},
        // No descriptor limit, no cap of its own.
        {{}, 0, 0},
        {given, 20000, 10},
        {given, 0, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connectionCap(c.options, c.descriptorLimit), c.cap) << c.descriptorLimit;
    }
}

}  // namespace
