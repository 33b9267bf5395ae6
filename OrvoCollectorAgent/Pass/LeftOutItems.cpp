#include "OrvoCollectorAgent/Pass/LeftOutItems.h"

#include <utility>

namespace orvo::collect {

namespace {

// Enough to find them; the rest are counted.
constexpr std::size_t namedAtMost = 5;

constexpr std::array<std::pair<EntryFlag, const char*>, 2> leftOutReasons{{
    {EntryFlag::oversize, "Left out, too large for the firm's limits: "},
    {EntryFlag::refused, "Left out, could not be read: "},
}};

}  // namespace

void LeftOutTally::add(const ManifestEntry& entry) {
    for (std::size_t i = 0; i < leftOutReasons.size(); ++i) {
        if (!entry.hasFlag(leftOutReasons[i].first)) continue;
        Reason& reason = reasons_[i];
        ++reason.count;
        if (reason.paths.size() < namedAtMost) reason.paths.push_back(entry.locator);
    }
}

std::vector<std::string> LeftOutTally::lines() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < leftOutReasons.size(); ++i) {
        const Reason& reason = reasons_[i];
        if (reason.count == 0) continue;
        std::string line = leftOutReasons[i].second;
        for (std::size_t p = 0; p < reason.paths.size(); ++p) line += (p == 0 ? "" : ", ") + reason.paths[p];
        if (reason.count > reason.paths.size()) line += " and " + std::to_string(reason.count - reason.paths.size()) + " more";
        lines.push_back(line + ".");
    }
    return lines;
}

std::vector<std::string> leftOutLines(const std::vector<ManifestEntry>& entries) {
    LeftOutTally tally;
    for (const ManifestEntry& entry : entries) tally.add(entry);
    return tally.lines();
}

}  // namespace orvo::collect
