// The OpenDocument content reader on hostile XML: bounded by its limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvoCollectorAgent/Index/ODTText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t limit = 1 << 16;
    const std::string text =
        orvo::ODTText::text(std::string_view(reinterpret_cast<const char*>(data), size), limit);
    if (text.size() > size + limit) __builtin_trap();
    return 0;
}
