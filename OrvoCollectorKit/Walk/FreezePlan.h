#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "OrvoCollectorKit/Wire/FreezeBodies.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"

namespace orvo {

// What a freeze request names: the members (entries frozen, by id and digest)
// and the entries withheld, with their reasons. Only the digest of the member
// list goes to the server.
struct FreezePlan {
    struct Member {
        std::string entryID;
        std::string sha256;
        bool operator==(const Member&) const = default;
    };

    // What the queue knows of one sent entry.
    class Outcome {
    public:
        enum class Case { withheld, held, verified, notCounted };

        static Outcome withheld(WithheldEntry::Reason reason) { return Outcome(Case::withheld, reason); }
        static Outcome held() { return Outcome(Case::held, {}); }
        static Outcome verified() { return Outcome(Case::verified, {}); }
        static Outcome notCounted() { return Outcome(Case::notCounted, {}); }

        Case outcomeCase() const noexcept { return case_; }
        // The reason of a `withheld` outcome; nothing for the others.
        std::optional<WithheldEntry::Reason> reason() const noexcept {
            return case_ == Case::withheld ? std::optional(reason_) : std::nullopt;
        }

        friend bool operator==(const Outcome& a, const Outcome& b) {
            return a.case_ == b.case_ && (a.case_ != Case::withheld || a.reason_ == b.reason_);
        }

    private:
        Outcome(Case c, WithheldEntry::Reason r) : case_(c), reason_(r) {}
        Case case_;
        WithheldEntry::Reason reason_;
    };

    std::vector<Member> members;         // in input order, repeats kept
    std::vector<WithheldEntry> withheld;  // ascending by the bytes of the entry id (stable)

    // Entries not observed "present" are left out of both lists; held and
    // verified entries are members when they have a digest, else withheld as
    // unstable.
    static FreezePlan make(const std::vector<std::pair<ManifestEntry, Outcome>>& outcomes);

    // members_digest over the members; the withheld list sorted.
    FreezeRequestBody requestBody(const std::string& deviceID, const std::string& walkID,
                                  const std::vector<std::string>& manifestIDs,
                                  const std::optional<std::string>& commandID) const;

    std::string membersDigest() const;

    // Members compare by their digest (order does not matter, repeats do);
    // withheld lists element by element.
    friend bool operator==(const FreezePlan& a, const FreezePlan& b);
};

}  // namespace orvo
