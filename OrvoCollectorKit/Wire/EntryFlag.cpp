/*
 * Converts each entry flag to its text and back, and orders flags by that text.
 */
#include "OrvoCollectorKit/Wire/EntryFlag.h"

namespace orvo {

std::string_view text(EntryFlag flag) noexcept {
    switch (flag) {
        case EntryFlag::dataless: return "dataless";
        case EntryFlag::unstable: return "unstable";
        case EntryFlag::refused: return "refused";
        case EntryFlag::oversize: return "oversize";
        case EntryFlag::symlink: return "symlink";
        case EntryFlag::derived: return "derived";
    }
    // Reached only for a value outside the six enumerators.
    return "dataless";
}

std::optional<EntryFlag> entryFlagFromText(std::string_view value) noexcept {
    for (EntryFlag f : allEntryFlags)
        if (text(f) == value) return f;
    return std::nullopt;
}

// Byte order of the texts differs from declaration order: dataless < derived < oversize < refused
// < symlink < unstable.
bool rawTextLess(EntryFlag a, EntryFlag b) noexcept { return text(a) < text(b); }

}  // namespace orvo
