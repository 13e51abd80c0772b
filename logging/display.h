#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Decimal text of a number, as a default-formatted output string stream renders it.
std::string toString(const int& value);
std::string toString(const size_t& value);

// The heading layout shared by the logger and the direct printers: the text on its own line from
// column 2, underlined from column 1 with a run two longer than the text.
std::string titleText(const std::string& text, char underline);

// Direct console helpers: these print on the calling thread, bypassing the logger.
void printTitle(const std::string& text, char underline);
void printSubtitle(const std::string& text);
void printNewline();

extern std::function<void(const std::string&)> consoleTitle;
extern std::function<void(const std::string&)> consoleSubtitle;

// Cuts text into tokens at commas and at white space other than the line feed; drops zero
// characters and never yields an empty token.
std::vector<std::string> split(const std::string& text);
