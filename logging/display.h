#pragma once

/// @file
/// Number-to-text conversion, the heading layout, and console helpers that print directly.

#include "logging/requires_cxx20.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

/// Decimal text of an int, digits and a leading '-' alone: "0", "-1", "-10035". The global
/// locale plays no part: a locale that groups digits never makes "28,195".
std::string toString(const int& value);
/// Decimal text of a size, without a sign or grouping: "9070", "28195".
std::string toString(const size_t& value);

/// The heading layout shared by the logger and the direct printers: "\n  " and the text, then
/// "\n " and a run of `underline` two longer than the text. No line end follows the run.
std::string titleText(const std::string& text, char underline);

/// Prints a heading in titleText's layout straight to std::cout, on the calling thread. It
/// bypasses the logger, so it is not ordered with logged messages; nothing is flushed.
void printTitle(const std::string& text, char underline);
/// printTitle with the underline '-'.
void printSubtitle(const std::string& text);
/// Inserts "\n" into std::cout, bypassing the logger.
void printNewline();

/// Calls printTitle with '='.
extern std::function<void(const std::string&)> consoleTitle;
/// Calls printTitle with '-'.
extern std::function<void(const std::string&)> consoleSubtitle;

/// Cuts text into tokens at commas and at white space other than the line feed (blank, tab,
/// vertical tab, form feed, carriage return). Zero characters are dropped and no token is ever
/// empty; the line feed stays inside its token.
std::vector<std::string> split(const std::string& text);
