#pragma once
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvo {

// An allocator that wipes every block before giving it back, so a container of
// secrets leaves no copy behind in freed memory, not even the old blocks a
// growing string or vector moves away from. `Upstream` does the allocating.
template <class T, class Upstream = std::allocator<T>>
class WipingAllocator {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = WipingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
    };

    WipingAllocator() = default;
    explicit WipingAllocator(const Upstream& upstream) : upstream_(upstream) {}
    template <class U, class V>
    WipingAllocator(const WipingAllocator<U, V>& other) noexcept : upstream_(other.upstream()) {}

    T* allocate(std::size_t n) { return std::allocator_traits<Upstream>::allocate(upstream_, n); }
    void deallocate(T* p, std::size_t n) noexcept {
        if (p && n) OPENSSL_cleanse(static_cast<void*>(p), n * sizeof(T));
        std::allocator_traits<Upstream>::deallocate(upstream_, p, n);
    }

    const Upstream& upstream() const noexcept { return upstream_; }

    template <class U, class V>
    friend bool operator==(const WipingAllocator& a, const WipingAllocator<U, V>& b) noexcept {
        return a.upstream_ == b.upstream();
    }

private:
    [[no_unique_address]] Upstream upstream_;
};

// Text whose every heap block is wiped when it is freed.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
// Bytes whose every heap block is wiped when it is freed.
using WipingBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace orvo
