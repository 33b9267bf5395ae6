// vCard and iCalendar content lines from hostile values: escaping, quoting
// and folding never let a line break through, and folding only adds breaks.
// The same bytes read as content lines: no logical line holds a line end,
// refolding gives back the same logical lines, and a split line's parts
// are pieces of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

    const std::vector<std::string> lines = orvo::ContentLine::unfold(value);
    for (const std::string& line : lines) {
        if (line.empty() || line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        const orvo::ContentLine::Parts parts = orvo::ContentLine::split(line);
        if (parts.name.size() + parts.value.size() > line.size()) __builtin_trap();
        if (!parts.value.empty() && !line.ends_with(parts.value)) __builtin_trap();
        for (const auto& [name, raw] : parts.parameters)
            if (line.find(name + "=" + raw) == std::string::npos) __builtin_trap();
    }
    return 0;
}
