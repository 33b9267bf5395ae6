#pragma once
#include <cstddef>

namespace orvo {

// Asks that the whole 2 MiB pages inside [p, p + size) be backed by huge
// pages. A hint only, to be given before the memory is first written: on
// virtual machines every first touch of a small page is a costly fault, and a
// large block written once from start to end takes one fault per 2 MiB instead
// of one per 4 KiB.
void adviseHugePages(void* p, std::size_t size) noexcept;

// Maps [p, p + size) in, writable, in one call where the system can
// (Linux 5.14 and later), for memory about to be written in full:
// one call instead of a fault per small page where huge pages are refused.
// Nothing happens where it cannot; the memory is mapped in as it is touched.
void populatePages(void* p, std::size_t size) noexcept;

// The size of a huge page that `adviseHugePages` asks for.
inline constexpr std::size_t hugePageSize = std::size_t{2} << 20;

}  // namespace orvo
