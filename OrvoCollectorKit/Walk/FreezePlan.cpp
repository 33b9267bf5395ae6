/*
 * Builds the freeze plan from each entry's outcome. Present entries that are held or verified with
 * a hash become members, others become withheld entries with a reason, and the rest are skipped.
 * membersDigest hashes the member lines through CollectorDigest, and requestBody packs that digest
 * and the withheld list, sorted by entry id, into the request. SortedMembersDigest computes a
 * digest step by step over lines that must arrive in ascending order.
 */
#include "OrvoCollectorKit/Walk/FreezePlan.h"

#include <algorithm>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"

namespace orvo {

namespace {

// Sorting makes the withheld order independent of the order of the outcomes; being stable,
// duplicate ids keep their input order.
void sortWithheld(std::vector<WithheldEntry>& withheld) {
    // std::string compares as unsigned bytes; a proper prefix sorts first.
    std::stable_sort(withheld.begin(), withheld.end(),
                     [](const WithheldEntry& a, const WithheldEntry& b) { return a.entryId < b.entryId; });
}

}  // namespace

std::variant<std::monostate, FreezePlan::Member, WithheldEntry> FreezePlan::place(const ManifestEntry& entry,
                                                                                  const Outcome& outcome) {
    // An entry whose observation is not "present" is skipped, whatever its outcome.
    if (entry.observation != "present") return std::monostate{};
    switch (outcome.outcomeCase()) {
        case Outcome::Case::held:
        case Outcome::Case::verified:
            if (entry.sha256) return Member{entry.entryId, *entry.sha256};
            // Held or verified without a hash cannot be a member, so it is withheld as unstable.
            return WithheldEntry{entry.entryId, WithheldEntry::Reason::unstable};
        // Takes the outcome's reason as given; the withheld case expects one to be set.
        case Outcome::Case::withheld: return WithheldEntry{entry.entryId, *outcome.reason()};
        case Outcome::Case::notCounted: break;
    }
    return std::monostate{};
}

FreezePlan FreezePlan::make(const std::vector<std::pair<ManifestEntry, Outcome>>& outcomes) {
    FreezePlan plan;
    for (const auto& [entry, outcome] : outcomes) {
        auto placed = place(entry, outcome);
        // Members keep input order here; only the withheld list is sorted below.
        if (auto* member = std::get_if<Member>(&placed)) plan.members.push_back(std::move(*member));
        if (auto* withheld = std::get_if<WithheldEntry>(&placed)) plan.withheld.push_back(std::move(*withheld));
    }
    sortWithheld(plan.withheld);
    return plan;
}

bool FreezePlan::SortedMembersDigest::add(std::string_view line) {
    // A line that sorts before the previous one is refused and nothing is hashed; an equal line is
    // accepted. After "b", adding "a" returns false.
    if (count_ > 0 && line < std::string_view(last_)) return false;
    // The separator goes only between lines, so "a" then "b" hashes "a|b".
    if (count_ > 0) hasher_.update(std::string_view("|"));
    hasher_.update(line);
    last_.assign(line);
    ++count_;
    return true;
}

// The finished SHA-256 digest as CollectorDigest's hexadecimal text.
std::string FreezePlan::SortedMembersDigest::finish() {
    const SHA256Digest digest = hasher_.finish();
    return CollectorDigest::hex(digest);
}

std::string FreezePlan::membersDigest() const {
    std::vector<std::pair<std::string, std::string>> lines;
    lines.reserve(members.size());
    for (const Member& m : members) lines.emplace_back(m.entryID, m.sha256);
    return CollectorDigest::membersDigest(lines);
}

FreezeRequestBody FreezePlan::requestBody(const std::string& deviceID, const std::string& walkID,
                                          const std::vector<std::string>& manifestIDs,
                                          const std::optional<std::string>& commandID) const {
    return requestBody(deviceID, walkID, manifestIDs, commandID, membersDigest(), withheld);
}

FreezeRequestBody FreezePlan::requestBody(const std::string& deviceID, const std::string& walkID,
                                          const std::vector<std::string>& manifestIDs,
                                          const std::optional<std::string>& commandID, std::string membersDigest,
                                          std::vector<WithheldEntry> withheld) {
    // A caller's withheld list is sorted here too, so both overloads produce the same order.
    sortWithheld(withheld);
    return FreezeRequestBody(deviceID, walkID, manifestIDs, commandID, std::move(membersDigest), std::move(withheld));
}

bool operator==(const FreezePlan& a, const FreezePlan& b) {
    // Members are compared only through their digest, while withheld entries are compared one by
    // one in their sorted order.
    return a.membersDigest() == b.membersDigest() && a.withheld == b.withheld;
}

}  // namespace orvo
