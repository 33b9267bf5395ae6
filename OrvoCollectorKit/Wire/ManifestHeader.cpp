#include "OrvoCollectorKit/Wire/ManifestHeader.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

using namespace WireFields;

JSONValue Holding::toJSON() const {
    JSONObject o;
    o.set("kind", kind);
    put(o, "case_id", caseId, nullWhenAbsent);
    put(o, "custodian_id", custodianId, nullWhenAbsent);
    put(o, "subject_id", subjectId, nullWhenAbsent);
    return JSONValue(std::move(o));
}

Holding Holding::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return Holding{JSONRead::string(o, "kind"), JSONRead::optionalString(o, "case_id"), JSONRead::optionalString(o, "custodian_id"),
                   JSONRead::optionalString(o, "subject_id")};
}

JSONValue WalkInfo::toJSON() const {
    JSONObject o;
    o.set("walk_id", walkId);
    o.set("part", part);
    o.set("final", final);
    o.set("started_at", startedAt);
    put(o, "completed_at", completedAt, nullWhenAbsent);
    return JSONValue(std::move(o));
}

WalkInfo WalkInfo::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return WalkInfo{JSONRead::string(o, "walk_id"), JSONRead::integer(o, "part"), JSONRead::boolean(o, "final"),
                    JSONRead::string(o, "started_at"), JSONRead::optionalString(o, "completed_at")};
}

JSONValue ScopeRef::toJSON() const {
    JSONObject o;
    o.set("version", version);
    o.set("digest", digest);
    return JSONValue(std::move(o));
}

ScopeRef ScopeRef::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return ScopeRef{JSONRead::integer(o, "version"), JSONRead::string(o, "digest")};
}

JSONValue CollectorInfo::toJSON() const {
    JSONObject o;
    o.set("tool", tool);
    o.set("platform", platform);
    o.set("os_version", osVersion);
    put(o, "home", home, nullWhenAbsent);
    put(o, "account_id", accountId, nullWhenAbsent);
    return JSONValue(std::move(o));
}

CollectorInfo CollectorInfo::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return CollectorInfo{JSONRead::string(o, "tool"), JSONRead::string(o, "platform"), JSONRead::string(o, "os_version"),
                         JSONRead::optionalString(o, "home"), JSONRead::optionalString(o, "account_id")};
}

}  // namespace orvo
