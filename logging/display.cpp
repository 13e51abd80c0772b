/*
 * Formats numbers and headings and cuts text into tokens. Both heading printers go through one
 * layout function, which the logger also uses, so printed and logged headings look alike.
 */
#include "logging/display.h"

#include <array>
#include <charconv>
#include <iostream>
#include <limits>

namespace {

// Plain decimal digits, with a '-' for a negative number and nothing else, whatever locale the
// program has made global: a port's text must read "28195", never "28,195".
template <typename Number>
std::string decimalText(const Number& value) {
    // digits10 is one less than the longest value's digit count, so 2 adds that digit and a sign:
    // a 32-bit int gets 9 + 2 = 11, exactly "-2147483648", and to_chars cannot run out of room.
    std::array<char, std::numeric_limits<Number>::digits10 + 2> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return std::string(text.data(), end);
}

bool isSeparator(char c) {
    switch (c) {
        case ',':
        case ' ':
        case '\t':
        case '\v':
        case '\f':
        case '\r':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string toString(const int& value) {
    return decimalText(value);
}

std::string toString(const size_t& value) {
    return decimalText(value);
}

std::string titleText(const std::string& text, char underline) {
    std::string heading;
    heading.reserve(2 * text.size() + 6);
    heading += "\n  ";
    heading += text;
    heading += "\n ";
    // The run starts one column left of the text and ends one past it.
    heading.append(text.size() + 2, underline);
    return heading;
}

void printTitle(const std::string& text, char underline) {
    std::cout << titleText(text, underline);
}

void printSubtitle(const std::string& text) {
    printTitle(text, '-');
}

void printNewline() {
    std::cout << "\n";
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> tokens;
    std::string token;
    for (const char c : text) {
        if (isSeparator(c)) {
            if (!token.empty()) {
                tokens.push_back(std::move(token));
                // A moved-from string has unspecified content, so it is emptied before reuse.
                token.clear();
            }
        } else if (c != '\0') {
            token += c;
        }
    }
    // Text that does not end in a separator still holds its last token here.
    if (!token.empty()) {
        tokens.push_back(std::move(token));
    }
    return tokens;
}
