// The RTF reader on hostile bytes: any input gives text (possibly empty);
// nothing may crash or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OrvoCollectorAgent/Index/RTFText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = orvo::RTFText::text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (text.size() > 4 * size + 16) __builtin_trap();
    return 0;
}
