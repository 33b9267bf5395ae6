#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Walk/ManifestBuilder.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo::pass {

// A completed walk read back from the store a batch at a time: first to plan
// its parts, then each part's entries as the part is built, then the entries
// an accepted part's uploads need. Holds the plan (a size per entry while
// planning, runs of positions after), never the walk's entries.
class StoredWalk {
public:
    // Entries read back from the store at once.
    static constexpr std::size_t readBackAtOnce = 1024;

    StoredWalk(CollectorStore& store, std::string walkID) : store_(store), walkID_(std::move(walkID)) {}

    // Positions count the entries that decode, in walk order. Throws as
    // ManifestBuilder::plan does, or the store's error.
    ManifestBuilder::PartPlan plan(const ManifestBuilder& builder);

    // Hands on the entries of one part of the plan, in its order.
    void each(const std::vector<ManifestBuilder::Run>& runs,
              const std::function<void(const ManifestEntry&)>& visit) const;

    // The entries of one part of the plan at the given ordinals (positions in
    // the part), each handed on with its ordinal (also set as its `ordinal`),
    // in the order asked, a repeated ordinal each time; ordinals outside the
    // part, and entries that no longer read back as planned, are left out.
    // Rows of nearby ordinals are read together.
    void at(const std::vector<ManifestBuilder::Run>& runs, std::span<const std::int64_t> ordinals,
            const std::function<void(std::int64_t ordinal, const ManifestEntry& entry)>& visit) const;

private:
    void each(const std::function<void(const ManifestEntry&)>& visit);
    void note(std::int64_t position, std::int64_t seq);
    std::int64_t seqAt(std::int64_t position) const;

    CollectorStore& store_;
    std::string walkID_;
    std::vector<std::int64_t> seqs_;  // each position's recording number, only when a row was left out
    bool noted_ = false;
};

}  // namespace orvo::pass
