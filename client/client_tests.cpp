#include "client/client_tests.h"

#include <array>
#include <string>

#include "logging/logger.h"
#include "logging/peer_text.h"

namespace {

constexpr char terminator = '\0';
constexpr size_t bufferLength = 20;
constexpr int testTexts = 5;

std::string testText(int n) {
    return "Hello World " + std::string("#") + toString(n);
}

// The text of a buffer: its bytes before the first zero byte, or all of them.
std::string bufferText(const std::array<char, bufferLength>& buffer) {
    size_t length = 0;
    while (length < buffer.size() && buffer[length] != '\0') {
        ++length;
    }
    return std::string(buffer.data(), length);
}

// A buffer message: the text, full stops up to the last byte, and a zero byte at the end.
std::array<char, bufferLength> layOut(const std::string& text) {
    std::array<char, bufferLength> buffer{};
    for (size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = i < text.size() ? text[i] : '.';
    }
    buffer[bufferLength - 1] = '\0';
    return buffer;
}

}  // namespace

void testStringHandling(Sockets::Socket& si) {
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

void testBufferHandling(Sockets::Socket& si) {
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
