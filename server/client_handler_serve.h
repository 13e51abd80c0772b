#pragma once

// ClientHandler's conversation, written once for every kind of awaited connection it serves.
// Included at the end of client_handler.h.

#include <array>
#include <cstddef>
#include <string>

#include "logging/logger.h"
#include "logging/peer_text.h"
#include "server/client_handler.h"
#include "sockets/event/async_connection.h"
#include "sockets/event/limited.h"
#include "sockets/event/task.h"

namespace ClientHandlerServe {

inline constexpr char terminator = '\0';
inline constexpr std::size_t bufferLength = 20;

// The text of a buffer: its bytes before the first zero byte, or all of them.
inline std::string bufferText(const std::array<char, bufferLength>& buffer) {
    std::size_t length = 0;
    while (length < buffer.size() && buffer[length] != '\0') {
        ++length;
    }
    return std::string(buffer.data(), length);
}

// One conversation over one connection, held to its limits.
template <Sockets::Async::AsyncConnection C>
class Conversation {
  public:
    Conversation(C& connection, const ConnectionLimits& limits) : limited(connection, limits) {}

    // The whole conversation over connection. The conversation's state lives in this frame, so
    // that a connection holds one frame here, not one for the state and one for the loop.
    static Sockets::Async::Task<void> run(C& connection, const ConnectionLimits& limits) {
        Conversation self(connection, limits);
        for (;;) {
            const std::string command = self.checked(co_await self.receiveMessage());
            logWrite("\n  server rcvd command: " + peerText(command));
            if (command == "Done") {
                logWrite("\n  server sent : " + command);
                co_await self.limited.sendString(command, terminator);
                break;
            }
            if (command.empty()) {
                logWrite("\n  client connection closed");
                break;
            }
            if (command == "TEST_STRING_HANDLING") {
                const bool passed = co_await self.testStringHandling();
                logWrite(passed ? "\n  ----String Handling test passed\n"
                                : "\n  ----String Handling test failed\n");
            } else if (command == "TEST_BUFFER_HANDLING") {
                const bool passed = co_await self.testBufferHandling();
                logWrite(passed ? "\n  ----Buffer Handling test passed\n"
                                : "\n  ----Buffer Handling test failed\n");
            }
        }
        logWrite("\n");
        logWrite("\n  ClientHandler socket connection closing");
        self.limited.shutDown();
        self.limited.close();
        logWrite("\n  ClientHandler thread terminating");
    }

  private:
    Sockets::Async::Task<bool> testStringHandling() {
        logTitle("String handling test on server", '-');
        for (;;) {
            const std::string str = checked(co_await receiveMessage());
            if (!limited.validState()) {
                co_return false;
            }
            if (str.empty()) {
                break;
            }
            logWrite("\n  server rcvd : " + peerText(str));
            const bool sent = co_await limited.sendString(str, terminator);
            if (!sent) {
                co_return false;
            }
            logWrite("\n  server sent : " + peerText(str));
            if (str == "TEST_END") {
                break;
            }
        }
        logWrite("\n  End of string handling test");
        co_return true;
    }

    Sockets::Async::Task<bool> testBufferHandling() {
        logTitle("Buffer handling test on server", '-');
        std::array<char, bufferLength> buffer{};
        for (;;) {
            const bool received = co_await receiveBuffer(buffer.data(), buffer.size());
            if (!limited.validState()) {
                co_return false;
            }
            if (!received) {
                break;
            }
            const std::string temp(buffer.data(), buffer.size());
            logWrite("\n  server rcvd : " + peerText(temp));
            const bool sent = co_await limited.sendBuffer(buffer.size(), buffer.data());
            if (!sent) {
                logWrite("\n  server send failed");
                co_return false;
            }
            logWrite("\n  server sent : " + peerText(bufferText(buffer)));
            if (temp.find("TEST_END") != std::string::npos) {
                break;
            }
        }
        logWrite("\n  End of buffer handling test");
        co_return true;
    }

    // One string message within the bound and the time limits, awaited as
    // `checked(co_await receiveMessage())`. An over-long one is logged and comes back as the
    // empty string, the way a closed connection does, and nothing more is read from the
    // connection; one that a limit cut short comes back empty as well. The receive is awaited
    // straight from the caller's frame: a connection waits here between messages, and a frame of
    // its own would be held all that time.
    Sockets::Async::Task<std::string> receiveMessage() {
        if (framingLost) {
            return noMessage();
        }
        return limited.recvString(terminator, ClientHandler::maxMessageLength);
    }

    static Sockets::Async::Task<std::string> noMessage() { co_return std::string(); }

    // The message receiveMessage gave, after logging one that was too long.
    std::string checked(std::string text) {
        if (!framingLost && limited.getLastResult() == C::tooLong) {
            logWrite("\n  server rcvd message longer than " +
                     toString(ClientHandler::maxMessageLength) + " bytes");
            framingLost = true;
        }
        return text;
    }

    Sockets::Async::Task<bool> receiveBuffer(char* buffer, std::size_t bytes) {
        if (framingLost) {
            co_return false;
        }
        const bool received = co_await limited.recvBuffer(bytes, buffer);
        co_return received;
    }

    Sockets::Async::Limited<C> limited;
    // Set once a message past the bound has lost the framing.
    bool framingLost = false;
};

}  // namespace ClientHandlerServe

template <Sockets::Async::AsyncConnection C>
Sockets::Async::Task<void> ClientHandler::converse(C& connection) const {
    return ClientHandlerServe::Conversation<C>::run(connection, limits);
}
