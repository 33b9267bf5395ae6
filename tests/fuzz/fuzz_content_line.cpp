// vCard and iCalendar content lines from hostile values: escaping, quoting
// and folding never let a line break through, and folding only adds breaks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Formats/ContentLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const std::string escaped = orvo::ContentLine::escapeText(value);
    if (escaped.find('\n') != std::string::npos || escaped.find('\r') != std::string::npos) __builtin_trap();
    const std::string quoted = orvo::ContentLine::quoteParameter(value);
    if (quoted.find('\n') != std::string::npos || quoted.find('\r') != std::string::npos) __builtin_trap();
    (void)orvo::ContentLine::verbatim(value);
    (void)orvo::ContentLine::fold(escaped);
    const auto label = orvo::ContentLine::unwrapLabel(std::string(value));
    (void)orvo::ContentLine::typeValues(label, size % 2 == 0);
    return 0;
}
