#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sockets/lines.h"
#include "sockets/sockets.h"
#include "tests/scripted/stand_in.h"
#include "tests/support/log_capture.h"

namespace Scripted {

// Every test starts from a fresh script and a captured log, and ends with every handle the
// stand-in handed out closed (waiting a while for connection threads to let go of theirs).
class ScriptedTest : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_TRUE(waitUntilAllClosed()) << openHandles() << " handle(s) left open";
        EXPECT_EQ(liveAddressLists(), 0u) << "address list not released";
    }

    Script& script = reset();
    TestSupport::LogCapture log;
};

// A socket whose protected fields a test can read and set.
class Probe : public Sockets::Socket {
  public:
    explicit Probe(SocketHandle s) : Socket(s) {}
    explicit Probe(Sockets::IpVer ipver) : Socket(ipver) {}
    explicit Probe(Sockets::Socket&& other) : Socket(std::move(other)) {}

    using Socket::handle;
    using Socket::ipVersion;
    using Socket::lastResult;
};

using Trace = std::vector<std::pair<Fn, SocketHandle>>;

// The calls to the kept functions, in order, each with its handle.
inline Trace trace(const std::vector<Call>& made, const std::set<Fn>& kept) {
    Trace found;
    for (const Call& call : made) {
        if (kept.count(call.fn) != 0) {
            found.emplace_back(call.fn, call.handle);
        }
    }
    return found;
}

// The arg, the handle or the data of each call, in order.
inline std::vector<std::int64_t> args(const std::vector<Call>& made) {
    std::vector<std::int64_t> found;
    for (const Call& call : made) {
        found.push_back(call.arg);
    }
    return found;
}

inline std::vector<SocketHandle> handles(const std::vector<Call>& made) {
    std::vector<SocketHandle> found;
    for (const Call& call : made) {
        found.push_back(call.handle);
    }
    return found;
}

inline std::vector<std::string> data(const std::vector<Call>& made) {
    std::vector<std::string> found;
    for (const Call& call : made) {
        found.push_back(call.data);
    }
    return found;
}

// What a resolver failure with code logs: the code, then the resolver's text for it.
inline std::string resolverFailedLines(int code) {
    const std::string number = std::to_string(code);
    return Sockets::Lines::resolveFailed.str() + number + Sockets::Lines::resolveError.str() +
           number + ": scripted resolver error " + number;
}

// Resolver hints for TCP stream sockets with the given flags and family, every other member zero.
inline void expectStreamHints(const Sockets::Platform::AddressInfo& hints, int flags, int family) {
    namespace P = Sockets::Platform;
    EXPECT_EQ(hints.ai_flags, flags);
    EXPECT_EQ(hints.ai_family, family);
    EXPECT_EQ(hints.ai_socktype, P::typeStream);
    EXPECT_EQ(hints.ai_protocol, P::protocolTcp);
    EXPECT_EQ(hints.ai_addrlen, 0u);
    EXPECT_EQ(hints.ai_canonname, nullptr);
    EXPECT_EQ(hints.ai_addr, nullptr);
    EXPECT_EQ(hints.ai_next, nullptr);
}

}  // namespace Scripted
