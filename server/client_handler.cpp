#include "server/client_handler.h"

#include <array>
#include <string>

#include "logging/logger.h"
#include "logging/peer_text.h"

namespace {

constexpr char terminator = '\0';
constexpr size_t bufferLength = 20;

// The text of a buffer: its bytes before the first zero byte, or all of them.
std::string bufferText(const std::array<char, bufferLength>& buffer) {
    size_t length = 0;
    while (length < buffer.size() && buffer[length] != '\0') {
        ++length;
    }
    return std::string(buffer.data(), length);
}

// Whether the last string receive met a message longer than the bound. Its framing is then lost,
// so nothing more is read from the connection.
bool framingLost(const Sockets::Socket& socket) {
    return socket.getLastResult() == Sockets::Socket::tooLong;
}

// Receives one string message within the bound. An over-long one is logged and comes back as the
// empty string, the way a closed connection does.
std::string receiveMessage(Sockets::Socket& socket) {
    std::string text = socket.recvString(terminator, ClientHandler::maxMessageLength);
    if (framingLost(socket)) {
        logWrite("\n  server rcvd message longer than " +
                 toString(ClientHandler::maxMessageLength) + " bytes");
    }
    return text;
}

}  // namespace

void ClientHandler::operator()(Sockets::Socket&& socket) {
    for (;;) {
        // After a test that met an over-long message the connection counts as closed.
        const std::string command = framingLost(socket) ? std::string() : receiveMessage(socket);
        logWrite("\n  server rcvd command: " + peerText(command));
        if (command == "Done") {
            logWrite("\n  server sent : " + command);
            socket.sendString(command, terminator);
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
        if (!socket.sendString(str, terminator)) {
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
        const bool received = socket.recvBuffer(buffer.size(), buffer.data());
        if (socket.getHandle() == Sockets::invalidSocket) {
            return false;
        }
        if (!received) {
            break;
        }
        const std::string temp(buffer.data(), buffer.size());
        logWrite("\n  server rcvd : " + peerText(temp));
        if (!socket.sendBuffer(buffer.size(), buffer.data())) {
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
