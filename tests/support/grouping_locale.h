#pragma once

#include <locale>
#include <string>

namespace TestSupport {

// Digits grouped in threes with ',' between them, as many national locales print numbers; made
// here so that no locale of the system is needed.
class GroupingPunctuation : public std::numpunct<char> {
  protected:
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

// Makes a grouping locale the global one for its lifetime, then puts back the one before.
class GlobalGroupingLocale {
  public:
    GlobalGroupingLocale()
        : previous(
              std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation))) {}
    ~GlobalGroupingLocale() { std::locale::global(previous); }
    GlobalGroupingLocale(const GlobalGroupingLocale&) = delete;
    GlobalGroupingLocale& operator=(const GlobalGroupingLocale&) = delete;

  private:
    std::locale previous;
};

}  // namespace TestSupport
