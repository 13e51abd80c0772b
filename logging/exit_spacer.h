#pragma once

// Ends a program's console output with "\n\n" once the global logger has drained at exit.
// The one instance is defined beside the global logger, before it.
class ExitSpacer {
  public:
    ExitSpacer() = default;
    ~ExitSpacer();
    ExitSpacer(const ExitSpacer&) = delete;
    ExitSpacer& operator=(const ExitSpacer&) = delete;
};
