/*
 * apply checks a policy command's members against this policy on a copy and returns either the
 * tightened copy or a refusal reason, leaving this policy unchanged. json and canonicalText give
 * the stored form, and load and decode read it back member by member, falling back to defaults.
 * The tier-set rules live in tierSet and the limit rule in tightensLimit, and apply uses both.
 */
#include "OrvoCollectorAgent/Heartbeat/CollectorPolicy.h"

#include <algorithm>
#include <array>

#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {

namespace {

JSONValue tierArray(const std::set<Tier>& tiers) {
    JSONValue::Array texts;
    // Iterating the std::set gives tiers in a fixed order, so equal policies produce the same
    // canonical text.
    for (Tier tier : tiers) texts.emplace_back(std::string(text(tier)));  // std::set keeps tier order
    return JSONValue(std::move(texts));
}

// A smaller limit or none in force; never a removal or a raise.
bool tightensLimit(std::int64_t requested, std::int64_t minimum, const std::optional<std::int64_t>& inForce) {
    // With minimum 1 and 8 in force, 4 passes but 9 and 0 do not; with no limit in force, any
    // value at or above the minimum passes.
    return requested >= minimum && (!inForce || requested <= *inForce);
}

}  // namespace

std::optional<std::set<Tier>> CollectorPolicy::tierSet(const JSONValue* value) {
    const JSONValue::Array* elements = value ? value->ifArray() : nullptr;
    // Absent or not an array gives none, so the caller leaves that tier set as it was; an empty
    // array gives an empty set.
    if (!elements) return std::nullopt;
    std::set<Tier> tiers;
    // Unknown names and non-string elements are dropped silently: ["T1", "T9", 3] gives {T1}.
    for (const JSONValue& element : *elements)
        if (const std::string* name = element.ifString())
            if (auto tier = tierFromText(*name)) tiers.insert(*tier);
    return tiers;
}

CollectorPolicy::Outcome CollectorPolicy::apply(const std::optional<JSONValue>& params) const {
    if (!params || !params->isObject()) return Outcome::refused("malformed_policy");
    const JSONValue& p = *params;

    // A policy never pauses or resumes on the custodian's behalf.
    static constexpr std::array custodianMembers{"custodian_paused", "resume", "resume_custodian",
                                                 "paused_by_custodian", "state"};
    // The mere presence of any of these members refuses the command, whatever its value.
    for (const char* name : custodianMembers)
        if (p.member(name)) return Outcome::refused("custodian_pause_absolute");
    if (p.member("exclusions_version") || p.member("server_keys")) return Outcome::refused("unsupported_member");

    // Every change goes to this copy, so a refusal partway through discards the changes made
    // before it.
    CollectorPolicy next = *this;
    const std::array<std::pair<const char*, std::set<Tier>*>, 3> sets{{{"allowed_tiers", &next.allowedTiers},
                                                                       {"metered_tiers", &next.meteredTiers},
                                                                       {"battery_tiers", &next.batteryTiers}}};
    for (const auto& [name, current] : sets) {
        const auto requested = tierSet(p.member(name));
        if (!requested) continue;
        // Both sets are sorted, so std::includes tests for a subset: {T1,T3} under {T1,T2,T3}
        // narrows, while {T1,T2} under {T1} loosens.
        if (!std::includes(current->begin(), current->end(), requested->begin(), requested->end()))
            return Outcome::refused("policy_loosens");
        *current = *requested;
    }
    // A max_parallel that is present but not an integer is ignored rather than refused.
    if (const std::int64_t* n = p.member("max_parallel") ? p.member("max_parallel")->ifInt() : nullptr) {
        if (!tightensLimit(*n, 1, next.maxParallel)) return Outcome::refused("policy_loosens");
        next.maxParallel = *n;
    }
    if (const std::int64_t* n = p.member("daily_byte_budget") ? p.member("daily_byte_budget")->ifInt() : nullptr) {
        if (!tightensLimit(*n, 0, next.dailyByteBudget)) return Outcome::refused("policy_loosens");
        next.dailyByteBudget = *n;
    }
    // Dataless download may be switched either way; no tightening rule applies to it.
    if (const bool* b = p.member("download_dataless") ? p.member("download_dataless")->ifBool() : nullptr)
        next.downloadDataless = *b;
    return Outcome::applied(std::move(next));
}

JSONValue CollectorPolicy::json() const {
    JSONObject o;
    o.set("allowed_tiers", tierArray(allowedTiers));
    o.set("metered_tiers", tierArray(meteredTiers));
    o.set("battery_tiers", tierArray(batteryTiers));
    o.set("download_dataless", downloadDataless);
    if (maxParallel) o.set("max_parallel", *maxParallel);
    if (dailyByteBudget) o.set("daily_byte_budget", *dailyByteBudget);
    return JSONValue(std::move(o));
}

std::string CollectorPolicy::canonicalText() const { return JCS::canonicalString(json()); }

CollectorPolicy CollectorPolicy::load(CollectorStore& store) {
    const std::optional<std::string> text = store.policyText();
    if (!text) return defaultPolicy();
    try {
        return decode(JCS::parseText(*text));
    } catch (const JCSError&) {
        return defaultPolicy();
    }
}

CollectorPolicy CollectorPolicy::decode(const JSONValue& value) {
    CollectorPolicy policy;
    // A stored value that is not an object decodes to the default policy.
    if (!value.isObject()) return policy;
    if (auto tiers = tierSet(value.member("allowed_tiers"))) policy.allowedTiers = std::move(*tiers);
    if (auto tiers = tierSet(value.member("metered_tiers"))) policy.meteredTiers = std::move(*tiers);
    if (auto tiers = tierSet(value.member("battery_tiers"))) policy.batteryTiers = std::move(*tiers);
    // A member of the wrong type keeps its default rather than failing the decode.
    if (const JSONValue* b = value.member("download_dataless"); b && b->isBool()) policy.downloadDataless = b->asBool();
    if (const JSONValue* n = value.member("max_parallel"); n && n->isInt()) policy.maxParallel = n->asInt();
    if (const JSONValue* n = value.member("daily_byte_budget"); n && n->isInt()) policy.dailyByteBudget = n->asInt();
    return policy;
}

}  // namespace orvo
