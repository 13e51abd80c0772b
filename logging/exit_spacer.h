#pragma once

/// @file
/// The object that ends a program's console output with an empty line.

#include "logging/requires_cxx20.h"

/// Ends a program's console output with "\n\n", printed straight to std::cout once the global
/// logger has drained at exit, in a program that asked for it with logExitSpacer. The program's
/// one instance is defined beside the global logger, before it, so it is destroyed after it; a
/// program defines no other.
class ExitSpacer {
  public:
    ExitSpacer() = default;
    /// Prints "\n\n" to std::cout if logExitSpacer was called; nothing is flushed.
    ~ExitSpacer();
    ExitSpacer(const ExitSpacer&) = delete;
    ExitSpacer& operator=(const ExitSpacer&) = delete;
};
