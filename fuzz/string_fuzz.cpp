// Runs recvString against the one-byte loop it must behave like, on the scripted socket layer:
// the input gives a stream, the pieces in which it arrives, how it ends and the calls the
// receiving end makes; the library and the loop must give the same result, getLastResult() and
// bytes left in the stream after every call.
//
// Input layout: byte 0, bit 0: the stream ends with a reset instead of a close; byte 1 gives the
// number of calls (1 to 16); then three bytes per call: a kind (0: recvString, 1: bounded
// recvString, 2: recvBuffer, by the low two bits; 3 counts as 1), an argument (the bound, or the
// byte count of a buffer) and the terminator; then a count of pieces and one byte per piece,
// each a size of 1 to 255 (0 is left out); the rest is the stream, whatever lies beyond the pieces
// arriving whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/scripted/stand_in.h"
#include "tests/support/string_model.h"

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

struct Run {
    std::vector<StringModel::Outcome> outcomes;
    std::vector<std::string> left;
};

Run receive(const StringModel::PeerStream& stream, const std::vector<StringModel::Receive>& calls,
            bool model) {
    Scripted::Script& script = Scripted::reset();
    script.incoming = stream.bytes;
    script.pieces.assign(stream.pieces.begin(), stream.pieces.end());
    script.resetError = stream.reset ? resetError : 0;
    Sockets::Socket receiver(Sockets::SocketHandle{7});
    Run run;
    run.outcomes = StringModel::receiveAll(
        receiver, calls, model, [&](size_t) { run.left.push_back(Scripted::incomingLeft()); });
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using StringModel::Receive;
    Input input(data, size);
    StringModel::PeerStream stream;
    stream.reset = (input.next() & 1U) != 0;
    const size_t callCount = input.next() % maxCalls + 1;
    std::vector<Receive> calls;
    for (size_t i = 0; i < callCount; ++i) {
        const unsigned kind = input.next() & 3U;
        const std::uint8_t argument = input.next();
        const auto terminator = static_cast<char>(input.next());
        if (kind == 2) {
            calls.push_back({Receive::buffer, terminator, argument});
        } else {
            calls.push_back(
                {Receive::string, terminator, kind == 0 ? StringModel::unbounded : argument});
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

    const Run expected = receive(stream, calls, true);
    const Run actual = receive(stream, calls, false);
    Fuzz::expect(actual.outcomes.size() == expected.outcomes.size(), "a different number of calls");
    for (size_t i = 0; i < expected.outcomes.size(); ++i) {
        Fuzz::expect(actual.outcomes[i].bytes == expected.outcomes[i].bytes,
                     "a call gave other bytes than the one-byte loop");
        Fuzz::expect(actual.outcomes[i].result == expected.outcomes[i].result,
                     "a call gave another result than the one-byte loop");
    }
    Fuzz::expect(actual.left == expected.left, "other bytes were left in the stream");
    return 0;
}
