/*
 * Cuts a peer's text to the limit before escaping it, so the work and the result stay bounded
 * however long the text is.
 */
#include "logging/peer_text.h"

#include "logging/display.h"

namespace {

bool isControl(char c) {
    // Where plain char is signed, 0xC3 would be negative and pass as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return (byte != 0 && byte < 0x20) || byte == 0x7F;
}

void appendEscaped(std::string& shown, std::string_view text) {
    constexpr char digits[] = "0123456789abcdef";
    for (const char c : text) {
        if (!isControl(c)) {
            shown += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        shown += "\\x";
        shown += digits[byte >> 4];
        shown += digits[byte & 0x0F];
    }
}

}  // namespace

std::string peerText(std::string_view text) {
    const bool cut = text.size() > peerTextShown;
    std::string shown;
    // Only a starting size: an escaped byte takes four characters, so shown may still grow.
    shown.reserve(cut ? peerTextShown + 32 : text.size());
    appendEscaped(shown, cut ? text.substr(0, peerTextShown) : text);
    if (cut) {
        shown += "... (";
        shown += toString(text.size());
        shown += " bytes)";
    }
    return shown;
}
