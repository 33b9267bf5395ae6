/*
 * Rounds a block inward to whole pages and hands that range to madvise, asking for huge-page
 * backing or for the pages to be mapped in writable at once; where the advice constant is not
 * defined, each function does nothing.
 */
#include "OrvoCollectorKit/Wire/HugePages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace orvo {

void adviseHugePages(void* p, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    // Begin rounds up and the end down to 2 MiB: begin 1 MiB with size 3 MiB gives first 2 MiB and
    // last 4 MiB, so one huge page.
    const std::uintptr_t first = (begin + hugePageSize - 1) & ~(std::uintptr_t{hugePageSize} - 1);
    const std::uintptr_t last = (begin + size) & ~(std::uintptr_t{hugePageSize} - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)size;
#endif
}

void populatePages(void* p, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
    const long page = ::sysconf(_SC_PAGESIZE);
    // With no page size to round by, nothing is asked.
    if (page <= 0) return;
    const auto pageSize = static_cast<std::uintptr_t>(page);
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + pageSize - 1) & ~(pageSize - 1);
    const std::uintptr_t last = (begin + size) & ~(pageSize - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)size;
#endif
}

}  // namespace orvo
