#pragma once

// recvString against the loop it must behave like: one receive of one byte at a time. The model,
// the streams a peer sends to both, and the calls the receiving end makes, shared by the scripted
// and loopback tests and the fuzz target.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/sockets.h"

namespace StringModel {

inline constexpr size_t unbounded = std::numeric_limits<size_t>::max();

// The one-byte loop: a receive of one byte at a time, up to the terminator, the end of the
// stream or an error; with a bound, the byte after maxLength bytes of content ends it with the
// empty string and Socket::tooLong.
inline std::string oneByteLoop(Sockets::SocketHandle handle, char terminator, size_t maxLength,
                               int& lastResult) {
    std::string str;
    for (;;) {
        char byte = 0;
        lastResult = Sockets::Platform::recv(handle, &byte, 1, 0);
        if (lastResult == 0 || lastResult == Sockets::socketError || byte == terminator) {
            return str;
        }
        str += byte;
        if (str.size() > maxLength) {
            lastResult = Sockets::Socket::tooLong;
            return {};
        }
    }
}

// One call on the receiving end: recvString with a terminator and a bound (unbounded: the
// one-argument form), or recvBuffer of count bytes.
struct Receive {
    enum Kind { string, buffer } kind = string;
    char terminator = '\0';
    size_t count = unbounded;
};

// What one call gave: a string's text and getLastResult(), or a buffer's bytes (unfilled bytes
// stay '#') and result. The drain at the end gives the rest of the stream and the last receive's
// result.
struct Outcome {
    std::string bytes;
    int result = 0;
    bool operator==(const Outcome&) const = default;
};

inline std::string visible(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto value = static_cast<unsigned char>(c);
        if (value >= 0x20 && value < 0x7f && c != '\\') {
            text += c;
        } else {
            static constexpr std::string_view digits = "0123456789abcdef";
            text += "\\x";
            text += digits[value >> 4U];
            text += digits[value & 0xfU];
        }
    }
    return text;
}

inline std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << "{\"" << visible(outcome.bytes) << "\", " << outcome.result << "}";
}

inline std::ostream& operator<<(std::ostream& out, const Receive& call) {
    if (call.kind == Receive::buffer) {
        return out << "recvBuffer(" << call.count << ")";
    }
    out << "recvString('" << visible(std::string(1, call.terminator)) << "'";
    if (call.count != unbounded) {
        out << ", " << call.count;
    }
    return out << ")";
}

// Makes the calls on s, each string receive through the model or the library, and then drains
// what is left up to the end of the stream. after(i) runs after call i.
template <typename After>
std::vector<Outcome> receiveAll(Sockets::Socket& s, const std::vector<Receive>& calls, bool model,
                                After after) {
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Receive& call = calls[i];
        Outcome outcome;
        if (call.kind == Receive::buffer) {
            outcome.bytes.assign(call.count, '#');
            outcome.result = s.recvBuffer(call.count, outcome.bytes.data()) ? 1 : 0;
        } else if (model) {
            outcome.bytes = oneByteLoop(s.getHandle(), call.terminator, call.count, outcome.result);
        } else {
            outcome.bytes = call.count == unbounded ? s.recvString(call.terminator)
                                                    : s.recvString(call.terminator, call.count);
            outcome.result = s.getLastResult();
        }
        outcomes.push_back(outcome);
        after(i);
    }
    Outcome rest;
    std::array<char, 4096> chunk{};
    while ((rest.result = s.recvSome(chunk.size(), chunk.data())) > 0) {
        rest.bytes.append(chunk.data(), static_cast<size_t>(rest.result));
    }
    outcomes.push_back(rest);
    return outcomes;
}

// What a peer sends: the bytes, the sizes of the pieces in which they arrive (summing to the
// bytes' length), and whether it then resets the connection instead of closing it.
struct PeerStream {
    std::string bytes;
    std::vector<size_t> pieces;
    bool reset = false;
};

inline std::ostream& operator<<(std::ostream& out, const PeerStream& stream) {
    out << "\"" << visible(stream.bytes) << "\" in pieces";
    for (const size_t piece : stream.pieces) {
        out << " " << piece;
    }
    return out << (stream.reset ? ", then a reset" : ", then a close");
}

// Every way of cutting length bytes into pieces: 2^(length - 1) of them.
inline std::vector<std::vector<size_t>> everySplit(size_t length) {
    std::vector<std::vector<size_t>> splits;
    if (length == 0) {
        splits.emplace_back();
        return splits;
    }
    for (std::uint64_t cuts = 0; cuts < (std::uint64_t{1} << (length - 1)); ++cuts) {
        std::vector<size_t> pieces;
        size_t piece = 1;
        for (size_t at = 1; at < length; ++at) {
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
inline std::vector<size_t> randomSplit(size_t length, std::mt19937& random) {
    std::vector<size_t> pieces;
    while (length > 0) {
        const size_t most = std::uniform_int_distribution<size_t>(0, 3)(random) == 0 ? length : 64;
        const size_t piece =
            std::uniform_int_distribution<size_t>(1, std::min(most, length))(random);
        pieces.push_back(piece);
        length -= piece;
    }
    return pieces;
}

// String receives enough to reach the end of any stream of that length, all with one terminator
// and one bound.
inline std::vector<Receive> stringCalls(size_t length, char terminator, size_t bound) {
    return std::vector<Receive>(length + 2, Receive{Receive::string, terminator, bound});
}

}  // namespace StringModel
