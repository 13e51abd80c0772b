// Runs the string and buffer receivers, the Socket's own and SocketReader's, against the loop
// that receives one byte per call, on the scripted socket layer: the input gives a stream, the
// pieces in which it arrives, how it ends, a reader's block size and the calls the receiving end
// makes; every receiver and the loop must give the same strings, buffers and getLastResult(), and
// leave the same bytes in the stream after every call.
//
// Input layout: byte 0, bit 0: the stream ends with a reset instead of a close; bits 1 to 7: the
// block size of one reader, less one (a second reader has the default block size); byte 1 gives
// the number of calls (1 to 16); then three bytes per call: a kind (0: recvString, 1: bounded
// recvString, 2: recvBuffer, by the low two bits; 3 counts as 1), an argument (the bound, or the
// byte count of a buffer) and the terminator; then a count of pieces and one byte per piece,
// each a size of 1 to 255 (0 is left out); the rest is the stream, whatever lies beyond the pieces
// arriving whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/scripted/stand_in.h"
#include "tests/support/receive_model.h"

namespace {

constexpr size_t maxCalls = 16;
constexpr size_t maxStream = 4096;
constexpr int resetError = 104;

// Reads the input front to back; bytes past its end read as 0.
class Input {
  public:
    Input(const std::uint8_t* data, size_t size) : bytes(data), length(size) {}

    std::uint8_t next() { return at < length ? bytes[at++] : 0; }
    std::string rest(size_t most) {
        const size_t from = std::min(at, length);
        const size_t count = std::min(length - from, most);
        at = length;
        return {reinterpret_cast<const char*>(bytes) + from, count};
    }

  private:
    const std::uint8_t* bytes;
    size_t length;
    size_t at = 0;
};

// The receiver's calls on the stand-in, which shows what is left in the stream after each.
ReceiveModel::Transcript received(const ReceiveModel::PeerStream& stream,
                                  const std::vector<ReceiveModel::Receive>& calls,
                                  ReceiveModel::Receiver receiver) {
    Scripted::Script& script = Scripted::reset();
    script.incoming = stream.bytes;
    script.pieces.assign(stream.pieces.begin(), stream.pieces.end());
    script.resetError = stream.end == ReceiveModel::End::reset ? resetError : 0;
    Sockets::Socket socket(Sockets::SocketHandle{7});
    return ReceiveModel::receive(socket, receiver, calls,
                                 [] { return Scripted::incomingLeft().size(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using ReceiveModel::Receive;
    Input input(data, size);
    ReceiveModel::PeerStream stream;
    const std::uint8_t first = input.next();
    stream.end = (first & 1U) != 0 ? ReceiveModel::End::reset : ReceiveModel::End::closed;
    const size_t blockSize = (first >> 1U) + size_t{1};
    const size_t callCount = input.next() % maxCalls + 1;
    std::vector<Receive> calls;
    for (size_t i = 0; i < callCount; ++i) {
        const unsigned kind = input.next() & 3U;
        const std::uint8_t argument = input.next();
        const auto terminator = static_cast<char>(input.next());
        if (kind == 2) {
            calls.push_back(ReceiveModel::buffer(argument));
        } else {
            calls.push_back(
                ReceiveModel::string(terminator, kind == 0 ? ReceiveModel::unbounded : argument));
        }
    }
    const size_t pieceCount = input.next();
    for (size_t i = 0; i < pieceCount; ++i) {
        const std::uint8_t piece = input.next();
        if (piece != 0) {
            stream.pieces.push_back(piece);
        }
    }
    stream.bytes = input.rest(maxStream);

    for (const ReceiveModel::Receiver receiver :
         {ReceiveModel::socketItself, ReceiveModel::reader(blockSize), ReceiveModel::reader()}) {
        const std::string fault = ReceiveModel::difference(
            received(stream, calls, receiver), ReceiveModel::expected(stream, calls, receiver));
        if (!fault.empty()) {
            std::cerr << ReceiveModel::describe(stream, receiver, calls) << "\n  " << fault << "\n";
        }
        Fuzz::expect(fault.empty(), "a receiver differs from the one-byte loop");
    }
    return 0;
}
