#include "server/client_handler.h"

#include <array>
#include <string>

#include "logging/logger.h"
#include "logging/peer_text.h"

namespace {

constexpr char terminator = '\0';
constexpr size_t bufferLength = 20;

using Clock = std::chrono::steady_clock;

// Keep-alive probes after a minute of silence, six of them ten seconds apart: a peer that
// vanished is found about two minutes after it last spoke.
constexpr std::chrono::seconds keepAliveIdle{60};
constexpr std::chrono::seconds keepAliveInterval{10};
constexpr int keepAliveCount = 6;

// The text of a buffer: its bytes before the first zero byte, or all of them.
std::string bufferText(const std::array<char, bufferLength>& buffer) {
    size_t length = 0;
    while (length < buffer.size() && buffer[length] != '\0') {
        ++length;
    }
    return std::string(buffer.data(), length);
}

// The deadline a limit sets from now; none for a limit of 0.
Clock::time_point after(std::chrono::seconds limit) {
    return limit.count() == 0 ? Clock::time_point::max() : Clock::now() + limit;
}

bool timedOut() {
    return Sockets::isTimeout(Sockets::lastError());
}

}  // namespace

void ClientHandler::operator()(Sockets::Socket&& socket) {
    lost = false;
    if (limits.keepAlive) {
        socket.setKeepAlive(true, keepAliveIdle, keepAliveInterval, keepAliveCount);
    }
    for (;;) {
        const std::string command = receiveMessage(socket);
        logWrite("\n  server rcvd command: " + peerText(command));
        if (command == "Done") {
            logWrite("\n  server sent : " + command);
            sendString(socket, command);
            break;
        }
        if (command.empty()) {
            logWrite("\n  client connection closed");
            break;
        }
        if (command == "TEST_STRING_HANDLING") {
            if (testStringHandling(socket)) {
                logWrite("\n  ----String Handling test passed\n");
            } else {
                logWrite("\n  ----String Handling test failed\n");
            }
        } else if (command == "TEST_BUFFER_HANDLING") {
            if (testBufferHandling(socket)) {
                logWrite("\n  ----Buffer Handling test passed\n");
            } else {
                logWrite("\n  ----Buffer Handling test failed\n");
            }
        }
    }
    logWrite("\n");
    logWrite("\n  ClientHandler socket connection closing");
    socket.shutDown();
    socket.close();
    logWrite("\n  ClientHandler thread terminating");
}

bool ClientHandler::testStringHandling(Sockets::Socket& socket) {
    logTitle("String handling test on server", '-');
    for (;;) {
        const std::string str = receiveMessage(socket);
        if (socket.getHandle() == Sockets::invalidSocket) {
            return false;
        }
        if (str.empty()) {
            break;
        }
        logWrite("\n  server rcvd : " + peerText(str));
        if (!sendString(socket, str)) {
            return false;
        }
        logWrite("\n  server sent : " + peerText(str));
        if (str == "TEST_END") {
            break;
        }
    }
    logWrite("\n  End of string handling test");
    return true;
}

bool ClientHandler::testBufferHandling(Sockets::Socket& socket) {
    logTitle("Buffer handling test on server", '-');
    std::array<char, bufferLength> buffer{};
    for (;;) {
        const bool received = receiveBuffer(socket, buffer.data(), buffer.size());
        if (socket.getHandle() == Sockets::invalidSocket) {
            return false;
        }
        if (!received) {
            break;
        }
        const std::string temp(buffer.data(), buffer.size());
        logWrite("\n  server rcvd : " + peerText(temp));
        if (!sendBuffer(socket, buffer.data(), buffer.size())) {
            logWrite("\n  server send failed");
            return false;
        }
        logWrite("\n  server sent : " + peerText(bufferText(buffer)));
        if (temp.find("TEST_END") != std::string::npos) {
            break;
        }
    }
    logWrite("\n  End of buffer handling test");
    return true;
}

// One string message within the bound and the time limits. An over-long one, or one that a limit
// cut short, is logged and comes back as the empty string, the way a closed connection does, and
// nothing more is read from the connection.
std::string ClientHandler::receiveMessage(Sockets::Socket& socket) {
    if (lost) {
        return {};
    }
    std::string text;
    if (limits.idle.count() == 0 && limits.message.count() == 0) {
        text = socket.recvString(terminator, maxMessageLength);
    } else {
        // The idle limit runs until the message's first byte, the message limit from there on.
        char first = terminator;
        if (!firstByte(socket, first) || first == terminator) {
            return {};
        }
        text = socket.recvString(terminator, maxMessageLength - 1);
        if (socket.getLastResult() == Sockets::socketError && limits.message.count() != 0 &&
            timedOut()) {
            limitPassed("message", limits.message);
            return {};
        }
        if (socket.getLastResult() != Sockets::Socket::tooLong) {
            text.insert(text.begin(), first);
        }
    }
    if (socket.getLastResult() == Sockets::Socket::tooLong) {
        logWrite("\n  server rcvd message longer than " + toString(maxMessageLength) + " bytes");
        lost = true;
    }
    return text;
}

bool ClientHandler::receiveBuffer(Sockets::Socket& socket, char* buffer, std::size_t bytes) {
    if (lost) {
        return false;
    }
    if (limits.idle.count() == 0 && limits.message.count() == 0) {
        return socket.recvBuffer(bytes, buffer);
    }
    if (!firstByte(socket, buffer[0])) {
        return false;
    }
    if (socket.recvBuffer(bytes - 1, buffer + 1)) {
        return true;
    }
    if (limits.message.count() != 0 && timedOut()) {
        limitPassed("message", limits.message);
    }
    return false;
}

// Waits for a message's first byte within the idle limit, then sets the message limit for the
// rest of it. False when the connection closed or failed first, or the idle limit passed.
bool ClientHandler::firstByte(Sockets::Socket& socket, char& byte) {
    socket.setReceiveDeadline(after(limits.idle));
    const int received = socket.recvSome(1, &byte);
    if (received == 1) {
        socket.setReceiveDeadline(after(limits.message));
        return true;
    }
    if (received == Sockets::socketError && limits.idle.count() != 0 && timedOut()) {
        limitPassed("idle", limits.idle);
    }
    return false;
}

bool ClientHandler::sendString(Sockets::Socket& socket, const std::string& str) {
    startSend(socket);
    return sendEnded(socket.sendString(str, terminator));
}

bool ClientHandler::sendBuffer(Sockets::Socket& socket, const char* data, std::size_t bytes) {
    startSend(socket);
    return sendEnded(socket.sendBuffer(bytes, data));
}

void ClientHandler::startSend(Sockets::Socket& socket) const {
    if (limits.send.count() != 0) {
        socket.setSendDeadline(after(limits.send));
    }
}

bool ClientHandler::sendEnded(bool sent) {
    if (!sent && limits.send.count() != 0 && timedOut()) {
        limitPassed("send", limits.send);
    }
    return sent;
}

void ClientHandler::limitPassed(const char* which, std::chrono::seconds limit) {
    logWrite(std::string("\n  server ") + which + " limit of " +
             toString(static_cast<size_t>(limit.count())) + " s reached");
    lost = true;
}
