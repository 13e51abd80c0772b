// Feeds a byte stream through a loopback TCP connection to a sequence of recvString and
// recvBuffer calls chosen by the input, and checks every result against the bytes that were sent.
//
// Input layout: byte 0 gives the number of calls (1 to 16); then two bytes per call, a kind
// (even: recvString, odd: recvBuffer) and its argument (the terminator, or a byte count of 0 to
// 255); the rest is the stream, which the sender writes whole before it closes its sending side.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t maxCalls = 16;
constexpr size_t maxStream = 4096;

struct Call {
    bool buffer;
    std::uint8_t argument;
};

// Byte i of a receive buffer before the call, so that untouched bytes can be told apart.
char filler(size_t i) {
    return static_cast<char>(0xA5 ^ (i * 7));
}

void checkString(Sockets::Socket& receiver, char terminator, const std::string& stream,
                 size_t& position) {
    const std::string received = receiver.recvString(terminator);
    const size_t end = stream.find(terminator, position);
    if (end == std::string::npos) {
        // No terminator left: the rest of the stream, ended by the close.
        Fuzz::expect(received == stream.substr(position), "recvString at the close: wrong text");
        Fuzz::expect(receiver.getLastResult() == 0, "recvString at the close: lastResult not 0");
        position = stream.size();
    } else {
        Fuzz::expect(received == stream.substr(position, end - position), "recvString: wrong text");
        Fuzz::expect(receiver.getLastResult() == 1, "recvString: lastResult not 1");
        position = end + 1;
    }
}

void checkBuffer(Sockets::Socket& receiver, size_t count, const std::string& stream,
                 size_t& position) {
    std::array<char, 256> buffer{};
    for (size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = filler(i);
    }
    const bool received = receiver.recvBuffer(count, buffer.data());
    const size_t available = stream.size() - position;
    const size_t arrived = std::min(count, available);
    Fuzz::expect(received == (count <= available), "recvBuffer: wrong result");
    Fuzz::expect(std::memcmp(buffer.data(), stream.data() + position, arrived) == 0,
                 "recvBuffer: wrong bytes");
    for (size_t i = arrived; i < buffer.size(); ++i) {
        Fuzz::expect(buffer[i] == filler(i), "recvBuffer: wrote beyond the bytes that arrived");
    }
    position += arrived;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static Fuzz::LoopbackPairs pairs;
    if (size == 0) {
        return 0;
    }
    const size_t callCount = std::min<size_t>(data[0] % maxCalls + 1, (size - 1) / 2);
    std::array<Call, maxCalls> calls{};
    for (size_t i = 0; i < callCount; ++i) {
        calls[i] = {(data[1 + 2 * i] & 1U) != 0, data[2 + 2 * i]};
    }
    const size_t streamStart = 1 + 2 * callCount;
    const std::string stream(reinterpret_cast<const char*>(data) + streamStart,
                             std::min(size - streamStart, maxStream));

    auto [connecting, sender] = pairs.connect();
    Fuzz::expect(sender.sendBuffer(stream.size(), stream.data()), "sendBuffer failed");
    sender.shutDownSend();

    Sockets::Socket receiver(std::move(connecting));
    size_t position = 0;
    for (size_t i = 0; i < callCount; ++i) {
        if (calls[i].buffer) {
            checkBuffer(receiver, calls[i].argument, stream, position);
        } else {
            checkString(receiver, static_cast<char>(calls[i].argument), stream, position);
        }
    }
    return 0;
}
