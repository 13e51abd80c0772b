// The program's operator new and delete, on malloc and free, with the largest allocation of a
// watching thread recorded.
#include "tests/scripted/allocations.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool watching = false;
thread_local std::size_t largestSeen = 0;

}  // namespace

namespace Allocations {

Watch::Watch() {
    largestSeen = 0;
    watching = true;
}

Watch::~Watch() {
    watching = false;
}

std::size_t Watch::largest() const {
    return largestSeen;
}

}  // namespace Allocations

void* operator new(std::size_t size) {
    if (watching && size > largestSeen) {
        largestSeen = size;
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}
