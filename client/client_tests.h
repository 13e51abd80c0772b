#pragma once

// The client's halves of the test conversation, written once for every kind of connection it
// holds: a Socket, or a TLS connection, which offers the same operations. They judge nothing:
// they log what they send and what comes back.

#include <array>
#include <cstddef>
#include <string>

#include "logging/logger.h"
#include "logging/peer_text.h"
#include "sockets/connection.h"

namespace ClientTestSteps {

inline constexpr char terminator = '\0';
inline constexpr std::size_t bufferLength = 20;
inline constexpr int testTexts = 5;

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
template <Sockets::Connection C>
void testStringHandling(C& si) {
    using namespace ClientTestSteps;
    std::string command = "TEST_STRING_HANDLING";
    si.sendString(command, terminator);
    logWrite("\n  client sent : " + command);
    for (int n = 1; n <= testTexts; ++n) {
        const std::string text = testText(n);
        si.sendString(text, terminator);
        logWrite("\n  client sent : " + text);
    }
    command = "TEST_END";
    si.sendString(command, terminator);
    logWrite("\n  client sent : " + command);
    for (;;) {
        const std::string str = si.recvString(terminator);
        if (str.empty()) {
            logWrite("\n  client detected closed connection");
            return;
        }
        logWrite("\n  client recvd: " + peerText(str));
        if (str == "TEST_END") {
            logWrite("\n  End of string handling test");
            return;
        }
    }
}

// The client's buffer test on a connection of any kind, as the string test.
template <Sockets::Connection C>
void testBufferHandling(C& si) {
    using namespace ClientTestSteps;
    const std::string command = "TEST_BUFFER_HANDLING";
    si.sendString(command, terminator);
    logWrite("\n  client sent : " + command);
    for (int n = 1; n <= testTexts + 1; ++n) {
        const std::string text = n <= testTexts ? testText(n) : "TEST_END";
        const std::array<char, bufferLength> buffer = layOut(text);
        si.sendBuffer(buffer.size(), buffer.data());
        logWrite("\n  client sent : " + bufferText(buffer));
    }
    std::array<char, bufferLength> buffer{};
    for (;;) {
        if (!si.recvBuffer(buffer.size(), buffer.data())) {
            logWrite("\n  client unable to receive");
            return;
        }
        const std::string str = bufferText(buffer);
        if (str.empty()) {
            logWrite("\n  client detected closed connection");
            return;
        }
        logWrite("\n  client rcvd : " + peerText(str));
        if (str.find("TEST_END") != std::string::npos) {
            logWrite("\n  End of buffer handling test");
            return;
        }
    }
}
