#pragma once

// The terminated strings the string benchmarks receive: messages of one length and their
// terminators, as many as fill about 1 MiB, and a loop that receives and checks them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace Bench {

constexpr std::size_t messageBlockBytes = std::size_t{1} << 20;

inline std::size_t messagesPerBlock(std::size_t length) {
    return std::max<std::size_t>(1, messageBlockBytes / (length + 1));
}

// messagesPerBlock(length) messages of `length` bytes, each followed by '\0'.
inline std::string messageBlock(std::size_t length) {
    const std::size_t count = messagesPerBlock(length);
    std::string block;
    block.reserve(count * (length + 1));
    for (std::size_t i = 0; i < count; ++i) {
        block.append(length, static_cast<char>('a' + i % 26));
        block += '\0';
    }
    return block;
}

// Receives count messages by receive(), which returns one as a std::string; false as soon as one
// is not `length` bytes long.
template <typename Receive>
bool receiveEach(std::size_t length, std::size_t count, Receive receive) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string message = receive();
        if (message.size() != length) {
            return false;
        }
        benchmark::DoNotOptimize(message.data());
    }
    return true;
}

}  // namespace Bench
