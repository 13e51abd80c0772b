// Server and Client run as the programs they are, against each other on TCP port 28195.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sockets/lines.h"
#include "tests/programs/child_process_posix.h"
#if SOCKETS_PROGRAMS_TLS
#include "tests/tls/certificates.h"
#endif

namespace {

using namespace std::chrono_literals;
using ProgramsTest::ChildProcess;

const std::string serverProgram = SERVER_PROGRAM;
const std::string clientProgram = CLIENT_PROGRAM;

// Generous bounds for a loaded machine and the sanitizer builds; none is a measure of speed.
constexpr auto startLimit = 30s;
constexpr auto conversationLimit = 60s;
constexpr auto exitLimit = 30s;

const std::vector<std::string> testTexts = {"Hello World #1", "Hello World #2", "Hello World #3",
                                            "Hello World #4", "Hello World #5", "TEST_END"};

// A buffer's text: the test text and full stops up to byte 18; byte 19 is the zero byte.
std::string dotted(const std::string& text) {
    return text + std::string(19 - text.size(), '.');
}

const std::string clientTitle = "\n  Testing Socket Client\n =======================";

// Everything Client prints from a successful connection to its exit.
std::string clientConversation() {
    std::string console = "\n\n  Starting string test on client\n --------------------------------";
    console += "\n  client sent : TEST_STRING_HANDLING";
    for (const std::string& text : testTexts) {
        console += "\n  client sent : " + text;
    }
    for (const std::string& text : testTexts) {
        console += "\n  client recvd: " + text;
    }
    console += "\n  End of string handling test";
    console += "\n\n  Starting buffer test on client\n --------------------------------";
    console += "\n  client sent : TEST_BUFFER_HANDLING";
    for (const std::string& text : testTexts) {
        console += "\n  client sent : " + dotted(text);
    }
    for (const std::string& text : testTexts) {
        console += "\n  client rcvd : " + dotted(text);
    }
    console += "\n  End of buffer handling test";
    console += "\n\n  Testing complete\n ------------------";
    console += "\n  client sent Done";
    console += "\n  client rcvd : Done";
    console += "\n\n  client calling send shutdown\n";
    console += Sockets::Lines::connecterDestroyed.str();
    console += Sockets::Lines::socketSystemCleaning.str();
    return console + "\n\n";
}

const std::vector<std::string> serverStartUp = {
    "\n  Testing Socket Server\n =======================",
    Sockets::Lines::bindStarting.str(),
    Sockets::Lines::bindPort.with("28195"),
    Sockets::Lines::listenSocketCreated.str(),
    Sockets::Lines::bindComplete.str(),
    Sockets::Lines::listenStarting.str(),
    Sockets::Lines::listenComplete.str()};

// Server's start-up on a local socket path: the path's line where the port's was.
std::vector<std::string> serverStartUpOn(const std::string& unixPath) {
    std::vector<std::string> lines = serverStartUp;
    if (!unixPath.empty()) {
        lines[2] = Sockets::Lines::bindPath.with(unixPath);
    }
    return lines;
}

// The main thread's messages from the title to the exit spacer.
std::vector<std::string> serverMainThread(const std::string& unixPath = {}) {
    std::vector<std::string> lines = serverStartUpOn(unixPath);
    lines.push_back("\n -------------------\n  press key to exit: \n -------------------");
    lines.push_back(Sockets::Lines::listenerDestroyed.str());
    lines.push_back(Sockets::Lines::socketSystemCleaning.str());
    return lines;
}

std::vector<std::string> serverListenThread(int connections) {
    std::vector<std::string> lines = {Sockets::Lines::waitingForConnection.str()};
    lines.insert(lines.end(), static_cast<size_t>(connections),
                 Sockets::Lines::acceptedConnection.str());
    lines.push_back(Sockets::Lines::acceptFailed.with("22"));
    lines.push_back(Sockets::Lines::acceptEnded.str());
    lines.push_back(Sockets::Lines::listenThreadStopping.str());
    return lines;
}

// One handler thread's messages for the whole conversation Client holds.
std::vector<std::string> serverHandlerThread() {
    std::vector<std::string> lines = {
        "\n  server rcvd command: TEST_STRING_HANDLING",
        "\n  String handling test on server\n --------------------------------"};
    for (const std::string& text : testTexts) {
        lines.push_back("\n  server rcvd : " + text);
        lines.push_back("\n  server sent : " + text);
    }
    lines.push_back("\n  End of string handling test");
    lines.push_back("\n  ----String Handling test passed\n");
    lines.push_back("\n  server rcvd command: TEST_BUFFER_HANDLING");
    lines.push_back("\n  Buffer handling test on server\n --------------------------------");
    for (const std::string& text : testTexts) {
        lines.push_back("\n  server rcvd : " + dotted(text) + std::string(1, '\0'));
        lines.push_back("\n  server sent : " + dotted(text));
    }
    lines.push_back("\n  End of buffer handling test");
    lines.push_back("\n  ----Buffer Handling test passed\n");
    lines.push_back("\n  server rcvd command: Done");
    lines.push_back("\n  server sent : Done");
    lines.push_back("\n");
    lines.push_back("\n  ClientHandler socket connection closing");
    lines.push_back("\n  ClientHandler thread terminating");
    return lines;
}

// The console is made of exactly these threads' messages, each thread's in its order, however
// the threads interleave, followed by the exit spacer's "\n\n". Every message begins with a line
// break, so a message matches only where the next one (or the spacer) begins.
testing::AssertionResult consoleOf(const std::string& console,
                                   const std::vector<std::vector<std::string>>& threads) {
    size_t total = 2;
    for (const std::vector<std::string>& messages : threads) {
        size_t position = 0;
        for (const std::string& message : messages) {
            size_t found = console.find(message, position);
            while (found != std::string::npos && found + message.size() < console.size() &&
                   console[found + message.size()] != '\n') {
                found = console.find(message, found + 1);
            }
            if (found == std::string::npos) {
                return testing::AssertionFailure()
                       << "missing, or out of order: \"" << message << "\"\nin:\n"
                       << console;
            }
            position = found + message.size();
            total += message.size();
        }
    }
    if (console.size() < 2 || console.compare(console.size() - 2, 2, "\n\n") != 0) {
        return testing::AssertionFailure() << "does not end with the exit spacer:\n" << console;
    }
    if (console.size() != total) {
        return testing::AssertionFailure()
               << console.size() << " bytes, not " << total << ": other text in\n"
               << console;
    }
    return testing::AssertionSuccess();
}

std::string joined(const std::vector<std::string>& messages) {
    std::string text;
    for (const std::string& message : messages) {
        text += message;
    }
    return text;
}

// A server console after connections conversations with Client and a key.
void expectServedConsole(const std::string& console, int connections,
                         const std::string& unixPath = {}) {
    // Until the listen thread exists only the main thread writes.
    EXPECT_EQ(console.rfind(joined(serverStartUpOn(unixPath)), 0), 0u) << console;
    std::vector<std::vector<std::string>> threads = {serverMainThread(unixPath),
                                                     serverListenThread(connections)};
    threads.insert(threads.end(), static_cast<size_t>(connections), serverHandlerThread());
    EXPECT_TRUE(consoleOf(console, threads));
}

// The key goes in once the handler has queued its last message (its start flushes the line
// before it), so that the whole conversation is on the console before the shut-down.
void pressKeyAfterConversation(ChildProcess& server) {
    EXPECT_TRUE(
        server.waitForConsole("\n  ClientHandler socket connection closing\n", conversationLimit))
        << server.console();
    EXPECT_TRUE(server.type("x"));
}

struct Consoles {
    std::string server;
    std::string client;
};

// Server and Client, each with its arguments, hold one whole conversation; both consoles must
// show it exactly. Returns them. Given a unixPath, both meet on that local socket instead.
Consoles holdConversation(std::vector<std::string> serverArguments = {},
                          std::vector<std::string> clientArguments = {},
                          const std::string& unixPath = {}) {
    if (!unixPath.empty()) {
        for (std::vector<std::string>* arguments : {&serverArguments, &clientArguments}) {
            arguments->insert(arguments->end(), {"--unix", unixPath});
        }
    }
    ChildProcess server(serverProgram, ChildProcess::Input::HeldOpen, serverArguments);
    EXPECT_TRUE(server.started());
    // Listening before Client starts, so that Client connects at its first attempt.
    if (!server.waitForConsole(serverStartUp.back() + "\n", startLimit)) {
        ADD_FAILURE() << "Server did not start listening:\n" << server.console();
        return {};
    }

    ChildProcess client(clientProgram, ChildProcess::Input::EndOfFile, clientArguments);
    EXPECT_TRUE(client.started());
    EXPECT_EQ(client.waitForExit(conversationLimit), 0);
    EXPECT_EQ(client.console(), clientTitle + clientConversation());

    pressKeyAfterConversation(server);
    EXPECT_EQ(server.waitForExit(exitLimit), 0);
    expectServedConsole(server.console(), 1, unixPath);
    return {server.console(), client.console()};
}

// Consumes text at position if it is there.
bool take(const std::string& console, size_t& position, const std::string& text) {
    if (console.compare(position, text.size(), text) != 0) {
        return false;
    }
    position += text.size();
    return true;
}

// Consumes a message of the given start followed by a decimal number.
bool takeNumbered(const std::string& console, size_t& position, const std::string& text) {
    size_t end = position;
    if (!take(console, end, text)) {
        return false;
    }
    const size_t digits = console.find_first_not_of("0123456789", end);
    if (digits == end || digits == std::string::npos) {
        return false;
    }
    position = digits;
    return true;
}

// Consumes failed connection attempts, each one or more refused addresses, the connecter's
// summary and Client's waiting line; returns how many there were.
int takeFailedAttempts(const std::string& console, size_t& position) {
    int attempts = 0;
    for (;;) {
        size_t end = position;
        int refused = 0;
        while (takeNumbered(console, end, Sockets::Lines::attemptFailed.str())) {
            ++refused;
        }
        if (refused == 0 || !takeNumbered(console, end, Sockets::Lines::unableToConnect.str()) ||
            !take(console, end, "\n  client waiting to connect")) {
            return attempts;
        }
        position = end;
        ++attempts;
    }
}

// How Server serves its connections: a thread per connection, or a few event loop threads. Each
// test of a serving Server runs in both, with the same consoles expected.
struct ServingMode {
    const char* name;
    std::vector<std::string> flags;
};

void PrintTo(const ServingMode& mode, std::ostream* out) {
    *out << mode.name;
}

class ServedPrograms : public testing::TestWithParam<ServingMode> {
  protected:
    // Server's command line: args, then the mode's flags.
    static std::vector<std::string> serverArgs(std::vector<std::string> args = {}) {
        const std::vector<std::string>& flags = GetParam().flags;
        args.insert(args.end(), flags.begin(), flags.end());
        return args;
    }
};

INSTANTIATE_TEST_SUITE_P(
    Modes, ServedPrograms,
    testing::Values(ServingMode{"ThreadPerConnection", {}},
                    ServingMode{"EventLoop", {"--event-loop", "--workers", "2"}}),
    [](const testing::TestParamInfo<ServingMode>& mode) { return std::string(mode.param.name); });

TEST_P(ServedPrograms, HoldTheWholeConversation) {
    holdConversation(serverArgs());
}

TEST_P(ServedPrograms, ServerStartedAgainRightAfterAConversationBindsAndServes) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        holdConversation(serverArgs());
    }
}

TEST_P(ServedPrograms, ClientStartedBeforeServerWaitsThenCompletes) {
    ChildProcess client(clientProgram, ChildProcess::Input::EndOfFile);
    ASSERT_TRUE(client.started());
    // The line shows once the next attempt has begun: at least one attempt has failed.
    ASSERT_TRUE(client.waitForConsole("\n  client waiting to connect\n", startLimit))
        << client.console();

    ChildProcess server(serverProgram, ChildProcess::Input::HeldOpen, serverArgs());
    ASSERT_TRUE(server.started());
    EXPECT_EQ(client.waitForExit(conversationLimit), 0);
    const std::string console = client.console();
    size_t position = 0;
    ASSERT_TRUE(take(console, position, clientTitle)) << console;
    EXPECT_GE(takeFailedAttempts(console, position), 1) << console;
    EXPECT_EQ(console.substr(position), clientConversation());

    pressKeyAfterConversation(server);
    EXPECT_EQ(server.waitForExit(exitLimit), 0);
    expectServedConsole(server.console(), 1);
}

TEST_P(ServedPrograms, ServerWithInputAtEndOfFileShutsDownAtOnce) {
    ChildProcess server(serverProgram, ChildProcess::Input::EndOfFile, serverArgs());
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.waitForExit(exitLimit), 0);
    const std::string console = server.console();
    EXPECT_EQ(console.rfind(joined(serverStartUp), 0), 0u) << console;
    EXPECT_TRUE(consoleOf(console, {serverMainThread(), serverListenThread(0)}));
}

// A socket of the test's own on Server's address and port, listening, so that Server's bind fails.
// It reuses the address, as Server does, so that connections of earlier tests that linger on the
// port do not keep it from binding.
class PortHolder {
  public:
    PortHolder() : fd(::socket(AF_INET6, SOCK_STREAM, 0)) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(28195);
        address.sin6_addr = in6addr_any;
        held = fd >= 0 &&
               ::bind(fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(fd, 1) == 0;
    }
    ~PortHolder() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool held = false;

  private:
    int fd;
};

TEST_P(ServedPrograms, ServerWhosePortIsTakenSaysWhyAndEndsAtOnceWithAFailingStatus) {
    const PortHolder holder;
    ASSERT_TRUE(holder.held) << "port 28195 could not be held for the test";
    // Its input stays open: only the failure may end it.
    ChildProcess server(serverProgram, ChildProcess::Input::HeldOpen, serverArgs());
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.waitForExit(exitLimit), std::optional<int>(1));
    const std::string inUse = std::to_string(EADDRINUSE);
    EXPECT_EQ(server.console(),
              joined({serverStartUp[0], serverStartUp[1], serverStartUp[2], serverStartUp[3],
                      Sockets::Lines::bindFailed.str() + inUse, serverStartUp[4], serverStartUp[5],
                      Sockets::Lines::listenFailed.str() + std::to_string(EBADF),
                      "\n  Server cannot serve: " + std::string(std::strerror(EADDRINUSE)) +
                          " (error " + inUse + ")",
                      Sockets::Lines::listenerDestroyed.str(),
                      Sockets::Lines::socketSystemCleaning.str(), "\n\n"}));
}

TEST(Programs, ServerHelpShowsTheUsageAndSucceeds) {
    for (const std::string flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        ChildProcess server(serverProgram, ChildProcess::Input::HeldOpen, {flag});
        ASSERT_TRUE(server.started());
        EXPECT_EQ(server.waitForExit(exitLimit), std::optional<int>(0));
        const std::string console = server.console();
        EXPECT_EQ(console.rfind("usage: Server [--idle-timeout SECONDS]", 0), 0u) << console;
        EXPECT_EQ(console.find("unknown option"), std::string::npos) << console;
        EXPECT_EQ(console.find("Testing Socket Server"), std::string::npos) << console;
    }
}

// The service manager's stand-in from Debian's systemd package: it opens the sockets it is
// given, waits for the first connection (or datagram) and then starts its program on them.
const std::string socketActivate = SOCKET_ACTIVATE_PROGRAM;

// Connects to Server's port on the IPv6 loopback and closes again: what makes the stand-in start
// its program.
bool knockOnTcpPort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ::sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(28195);
    address.sin6_addr = in6addr_loopback;
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const ::sockaddr*>(&address),
                                                sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

TEST_P(ServedPrograms, ServerOnTheSocketAServiceManagerPassedHoldsTheConversationUntilSigterm) {
    if (socketActivate.empty()) {
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    }
    ChildProcess server(socketActivate, ChildProcess::Input::HeldOpen,
                        serverArgs({"--listen=28195", serverProgram}));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitForConsole("Listening on [::]:28195", startLimit)) << server.console();

    // Client's connection starts Server, which serves it on the passed socket.
    ChildProcess client(clientProgram, ChildProcess::Input::EndOfFile);
    ASSERT_TRUE(client.started());
    EXPECT_EQ(client.waitForExit(conversationLimit), 0);
    EXPECT_EQ(client.console(), clientTitle + clientConversation());

    EXPECT_TRUE(
        server.waitForConsole("\n  ClientHandler socket connection closing\n", conversationLimit))
        << server.console();
    // A service's input is nothing to wait for: it ends on the signal alone.
    EXPECT_TRUE(server.type("x"));
    EXPECT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.waitForExit(exitLimit), 0);
    const std::string whole = server.console();
    const std::size_t title = whole.find(serverStartUp[0]);
    ASSERT_NE(title, std::string::npos) << whole;
    const std::string console = whole.substr(title);
    EXPECT_TRUE(consoleOf(
        console, {{serverStartUp[0], Sockets::Lines::usingInherited.with("28195"),
                   "\n  started by a service manager: serving until SIGTERM or SIGINT",
                   "\n  SIGTERM received: stopping", Sockets::Lines::listenerDestroyed.str(),
                   Sockets::Lines::socketSystemCleaning.str()},
                  serverListenThread(1),
                  serverHandlerThread()}));
}

// Sockets Server cannot serve end it at once with one line and a failing status. With --accept
// the stand-in passes each connection instead, from a child of its own, and goes on.
TEST(Programs, ServerRefusesPassedSocketsItCannotServe) {
    if (socketActivate.empty()) {
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    }
    const std::string notListening = Sockets::Lines::inheritedRefused.str() +
                                     std::to_string(EINVAL) +
                                     Sockets::Lines::noInheritedSocket.str() +
                                     "\n  Server cannot serve: " + std::strerror(EINVAL) +
                                     " (error " + std::to_string(EINVAL) + ")";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string lastListening;
        std::string line;
        std::vector<std::string> serverFlags;
    } cases[] = {
        {"two sockets",
         {"--listen=28195", "--listen=28196"},
         "Listening on [::]:28196",
         "Server: the service manager passed 2 sockets (LISTEN_FDS); Server serves exactly one\n",
         {}},
        {"names for another count",
         {"--listen=28195", "--fdname=wire:other"},
         "Listening on [::]:28195",
         "Server: LISTEN_FDNAMES names 2 sockets, not the 1 of LISTEN_FDS: \"wire:other\"\n",
         {}},
        {"a socket that does not listen",
         {"--listen=28195", "--accept"},
         "Listening on [::]:28195",
         notListening,
         {}},
        {"a socket that does not listen, in the event mode",
         {"--listen=28195", "--accept"},
         "Listening on [::]:28195",
         notListening,
         {"--event-loop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(serverProgram);
        args.insert(args.end(), c.serverFlags.begin(), c.serverFlags.end());
        ChildProcess server(socketActivate, ChildProcess::Input::HeldOpen, args);
        ASSERT_TRUE(server.started());
        ASSERT_TRUE(server.waitForConsole(c.lastListening, startLimit)) << server.console();
        EXPECT_TRUE(knockOnTcpPort());
        if (std::find(args.begin(), args.end(), "--accept") != args.end()) {
            EXPECT_TRUE(server.waitForConsole(" died with code 1", exitLimit)) << server.console();
        } else {
            EXPECT_EQ(server.waitForExit(exitLimit), std::optional<int>(1));
        }
        EXPECT_NE(server.console().find(c.line), std::string::npos) << server.console();
    }
}

#if SOCKETS_PROGRAMS_TLS
// PEM files for the programs' TLS flags, in a directory of their own that goes with the object:
// the server's certificate for localhost and its key, the CA that signed it, a key of another
// certificate, and a file that holds no PEM at all. "missing.pem" is never made.
class TlsFiles {
  public:
    TlsFiles() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "sockets-programs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "no temporary directory";
        }
        directory = pattern;
        const TestCertificates::Set& set = TestCertificates::certificates();
        write("server.pem", set.server.certificate);
        write("server.key", set.server.key);
        write("ca.pem", set.root.certificate);
        write("other.key", set.otherHost.key);
        write("junk.pem", "not a certificate\n");
    }
    ~TlsFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    TlsFiles(const TlsFiles&) = delete;
    TlsFiles& operator=(const TlsFiles&) = delete;

    std::string path(const std::string& name) const { return (directory / name).string(); }

  private:
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(directory / name) << text;
    }

    std::filesystem::path directory;
};

// The console's messages, one per line break, in sorted order: the same for two consoles that
// hold the same messages however their threads interleaved.
std::vector<std::string> sortedLines(const std::string& console) {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end = console.find('\n'); end != std::string::npos;
         begin = end + 1, end = console.find('\n', begin)) {
        lines.push_back(console.substr(begin, end - begin));
    }
    lines.push_back(console.substr(begin));
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_P(ServedPrograms, EncryptedConversationShowsTheConsolesOfThePlainOne) {
    const Consoles plain = holdConversation(serverArgs());
    const TlsFiles files;
    const Consoles encrypted = holdConversation(
        serverArgs({"--tls-cert", files.path("server.pem"), "--tls-key", files.path("server.key")}),
        {"--tls-ca", files.path("ca.pem")});
    EXPECT_EQ(encrypted.client, plain.client);
    EXPECT_EQ(sortedLines(encrypted.server), sortedLines(plain.server)) << encrypted.server;
}

// Over a local socket the conversation and both consoles are the TCP one's, but for the line
// that names where Server listens; and Server removes its socket file when it ends.
TEST_P(ServedPrograms, ConversationOverALocalSocketShowsTheConsolesOfTheTcpOne) {
    const Consoles plain = holdConversation(serverArgs());
    const TlsFiles files;
    const std::string path = files.path("server.sock");
    const std::string portLine = Sockets::Lines::bindPort.with("28195");
    std::string expectedServer = plain.server;
    expectedServer.replace(expectedServer.find(portLine), portLine.size(),
                           Sockets::Lines::bindPath.with(path));
    const struct {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> client;
    } cases[] = {
        {"plain", {}, {}},
        {"encrypted",
         {"--tls-cert", files.path("server.pem"), "--tls-key", files.path("server.key")},
         {"--tls-ca", files.path("ca.pem")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Consoles local = holdConversation(serverArgs(c.server), c.client, path);
        EXPECT_EQ(local.client, plain.client);
        EXPECT_EQ(sortedLines(local.server), sortedLines(expectedServer)) << local.server;
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// TLS flags that cannot work end the program before it starts: one line on its error stream,
// the usage after a malformed command line, the exit spacer, and a failing status.
TEST(Programs, UnusableTlsFlagsAreRefusedWithTheirLine) {
    const TlsFiles files;
    const std::string cert = files.path("server.pem");
    const std::string key = files.path("server.key");
    const std::string missing = files.path("missing.pem");
    const std::string junk = files.path("junk.pem");
    const std::string serverRefusal = "Server: --tls-cert and --tls-key cannot serve: ";
    const std::string clientRefusal = "Client: --tls-ca cannot be trusted: reading the CA file ";
    const struct {
        const std::string& program;
        std::vector<std::string> args;
        std::string errors;
        int status;
    } cases[] = {
        {serverProgram,
         {"--tls-cert", cert, "--tls-key", missing},
         serverRefusal + "reading the private key " + missing + ": No such file or directory\n",
         1},
        {serverProgram,
         {"--tls-cert", missing, "--tls-key", key},
         serverRefusal + "reading the certificate chain " + missing +
             ": No such file or directory\n",
         1},
        {serverProgram,
         {"--tls-cert", junk, "--tls-key", key},
         serverRefusal + "reading the certificate chain " + junk + ": no start line\n",
         1},
        {serverProgram,
         {"--tls-cert", cert, "--tls-key", files.path("other.key")},
         serverRefusal + "reading the private key " + files.path("other.key") +
             ": key values mismatch\n",
         1},
        {serverProgram,
         {"--tls-key", key},
         "Server: --tls-cert and --tls-key go together\nusage: Server [--idle-timeout SECONDS]"
         " [--message-timeout SECONDS] [--send-timeout SECONDS] [--max-connections N]"
         " [--tls-cert FILE --tls-key FILE] [--unix PATH] [--no-delay]"
         " [--event-loop [--workers N]]\n",
         2},
        {clientProgram,
         {"--tls-ca", missing},
         clientRefusal + missing + ": No such file or directory\n",
         1},
        {clientProgram,
         {"--tls-ca", junk},
         clientRefusal + junk + ": no certificate or crl found\n",
         1},
        {clientProgram,
         {"--tls-ca", key},
         clientRefusal + key + ": no certificate or crl found\n",
         1},
        {clientProgram,
         {"--tls-ca"},
         "Client: --tls-ca needs a file\nusage: Client [--tls-ca FILE] [--unix PATH]\n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        ChildProcess program(c.program, ChildProcess::Input::HeldOpen, c.args);
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.waitForExit(exitLimit), std::optional<int>(c.status));
        EXPECT_EQ(program.console(), c.errors + "\n\n");
    }
}
#endif

}  // namespace
