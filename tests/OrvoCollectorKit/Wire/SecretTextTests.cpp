/*
 * Checks that SecretText keeps its text through copies and moves, empties the moved-from object,
 * and shows the text only through reveal. Compile-time checks make sure it cannot be streamed or
 * converted to std::string. WipingAllocator is checked by wrapping a counting allocator that
 * inspects each block as it is freed. A plain string and vector leave their bytes behind, while
 * the wrapped ones must zero every block, including those given up as the containers grow.
 */
#include "OrvoCollectorKit/Wire/SecretText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "OrvoCollectorKit/Wire/WipingAllocator.h"

namespace orvo {
namespace {

// True when out << value compiles, so the static_assert below breaks the build if an output
// operator for SecretText is added.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };

static_assert(!Streamable<SecretText>, "a secret must not be printable");
static_assert(!std::is_convertible_v<SecretText, std::string>, "a secret must not turn into text silently");

TEST(SecretText, KeepsItsTextThroughCopiesAndMovesAndEmptiesTheSource) {
    SecretText a("bearer-credential");
    SecretText copy = a;
    EXPECT_EQ(copy, a);
    SecretText moved = std::move(a);
    EXPECT_EQ(moved.reveal(), "bearer-credential");
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the source is wiped on purpose
    SecretText assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.reveal(), "bearer-credential");
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_NE(assigned, SecretText("other"));
}

// The allocator under test hands its blocks back here, which counts those
// that still hold a non-zero byte.
struct FreedBlocks {
    static inline int freed = 0;
    static inline int dirty = 0;
};
template <class T>
struct CheckingAllocator {
    using value_type = T;
    CheckingAllocator() = default;
    template <class U>
    CheckingAllocator(const CheckingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    // Looks at the block before handing it back, so it sees whatever the wrapping allocator left
    // in it; any non-zero byte makes the block dirty.
    void deallocate(T* p, std::size_t n) noexcept {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        ++FreedBlocks::freed;
        if (std::any_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b != 0; })) ++FreedBlocks::dirty;
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const CheckingAllocator<U>&) const noexcept { return true; }
};

template <class Allocator>
std::pair<int, int> growAndDrop() {
    // The counters are static and shared, so they are reset here to keep the plain run and the
    // wiping run apart.
    FreedBlocks::freed = FreedBlocks::dirty = 0;
    {
        std::basic_string<char, std::char_traits<char>, Allocator> text;
        for (int i = 0; i < 2000; ++i) text.push_back(static_cast<char>('a' + i % 26));  // moves block to block
        // The vector rebinds the same allocator to bytes, so its blocks also pass through the
        // check.
        std::vector<std::uint8_t, typename std::allocator_traits<Allocator>::template rebind_alloc<std::uint8_t>> bytes;
        // Bytes start at 1 and letters are non-zero, so every filled block counts as dirty unless
        // it was wiped.
        for (int i = 0; i < 2000; ++i) bytes.push_back(static_cast<std::uint8_t>(1 + i % 200));
    }
    return {FreedBlocks::freed, FreedBlocks::dirty};
}

TEST(WipingAllocator, WipesEveryBlockItFreesTheOutgrownOnesIncluded) {
    const auto [plainFreed, plainDirty] = growAndDrop<CheckingAllocator<char>>();
    EXPECT_GT(plainFreed, 10);
    // Every block is dirty in the plain run, which shows the check can detect leftover bytes.
    EXPECT_EQ(plainDirty, plainFreed);  // the check sees what a plain allocator leaves
    const auto [freed, dirty] = growAndDrop<WipingAllocator<char, CheckingAllocator<char>>>();
    // The number of frees is unchanged, so wrapping alters only what a block holds when it is
    // freed, not the allocation pattern.
    EXPECT_EQ(freed, plainFreed);
    EXPECT_EQ(dirty, 0);
}

TEST(SecretText, TakesItsTextFromALinkOrAStringAndShowsItOnlyThroughReveal) {
    static constexpr char text[] = "xzr_token-from-a-longer-buffer";
    // Five characters from offset 4 give "token", so the length bounds the text rather than a
    // terminator.
    const SecretText fromBuffer(text + 4, 5);
    EXPECT_EQ(fromBuffer.reveal(), "token");
    EXPECT_EQ(SecretText(std::string(text)).reveal(), text);
    EXPECT_TRUE(SecretText().empty());
}

}  // namespace
}  // namespace orvo
