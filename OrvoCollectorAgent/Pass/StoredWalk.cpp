/*
 * Reads a completed walk back from the store in batches of readBackAtOnce rows rather than holding
 * its entries. plan drives the private each over the whole walk. That pass counts only the rows
 * that decode as positions, and through note it keeps a table from position to recording number
 * only once a row has been left out. seqAt turns positions into the store's recording numbers for
 * the range reads of each(runs) and at, so plan must run before either of them. After the first
 * full pass noted_ is set and the table is fixed.
 */
#include "OrvoCollectorAgent/Pass/StoredWalk.h"

#include <algorithm>
#include <unordered_map>

namespace orvo::pass {

ManifestBuilder::PartPlan StoredWalk::plan(const ManifestBuilder& builder) {
    // The builder gets a callable that runs the full read-back pass; any later pass finds noted_
    // set and leaves the position table as the first one made it.
    return builder.plan([this](const std::function<void(const ManifestEntry&)>& visit) { each(visit); });
}

void StoredWalk::each(const std::vector<ManifestBuilder::Run>& runs,
                      const std::function<void(const ManifestEntry&)>& visit) const {
    const auto batch = static_cast<std::int64_t>(readBackAtOnce);
    // Each run is read in windows of at most readBackAtOnce positions, for example positions
    // 0..2500 as 0..1023, 1024..2047 and 2048..2500, each mapped to recording numbers through
    // seqAt.
    for (const auto& span : runs)
        for (std::int64_t from = span.first; from <= span.last; from += batch)
            for (const auto& entry :
                 store_.walkEntriesBetween(walkID_, seqAt(from), seqAt(std::min(span.last, from + batch - 1))))
                visit(entry);
}

void StoredWalk::at(const std::vector<ManifestBuilder::Run>& runs, std::span<const std::int64_t> ordinals,
                    const std::function<void(std::int64_t ordinal, const ManifestEntry& entry)>& visit) const {
    // Prefix counts let an ordinal be found by binary search: runs 10..14 and 40..42 give starts
    // {0, 5} and total 8, and ordinal 6 lands in the second run at position 40 + (6 - 5) = 41.
    std::vector<std::int64_t> starts;  // the ordinal of each run's first entry
    std::int64_t total = 0;
    for (const auto& span : runs) {
        starts.push_back(total);
        total += span.last - span.first + 1;
    }
    const auto positionOf = [&](std::int64_t ordinal) {
        const auto k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), ordinal) -
                                                starts.begin() - 1);
        return runs[k].first + (ordinal - starts[k]);
    };
    std::vector<std::int64_t> positions;
    for (const std::int64_t ordinal : ordinals)
        if (ordinal >= 0 && ordinal < total) positions.push_back(positionOf(ordinal));
    // Sorting and removing repeats lets nearby positions share one range read and reads each
    // position once; repeated ordinals are served from found.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    constexpr std::int64_t readThrough = 16;  // rows between two wanted ones read rather than asked apart
    std::unordered_map<std::int64_t, ManifestEntry> found;
    // Positions join a group while each gap is at most readThrough and the group spans fewer than
    // readBackAtOnce rows; positions 3, 10 and 40 give one read of 3..10 and another of 40 alone.
    for (std::size_t i = 0; i < positions.size();) {
        std::size_t j = i;
        while (j + 1 < positions.size() && positions[j + 1] - positions[j] <= readThrough &&
               positions[j + 1] - positions[i] < static_cast<std::int64_t>(readBackAtOnce))
            ++j;
        auto read = store_.walkEntriesBetween(walkID_, seqAt(positions[i]), seqAt(positions[j]));
        // Entries are matched to positions by offset only when the read returned exactly one row
        // per position in the range; otherwise the whole group is left out, as its offsets would
        // not line up.
        if (static_cast<std::int64_t>(read.size()) == positions[j] - positions[i] + 1)
            for (std::size_t k = i; k <= j; ++k)
                found.emplace(positions[k], std::move(read[static_cast<std::size_t>(positions[k] - positions[i])]));
        i = j + 1;
    }
    // The asked order is kept here, so a repeated ordinal visits the same found entry again.
    for (const std::int64_t ordinal : ordinals) {
        if (ordinal < 0 || ordinal >= total) continue;
        const auto entry = found.find(positionOf(ordinal));
        if (entry == found.end()) continue;
        entry->second.ordinal = ordinal;
        visit(ordinal, entry->second);
    }
}

// Every entry that decodes, in walk order; positions count those only.
void StoredWalk::each(const std::function<void(const ManifestEntry&)>& visit) {
    // after moves to every row's seq, decoding or not, so the next batch starts past rows that
    // were skipped.
    std::int64_t after = -1;
    std::int64_t position = 0;
    for (;;) {
        const auto rows = store_.walkEntriesAfter(walkID_, after, readBackAtOnce);
        for (const auto& row : rows) {
            after = row.seq;
            if (!row.entry) continue;
            note(position++, row.seq);
            visit(*row.entry);
        }
        // A short batch is the walk's end; a full one is followed by another read, which may come
        // back empty.
        if (rows.size() < readBackAtOnce) break;
    }
    noted_ = true;
}

// Recording numbers are the positions unless a row was left out; only then
// is each position's number kept.
void StoredWalk::note(std::int64_t position, std::int64_t seq) {
    // With recording numbers 0, 1, 3 (row 2 left out), positions 0 and 1 add nothing, and position
    // 2 first fills seqs_ with 0 and 1 and then appends 3; every later position is appended too.
    if (noted_) return;
    if (seqs_.empty() && seq == position) return;
    if (seqs_.empty())
        for (std::int64_t p = 0; p < position; ++p) seqs_.push_back(p);
    seqs_.push_back(seq);
}

std::int64_t StoredWalk::seqAt(std::int64_t position) const {
    // With no table a position is its own recording number; with one, a position past its end
    // makes at throw std::out_of_range.
    return seqs_.empty() ? position : seqs_.at(static_cast<std::size_t>(position));
}

}  // namespace orvo::pass
