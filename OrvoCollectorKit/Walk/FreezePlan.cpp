#include "OrvoCollectorKit/Walk/FreezePlan.h"

#include <algorithm>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"

namespace orvo {

namespace {

void sortWithheld(std::vector<WithheldEntry>& withheld) {
    // std::string compares as unsigned bytes; a proper prefix sorts first.
    std::stable_sort(withheld.begin(), withheld.end(),
                     [](const WithheldEntry& a, const WithheldEntry& b) { return a.entryId < b.entryId; });
}

}  // namespace

FreezePlan FreezePlan::make(const std::vector<std::pair<ManifestEntry, Outcome>>& outcomes) {
    FreezePlan plan;
    for (const auto& [entry, outcome] : outcomes) {
        if (entry.observation != "present") continue;
        switch (outcome.outcomeCase()) {
            case Outcome::Case::held:
            case Outcome::Case::verified:
                if (entry.sha256) {
                    plan.members.push_back({entry.entryId, *entry.sha256});
                } else {
                    plan.withheld.push_back({entry.entryId, WithheldEntry::Reason::unstable});
                }
                break;
            case Outcome::Case::withheld:
                plan.withheld.push_back({entry.entryId, *outcome.reason()});
                break;
            case Outcome::Case::notCounted:
                break;
        }
    }
    sortWithheld(plan.withheld);
    return plan;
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
    std::vector<WithheldEntry> sorted = withheld;
    sortWithheld(sorted);
    return FreezeRequestBody(deviceID, walkID, manifestIDs, commandID, membersDigest(), std::move(sorted));
}

bool operator==(const FreezePlan& a, const FreezePlan& b) {
    return a.membersDigest() == b.membersDigest() && a.withheld == b.withheld;
}

}  // namespace orvo
