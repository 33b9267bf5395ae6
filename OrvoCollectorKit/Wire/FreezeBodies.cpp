#include "OrvoCollectorKit/Wire/FreezeBodies.h"

#include <algorithm>

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

using namespace WireFields;

std::string_view text(WithheldEntry::Reason reason) noexcept {
    switch (reason) {
        case WithheldEntry::Reason::unstable: return "unstable";
        case WithheldEntry::Reason::transfer_failed: return "transfer_failed";
        case WithheldEntry::Reason::source_changed_before_transfer: return "source_changed_before_transfer";
    }
    return "unstable";
}

std::optional<WithheldEntry::Reason> withheldReasonFromText(std::string_view value) noexcept {
    using R = WithheldEntry::Reason;
    for (R r : {R::unstable, R::transfer_failed, R::source_changed_before_transfer})
        if (text(r) == value) return r;
    return std::nullopt;
}

JSONValue WithheldEntry::toJSON() const {
    JSONObject o;
    o.set("entry_id", entryId);
    o.set("reason", JSONValue(std::string(text(reason))));
    return JSONValue(std::move(o));
}

WithheldEntry WithheldEntry::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    WithheldEntry w;
    w.entryId = JSONRead::string(o, "entry_id");
    auto reason = withheldReasonFromText(JSONRead::string(o, "reason"));
    if (!reason) throw DecodingError::dataCorrupted("not a withheld reason");
    w.reason = *reason;
    return w;
}

FreezeRequestBody::FreezeRequestBody(std::string deviceId, std::string walkId, std::vector<std::string> manifestIds,
                                     std::optional<std::string> commandId, std::string membersDigest,
                                     std::vector<WithheldEntry> withheld)
    : spec("quintar-collector/1"),
      kind("freeze_request"),
      deviceId(std::move(deviceId)),
      walkId(std::move(walkId)),
      manifestIds(std::move(manifestIds)),
      commandId(std::move(commandId)),
      membersDigest(std::move(membersDigest)),
      withheld(std::move(withheld)) {
    std::stable_sort(this->withheld.begin(), this->withheld.end(), [](const WithheldEntry& a, const WithheldEntry& b) {
        return std::lexicographical_compare(a.entryId.begin(), a.entryId.end(), b.entryId.begin(), b.entryId.end(),
                                            [](char x, char y) {
                                                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                            });
    });
}

JSONValue FreezeRequestBody::toJSON() const {
    JSONObject o;
    o.set("spec", spec);
    o.set("kind", kind);
    o.set("device_id", deviceId);
    o.set("walk_id", walkId);
    o.set("manifest_ids", stringList(manifestIds));
    put(o, "command_id", commandId, nullWhenAbsent);
    o.set("members_digest", membersDigest);
    o.set("withheld", list(withheld, [](const WithheldEntry& w) { return w.toJSON(); }));
    return JSONValue(std::move(o));
}

FreezeRequestBody FreezeRequestBody::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    FreezeRequestBody b;
    b.spec = JSONRead::string(o, "spec");
    b.kind = JSONRead::string(o, "kind");
    b.deviceId = JSONRead::string(o, "device_id");
    b.walkId = JSONRead::string(o, "walk_id");
    b.manifestIds = stringList(o, "manifest_ids");
    b.commandId = JSONRead::optionalString(o, "command_id");
    b.membersDigest = JSONRead::string(o, "members_digest");
    b.withheld = list<WithheldEntry>(o, "withheld",
                                     [](const JSONValue& v) { return WithheldEntry::fromJSON(v); });
    return b;
}

JSONValue FreezeRequestStatus::toJSON() const {
    JSONObject o;
    o.set("freeze_request_id", freezeRequestId);
    o.set("walk_id", walkId);
    o.set("status", status);
    return JSONValue(std::move(o));
}

FreezeRequestStatus FreezeRequestStatus::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return FreezeRequestStatus{JSONRead::string(o, "freeze_request_id"), JSONRead::string(o, "walk_id"),
                               JSONRead::string(o, "status")};
}

JSONValue FreezeResult::Snapshot::toJSON() const {
    JSONObject o;
    o.set("snapshot_id", snapshotId);
    o.set("batch", batch);
    o.set("batch_count", batchCount);
    o.set("member_count", memberCount);
    o.set("population_sha256", populationSha256);
    o.set("members_sha256", membersSha256);
    put(o, "audit_id", auditId, omitWhenAbsent);
    return JSONValue(std::move(o));
}

FreezeResult::Snapshot FreezeResult::Snapshot::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    return Snapshot{JSONRead::string(o, "snapshot_id"),       JSONRead::integer(o, "batch"),
                    JSONRead::integer(o, "batch_count"),          JSONRead::integer(o, "member_count"),
                    JSONRead::string(o, "population_sha256"), JSONRead::string(o, "members_sha256"),
                    JSONRead::optionalString(o, "audit_id")};
}

JSONValue FreezeResult::toJSON() const {
    JSONObject o;
    o.set("freeze_request_id", freezeRequestId);
    o.set("walk_id", walkId);
    o.set("status", status);
    put(o, "confirmed_by", confirmedBy, omitWhenAbsent);
    put(o, "members_digest", membersDigest, omitWhenAbsent);
    put(o, "batches_committed", batchesCommitted, omitWhenAbsent);
    put(o, "batch_count", batchCount, omitWhenAbsent);
    put(o, "snapshots", snapshots, omitWhenAbsent, [](const std::vector<Snapshot>& ss) {
        return list(ss, [](const Snapshot& s) { return s.toJSON(); });
    });
    put(o, "not_frozen", notFrozen, omitWhenAbsent, [](const std::map<std::string, std::int64_t>& m) { return intMap(m); });
    put(o, "out_of_scope", outOfScope, omitWhenAbsent);
    put(o, "claim", claim, omitWhenAbsent);
    return JSONValue(std::move(o));
}

FreezeResult FreezeResult::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    FreezeResult r;
    r.freezeRequestId = JSONRead::string(o, "freeze_request_id");
    r.walkId = JSONRead::string(o, "walk_id");
    r.status = JSONRead::string(o, "status");
    r.confirmedBy = JSONRead::optionalString(o, "confirmed_by");
    r.membersDigest = JSONRead::optionalString(o, "members_digest");
    r.batchesCommitted = JSONRead::optionalInteger(o, "batches_committed");
    r.batchCount = JSONRead::optionalInteger(o, "batch_count");
    r.snapshots = optionalList<Snapshot>(o, "snapshots", [](const JSONValue& v) { return Snapshot::fromJSON(v); });
    r.notFrozen = optionalIntMap(o, "not_frozen");
    r.outOfScope = JSONRead::optionalInteger(o, "out_of_scope");
    r.claim = JSONRead::optionalString(o, "claim");
    return r;
}

}  // namespace orvo
