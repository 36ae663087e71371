#ifndef VORDA_TESTS_REPLACED_OPERATOR_NEW_H
#define VORDA_TESTS_REPLACED_OPERATOR_NEW_H

// Replaces the global operator new and delete of the test program, so that a test can count the
// allocations of a piece of code or make one allocation fail.
//
// A replacement of operator new may be defined only once in a program and never inline: include
// this header in exactly one source file of a test executable (its *_test.cpp). The controls are
// off by default, and then every allocation behaves as the standard one.

#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace vorda_test {

// While not 0, the next allocation of exactly this many bytes fails once (std::bad_alloc, or a
// null pointer from the nothrow forms), and the size goes back to 0.
inline std::atomic<std::size_t> g_failingAllocationSize{0};

// While counting is on, every allocation adds one to g_allocations.
inline std::atomic<bool> g_countAllocations{false};
inline std::atomic<long> g_allocations{0};

namespace replaced_operator_new {

// The memory for size bytes, or null when it is the armed failure or malloc fails.
inline void* allocate(std::size_t size) {
    std::size_t armed = size;
    if (size != 0 && g_failingAllocationSize.compare_exchange_strong(armed, 0)) {
        return nullptr;
    }
    if (g_countAllocations.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return malloc(size != 0 ? size : 1);
}

}  // namespace replaced_operator_new
}  // namespace vorda_test

void* operator new(std::size_t size) {
    void* memory = vorda_test::replaced_operator_new::allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return vorda_test::replaced_operator_new::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return vorda_test::replaced_operator_new::allocate(size);
}
// The replaced operator new allocates with malloc, so free is the matching release; g++ cannot
// see that across the replacement and warns about a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept {
    free(memory);
}
void operator delete[](void* memory) noexcept {
    free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    free(memory);
}

#endif
