#pragma once

// Shared by the two files of the static-objects child program.
#include <string>

// Numbers the static objects of the program in the order of their construction.
int constructionTicket();

// Attaches the global logger to the standard output stream, starts it and writes message.
void startAndWrite(const std::string& message);
