#pragma once

// A model of a socket that receives one byte per call, and of its string and buffer receives
// written as that loop, to check a receiver that reads ahead against: over the same stream it
// must give the same strings, the same buffers and the same results, and leave the stream where
// the model leaves it once what it holds ahead is counted as left.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sockets/sockets.h"

namespace ReceiveModel {

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

// How a stream ends once its bytes are gone: the peer closes in order, or the connection fails.
enum class End { closed, reset };

inline const char* name(End end) {
    return end == End::closed ? "closed" : "reset";
}

// One receive of a plan: a string message with its bound (unbounded for the form without one),
// or a buffer of `count` bytes.
struct Receive {
    enum Kind { string, buffer } kind;
    std::size_t count;
};

inline Receive string(std::size_t maxLength = unbounded) {
    return {Receive::string, maxLength};
}
inline Receive buffer(std::size_t bytes) {
    return {Receive::buffer, bytes};
}

// What a receive gave: the string, or the bytes of a buffer that arrived and whether all did;
// then getLastResult().
struct Outcome {
    std::string data;
    bool complete = true;
    int lastResult = 0;

    friend bool operator==(const Outcome&, const Outcome&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
        out << '"';
        for (const char c : o.data) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7f) {
                out << c;
            } else {
                out << "\\x"
                    << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 15];
            }
        }
        return out << '"' << (o.complete ? "" : " incomplete") << " result " << o.lastResult;
    }
};

// The stream's bytes handed out one per call, then its end.
class OneByteReceiver {
  public:
    OneByteReceiver(std::string stream, End ending) : bytes(std::move(stream)), end(ending) {}

    std::string recvString(char terminator) { return recvString(terminator, unbounded); }

    std::string recvString(char terminator, std::size_t maxLength) {
        std::string str;
        for (;;) {
            char byte = 0;
            lastResult = recvOne(byte);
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

    bool recvBuffer(std::size_t count, char* buffer) {
        for (std::size_t done = 0; done < count; ++done) {
            lastResult = recvOne(buffer[done]);
            if (lastResult != 1) {
                return false;
            }
        }
        lastResult = 1;
        return true;
    }

    int getLastResult() const { return lastResult; }
    // What is left in the stream.
    std::string left() const { return bytes.substr(at); }

  private:
    int recvOne(char& byte) {
        if (at < bytes.size()) {
            byte = bytes[at++];
            return 1;
        }
        return end == End::closed ? 0 : Sockets::socketError;
    }

    std::string bytes;
    std::size_t at = 0;
    End end;
    int lastResult = 0;
};

// Makes the plan's receives on receiver in order, up to and including the first one after which
// getLastResult() is not 1 (the stream ended or failed, or a string was too long). afterEach is
// called after each receive.
template <typename Receiver, typename AfterEach>
std::vector<Outcome> drive(Receiver& receiver, const std::vector<Receive>& plan, char terminator,
                           AfterEach afterEach) {
    std::vector<Outcome> outcomes;
    for (const Receive& receive : plan) {
        Outcome outcome;
        if (receive.kind == Receive::string) {
            outcome.data = receive.count == unbounded
                               ? receiver.recvString(terminator)
                               : receiver.recvString(terminator, receive.count);
        } else {
            // Marked bytes show what a failed receive left unchanged.
            std::string bytes(receive.count, '*');
            outcome.complete = receiver.recvBuffer(bytes.size(), bytes.data());
            outcome.data = bytes;
        }
        outcome.lastResult = receiver.getLastResult();
        outcomes.push_back(outcome);
        afterEach();
        if (outcome.lastResult != 1) {
            break;
        }
    }
    return outcomes;
}

template <typename Receiver>
std::vector<Outcome> drive(Receiver& receiver, const std::vector<Receive>& plan, char terminator) {
    return drive(receiver, plan, terminator, [] {});
}

// Every way of cutting bytes into pieces of at least one byte, in order.
inline std::vector<std::vector<std::string>> everySplit(const std::string& bytes) {
    std::vector<std::vector<std::string>> splits;
    if (bytes.empty()) {
        splits.emplace_back();
        return splits;
    }
    const std::size_t gaps = bytes.size() - 1;
    for (std::uint64_t cuts = 0; cuts < (std::uint64_t{1} << gaps); ++cuts) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        for (std::size_t gap = 0; gap < gaps; ++gap) {
            if ((cuts >> gap) & 1) {
                pieces.push_back(bytes.substr(start, gap + 1 - start));
                start = gap + 1;
            }
        }
        pieces.push_back(bytes.substr(start));
        splits.push_back(pieces);
    }
    return splits;
}

// A few telling ways of cutting bytes: whole, one byte a piece, and cut just before, just after
// and on either side of every terminator.
inline std::vector<std::vector<std::string>> tellingSplits(const std::string& bytes,
                                                           char terminator) {
    std::vector<std::vector<std::string>> splits{{bytes}};
    if (bytes.size() < 2) {
        return splits;
    }
    std::vector<std::string> single;
    for (const char c : bytes) {
        single.emplace_back(1, c);
    }
    splits.push_back(single);
    const auto cutAt = [&bytes](const std::vector<std::size_t>& cuts) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        for (const std::size_t cut : cuts) {
            if (cut > start && cut < bytes.size()) {
                pieces.push_back(bytes.substr(start, cut - start));
                start = cut;
            }
        }
        pieces.push_back(bytes.substr(start));
        return pieces;
    };
    std::vector<std::size_t> before, after, around;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == terminator) {
            before.push_back(i);
            after.push_back(i + 1);
            around.push_back(i);
            around.push_back(i + 1);
        }
    }
    splits.push_back(cutAt(before));
    splits.push_back(cutAt(after));
    splits.push_back(cutAt(around));
    return splits;
}

inline std::string joined(const std::vector<std::string>& pieces) {
    std::string bytes;
    for (const std::string& piece : pieces) {
        bytes += piece;
    }
    return bytes;
}

}  // namespace ReceiveModel
