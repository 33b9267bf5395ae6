#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"
#include "OrvoCollectorAgent/Store/EntryState.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {
class CollectorStore;
}

namespace orvo::pass {

// Lines naming the walked items left out and why: too large for the firm's
// limits, unreadable, links (never followed), only in the cloud (not on this
// computer), folders or stores not found, still changing after a second look
// (read again by the next pass), and kinds whose store this computer does not
// have; and, of entries that the queue withheld after the walk, those that
// changed before they were sent. A few names each, then how many more.
// Nothing when none was left out.
std::vector<std::string> leftOutLines(const std::vector<ManifestEntry>& entries);

// How many names each left-out line gives at most.
inline constexpr std::size_t leftOutNamedAtMost = 5;

// The line naming `count` items withheld because they changed between the
// walk and their upload (`names`: the first few); empty for none.
std::string changedBeforeSentLine(std::int64_t count, const std::vector<std::string>& names);

// The same told the entries one at a time, in walk order, keeping only the
// names it gives and the counts.
class LeftOutTally {
public:
    // `withheldAs`: why the queue withheld the entry since its walk, if it did.
    void add(const ManifestEntry& entry, std::optional<NotFrozenReason> withheldAs = std::nullopt);
    std::vector<std::string> lines() const;

    // How many entries were left out for each reason, in the order the lines give them.
    struct Counts {
        std::int64_t tooLarge = 0;
        std::int64_t unreadable = 0;
        std::int64_t links = 0;
        std::int64_t cloudOnly = 0;
        std::int64_t kindsNotFound = 0;
        std::int64_t changing = 0;
    };
    Counts counts() const;
    // The kinds whose store was not found, in walk order.
    const std::vector<CollectorSourceKind>& kindsNotFound() const { return notFound_; }

private:
    struct Reason {
        std::vector<std::string> names;
        std::size_t count = 0;
    };
    std::array<Reason, 4> reasons_;
    Reason changing_;
    Reason changedBeforeSent_;
    Reason notFoundItems_;  // folders and stores named but not there
    std::vector<CollectorSourceKind> notFound_;
};

// Every entry of the walk read back from the store a batch at a time (a walk
// of a million items is never held whole), sent or not, into one tally.
// Throws what the store throws.
LeftOutTally walkLeftOut(CollectorStore& store, const std::string& walkID);

// What is held back now, each item by its latest entry whatever walk listed
// it (a pass over one folder leaves the other folders' lines as they were),
// read a batch at a time into one tally. Throws what the store throws.
LeftOutTally itemsLeftOut(CollectorStore& store);

}  // namespace orvo::pass
