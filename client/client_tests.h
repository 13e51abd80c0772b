#pragma once

// The client's halves of the test conversation, written once as coroutines over any awaited
// connection: a blocking Socket or TLS connection seen through Blocking (run with runHere), or a
// connection of an event loop. They judge nothing: they log what they send and what comes back.

#include <array>
#include <cstddef>
#include <limits>
#include <string>

#include "logging/logger.h"
#include "logging/peer_text.h"
#include "sockets/event/async_connection.h"
#include "sockets/event/task.h"

namespace ClientTestSteps {

inline constexpr char terminator = '\0';
inline constexpr std::size_t bufferLength = 20;
inline constexpr int testTexts = 5;
// The client takes the server's echoes whatever their length.
inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

inline std::string testText(int n) {
    return "Hello World " + std::string("#") + toString(n);
}

// The text of a buffer: its bytes before the first zero byte, or all of them.
inline std::string bufferText(const std::array<char, bufferLength>& buffer) {
    std::size_t length = 0;
    while (length < buffer.size() && buffer[length] != '\0') {
        ++length;
    }
    return std::string(buffer.data(), length);
}

// A buffer message: the text, full stops up to the last byte, and a zero byte at the end.
inline std::array<char, bufferLength> layOut(const std::string& text) {
    std::array<char, bufferLength> buffer{};
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = i < text.size() ? text[i] : '.';
    }
    buffer[bufferLength - 1] = '\0';
    return buffer;
}

}  // namespace ClientTestSteps

// The client's string test on a connection of any kind: it sends the whole test, then logs the
// echoes until "TEST_END".
template <Sockets::Async::AsyncConnection C>
Sockets::Async::Task<void> testStringHandling(C& si) {
    using namespace ClientTestSteps;
    std::string command = "TEST_STRING_HANDLING";
    co_await si.sendString(command, terminator);
    logWrite("\n  client sent : " + command);
    for (int n = 1; n <= testTexts; ++n) {
        const std::string text = testText(n);
        co_await si.sendString(text, terminator);
        logWrite("\n  client sent : " + text);
    }
    command = "TEST_END";
    co_await si.sendString(command, terminator);
    logWrite("\n  client sent : " + command);
    for (;;) {
        const std::string str = co_await si.recvString(terminator, unbounded);
        if (str.empty()) {
            logWrite("\n  client detected closed connection");
            co_return;
        }
        logWrite("\n  client recvd: " + peerText(str));
        if (str == "TEST_END") {
            logWrite("\n  End of string handling test");
            co_return;
        }
    }
}

// The client's buffer test on a connection of any kind, as the string test.
template <Sockets::Async::AsyncConnection C>
Sockets::Async::Task<void> testBufferHandling(C& si) {
    using namespace ClientTestSteps;
    const std::string command = "TEST_BUFFER_HANDLING";
    co_await si.sendString(command, terminator);
    logWrite("\n  client sent : " + command);
    for (int n = 1; n <= testTexts + 1; ++n) {
        const std::string text = n <= testTexts ? testText(n) : "TEST_END";
        const std::array<char, bufferLength> buffer = layOut(text);
        co_await si.sendBuffer(buffer.size(), buffer.data());
        logWrite("\n  client sent : " + bufferText(buffer));
    }
    std::array<char, bufferLength> buffer{};
    for (;;) {
        const bool received = co_await si.recvBuffer(buffer.size(), buffer.data());
        if (!received) {
            logWrite("\n  client unable to receive");
            co_return;
        }
        const std::string str = bufferText(buffer);
        if (str.empty()) {
            logWrite("\n  client detected closed connection");
            co_return;
        }
        logWrite("\n  client rcvd : " + peerText(str));
        if (str.find("TEST_END") != std::string::npos) {
            logWrite("\n  End of buffer handling test");
            co_return;
        }
    }
}
