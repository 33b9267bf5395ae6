/*
 * Maps the four manifest header blocks to their JSON member names. Each block has one field table
 * listing its members in order, and its toJSON and fromJSON pass that same table to
 * WireFields::write and WireFields::read, so writing and reading stay in step. Optional members
 * use Absent::null, which the header comments describe as writing an unset value as null rather
 * than leaving it out. Adding a member means adding one line to the table.
 */
#include "OrvoCollectorKit/Wire/ManifestHeader.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

// Wire names are snake_case and members are camelCase; these tables are the only place the two are
// tied together.
constexpr auto holdingFields = std::tuple{
    required("kind", &Holding::kind),
    optional("case_id", &Holding::caseId, Absent::null),
    optional("custodian_id", &Holding::custodianId, Absent::null),
    optional("subject_id", &Holding::subjectId, Absent::null),
};

constexpr auto walkInfoFields = std::tuple{
    required("walk_id", &WalkInfo::walkId),
    required("part", &WalkInfo::part),
    required("final", &WalkInfo::final),
    required("started_at", &WalkInfo::startedAt),
    optional("completed_at", &WalkInfo::completedAt, Absent::null),
};

constexpr auto scopeRefFields = std::tuple{
    required("version", &ScopeRef::version),
    required("digest", &ScopeRef::digest),
};

constexpr auto collectorInfoFields = std::tuple{
    required("tool", &CollectorInfo::tool),
    required("platform", &CollectorInfo::platform),
    required("os_version", &CollectorInfo::osVersion),
    optional("home", &CollectorInfo::home, Absent::null),
    optional("account_id", &CollectorInfo::accountId, Absent::null),
};

}  // namespace

JSONValue Holding::toJSON() const { return WireFields::write(*this, holdingFields); }
Holding Holding::fromJSON(const JSONValue& value) { return WireFields::read<Holding>(value, holdingFields); }

JSONValue WalkInfo::toJSON() const { return WireFields::write(*this, walkInfoFields); }
WalkInfo WalkInfo::fromJSON(const JSONValue& value) { return WireFields::read<WalkInfo>(value, walkInfoFields); }

JSONValue ScopeRef::toJSON() const { return WireFields::write(*this, scopeRefFields); }
ScopeRef ScopeRef::fromJSON(const JSONValue& value) { return WireFields::read<ScopeRef>(value, scopeRefFields); }

JSONValue CollectorInfo::toJSON() const { return WireFields::write(*this, collectorInfoFields); }
CollectorInfo CollectorInfo::fromJSON(const JSONValue& value) {
    return WireFields::read<CollectorInfo>(value, collectorInfoFields);
}

}  // namespace orvo
