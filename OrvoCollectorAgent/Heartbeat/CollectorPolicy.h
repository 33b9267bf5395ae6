#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "OrvoCollectorKit/Wire/Tier.h"

namespace orvo {

class CollectorPolicyOutcome;

// The firm's limits on transfers. A policy command may only tighten them:
// narrow a tier set, set or lower a limit, or switch dataless download.
// Kept as canonical JSON text in the meta value "policy".
struct CollectorPolicy {
    // The store's name of the kept policy (CollectorStore::policyText).
    static constexpr const char* metaKey = MetaKeys::policy;

    std::set<Tier> allowedTiers{Tier::T1, Tier::T2, Tier::T3};
    std::set<Tier> meteredTiers{Tier::T1};
    std::set<Tier> batteryTiers{Tier::T1};
    bool downloadDataless = false;
    std::optional<std::int64_t> maxParallel;
    std::optional<std::int64_t> dailyByteBudget;

    // The result of applying a policy command.
    using Outcome = CollectorPolicyOutcome;

    // The policy in force while none is stored (`default` in C++ spelling).
    static CollectorPolicy defaultPolicy() { return CollectorPolicy{}; }

    // The command's parameters applied to this policy. Never throws; changes nothing.
    Outcome apply(const std::optional<JSONValue>& params) const;

    // {"allowed_tiers", "metered_tiers", "battery_tiers" (tier texts in tier
    // order), "download_dataless", and "max_parallel", "daily_byte_budget"
    // when set}.
    JSONValue json() const;
    // The stored form: canonical text of json().
    std::string canonicalText() const;

    // The stored policy, or the default when none is stored or its text is
    // not strict JSON. Throws only the store's read error.
    static CollectorPolicy load(CollectorStore& store);
    // Member by member, each falling back to its default; never fails.
    static CollectorPolicy decode(const JSONValue& value);
    // The tiers named by an array's "T1"/"T2"/"T3" strings (other elements
    // skipped); none when the value is absent or not an array.
    static std::optional<std::set<Tier>> tierSet(const JSONValue* value);
    static std::optional<std::set<Tier>> tierSet(const std::optional<JSONValue>& value) {
        return tierSet(value ? &*value : nullptr);
    }

    bool operator==(const CollectorPolicy&) const = default;
};

// CollectorPolicy::Outcome: a policy command applied (with the new policy)
// or refused (with its reason).
class CollectorPolicyOutcome {
public:
    enum class Case { applied, refused };

    static CollectorPolicyOutcome applied(CollectorPolicy policy) {
        return CollectorPolicyOutcome(Case::applied, std::move(policy), {});
    }
    // reason: "malformed_policy", "custodian_pause_absolute", "unsupported_member" or "policy_loosens".
    static CollectorPolicyOutcome refused(std::string reason) {
        return CollectorPolicyOutcome(Case::refused, {}, std::move(reason));
    }

    Case outcomeCase() const noexcept { return case_; }
    // The new policy of an `applied` outcome.
    const CollectorPolicy& policy() const noexcept { return policy_; }
    // The reason of a `refused` outcome; empty for `applied`.
    const std::string& reason() const noexcept { return reason_; }

    friend bool operator==(const CollectorPolicyOutcome& a, const CollectorPolicyOutcome& b) {
        return a.case_ == b.case_ && (a.case_ == Case::applied ? a.policy_ == b.policy_ : a.reason_ == b.reason_);
    }

private:
    CollectorPolicyOutcome(Case c, CollectorPolicy p, std::string r)
        : case_(c), policy_(std::move(p)), reason_(std::move(r)) {}
    Case case_;
    CollectorPolicy policy_;
    std::string reason_;
};

}  // namespace orvo
