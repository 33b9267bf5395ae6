#pragma once
// Replaces the program's global operator new and delete to observe the heap:
// make one large allocation fail, or count freed blocks that still hold a
// given byte pattern (a secret freed without being wiped). Include it in any
// file of a test program; the replacements are weak, so the files of one
// program share a single copy, which serves the whole program. Blocks come from
// malloc, so the address sanitizer still sees them.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace orvo::test::heap {

inline std::atomic<std::size_t> failAtLeast{0};  // 0: off
inline std::atomic<bool> watching{false};
inline char pattern[128];
inline std::size_t patternSize = 0;
inline std::atomic<int> unwipedFrees{0};

// The next allocation of at least `bytes` throws std::bad_alloc (once).
inline void failNextAllocationOfAtLeast(std::size_t bytes) { failAtLeast = bytes; }

// From now on, every freed block that holds `text` is counted.
inline void watchFreesFor(std::string_view text) {
    patternSize = std::min(text.size(), sizeof pattern);
    std::memcpy(pattern, text.data(), patternSize);
    unwipedFrees = 0;
    watching = true;
}
// Stops watching and returns how many freed blocks held the text.
inline int stopWatching() {
    watching = false;
    return unwipedFrees.load();
}

inline void* allocate(std::size_t size) {
    std::size_t threshold = failAtLeast.load();
    if (threshold != 0 && size >= threshold && failAtLeast.compare_exchange_strong(threshold, 0))
        throw std::bad_alloc();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    return p;
}

inline void release(void* p, std::size_t size) noexcept {
    if (!p) return;
    if (watching && patternSize > 0) {
        const std::size_t n = size ? size : malloc_usable_size(p);
        const auto* bytes = static_cast<const char*>(p);
        if (std::search(bytes, bytes + n, pattern, pattern + patternSize) != bytes + n) ++unwipedFrees;
    }
    std::free(p);
}

}  // namespace orvo::test::heap

__attribute__((weak)) void* operator new(std::size_t size) { return orvo::test::heap::allocate(size); }
__attribute__((weak)) void* operator new[](std::size_t size) { return orvo::test::heap::allocate(size); }
__attribute__((weak)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return orvo::test::heap::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
__attribute__((weak)) void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return orvo::test::heap::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
__attribute__((weak)) void operator delete(void* p) noexcept { orvo::test::heap::release(p, 0); }
__attribute__((weak)) void operator delete[](void* p) noexcept { orvo::test::heap::release(p, 0); }
__attribute__((weak)) void operator delete(void* p, std::size_t size) noexcept { orvo::test::heap::release(p, size); }
__attribute__((weak)) void operator delete[](void* p, std::size_t size) noexcept { orvo::test::heap::release(p, size); }
__attribute__((weak)) void operator delete(void* p, const std::nothrow_t&) noexcept { orvo::test::heap::release(p, 0); }
__attribute__((weak)) void operator delete[](void* p, const std::nothrow_t&) noexcept { orvo::test::heap::release(p, 0); }
