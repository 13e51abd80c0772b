/*
 * Turns numbers and headings into text and cuts text into tokens, keeping no state between calls.
 * The printers build a whole heading before inserting it into std::cout, while split grows one
 * token until a separator or the end of the text completes it.
 */
#include "logging/display.h"

#include <iostream>
#include <sstream>

namespace {

template <typename Number>
std::string decimalText(const Number& value) {
    std::ostringstream text;
    text << value;
    return text.str();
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
            // In "a, b" the blank after the comma finds token empty, so the result is just "a" and
            // "b".
            if (!token.empty()) {
                tokens.push_back(std::move(token));
                // A moved-from string has unspecified content, so it is emptied before the next
                // token grows in it.
                token.clear();
            }
        } else if (c != '\0') {
            token += c;
        }
    }
    if (!token.empty()) {
        tokens.push_back(std::move(token));
    }
    return tokens;
}
