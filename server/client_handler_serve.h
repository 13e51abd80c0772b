#pragma once

// ClientHandler's conversation, written once for every kind of connection it serves: a Socket,
// or a TLS connection, which offers the same operations with the same results. Included at the
// end of client_handler.h.

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "logging/logger.h"
#include "logging/peer_text.h"
#include "server/client_handler.h"
#include "sockets/sockets.h"

namespace ClientHandlerServe {

inline constexpr char terminator = '\0';
inline constexpr std::size_t bufferLength = 20;

using Clock = std::chrono::steady_clock;

// The text of a buffer: its bytes before the first zero byte, or all of them.
inline std::string bufferText(const std::array<char, bufferLength>& buffer) {
    std::size_t length = 0;
    while (length < buffer.size() && buffer[length] != '\0') {
        ++length;
    }
    return std::string(buffer.data(), length);
}

// The deadline a limit sets from now; none for a limit of 0.
inline Clock::time_point after(std::chrono::seconds limit) {
    return limit.count() == 0 ? Clock::time_point::max() : Clock::now() + limit;
}

// Whether the failed call just made ran out of its time; a TLS connection leaves the socket's
// error number of its failed read or write as a Socket does.
inline bool timedOut() {
    return Sockets::isTimeout(Sockets::lastError());
}

// Whether the last receive met a stream cut without its orderly end (a TLS connection closed
// without its close-notify): a closed connection, whatever part of a message came before it.
template <typename Connection>
bool cutShort(const Connection& socket) {
    if constexpr (requires { Connection::truncated; }) {
        return socket.getLastResult() == Connection::truncated;
    } else {
        return false;
    }
}

}  // namespace ClientHandlerServe

template <Sockets::Connection C>
requires(!std::is_lvalue_reference_v<C>) void ClientHandler::operator()(C&& socket) {
    using namespace ClientHandlerServe;
    lost = false;
    if (limits.keepAlive) {
        socket.setKeepAlive(true, ConnectionLimits::keepAliveIdle,
                            ConnectionLimits::keepAliveInterval, ConnectionLimits::keepAliveCount);
    }
    if (limits.noDelay) {
        socket.setNoDelay(true);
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

template <Sockets::Connection C>
bool ClientHandler::testStringHandling(C& socket) {
    logTitle("String handling test on server", '-');
    for (;;) {
        const std::string str = receiveMessage(socket);
        if (!socket.validState()) {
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

template <Sockets::Connection C>
bool ClientHandler::testBufferHandling(C& socket) {
    using namespace ClientHandlerServe;
    logTitle("Buffer handling test on server", '-');
    std::array<char, bufferLength> buffer{};
    for (;;) {
        const bool received = receiveBuffer(socket, buffer.data(), buffer.size());
        if (!socket.validState()) {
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
template <typename Connection>
std::string ClientHandler::receiveMessage(Connection& socket) {
    using namespace ClientHandlerServe;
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
        if (cutShort(socket)) {
            return {};
        }
        if (socket.getLastResult() == Sockets::socketError && limits.message.count() != 0 &&
            timedOut()) {
            limitPassed(Sockets::Limit::message, limits.message);
            return {};
        }
        if (socket.getLastResult() != Connection::tooLong) {
            text.insert(text.begin(), first);
        }
    }
    if (socket.getLastResult() == Connection::tooLong) {
        logWrite("\n  server rcvd message longer than " + toString(maxMessageLength) + " bytes");
        lost = true;
    }
    return text;
}

template <typename Connection>
bool ClientHandler::receiveBuffer(Connection& socket, char* buffer, std::size_t bytes) {
    using namespace ClientHandlerServe;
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
        limitPassed(Sockets::Limit::message, limits.message);
    }
    return false;
}

// Waits for a message's first byte within the idle limit, then sets the message limit for the
// rest of it. False when the connection closed or failed first, or the idle limit passed.
template <typename Connection>
bool ClientHandler::firstByte(Connection& socket, char& byte) {
    using namespace ClientHandlerServe;
    socket.setReceiveDeadline(after(limits.idle));
    const int received = socket.recvSome(1, &byte);
    if (received == 1) {
        socket.setReceiveDeadline(after(limits.message));
        return true;
    }
    if (received == Sockets::socketError && limits.idle.count() != 0 && timedOut()) {
        limitPassed(Sockets::Limit::idle, limits.idle);
    }
    return false;
}

template <typename Connection>
bool ClientHandler::sendString(Connection& socket, const std::string& str) {
    startSend(socket);
    return sendEnded(socket.sendString(str, ClientHandlerServe::terminator));
}

template <typename Connection>
bool ClientHandler::sendBuffer(Connection& socket, const char* data, std::size_t bytes) {
    startSend(socket);
    return sendEnded(socket.sendBuffer(bytes, data));
}

template <typename Connection>
void ClientHandler::startSend(Connection& socket) const {
    if (limits.send.count() != 0) {
        socket.setSendDeadline(ClientHandlerServe::after(limits.send));
    }
}
