#include "OrvoCollectorAgent/Pass/LeftOutItems.h"

#include <algorithm>
#include <utility>

#include "OrvoCollectorAgent/Sources/UnavailableKinds.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Walk/FileName.h"

namespace orvo::pass {

namespace {

// Enough to find them; the rest are counted.
constexpr std::size_t namedAtMost = leftOutNamedAtMost;
constexpr std::size_t leftOutReadBatch = 1000;

constexpr std::array<std::pair<EntryFlag, const char*>, 4> leftOutReasons{{
    {EntryFlag::oversize, "Left out, too large for the firm's limits: "},
    {EntryFlag::refused, "Left out, could not be read: "},
    {EntryFlag::symlink, "Left out, links (their targets are not followed): "},
    {EntryFlag::dataless, "Left out, only in the cloud (not downloaded to this computer): "},
}};
constexpr const char* notFoundLine = "Left out, not found on this computer: ";

// A folder or store the scope names that is not there: refused with ENOENT,
// which is no failure to read it.
bool isNotFound(const ManifestEntry& entry) {
    if (!entry.hasFlag(EntryFlag::refused) || !entry.record) return false;
    const JSONValue* error = entry.record->member("error");
    return error && error->isString() && error->asString() == "ENOENT";
}

}  // namespace

void LeftOutTally::add(const ManifestEntry& entry, std::optional<NotFrozenReason> withheldAs) {
    // A kind with no store on this computer stands for its whole store, not
    // for an item that could not be read.
    if (const auto kind = UnavailableKinds::reportedBy(entry)) {
        if (std::find(notFound_.begin(), notFound_.end(), *kind) == notFound_.end()) notFound_.push_back(*kind);
        return;
    }
    const auto take = [&entry](Reason& reason) {
        ++reason.count;
        if (reason.names.size() < namedAtMost) reason.names.push_back(entry.locator);
    };
    if (isNotFound(entry)) {
        take(notFoundItems_);
        return;
    }
    bool other = false;
    for (std::size_t i = 0; i < leftOutReasons.size(); ++i) {
        if (!entry.hasFlag(leftOutReasons[i].first)) continue;
        take(reasons_[i]);
        other = true;
    }
    // Only an item no other reason keeps out is taken by the next pass.
    if (!other && entry.hasFlag(EntryFlag::unstable)) take(changing_);
    // Read whole at the walk, then changed before its bytes were sent: withheld, named.
    if (!other && withheldAs == NotFrozenReason::sourceChangedBeforeTransfer) take(changedBeforeSent_);
}

namespace {

// A locator as a person reads it: a path's escaped bytes shown as its name is.
std::string shown(const std::string& locator) {
    return locator.starts_with("/") ? FileName::displayLocator(locator) : locator;
}

std::string namesOf(const std::vector<std::string>& names, std::size_t count) {
    std::string line;
    for (std::size_t p = 0; p < names.size(); ++p) line += (p == 0 ? "" : ", ") + shown(names[p]);
    if (count > names.size()) line += " and " + std::to_string(count - names.size()) + " more";
    return line + ".";
}

}  // namespace

std::vector<std::string> LeftOutTally::lines() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < leftOutReasons.size(); ++i) {
        const Reason& reason = reasons_[i];
        if (reason.count == 0) continue;
        lines.push_back(leftOutReasons[i].second + namesOf(reason.names, reason.count));
    }
    if (notFoundItems_.count > 0) lines.push_back(notFoundLine + namesOf(notFoundItems_.names, notFoundItems_.count));
    if (changing_.count > 0)
        lines.push_back("Left out, changed while being read (read again on the next pass): " +
                        std::to_string(changing_.count) + (changing_.count == 1 ? " item: " : " items: ") +
                        namesOf(changing_.names, changing_.count));
    if (const std::string line = changedBeforeSentLine(static_cast<std::int64_t>(changedBeforeSent_.count),
                                                       changedBeforeSent_.names);
        !line.empty())
        lines.push_back(line);
    if (!notFound_.empty()) lines.push_back(UnavailableKinds::freezeLine(notFound_));
    return lines;
}

std::string changedBeforeSentLine(std::int64_t count, const std::vector<std::string>& names) {
    if (count <= 0) return {};
    // Promises only the next reading: an item that changes all the time is
    // never sent, and is left out again at every pass.
    return "Left out, changed before it was sent (read again on the next pass): " + std::to_string(count) +
           (count == 1 ? " item: " : " items: ") + namesOf(names, static_cast<std::size_t>(count));
}

LeftOutTally::Counts LeftOutTally::counts() const {
    return {static_cast<std::int64_t>(reasons_[0].count), static_cast<std::int64_t>(reasons_[1].count),
            static_cast<std::int64_t>(reasons_[2].count), static_cast<std::int64_t>(reasons_[3].count),
            static_cast<std::int64_t>(notFound_.size()), static_cast<std::int64_t>(changing_.count)};
}

std::vector<std::string> leftOutLines(const std::vector<ManifestEntry>& entries) {
    LeftOutTally tally;
    for (const ManifestEntry& entry : entries) tally.add(entry);
    return tally.lines();
}

LeftOutTally walkLeftOut(CollectorStore& store, const std::string& walkID) {
    LeftOutTally tally;
    for (std::int64_t after = -1;;) {
        const auto rows = store.walkEntriesAfter(walkID, after, leftOutReadBatch);
        if (rows.empty()) break;
        after = rows.back().seq;
        for (const auto& row : rows)
            if (row.entry)
                tally.add(*row.entry, row.state == EntryState::notFrozen ? row.reason : std::nullopt);
    }
    return tally;
}

LeftOutTally itemsLeftOut(CollectorStore& store) {
    LeftOutTally tally;
    for (std::int64_t after = -1;;) {
        const auto rows = store.heldBackEntriesAfter(after, leftOutReadBatch);
        if (rows.empty()) break;
        after = rows.back().seq;
        for (const auto& row : rows)
            if (row.entry) tally.add(*row.entry, row.reason);
    }
    return tally;
}

}  // namespace orvo::pass
