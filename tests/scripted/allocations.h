#pragma once

#include <cstddef>

namespace Allocations {

// While a Watch lives, records the largest single allocation made through operator new on the
// thread that made it. The test program that links allocations.cpp replaces operator new.
class Watch {
  public:
    Watch();
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    std::size_t largest() const;
};

}  // namespace Allocations
