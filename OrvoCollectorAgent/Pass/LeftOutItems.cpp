#include "OrvoCollectorAgent/Pass/LeftOutItems.h"

#include <array>
#include <utility>

namespace orvo::collect {

namespace {

// Enough to find them; the rest are counted.
constexpr std::size_t namedAtMost = 5;

}  // namespace

std::vector<std::string> leftOutLines(const std::vector<ManifestEntry>& entries) {
    const std::array<std::pair<EntryFlag, const char*>, 2> reasons{{
        {EntryFlag::oversize, "Left out, too large for the firm's limits: "},
        {EntryFlag::refused, "Left out, could not be read: "},
    }};
    std::vector<std::string> lines;
    for (const auto& [flag, lead] : reasons) {
        std::vector<std::string> paths;
        std::size_t count = 0;
        for (const ManifestEntry& entry : entries) {
            if (!entry.hasFlag(flag)) continue;
            ++count;
            if (paths.size() < namedAtMost) paths.push_back(entry.locator);
        }
        if (count == 0) continue;
        std::string line = lead;
        for (std::size_t i = 0; i < paths.size(); ++i) line += (i == 0 ? "" : ", ") + paths[i];
        if (count > paths.size()) line += " and " + std::to_string(count - paths.size()) + " more";
        lines.push_back(line + ".");
    }
    return lines;
}

}  // namespace orvo::collect
