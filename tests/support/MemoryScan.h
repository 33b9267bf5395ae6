#pragma once
// Looks for a byte string in this process's own memory: every private
// writable mapping (heap, anonymous mappings, stacks, libraries' data),
// including blocks that were freed and not reused, which the address
// sanitizer keeps aside unchanged for a while. That makes a secret left
// behind by any library visible, whoever allocated it and however.
// Pages are read through /proc/self/mem, so a page that cannot be read is
// passed over rather than faulted on. Header-only.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::test {

// The addresses where `text` lies in the process's memory, except the one at
// `except` (the live copy the caller searches with). Mappings of a gigabyte
// and more are the sanitizers' shadow memory (reserved address space, mostly
// never touched, holding no program data) and are passed over.
inline std::vector<std::uintptr_t> addressesHolding(std::string_view text, const void* except = nullptr) {
    if (text.empty()) throw std::invalid_argument("nothing to look for");
    struct Range {
        std::uintptr_t begin, end;
    };
    std::vector<Range> ranges;
    {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream fields(line);
            std::string span, perms;
            fields >> span >> perms;
            const auto dash = span.find('-');
            if (dash == std::string::npos || perms.size() < 4) continue;
            if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
            const Range r{std::stoull(span.substr(0, dash), nullptr, 16), std::stoull(span.substr(dash + 1), nullptr, 16)};
            if (r.end - r.begin >= (std::uintptr_t{1} << 30)) continue;
            ranges.push_back(r);
        }
    }
    if (ranges.empty()) throw std::runtime_error("no readable memory listed in /proc/self/maps");

    // The reading buffer is mapped after the list was taken, so it is never read itself.
    constexpr std::size_t chunk = 1 << 20;
    void* mapped = ::mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("no memory for the reading buffer");
    const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ::munmap(mapped, chunk);
        throw std::runtime_error("cannot open /proc/self/mem");
    }
    auto* buffer = static_cast<char*>(mapped);
    std::vector<std::uintptr_t> found;
    bool readAny = false;
    for (const Range& r : ranges) {
        std::uintptr_t at = r.begin;
        while (at < r.end) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(chunk, r.end - at));
            const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(at));
            if (got <= 0) {
                at = (at | 4095) + 1;  // an unreadable page: on to the next one
                continue;
            }
            readAny = true;
            const std::string_view seen(buffer, static_cast<std::size_t>(got));
            for (auto k = seen.find(text); k != std::string_view::npos; k = seen.find(text, k + 1))
                if (at + k != reinterpret_cast<std::uintptr_t>(except)) found.push_back(at + k);
            // Overlap the next read so that a copy across the boundary is seen.
            const auto step = static_cast<std::uintptr_t>(got);
            at += step < text.size() || at + step >= r.end ? step : step - (text.size() - 1);
        }
    }
    ::close(fd);
    std::memset(buffer, 0, chunk);
    ::munmap(mapped, chunk);
    if (!readAny) throw std::runtime_error("no memory could be read through /proc/self/mem");
    return found;
}

}  // namespace orvo::test
