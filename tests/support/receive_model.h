#pragma once

// The receiving end of a stream written as the loop that receives one byte per call, to check the
// receivers that look or read ahead against: over the same stream, however it is cut into pieces,
// Socket's and SocketReader's string and buffer receives must give what the loop gives, call by
// call, and leave the stream where the loop leaves it. The model keeps the stream in memory, so it
// costs nothing per byte. Also here: the streams a peer sends, the calls the receiving end makes,
// and the transcripts of both that a test compares.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sockets/sockets.h"

namespace ReceiveModel {

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

// How a stream ends once its bytes are gone: the peer closes in order, or it resets the
// connection. A reset fails the first receive that finds the bytes gone; later ones read the end,
// as Linux and the scripted stand-in report it.
enum class End { closed, reset };

// What a peer sends: the bytes, the sizes of the pieces in which they arrive (summing to the
// bytes' length; none: all at once), and how it ends.
struct PeerStream {
    std::string bytes;
    std::vector<std::size_t> pieces;
    End end = End::closed;
};

// One call of the receiving end: recvString with its terminator and bound (unbounded: the form
// without a bound), or recvBuffer of count bytes.
// A string call with anyOf set ends at any of its bytes (Terminators; a SocketReader's only).
struct Receive {
    enum Kind { string, buffer } kind = string;
    char terminator = '\0';
    std::size_t count = unbounded;
    std::string anyOf{};
};

inline Receive string(char terminator = '\0', std::size_t maxLength = unbounded) {
    return {Receive::string, terminator, maxLength};
}
inline Receive stringEndingAtAnyOf(std::string terminators, std::size_t maxLength = unbounded) {
    return {Receive::string, '\0', maxLength, std::move(terminators)};
}
inline Receive buffer(std::size_t bytes) {
    return {Receive::buffer, '\0', bytes};
}
// count string receives alike.
inline std::vector<Receive> strings(std::size_t count, char terminator = '\0',
                                    std::size_t maxLength = unbounded) {
    return std::vector<Receive>(count, string(terminator, maxLength));
}

// What one call gave: the string, or the buffer's bytes with those that did not arrive left '#';
// whether the buffer was filled (always true for a string); getLastResult() afterwards.
struct Outcome {
    std::string data;
    bool complete = true;
    int lastResult = 0;
    // A SocketReader's lastTerminator() afterwards (-1: none), as an unsigned byte.
    int ended = -1;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Who makes the calls on a socket: the Socket itself (block size 0) or a SocketReader over it.
struct Receiver {
    std::size_t blockSize = 0;
    bool isReader() const { return blockSize != 0; }
};

inline constexpr Receiver socketItself{};
inline Receiver reader(std::size_t blockSize = Sockets::SocketReader::defaultBlockSize) {
    return Receiver{blockSize};
}

// A recvBuffer of SocketReader records its result (1, 0 or socketError) in getLastResult();
// Socket's records nothing and leaves the result of the call before.
enum class BufferResult { recorded, kept };

// The loop: each receive takes one byte of the stream, then meets its end.
class OneByteReceiver {
  public:
    OneByteReceiver(std::string stream, End end, BufferResult bufferResult)
        : bytes(std::move(stream)), resetPending(end == End::reset), buffers(bufferResult) {}

    std::string recvString(char terminator) { return recvString(terminator, unbounded); }
    std::string recvString(char terminator, std::size_t maxLength) {
        return recvString(std::string(1, terminator), maxLength);
    }

    // Up to a terminator of the set, the end of the stream or an error; with a bound, the byte
    // after maxLength bytes of content ends it with the empty string and Socket::tooLong.
    std::string recvString(const std::string& terminators, std::size_t maxLength) {
        std::string str;
        ended = -1;
        for (;;) {
            char byte = 0;
            lastResult = recvOne(byte);
            if (lastResult == 0 || lastResult == Sockets::socketError) {
                return str;
            }
            if (terminators.find(byte) != std::string::npos) {
                ended = static_cast<unsigned char>(byte);
                return str;
            }
            str += byte;
            if (str.size() > maxLength) {
                lastResult = Sockets::Socket::tooLong;
                return {};
            }
        }
    }

    bool recvBuffer(std::size_t count, char* buffer) {
        ended = -1;
        int result = 1;
        for (std::size_t done = 0; done < count && result == 1; ++done) {
            result = recvOne(buffer[done]);
        }
        if (buffers == BufferResult::recorded) {
            lastResult = result;
        }
        return result == 1;
    }

    int getLastResult() const { return lastResult; }
    int lastEnded() const { return ended; }

    // How many bytes are left in the stream.
    std::size_t remaining() const { return bytes.size() - at; }

    // Takes what is left, as receives of any size would up to the end: the bytes, and the result
    // of the receive that meets the end.
    Outcome drain() {
        Outcome rest{bytes.substr(at), true, 0};
        at = bytes.size();
        char none = 0;
        rest.lastResult = recvOne(none);
        return rest;
    }

  private:
    int recvOne(char& byte) {
        if (at < bytes.size()) {
            byte = bytes[at++];
            return 1;
        }
        if (resetPending) {
            resetPending = false;
            return Sockets::socketError;
        }
        return 0;
    }

    std::string bytes;
    std::size_t at = 0;
    bool resetPending;
    BufferResult buffers;
    int lastResult = 0;
    int ended = -1;
};

// The terminator that ended the last string, for the receivers that tell it: the model (which
// a Socket is compared with only where it tells none) and a SocketReader.
inline int endedBy(const OneByteReceiver& model) {
    return model.lastEnded();
}
inline int endedBy(const Sockets::SocketReader& reader) {
    const std::optional<char> ended = reader.lastTerminator();
    return ended ? static_cast<unsigned char>(*ended) : -1;
}
inline int endedBy(const Sockets::Socket& /*socket*/) {
    return -1;
}

// A string receive with a set of terminators: a Socket has only the one-byte form.
inline std::string recvStringOf(OneByteReceiver& model, const Receive& call) {
    return model.recvString(call.anyOf, call.count);
}
inline std::string recvStringOf(Sockets::SocketReader& reader, const Receive& call) {
    const Sockets::Terminators terminators(call.anyOf);
    return call.count == unbounded ? reader.recvString(terminators)
                                   : reader.recvString(terminators, call.count);
}
inline std::string recvStringOf(Sockets::Socket& /*socket*/, const Receive& /*call*/) {
    return "(a Socket has no receive with a set of terminators)";
}

// Makes the calls on receiver (a OneByteReceiver, Socket or SocketReader) in order; afterEach()
// runs after each.
template <typename R, typename AfterEach>
std::vector<Outcome> makeCalls(R& receiver, const std::vector<Receive>& calls,
                               AfterEach afterEach) {
    std::vector<Outcome> outcomes;
    for (const Receive& call : calls) {
        Outcome outcome;
        if (call.kind == Receive::string && !call.anyOf.empty()) {
            outcome.data = recvStringOf(receiver, call);
        } else if (call.kind == Receive::string) {
            outcome.data = call.count == unbounded
                               ? receiver.recvString(call.terminator)
                               : receiver.recvString(call.terminator, call.count);
        } else {
            outcome.data.assign(call.count, '#');
            outcome.complete = receiver.recvBuffer(call.count, outcome.data.data());
        }
        outcome.lastResult = receiver.getLastResult();
        outcome.ended = endedBy(receiver);
        outcomes.push_back(std::move(outcome));
        afterEach();
    }
    return outcomes;
}

// Calls made on one stream, and what they left.
struct Transcript {
    std::vector<Outcome> outcomes;
    // After each call, how many bytes of the stream no call has handed out yet: those a reader
    // holds ahead and those still in the stream. Kept where the stream can be seen without taking
    // from it, as the scripted stand-in shows it; since receives take from its front, the count
    // tells which bytes are left.
    std::vector<std::size_t> left;
    // After the calls, everything up to the end (the bytes held first) and the result of the
    // receive that met the end.
    Outcome rest;
};

// The model's transcript: what the receiver must give.
inline Transcript expected(const PeerStream& stream, const std::vector<Receive>& calls,
                           Receiver receiver) {
    OneByteReceiver model(stream.bytes, stream.end,
                          receiver.isReader() ? BufferResult::recorded : BufferResult::kept);
    Transcript run;
    run.outcomes = makeCalls(model, calls, [&] { run.left.push_back(model.remaining()); });
    if (!receiver.isReader()) {
        // A Socket does not tell which terminator ended a string.
        for (Outcome& outcome : run.outcomes) {
            outcome.ended = -1;
        }
    }
    run.rest = model.drain();
    return run;
}

// Everything socket receives up to the end of its stream, after what is already in rest.data.
inline void drainInto(Sockets::Socket& socket, Outcome& rest) {
    std::array<char, 4096> chunk{};
    while ((rest.lastResult = socket.recvSome(chunk.size(), chunk.data())) > 0) {
        rest.data.append(chunk.data(), static_cast<std::size_t>(rest.lastResult));
    }
}

// The receiver's transcript on socket, the receiving end of the stream: the calls, then the
// drain. streamLeft(), unless it is nullptr, tells after each call how many bytes are still in
// the stream.
template <typename StreamLeft = std::nullptr_t>
Transcript receive(Sockets::Socket& socket, Receiver receiver, const std::vector<Receive>& calls,
                   StreamLeft streamLeft = nullptr) {
    Transcript run;
    const auto note = [&](std::size_t held) {
        if constexpr (!std::is_same_v<StreamLeft, std::nullptr_t>) {
            run.left.push_back(held + streamLeft());
        }
    };
    if (!receiver.isReader()) {
        run.outcomes = makeCalls(socket, calls, [&] { note(0); });
    } else {
        Sockets::SocketReader reads(socket, receiver.blockSize);
        run.outcomes = makeCalls(reads, calls, [&] { note(reads.bytesHeld()); });
        run.rest.data = reads.takeHeld();
    }
    drainInto(socket, run.rest);
    return run;
}

// The bytes in a readable form: escapes for what is not printable, and a long run cut short.
inline std::string visible(std::string_view bytes) {
    constexpr std::size_t most = 48;
    std::string text = "\"";
    for (const char c : bytes.substr(0, most)) {
        const auto value = static_cast<unsigned char>(c);
        if (value >= 0x20 && value < 0x7f && c != '\\' && c != '"') {
            text += c;
        } else {
            static constexpr std::string_view digits = "0123456789abcdef";
            text += "\\x";
            text += digits[value >> 4U];
            text += digits[value & 0xfU];
        }
    }
    text += bytes.size() > most ? "\"... (" + std::to_string(bytes.size()) + " bytes)" : "\"";
    return text;
}

inline std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << visible(outcome.data) << (outcome.complete ? "" : " incomplete") << " result "
               << outcome.lastResult << " ended by " << outcome.ended;
}

inline std::ostream& operator<<(std::ostream& out, const Receive& call) {
    if (call.kind == Receive::buffer) {
        return out << "recvBuffer(" << call.count << ")";
    }
    out << "recvString("
        << visible(call.anyOf.empty() ? std::string_view(&call.terminator, 1)
                                      : std::string_view(call.anyOf));
    if (call.count != unbounded) {
        out << ", " << call.count;
    }
    return out << ")";
}

inline std::ostream& operator<<(std::ostream& out, const PeerStream& stream) {
    constexpr std::size_t most = 32;
    out << visible(stream.bytes) << " in pieces";
    for (std::size_t i = 0; i < std::min(stream.pieces.size(), most); ++i) {
        out << " " << stream.pieces[i];
    }
    if (stream.pieces.size() > most) {
        out << " ... (" << stream.pieces.size() << " pieces)";
    }
    return out << (stream.end == End::closed ? ", then a close" : ", then a reset");
}

inline std::ostream& operator<<(std::ostream& out, Receiver receiver) {
    if (!receiver.isReader()) {
        return out << "the Socket";
    }
    return out << "a SocketReader of block " << receiver.blockSize;
}

// A case in words: the stream, who received it and the calls.
inline std::string describe(const PeerStream& stream, Receiver receiver,
                            const std::vector<Receive>& calls) {
    std::ostringstream out;
    out << stream << "; " << receiver << ";";
    for (const Receive& call : calls) {
        out << " " << call;
    }
    return out.str();
}

// The first way in which a receiver's transcript differs from the model's, in words; empty when it
// does not. Bytes a reader holds ahead count as left in the stream; the bytes themselves are
// compared in the rest.
inline std::string difference(const Transcript& got, const Transcript& model) {
    std::ostringstream out;
    // Both make every call.
    for (std::size_t i = 0; i < std::min(got.outcomes.size(), model.outcomes.size()); ++i) {
        const Outcome& gave = got.outcomes[i];
        const Outcome& should = model.outcomes[i];
        if (!(gave == should)) {
            out << "call " << i << " gave " << gave << " instead of " << should;
            const auto at = std::mismatch(gave.data.begin(), gave.data.end(), should.data.begin(),
                                          should.data.end())
                                .first;
            if (at != gave.data.end()) {
                out << " (the bytes differ from offset " << at - gave.data.begin() << ")";
            }
            return out.str();
        }
    }
    for (std::size_t i = 0; i < got.left.size() && i < model.left.size(); ++i) {
        if (got.left[i] != model.left[i]) {
            out << "call " << i << " left " << got.left[i] << " bytes in the stream instead of "
                << model.left[i];
            return out.str();
        }
    }
    if (!(got.rest == model.rest)) {
        out << "the drain after the calls gave " << got.rest << " instead of " << model.rest;
    }
    return out.str();
}

// Every way of cutting length bytes into pieces of at least one byte: 2^(length - 1) of them.
inline std::vector<std::vector<std::size_t>> everySplit(std::size_t length) {
    std::vector<std::vector<std::size_t>> splits;
    if (length == 0) {
        splits.emplace_back();
        return splits;
    }
    for (std::uint64_t cuts = 0; cuts < (std::uint64_t{1} << (length - 1)); ++cuts) {
        std::vector<std::size_t> pieces;
        std::size_t piece = 1;
        for (std::size_t at = 1; at < length; ++at) {
            if ((cuts >> (at - 1) & 1U) != 0) {
                pieces.push_back(piece);
                piece = 0;
            }
            ++piece;
        }
        pieces.push_back(piece);
        splits.push_back(pieces);
    }
    return splits;
}

// length bytes cut at random, most pieces short, some as long as what is left.
inline std::vector<std::size_t> randomSplit(std::size_t length, std::mt19937& random) {
    std::vector<std::size_t> pieces;
    while (length > 0) {
        const std::size_t most =
            std::uniform_int_distribution<std::size_t>(0, 3)(random) == 0 ? length : 64;
        const std::size_t piece =
            std::uniform_int_distribution<std::size_t>(1, std::min(most, length))(random);
        pieces.push_back(piece);
        length -= piece;
    }
    return pieces;
}

// bytes cut at the given offsets, in rising order (those outside the bytes left out).
inline std::vector<std::size_t> cutAt(std::size_t length, const std::vector<std::size_t>& cuts) {
    std::vector<std::size_t> pieces;
    std::size_t start = 0;
    for (const std::size_t cut : cuts) {
        if (cut > start && cut < length) {
            pieces.push_back(cut - start);
            start = cut;
        }
    }
    if (length > start) {
        pieces.push_back(length - start);
    }
    return pieces;
}

// A few telling ways of cutting bytes: whole, one byte a piece, and cut just before, just after
// and on either side of every terminator.
inline std::vector<std::vector<std::size_t>> tellingSplits(const std::string& bytes,
                                                           char terminator) {
    std::vector<std::vector<std::size_t>> splits{cutAt(bytes.size(), {})};
    if (bytes.size() < 2) {
        return splits;
    }
    splits.emplace_back(bytes.size(), 1);
    std::vector<std::size_t> before;
    std::vector<std::size_t> after;
    std::vector<std::size_t> around;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == terminator) {
            before.push_back(i);
            after.push_back(i + 1);
            around.push_back(i);
            around.push_back(i + 1);
        }
    }
    for (const std::vector<std::size_t>* cuts : {&before, &after, &around}) {
        splits.push_back(cutAt(bytes.size(), *cuts));
    }
    return splits;
}

}  // namespace ReceiveModel
