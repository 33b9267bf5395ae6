#include "OrvoCollectorKit/Walk/ManifestBuilder.h"

#include <unordered_map>
#include <unordered_set>

#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"

namespace orvo {

namespace {

std::string describe(ManifestBuilder::BuildError::Case c, std::int64_t index, std::int64_t entries) {
    if (c == ManifestBuilder::BuildError::Case::entryTooLarge)
        return "manifest entry " + std::to_string(index) + " does not fit into a manifest";
    return "family of " + std::to_string(entries) + " entries at " + std::to_string(index) +
           " does not fit into a manifest";
}

// Decimal width of a non-negative ordinal.
std::int64_t digits(std::int64_t n) {
    std::int64_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// Canonical bytes of the entry with ordinal 0.
std::int64_t baseLength(const ManifestEntry& entry) {
    JSONValue value = entry.toJSON();
    value.asObject().set("ordinal", JSONValue(0));
    return static_cast<std::int64_t>(JCS::canonicalString(JCS::strictValue(std::move(value))).size());
}

// Width of the ordinals first ... first + count - 1.
std::int64_t ordinalWidths(std::int64_t first, std::int64_t count) {
    std::int64_t total = 0;
    for (std::int64_t k = 0; k < count; ++k) total += digits(first + k);
    return total;
}

}  // namespace

ManifestBuilder::BuildError::BuildError(Case c, std::int64_t index, std::int64_t entries)
    : std::runtime_error(describe(c, index, entries)), case_(c), index_(index), entries_(entries) {}

ManifestBuilder::BuildError ManifestBuilder::BuildError::entryTooLarge(std::int64_t index) {
    return BuildError(Case::entryTooLarge, index, 0);
}

ManifestBuilder::BuildError ManifestBuilder::BuildError::familyTooLarge(std::int64_t index, std::int64_t entries) {
    return BuildError(Case::familyTooLarge, index, entries);
}

std::int64_t ManifestBuilder::entrySize(const ManifestEntry& entry, std::int64_t ordinal) {
    // The ordinal is the only member that changes with the position; its
    // decimal width replaces the single digit of 0.
    return baseLength(entry) - 1 + (ordinal < 0 ? digits(-(ordinal + 1)) + 1 : digits(ordinal)) + 1;
}

std::int64_t ManifestBuilder::headerSize() const {
    const auto now = std::chrono::system_clock::now();
    WalkInfo walk{UUIDv7::string(now), 2147483647, false, "0000-00-00T00:00:00.000000000Z",
                  "0000-00-00T00:00:00.000000000Z"};
    ManifestBody placeholder(kind, UUIDv7::string(now), deviceID, holding, JCS::maxSafeInteger, std::string(64, 'f'),
                             std::move(walk), scope, collector, std::nullopt, {});
    return static_cast<std::int64_t>(JCS::encodeCanonical(placeholder).size());
}

std::vector<std::vector<ManifestEntry>> ManifestBuilder::build(const std::vector<ManifestEntry>& entries) const {
    const std::int64_t header = headerSize();
    const std::int64_t maxBytes = limits.maxManifestBytes;
    const std::int64_t maxEntries = limits.maxManifestEntries;
    const std::size_t n = entries.size();

    // Sizes: each entry's canonical text once; an entry alone in a part carries ordinal 0.
    std::vector<std::int64_t> base(n);
    for (std::size_t i = 0; i < n; ++i) {
        base[i] = baseLength(entries[i]);
        if (header + base[i] + 1 > maxBytes) throw BuildError::entryTooLarge(static_cast<std::int64_t>(i));
    }

    // Families: the root of each entry by its parent chain (first occurrence of an id wins).
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) index.emplace(entries[i].entryId, i);
    std::vector<std::vector<std::size_t>> families;
    std::unordered_map<std::size_t, std::size_t> familyOfRoot;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t current = i;
        std::unordered_set<std::size_t> visited{i};
        for (;;) {
            const auto& parent = entries[current].parentEntryId;
            if (!parent) break;
            auto found = index.find(*parent);
            if (found == index.end()) break;
            if (!visited.insert(found->second).second) break;  // a cycle
            current = found->second;
        }
        auto [it, opened] = familyOfRoot.emplace(current, families.size());
        if (opened) families.emplace_back();
        families[it->second].push_back(i);
    }

    // Packing, greedy, with the ordinals the members will carry.
    std::vector<std::vector<ManifestEntry>> parts(1);
    std::int64_t running = header;
    for (const auto& family : families) {
        const auto count = static_cast<std::int64_t>(family.size());
        std::int64_t bytes = 0;
        for (std::size_t member : family) bytes += base[member];
        const auto sizeAt = [&](std::int64_t first) { return bytes + ordinalWidths(first, count); };
        if (count > maxEntries || header + sizeAt(0) > maxBytes)
            throw BuildError::familyTooLarge(static_cast<std::int64_t>(family.front()), count);
        auto filled = static_cast<std::int64_t>(parts.back().size());
        if (filled > 0 && (filled + count > maxEntries || running + sizeAt(filled) > maxBytes)) {
            parts.emplace_back();
            running = header;
            filled = 0;
        }
        running += sizeAt(filled);
        for (std::size_t member : family) parts.back().push_back(entries[member]);
    }
    return parts;
}

ManifestBody ManifestBuilder::part(std::int64_t index, std::int64_t count, const std::vector<ManifestEntry>& entries,
                                   const WalkResult& walk, std::int64_t sequence,
                                   std::optional<std::string> previousDigest, std::string manifestID) const {
    return part(index, count, entries, walk.walkID, walk.startedAt, walk.completedAt, sequence,
                std::move(previousDigest), std::move(manifestID));
}

ManifestBody ManifestBuilder::part(std::int64_t index, std::int64_t count, const std::vector<ManifestEntry>& entries,
                                   const std::string& walkID, const std::string& startedAt,
                                   const std::string& completedAt, std::int64_t sequence,
                                   std::optional<std::string> previousDigest, std::string manifestID) const {
    std::vector<ManifestEntry> numbered = entries;
    for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i].ordinal = static_cast<std::int64_t>(i);
    const bool final = index == count - 1;
    WalkInfo walk{walkID, index, final, startedAt, final ? std::optional<std::string>(completedAt) : std::nullopt};
    return ManifestBody(kind, std::move(manifestID), deviceID, holding, sequence, std::move(previousDigest),
                        std::move(walk), scope, collector, std::nullopt, std::move(numbered));
}

}  // namespace orvo
