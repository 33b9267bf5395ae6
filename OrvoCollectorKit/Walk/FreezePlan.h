#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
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
    // Where make() puts one outcome: a member, a withheld entry, or neither.
    static std::variant<std::monostate, Member, WithheldEntry> place(const ManifestEntry& entry, const Outcome& outcome);

    // members_digest over the members; the withheld list sorted.
    FreezeRequestBody requestBody(const std::string& deviceID, const std::string& walkID,
                                  const std::vector<std::string>& manifestIDs,
                                  const std::optional<std::string>& commandID) const;
    // The body of a plan known by its members digest and its withheld list (sorted here).
    static FreezeRequestBody requestBody(const std::string& deviceID, const std::string& walkID,
                                         const std::vector<std::string>& manifestIDs,
                                         const std::optional<std::string>& commandID, std::string membersDigest,
                                         std::vector<WithheldEntry> withheld);

    // The members digest of member lines ("entry id:sha256") given one at a
    // time in ascending byte order, so that a walk's members need not be held.
    class SortedMembersDigest {
    public:
        // False (and the line not taken) when it sorts before the one before it.
        bool add(std::string_view line);
        std::size_t count() const noexcept { return count_; }
        std::string finish();

    private:
        SHA256Hasher hasher_;
        std::string last_;
        std::size_t count_ = 0;
    };

    std::string membersDigest() const;

    // Members compare by their digest (order does not matter, repeats do);
    // withheld lists element by element.
    friend bool operator==(const FreezePlan& a, const FreezePlan& b);
};

}  // namespace orvo
