#pragma once

// Helpers of the file examples: a 64-bit FNV-1a checksum to check a copy with, and the 8-byte
// form (most significant byte first) in which the length and the checksum travel.
#include <array>
#include <cstddef>
#include <cstdint>

using Word = std::array<char, 8>;

inline Word toWord(std::uint64_t value) {
    Word word{};
    for (std::size_t i = 0; i < word.size(); ++i) {
        word[i] = static_cast<char>(value >> (56 - 8 * i));
    }
    return word;
}

inline std::uint64_t fromWord(const Word& word) {
    std::uint64_t value = 0;
    for (const char byte : word) {
        value = value << 8 | static_cast<unsigned char>(byte);
    }
    return value;
}

class Checksum {
  public:
    void add(const char* data, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            value = (value ^ static_cast<unsigned char>(data[i])) * 0x100000001b3U;
        }
    }
    std::uint64_t result() const { return value; }

  private:
    std::uint64_t value = 0xcbf29ce484222325U;
};
