#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Walk/Walker.h"
#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/ManifestBody.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"
#include "OrvoCollectorKit/Wire/ManifestHeader.h"

namespace orvo {

// Splits a walk's entries into manifest parts within the server's limits on
// entries and bytes, keeps every item with the items derived from it (a family,
// linked by `parent_entry_id`) in one part, and makes each part's unsigned
// body. Pure: reads no files, keeps no state.
//
// Sizes are UTF-8 bytes of canonical JSON. Every entry is measured with the
// ordinal it will carry in its part (ordinals restart at 0 in every part and
// grow wider), so no part's body exceeds `max_manifest_bytes` once renumbered,
// whatever ordinals the producers gave.
struct ManifestBuilder {
    CollectorLimits limits;  // max_manifest_entries and max_manifest_bytes are read
    std::string deviceID;
    Holding holding;
    ScopeRef scope;
    CollectorInfo collector;
    std::string kind;

    class BuildError : public std::runtime_error {
    public:
        enum class Case { entryTooLarge, familyTooLarge };

        // The entry at this input position does not fit into a manifest even alone.
        static BuildError entryTooLarge(std::int64_t index);
        // A family does not fit into one manifest: its lowest input position and its size.
        static BuildError familyTooLarge(std::int64_t index, std::int64_t entries);

        Case errorCase() const noexcept { return case_; }
        std::int64_t index() const noexcept { return index_; }
        std::int64_t entries() const noexcept { return entries_; }  // familyTooLarge only

        friend bool operator==(const BuildError& a, const BuildError& b) {
            return a.case_ == b.case_ && a.index_ == b.index_ && a.entries_ == b.entries_;
        }

    private:
        BuildError(Case c, std::int64_t index, std::int64_t entries);
        Case case_;
        std::int64_t index_;
        std::int64_t entries_;
    };

    // The parts (never empty: no entries give one empty part), entries
    // unchanged, ordinals included. Throws BuildError, or the canonical JSON
    // writer's JCSError for an entry it cannot write.
    std::vector<std::vector<ManifestEntry>> build(const std::vector<ManifestEntry>& entries) const;

    // Consecutive input positions `first` … `last` (0 is the first entry).
    struct Run {
        std::int64_t first = 0;
        std::int64_t last = 0;
        bool operator==(const Run&) const = default;
    };
    // Where each part's entries lie in the input, in the part's order.
    struct PartPlan {
        std::int64_t entries = 0;             // entries in the input
        std::vector<std::vector<Run>> parts;  // never empty
    };
    // Hands every entry of the input to the visitor, in input order; called
    // once, or twice when entries name parents.
    using EntryStream = std::function<void(const std::function<void(const ManifestEntry&)>&)>;
    // The split `build` makes, from an input read as a stream (a walk read
    // back from the store): holds a size per entry and the parent links,
    // never the entries. Throws as `build` does.
    PartPlan plan(const EntryStream& each) const;

    // The body of part `index` of `count`: entries renumbered from 0, `final`
    // and `completed_at` only on the last part. Reads no clock, mints nothing.
    ManifestBody part(std::int64_t index, std::int64_t count, const std::vector<ManifestEntry>& entries,
                      const WalkResult& walk, std::int64_t sequence, std::optional<std::string> previousDigest,
                      std::string manifestID) const;
    ManifestBody part(std::int64_t index, std::int64_t count, const std::vector<ManifestEntry>& entries,
                      const std::string& walkID, const std::string& startedAt, const std::string& completedAt,
                      std::int64_t sequence, std::optional<std::string> previousDigest, std::string manifestID) const;

    // The same body without its entries, for a writer that adds them one at a
    // time (SignedManifestWriter): the members that do not depend on them.
    ManifestBody partHeader(std::int64_t index, std::int64_t count, const std::string& walkID,
                            const std::string& startedAt, const std::string& completedAt, std::int64_t sequence,
                            std::optional<std::string> previousDigest, std::string manifestID) const;

    // Bytes of a placeholder body with no entries whose changing values are at
    // least as long as any real one.
    std::int64_t headerSize() const;
    // Bytes the entry adds to a body when it carries `ordinal` (its canonical
    // text plus one separating comma).
    static std::int64_t entrySize(const ManifestEntry& entry, std::int64_t ordinal);
};

}  // namespace orvo
