/*
 * Maps freeze requests and the server's freeze answers to and from JSON, along with the text of
 * each withheld reason. Each type has a WireFields field table that its toJSON and fromJSON hand
 * over; a withheld reason is written and read through EnumText, with ReasonNames supplying the
 * mappings. The request constructor sets spec and kind and sorts the withheld entries by entry id,
 * so the list has a set order before the body is signed.
 */
#include "OrvoCollectorKit/Wire/FreezeBodies.h"

#include <algorithm>

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

// Each enumerator's text is its own name; the last return covers a value outside the three
// enumerators.
std::string_view text(WithheldEntry::Reason reason) noexcept {
    switch (reason) {
        case WithheldEntry::Reason::unstable: return "unstable";
        case WithheldEntry::Reason::transfer_failed: return "transfer_failed";
        case WithheldEntry::Reason::source_changed_before_transfer: return "source_changed_before_transfer";
    }
    return "unstable";
}

// Tries the three reasons in turn; the match is exact, so "Unstable" gives nothing.
std::optional<WithheldEntry::Reason> withheldReasonFromText(std::string_view value) noexcept {
    using R = WithheldEntry::Reason;
    for (R r : {R::unstable, R::transfer_failed, R::source_changed_before_transfer})
        if (text(r) == value) return r;
    return std::nullopt;
}

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

// Gives EnumText its two mappings, both backed by the free functions above.
struct ReasonNames {
    static std::string_view text(WithheldEntry::Reason r) { return orvo::text(r); }
    static std::optional<WithheldEntry::Reason> fromText(std::string_view t) { return withheldReasonFromText(t); }
    static constexpr const char* unknown = "not a withheld reason";
};

constexpr auto withheldFields = std::tuple{
    required("entry_id", &WithheldEntry::entryId),
    required<WireFields::EnumText<WithheldEntry::Reason, ReasonNames>>("reason", &WithheldEntry::reason),
};

// command_id uses Absent::null, so a request without a command still sends the member, as null.
constexpr auto freezeRequestFields = std::tuple{
    required("spec", &FreezeRequestBody::spec),
    required("kind", &FreezeRequestBody::kind),
    required("device_id", &FreezeRequestBody::deviceId),
    required("walk_id", &FreezeRequestBody::walkId),
    required("manifest_ids", &FreezeRequestBody::manifestIds),
    optional("command_id", &FreezeRequestBody::commandId, Absent::null),
    required("members_digest", &FreezeRequestBody::membersDigest),
    required("withheld", &FreezeRequestBody::withheld),
};

constexpr auto freezeStatusFields = std::tuple{
    required("freeze_request_id", &FreezeRequestStatus::freezeRequestId),
    required("walk_id", &FreezeRequestStatus::walkId),
    required("status", &FreezeRequestStatus::status),
};

// One Snapshot per committed batch; audit_id alone may be missing.
constexpr auto snapshotFields = std::tuple{
    required("snapshot_id", &FreezeResult::Snapshot::snapshotId),
    required("batch", &FreezeResult::Snapshot::batch),
    required("batch_count", &FreezeResult::Snapshot::batchCount),
    required("member_count", &FreezeResult::Snapshot::memberCount),
    required("population_sha256", &FreezeResult::Snapshot::populationSha256),
    required("members_sha256", &FreezeResult::Snapshot::membersSha256),
    optional("audit_id", &FreezeResult::Snapshot::auditId, Absent::omit),
};

// Only the request id, walk id and status are required, so an answer holding just those three
// reads; every other member is read when present and left out when absent.
constexpr auto freezeResultFields = std::tuple{
    required("freeze_request_id", &FreezeResult::freezeRequestId),
    required("walk_id", &FreezeResult::walkId),
    required("status", &FreezeResult::status),
    optional("confirmed_by", &FreezeResult::confirmedBy, Absent::omit),
    optional("members_digest", &FreezeResult::membersDigest, Absent::omit),
    optional("batches_committed", &FreezeResult::batchesCommitted, Absent::omit),
    optional("batch_count", &FreezeResult::batchCount, Absent::omit),
    optional("snapshots", &FreezeResult::snapshots, Absent::omit),
    optional("not_frozen", &FreezeResult::notFrozen, Absent::omit),
    optional("out_of_scope", &FreezeResult::outOfScope, Absent::omit),
    optional("claim", &FreezeResult::claim, Absent::omit),
};

}  // namespace

JSONValue WithheldEntry::toJSON() const { return WireFields::write(*this, withheldFields); }

WithheldEntry WithheldEntry::fromJSON(const JSONValue& value) {
    return WireFields::read<WithheldEntry>(value, withheldFields);
}

FreezeRequestBody::FreezeRequestBody(std::string deviceIdValue, std::string walkIdValue,
                                     std::vector<std::string> manifestIdsValue,
                                     std::optional<std::string> commandIdValue, std::string membersDigestValue,
                                     std::vector<WithheldEntry> withheldValue)
    : spec("quintar-collector/1"),
      kind("freeze_request"),
      deviceId(std::move(deviceIdValue)),
      walkId(std::move(walkIdValue)),
      manifestIds(std::move(manifestIdsValue)),
      commandId(std::move(commandIdValue)),
      membersDigest(std::move(membersDigestValue)),
      withheld(std::move(withheldValue)) {
    // stable_sort keeps entries that share an entry_id in the order given. Bytes are compared as
    // unsigned because char may be signed: then the first byte of "é", 0xC3, would read as -61 and
    // sort before "z" (122); unsigned, 195 puts it after.
    std::stable_sort(this->withheld.begin(), this->withheld.end(), [](const WithheldEntry& a, const WithheldEntry& b) {
        return std::lexicographical_compare(a.entryId.begin(), a.entryId.end(), b.entryId.begin(), b.entryId.end(),
                                            [](char x, char y) {
                                                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                            });
    });
}

JSONValue FreezeRequestBody::toJSON() const { return WireFields::write(*this, freezeRequestFields); }

// The private default constructor is reachable here, so the body starts empty and readInto fills
// it without the constructor's sort.
FreezeRequestBody FreezeRequestBody::fromJSON(const JSONValue& value) {
    FreezeRequestBody b;
    WireFields::readInto(b, value, freezeRequestFields);
    return b;
}

JSONValue FreezeRequestStatus::toJSON() const { return WireFields::write(*this, freezeStatusFields); }

FreezeRequestStatus FreezeRequestStatus::fromJSON(const JSONValue& value) {
    return WireFields::read<FreezeRequestStatus>(value, freezeStatusFields);
}

JSONValue FreezeResult::Snapshot::toJSON() const { return WireFields::write(*this, snapshotFields); }

FreezeResult::Snapshot FreezeResult::Snapshot::fromJSON(const JSONValue& value) {
    return WireFields::read<Snapshot>(value, snapshotFields);
}

JSONValue FreezeResult::toJSON() const { return WireFields::write(*this, freezeResultFields); }

FreezeResult FreezeResult::fromJSON(const JSONValue& value) {
    return WireFields::read<FreezeResult>(value, freezeResultFields);
}

}  // namespace orvo
