#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sockets/sockets.h"
#include "tests/support/raw_peer.h"

namespace ProgramsTest {

// The conversation's messages, built byte by byte as a foreign client would put them on the
// wire: a string message is its text and a zero byte; a buffer message is 20 bytes, the text,
// full stops up to byte 18 and a zero byte.
inline std::string stringMessage(const std::string& text) {
    return text + std::string(1, '\0');
}

inline std::string bufferMessage(const std::string& text) {
    std::string bytes = text.substr(0, 19);
    bytes.resize(19, '.');
    return bytes + std::string(1, '\0');
}

// A client that speaks the wire format through the socket layer alone.
class WirePeer {
  public:
    explicit WirePeer(std::uint16_t tcpPort) : socket(TestSupport::rawConnect("::1", tcpPort)) {}

    bool connected() const { return socket.validState(); }
    Sockets::SocketHandle handle() const { return socket.getHandle(); }

    // Puts the bytes on the wire as they are.
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const int sent =
                Sockets::Platform::send(handle(), bytes.data() + done, bytes.size() - done, 0);
            if (sent <= 0) {
                return false;
            }
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    // Reads count bytes, or fewer when the connection ends first.
    std::string receive(size_t count) {
        std::string bytes(count, '\0');
        size_t done = 0;
        while (done < count) {
            const int got = Sockets::Platform::recv(handle(), bytes.data() + done, count - done, 0);
            if (got <= 0) {
                break;
            }
            done += static_cast<size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }

    // True when the server has closed its side with nothing more to read.
    bool atEnd() {
        char byte = 0;
        return Sockets::Platform::recv(handle(), &byte, 1, 0) == 0;
    }

    void close() { socket.close(); }

  private:
    Sockets::Socket socket;
};

// A peer's own test texts, so that an echo that reached the wrong connection shows.
inline std::vector<std::string> ownTexts(int peer) {
    std::vector<std::string> texts;
    for (int n = 1; n <= 5; ++n) {
        texts.push_back("peer " + std::to_string(peer) + " text #" + std::to_string(n));
    }
    texts.push_back("TEST_END");
    return texts;
}

// The texts framed one by one, as a test sends them and as their echoes come back.
inline std::string framed(const std::vector<std::string>& texts,
                          std::string (*frame)(const std::string&)) {
    std::string bytes;
    for (const std::string& text : texts) {
        bytes += frame(text);
    }
    return bytes;
}

// A whole string test: its command, the texts and "TEST_END" (the last of texts).
inline std::string stringTest(const std::vector<std::string>& texts) {
    return stringMessage("TEST_STRING_HANDLING") + framed(texts, stringMessage);
}

inline std::string bufferTest(const std::vector<std::string>& texts) {
    return stringMessage("TEST_BUFFER_HANDLING") + framed(texts, bufferMessage);
}

// The whole conversation, each test sent whole before its echoes are read; every echo must be
// exactly what this peer sent, and the server must close after "Done".
inline testing::AssertionResult holdConversation(WirePeer& peer,
                                                 const std::vector<std::string>& texts) {
    if (!peer.connected()) {
        return testing::AssertionFailure() << "not connected";
    }
    const struct {
        std::string sent;
        std::string echoes;
    } phases[] = {{stringTest(texts), framed(texts, stringMessage)},
                  {bufferTest(texts), framed(texts, bufferMessage)},
                  {stringMessage("Done"), stringMessage("Done")}};
    for (const auto& phase : phases) {
        if (!peer.send(phase.sent)) {
            return testing::AssertionFailure() << "send failed";
        }
        const std::string echoes = peer.receive(phase.echoes.size());
        if (echoes != phase.echoes) {
            return testing::AssertionFailure() << "echoes differ: got \"" << echoes << "\"";
        }
    }
    if (!peer.atEnd()) {
        return testing::AssertionFailure() << "server did not close after Done";
    }
    return testing::AssertionSuccess();
}

}  // namespace ProgramsTest
