// The HTML stripper on hostile bytes: script and style skipped, entities
// decoded; nothing may crash and the text never outgrows its input by much.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvoCollectorAgent/Index/HTMLText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = orvo::HTMLText::strip(std::string_view(reinterpret_cast<const char*>(data), size));
    if (text.size() > 4 * size + 16) __builtin_trap();
    return 0;
}
