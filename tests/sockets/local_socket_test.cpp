// Local (Unix domain) sockets through the connecter and the listener: a path and an abstract
// name, the socket file's life (stale files replaced, a live server's path never taken, the file
// removed with its listener, its mode from the umask), the peer's credentials, and bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "sockets/error.h"
#include "sockets/lines.h"
#include "tests/sockets/loopback.h"
#include "tests/support/log_capture.h"

namespace {

namespace P = Sockets::Platform;
using Loopback::Echo;
using Loopback::echoes;
using Sockets::Errc;
using Sockets::SocketConnecter;
using Sockets::SocketListener;
using Sockets::UnixEndpoint;

// How many times needle occurs in text.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    // The search resumes one character after each match begins, not after it ends, so overlapping
    // matches count too: "aa" occurs twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

// Whether two error values mean the same failure, whichever category each comes in.
bool sameError(const std::error_code& seen, const std::error_code& expected) {
    // A plain == also compares the categories, so a system-category ENOENT would differ from the
    // generic no_such_file_or_directory. The default condition maps the system's number to the
    // generic one first, and then the two match.
    return seen.default_error_condition() == expected.default_error_condition();
}

// A socket file that no socket listens on any more, as a server that was killed leaves it.
void leaveStaleSocketFile(const std::string& path) {
    P::AddressInfo* address = nullptr;
    // A failed ASSERT returns from this helper only and the calling test runs on, so callers check
    // for the socket file themselves.
    ASSERT_EQ(P::localAddress(path.c_str(), &address), 0);
    const Sockets::SocketHandle s = P::socket(P::familyLocal, P::typeStream, 0);
    ASSERT_NE(s, Sockets::invalidSocket);
    EXPECT_EQ(P::bind(s, address->ai_addr, address->ai_addrlen), 0);
    // Closing a bound Unix socket does not unlink the name that bind created; that is what leaves
    // the file behind with nothing listening.
    P::closeSocket(s);
    P::freeAddresses(address);
}

// Gives each test an empty folder for its socket files, a captured log and an echo handler.
// Listeners and clients are locals of the test bodies, so they are destroyed before these members
// and before TearDown removes the folder.
class LocalSockets : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "sockets-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so it needs the writable buffer, and folder is
        // set only once the directory exists. On failure the test body is skipped but TearDown
        // still runs, with an empty path that removes nothing.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // Removing entries needs write and search rights on the folder that holds them. Only the
        // top folder is changed here, not what lies below it. The error_code overloads keep a
        // failed cleanup from throwing.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(folder, ignored);
    }

    std::string pathOf(const std::string& name) const { return (folder / name).string(); }
    // A name in the abstract namespace that no other test run takes.
    static std::string abstractName(const std::string& name) {
        // Abstract names live outside the temporary folder, so the process id is what keeps
        // parallel runs apart: process 4242 gets "@sockets-test-4242-conversation".
        return "@sockets-test-" + std::to_string(::getpid()) + "-" + name;
    }

    // Declared before system, so destroyed after it: the capture still exists while the socket
    // system is torn down.
    TestSupport::LogCapture log;
    Sockets::SocketSystem system;
    Echo echo;
    std::filesystem::path folder;
};

TEST_F(LocalSockets, ConnecterAndListenerHoldAConversation) {
    // The file path stays first in the list, because the log check after the loop looks for
    // places.front().
    std::vector<std::string> places{pathOf("server.sock")};
#if defined(__linux__)
    places.push_back(abstractName("conversation"));
#endif
    for (const std::string& place : places) {
        SCOPED_TRACE(place);
        SocketListener listener(UnixEndpoint{place});
        ASSERT_TRUE(listener.start(echo));
        EXPECT_FALSE(listener.lastErrorCode());

        SocketConnecter client;
        ASSERT_TRUE(client.connectToServer(UnixEndpoint{place}));
        EXPECT_FALSE(client.lastErrorCode());
        EXPECT_TRUE(echoes(client, "over a local socket"));
        // The TCP options have nothing to do on a local socket, and are not refused.
        EXPECT_TRUE(client.setNoDelay(true));
        EXPECT_TRUE(client.setKeepAlive(true, std::chrono::seconds(1), std::chrono::seconds(1), 1));
        EXPECT_TRUE(echoes(client, "and after the options"));
    }
    const std::string text = log.text();
    EXPECT_NE(text.find(Sockets::Lines::bindPath.with(places.front())), std::string::npos);
    EXPECT_EQ(text.find("-- set"), std::string::npos) << text;
}

TEST_F(LocalSockets, PeerCredentialsNameThisProcessAndTcpHasNone) {
    SocketListener listener(UnixEndpoint{pathOf("credentials.sock")});
    // Binding and listening by hand, without start and its echo handler, lets the test accept the
    // connection itself and hold both ends.
    ASSERT_TRUE(listener.bind());
    ASSERT_TRUE(listener.listen());
    SocketConnecter client;
    // The kernel completes a local connection as soon as it is queued in the backlog, so one
    // thread can connect first and accept afterwards without blocking.
    ASSERT_TRUE(client.connectToServer(UnixEndpoint{pathOf("credentials.sock")}));
    Sockets::Socket served = listener.accept();
    ASSERT_TRUE(served.validState());

    // Both ends belong to this process, so each must report the same ids for its peer.
    for (const Sockets::Socket* end : {static_cast<const Sockets::Socket*>(&served),
                                       static_cast<const Sockets::Socket*>(&client)}) {
        const auto credentials = end->peerCredentials();
#if defined(__linux__)
        ASSERT_TRUE(credentials.has_value());
        EXPECT_EQ(credentials->processId, ::getpid());
        // Linux records the effective ids for a peer, hence geteuid and getegid rather than the
        // real ids.
        EXPECT_EQ(credentials->userId, ::geteuid());
        EXPECT_EQ(credentials->groupId, ::getegid());
#else
        EXPECT_FALSE(credentials.has_value());
#endif
    }
    Loopback::Pair tcp = Loopback::connectedPair();
    EXPECT_FALSE(tcp.peer.peerCredentials().has_value());
    EXPECT_FALSE(Sockets::Socket(Sockets::IP4).peerCredentials().has_value());
}

TEST_F(LocalSockets, StaleFileIsReplacedAndALiveServersPathIsNeverTaken) {
    const std::string path = pathOf("stale.sock");
    leaveStaleSocketFile(path);
    ASSERT_TRUE(std::filesystem::is_socket(path));

    SocketListener first(UnixEndpoint{path});
    ASSERT_TRUE(first.start(echo));
    EXPECT_EQ(occurrences(log.text(), Sockets::Lines::staleFileReplaced.with(path)), 1u);
    // Marks the log's end so far, so that the counts below leave out the first listener's start,
    // which names the same path.
    const std::size_t from = log.text().size();

    SocketListener second(UnixEndpoint{path});
    EXPECT_FALSE(second.start(echo));
    EXPECT_EQ(second.lastErrorCode(), Errc::pathInUse);
    EXPECT_EQ(second.lastErrorCode().message(), "Socket path in use by a live server");
    const std::string failed = log.text().substr(from);
    EXPECT_EQ(occurrences(failed, Sockets::Lines::bindPathFailed.with(
                                      path, "Socket path in use by a live server")),
              1u)
        << failed;
    EXPECT_EQ(occurrences(failed, path), 2u) << "the progress line and the failure: " << failed;

    // The live server kept its file and still serves.
    SocketConnecter client;
    // A new connection has to go through the file, so it would fail if the second listener had
    // unlinked or replaced it.
    ASSERT_TRUE(client.connectToServer(UnixEndpoint{path}));
    EXPECT_TRUE(echoes(client, "still here"));
}

TEST_F(LocalSockets, ClosingRemovesTheFileItMadeButNeverAnotherOne) {
    const std::string path = pathOf("owned.sock");
    {
        SocketListener listener(UnixEndpoint{path});
        ASSERT_TRUE(listener.start(echo));
        EXPECT_TRUE(std::filesystem::is_socket(path));
        EXPECT_TRUE(listener.drain(std::chrono::seconds(1)));
        EXPECT_FALSE(std::filesystem::exists(path)) << "a drain closes the socket and its file";
        // A start after the drain makes the file again; destruction removes it.
        ASSERT_TRUE(listener.start(echo));
        EXPECT_TRUE(std::filesystem::is_socket(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    // Once another server's file has taken the path, closing leaves that file alone.
    {
        SocketListener listener(UnixEndpoint{path});
        ASSERT_TRUE(listener.bind());
        // The listener still holds its bound socket while its name is removed and a different
        // socket file is put at the same path. Its destructor then meets a file it did not make.
        std::filesystem::remove(path);
        leaveStaleSocketFile(path);
    }
    EXPECT_TRUE(std::filesystem::is_socket(path));
}

TEST_F(LocalSockets, FileModeFollowsTheUmask) {
    for (const ::mode_t mask : {::mode_t{077}, ::mode_t{022}}) {
        // The umask belongs to the whole process, so the result of bind is kept in a variable and
        // the old mask restored before any ASSERT can leave the test.
        const ::mode_t saved = ::umask(mask);
        const std::string path = pathOf("mode-" + std::to_string(mask) + ".sock");
        SocketListener listener(UnixEndpoint{path});
        const bool bound = listener.bind();
        ::umask(saved);
        ASSERT_TRUE(bound);
        struct ::stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        // Mask 077 gives 0777 & ~077 = 0700, and mask 022 gives 0755.
        EXPECT_EQ(status.st_mode & 0777, 0777 & ~mask) << std::oct << mask;
    }
}

TEST_F(LocalSockets, BadInputFailsWithOneLineAndAClearErrorAndRemovesNothing) {
    const std::string regular = pathOf("regular-file");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any case uses it.
    std::ofstream(regular) << "not a socket";
    std::filesystem::create_directory(folder / "read-only");
    // Read and search without write: a path inside can be looked up, but no socket file can be
    // created there.
    std::filesystem::permissions(folder / "read-only", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
    // The superuser writes into any folder.
    const bool permissionsHold = ::geteuid() != 0;

    // The two sides can fail differently on one path, so each has its own expected error; line is
    // what the listener logs.
    struct Case {
        const char* name;
        std::string path;
        std::error_code listenerError;
        std::error_code connecterError;
        std::string line;
    };
    // The 120-character name alone exceeds the room for a path in a Unix socket address, 108 bytes
    // on Linux, however short the folder is.
    const std::string tooLong = pathOf(std::string(120, 'x'));
    std::vector<Case> cases{
        {"path too long", tooLong, Errc::pathTooLong, Errc::pathTooLong,
         Sockets::Lines::localAddressRefused.with(tooLong, "Socket path too long")},
        {"missing folder", pathOf("missing/s.sock"),
         std::make_error_code(std::errc::no_such_file_or_directory),
         std::make_error_code(std::errc::no_such_file_or_directory),
         Sockets::Lines::bindPathFailed.with(pathOf("missing/s.sock"),
                                             "No such file or directory")},
        {"regular file", regular, Errc::notASocket,
         std::make_error_code(std::errc::connection_refused),
         Sockets::Lines::bindPathFailed.with(regular, "Path is not a socket")},
    };
    if (permissionsHold) {
        // The listener is denied when it tries to create the file, while the connecter may search
        // the folder and simply finds no file.
        cases.push_back(
            {"folder not writable", pathOf("read-only/s.sock"),
             std::make_error_code(std::errc::permission_denied),
             std::make_error_code(std::errc::no_such_file_or_directory),
             Sockets::Lines::bindPathFailed.with(pathOf("read-only/s.sock"), "Permission denied")});
    }
#if !defined(__linux__)
    cases.push_back(
        {"abstract name", "@name", Errc::abstractUnsupported, Errc::abstractUnsupported,
         Sockets::Lines::localAddressRefused.with("@name", "Abstract socket names not supported")});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = log.text().size();
        SocketListener listener(UnixEndpoint{c.path});
        EXPECT_FALSE(listener.start(echo));
        EXPECT_FALSE(listener.validState());
        EXPECT_TRUE(sameError(listener.lastErrorCode(), c.listenerError))
            << listener.lastErrorCode().message();
        const std::string text = log.text().substr(from);
        EXPECT_EQ(occurrences(text, c.line), 1u) << text;
        // Two such words are expected when the text holds "bind failed", otherwise one. A new
        // case's path must contain neither "failed" nor "refused", or it would add to the count.
        EXPECT_EQ(occurrences(text, "failed") + occurrences(text, "refused"),
                  text.find("bind failed") != std::string::npos ? 2u : 1u)
            << "the failure's line, and the listen's that follows a bind that bound nothing: "
            << text;

        // Runs after the listener failed on the same path, so a socket file left behind by that
        // attempt could change the error seen here.
        SocketConnecter client;
        EXPECT_FALSE(client.connectToServer(UnixEndpoint{c.path}));
        EXPECT_TRUE(sameError(client.lastErrorCode(), c.connecterError))
            << client.lastErrorCode().message();
    }
    // A listener replaces stale socket files, so this checks that the replacement stops at
    // sockets, and the content shows the file was not recreated either.
    EXPECT_TRUE(std::filesystem::is_regular_file(regular)) << "a file not a socket stays";
    std::ifstream kept(regular);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "not a socket");
}

}  // namespace
