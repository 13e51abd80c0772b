// Plays an arbitrary byte stream, as a client, to a ClientHandler over a loopback TCP connection:
// the client sends the bytes and closes its sending side, the handler runs the conversation to
// its end, and what it sent back must be exactly what the conversation rules give for the stream.
// The client's bytes come from the accepted end and the handler serves the connecting end (see
// LoopbackPairs); past the handshake the two ends of a connection are alike.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/client_handler.h"

namespace {

constexpr size_t maxStream = 4096;
constexpr size_t bufferLength = 20;

// Reads the client's stream as the handler does: strings up to a zero byte or the end, and
// 20-byte buffers.
class StreamReader {
  public:
    explicit StreamReader(const std::string& bytes) : stream(bytes) {}

    std::string string() {
        const size_t end = std::min(stream.find('\0', position), stream.size());
        std::string text = stream.substr(position, end - position);
        position = std::min(end + 1, stream.size());
        return text;
    }

    // A whole buffer, or false (taking what is left) when the stream ends first.
    bool buffer(std::string& bytes) {
        if (stream.size() - position < bufferLength) {
            position = stream.size();
            return false;
        }
        bytes = stream.substr(position, bufferLength);
        position += bufferLength;
        return true;
    }

  private:
    const std::string& stream;
    size_t position = 0;
};

// What the server sends back for a client stream that ends with a close.
std::string expectedReplies(const std::string& stream) {
    StreamReader reader(stream);
    std::string replies;
    for (;;) {
        const std::string command = reader.string();
        if (command == "Done") {
            replies += command + '\0';
            return replies;
        }
        if (command.empty()) {
            return replies;
        }
        if (command == "TEST_STRING_HANDLING") {
            for (;;) {
                const std::string text = reader.string();
                if (text.empty()) {
                    break;
                }
                replies += text + '\0';
                if (text == "TEST_END") {
                    break;
                }
            }
        } else if (command == "TEST_BUFFER_HANDLING") {
            std::string bytes;
            while (reader.buffer(bytes)) {
                replies += bytes;
                if (bytes.find("TEST_END") != std::string::npos) {
                    break;
                }
            }
        }
    }
}

std::string receiveAll(Sockets::Socket& socket) {
    std::string received;
    std::array<char, 4096> chunk{};
    for (;;) {
        const int count = socket.recvSome(chunk.size(), chunk.data());
        if (count <= 0) {
            return received;
        }
        received.append(chunk.data(), static_cast<size_t>(count));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static Fuzz::LoopbackPairs pairs;
    const std::string stream(reinterpret_cast<const char*>(data), std::min(size, maxStream));

    auto [served, client] = pairs.connect();
    Fuzz::expect(client.sendBuffer(stream.size(), stream.data()), "sendBuffer failed");
    client.shutDownSend();

    // The whole stream and its end are already on their way, so the handler runs to its end on
    // this thread; its replies wait in the connection until the client reads them.
    ClientHandler handler;
    handler(std::move(served));
    // The handler takes the socket by reference and must close it before it returns.
    Fuzz::expect(!served.validState(),  // NOLINT(bugprone-use-after-move)
                 "the handler left its socket open");

    Fuzz::expect(receiveAll(client) == expectedReplies(stream), "replies differ from the rules");
    return 0;
}
