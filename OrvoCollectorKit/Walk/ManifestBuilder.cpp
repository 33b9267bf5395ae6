/*
 * Splits a walk's manifest entries into parts that respect a byte limit and an entry limit, and
 * builds each part's body. plan() reads the entries through a stream and sizes each from its
 * canonical JSON with ordinal 0. It groups entries linked by parent ids into families that are
 * never split, then packs families greedily into parts described as runs of positions. build()
 * turns those runs into entry lists. part() and partHeader() number each part's entries from 0 and
 * fill in the walk header.
 */
#include "OrvoCollectorKit/Walk/ManifestBuilder.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"

namespace orvo {

namespace {

// familyTooLarge messages also give the family's entry count; entryTooLarge ones give only the
// position.
std::string describe(ManifestBuilder::BuildError::Case c, std::int64_t index, std::int64_t entries) {
    if (c == ManifestBuilder::BuildError::Case::entryTooLarge)
        return "manifest entry " + std::to_string(index) + " does not fit into a manifest";
    return "family of " + std::to_string(entries) + " entries at " + std::to_string(index) +
           " does not fit into a manifest";
}

// Decimal width of a non-negative ordinal.
std::int64_t digits(std::int64_t n) {
    // Starting at 1 makes 0 one digit wide; for example, 1234 divides three times and gives 4.
    std::int64_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// Canonical bytes of the entry with ordinal 0.
std::int64_t baseLength(const ManifestEntry& entry) {
    // The ordinal is forced to 0, so every base length counts exactly one digit for it. Callers
    // add the real width separately.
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

// This equals what plan() charges for an entry: its base length plus the width of its ordinal. For
// example, base 120 at ordinal 42 gives 120 - 1 + 2 + 1 = 122.
std::int64_t ManifestBuilder::entrySize(const ManifestEntry& entry, std::int64_t ordinal) {
    // The ordinal is the only member that changes with the position; its
    // decimal width replaces the single digit of 0.
    return baseLength(entry) - 1 + (ordinal < 0 ? digits(-(ordinal + 1)) + 1 : digits(ordinal)) + 1;
}

// Sizes a header with no entries from wide placeholder values: the largest int32 index, the
// largest JSON-safe sequence, a 64-character digest, fixed-width timestamps, completedAt present
// and final false. This lets one figure stand for the header of any part. The current time only
// serves to give the UUIDs their usual length.
std::int64_t ManifestBuilder::headerSize() const {
    const auto now = std::chrono::system_clock::now();
    WalkInfo walk{UUIDv7::string(now), 2147483647, false, "0000-00-00T00:00:00.000000000Z",
                  "0000-00-00T00:00:00.000000000Z"};
    ManifestBody placeholder(kind, UUIDv7::string(now), deviceID, holding, JCS::maxSafeInteger, std::string(64, 'f'),
                             std::move(walk), scope, collector, std::nullopt, {});
    return static_cast<std::int64_t>(JCS::encodeCanonical(placeholder).size());
}

// Parts list families one after another, so a part's entries follow plan order rather than
// strictly ascending positions. No entries give one empty part.
std::vector<std::vector<ManifestEntry>> ManifestBuilder::build(const std::vector<ManifestEntry>& entries) const {
    const PartPlan planned = plan([&entries](const std::function<void(const ManifestEntry&)>& visit) {
        for (const ManifestEntry& entry : entries) visit(entry);
    });
    std::vector<std::vector<ManifestEntry>> parts;
    parts.reserve(planned.parts.size());
    for (const auto& runs : planned.parts) {
        auto& part = parts.emplace_back();
        for (const Run& run : runs)
            for (std::int64_t i = run.first; i <= run.last; ++i) part.push_back(entries[static_cast<std::size_t>(i)]);
    }
    return parts;
}

// The stream is replayed when any entry names a parent. It must yield the same entries in the same
// order each time, because second-pass positions index the first pass.
ManifestBuilder::PartPlan ManifestBuilder::plan(const EntryStream& each) const {
    const std::int64_t header = headerSize();
    const std::int64_t maxBytes = limits.maxManifestBytes;
    const std::int64_t maxEntries = limits.maxManifestEntries;

    // Sizes: each entry's canonical text once; an entry alone in a part
    // carries ordinal 0. The parents named, by the positions naming them.
    std::vector<std::int64_t> base;
    std::vector<std::pair<std::int64_t, std::string>> named;
    each([&](const ManifestEntry& entry) {
        const auto i = static_cast<std::int64_t>(base.size());
        const std::int64_t size = baseLength(entry);
        // header + size + 1 is the header plus entrySize at ordinal 0. An entry that fails this
        // cannot fit even alone in a part, so it fails at once with its position.
        if (header + size + 1 > maxBytes) throw BuildError::entryTooLarge(i);
        base.push_back(size);
        if (entry.parentEntryId) named.emplace_back(i, *entry.parentEntryId);
    });
    const auto n = static_cast<std::int64_t>(base.size());

    // Families: the root of each entry by its parent chain (first occurrence
    // of an id wins). Only entries that name a parent have one of their own;
    // every other entry is its own root.
    std::unordered_map<std::int64_t, std::int64_t> parentOf;
    // Maps each named parent id to the first position whose entryId equals it; -1 means not yet
    // seen.
    if (!named.empty()) {
        std::unordered_map<std::string, std::int64_t> position;
        for (const auto& [child, parent] : named) position.emplace(parent, -1);
        std::int64_t i = 0;
        each([&](const ManifestEntry& entry) {
            if (auto found = position.find(entry.entryId); found != position.end() && found->second < 0)
                found->second = i;
            ++i;
        });
        // A parent id that no entry carries stays -1, so its child gets no parent and remains its
        // own root.
        for (const auto& [child, parent] : named)
            if (const std::int64_t at = position.at(parent); at >= 0) parentOf.emplace(child, at);
    }
    std::unordered_map<std::int64_t, std::int64_t> rootOf;
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> members;  // of roots with a child
    // Each child climbs parentOf until it reaches an entry with no parent, and visited stops the
    // climb on a cycle. Example: if 5 names 2 and 2 names 0, both 5 and 2 get root 0, and
    // members[0] becomes {5, 2}.
    for (const auto& [child, ignored] : parentOf) {
        std::int64_t current = child;
        std::unordered_set<std::int64_t> visited{child};
        for (;;) {
            const auto found = parentOf.find(current);
            if (found == parentOf.end()) break;
            if (!visited.insert(found->second).second) break;  // a cycle
            current = found->second;
        }
        rootOf.emplace(child, current);
        members[current].push_back(child);
    }
    // A root with no parent of its own is not yet in its family, so it is added here. Sorting then
    // puts the smallest position first, and that is where the whole family is packed: {5, 2}
    // becomes {0, 2, 5}.
    for (auto& [root, family] : members) {
        if (!rootOf.contains(root)) family.push_back(root);
        std::sort(family.begin(), family.end());
    }

    // Packing, greedy, family by family in the order of their first members,
    // with the ordinals the members will carry.
    PartPlan planned;
    // One part starts open, so zero entries still yield one empty part. running counts the open
    // part's bytes, header included, and filled counts its entries.
    planned.entries = n;
    planned.parts.emplace_back();
    std::int64_t running = header;
    std::int64_t filled = 0;
    // Extends the last run when the position directly follows it; otherwise it starts a new run.
    // For example, 4, 5, 6, 9 give runs 4–6 and 9–9.
    const auto add = [&](std::int64_t position) {
        auto& runs = planned.parts.back();
        if (!runs.empty() && runs.back().last + 1 == position)
            runs.back().last = position;
        else
            runs.push_back({position, position});
    };
    for (std::int64_t i = 0; i < n; ++i) {
        const auto linked = rootOf.find(i);
        const std::int64_t root = linked == rootOf.end() ? i : linked->second;
        const auto found = members.find(root);
        // An entry with no family is treated as a one-element family over i itself.
        const std::span<const std::int64_t> family =
            found == members.end() ? std::span<const std::int64_t>(&i, 1) : std::span<const std::int64_t>(found->second);
        if (family.front() != i) continue;  // placed with its first member

        const auto count = static_cast<std::int64_t>(family.size());
        std::int64_t bytes = 0;
        for (const std::int64_t member : family) bytes += base[static_cast<std::size_t>(member)];
        // Members will carry ordinals filled through filled + count - 1, the same numbers part()
        // assigns by position, so their widths are counted from there.
        const auto sizeAt = [&](std::int64_t first) { return bytes + ordinalWidths(first, count); };
        // Families are never split, so one that exceeds the entry limit or cannot fit an empty
        // part fails.
        if (count > maxEntries || header + sizeAt(0) > maxBytes) throw BuildError::familyTooLarge(i, count);
        // An empty part skips this check, because the line above proved the family fits there.
        // Example: with header 200, limit 1000 and running at 900, two 40-byte members at filled 8
        // cost 80 + 1 + 1 = 82, and 982 still fits.
        if (filled > 0 && (filled + count > maxEntries || running + sizeAt(filled) > maxBytes)) {
            planned.parts.emplace_back();
            running = header;
            filled = 0;
        }
        running += sizeAt(filled);
        filled += count;
        for (const std::int64_t member : family) add(member);
    }
    return planned;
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
    // Ordinals become positions within this part, whatever the entries carried before. The digest
    // is taken over the numbered copy before that copy moves into the body.
    std::vector<ManifestEntry> numbered = entries;
    for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i].ordinal = static_cast<std::int64_t>(i);
    ManifestBody body = partHeader(index, count, walkID, startedAt, completedAt, sequence, std::move(previousDigest),
                                   std::move(manifestID));
    body.entriesSha256 = CollectorDigest::entriesDigest(numbered);
    body.entries = std::move(numbered);
    return body;
}

ManifestBody ManifestBuilder::partHeader(std::int64_t index, std::int64_t count, const std::string& walkID,
                                         const std::string& startedAt, const std::string& completedAt,
                                         std::int64_t sequence, std::optional<std::string> previousDigest,
                                         std::string manifestID) const {
    // Only the part at index count - 1 is final and carries completedAt. For example, with count
    // 3, part 2 has it and parts 0 and 1 do not.
    const bool final = index == count - 1;
    WalkInfo walk{walkID, index, final, startedAt, final ? std::optional<std::string>(completedAt) : std::nullopt};
    return ManifestBody(kind, std::move(manifestID), deviceID, holding, sequence, std::move(previousDigest),
                        std::move(walk), scope, collector, std::nullopt, {});
}

}  // namespace orvo
