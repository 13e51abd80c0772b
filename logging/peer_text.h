#pragma once

/// @file
/// Text that came from a peer, made safe to print on a console line.

#include "logging/requires_cxx20.h"

#include <cstddef>
#include <string>
#include <string_view>

/// The most bytes of a peer's text that peerText shows.
inline constexpr std::size_t peerTextShown = 256;

/// text as a console line may show it, so that a peer can neither forge a line nor move the
/// terminal's cursor: every control byte from 0x01 to 0x1F, and 0x7F, becomes "\x" and two hex
/// digits ("\x1b", "\x0a"); every other byte stays as it is. The zero byte stays too: it moves
/// nothing on a terminal, and a buffer's own zero bytes belong to what a line shows of it. A text
/// longer than peerTextShown bytes shows its first peerTextShown bytes, then "... (" and its
/// length in bytes and " bytes)".
std::string peerText(std::string_view text);
