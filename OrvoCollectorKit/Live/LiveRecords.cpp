/*
 * Converts live-search hits and query-log lines to and from JSON. LiveIndexHit and
 * LiveQueryLogEntry each have one field table that WireFields uses for both writing and reading,
 * so the log's key names are kept identical in both directions. Fields marked optional with
 * Absent::omit are left out when empty. wireObject is a separate, hand-built form of a hit for
 * result frames: snake-case keys, JSON null for empty values, and no "key" member.
 */
#include "OrvoCollectorKit/Live/LiveRecords.h"

#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo {

namespace {

using WireFields::Absent;
using WireFields::optional;
using WireFields::required;

// The query log's own form of a hit.
constexpr auto hitFields = std::tuple{
    required("hitRef", &LiveIndexHit::hitRef),
    required("key", &LiveIndexHit::key),
    optional("entryID", &LiveIndexHit::entryID, Absent::omit),
    required("kind", &LiveIndexHit::kind),
    required("provider", &LiveIndexHit::provider),
    optional("primaryTime", &LiveIndexHit::primaryTime, Absent::omit),
    optional("size", &LiveIndexHit::size, Absent::omit),
    optional("sha256", &LiveIndexHit::sha256, Absent::omit),
};

// Field table for one query-log line. Both toJSON and fromJSON of LiveQueryLogEntry read it, so a
// renamed entry changes written and read logs together.
constexpr auto logEntryFields = std::tuple{
    required("at", &LiveQueryLogEntry::at),
    required("queryID", &LiveQueryLogEntry::queryID),
    required("event", &LiveQueryLogEntry::event),
    optional("text", &LiveQueryLogEntry::text, Absent::omit),
    optional("authorName", &LiveQueryLogEntry::authorName, Absent::omit),
    optional("authorID", &LiveQueryLogEntry::authorID, Absent::omit),
    optional("auditID", &LiveQueryLogEntry::auditID, Absent::omit),
    optional("code", &LiveQueryLogEntry::code, Absent::omit),
    optional("hitCount", &LiveQueryLogEntry::hitCount, Absent::omit),
    optional("hits", &LiveQueryLogEntry::hits, Absent::omit),
    optional("hitRef", &LiveQueryLogEntry::hitRef, Absent::omit),
};

}  // namespace

// Writes the log form of a hit, with the camel-case names of hitFields.
JSONValue LiveIndexHit::toJSON() const { return WireFields::write(*this, hitFields); }

// Reads the log form through the same table, so a line written by toJSON reads back to an equal
// hit.
LiveIndexHit LiveIndexHit::fromJSON(const JSONValue& value) { return WireFields::read<LiveIndexHit>(value, hitFields); }

// The hit as it goes out in a result. Its keys differ from hitFields, and "key" is never written,
// so the item's locator stays out of the reply.
JSONValue LiveIndexHit::wireObject() const {
    // Unlike the log form, an empty optional becomes an explicit JSON null rather than being left
    // out.
    const auto orNull = [](const std::optional<std::string>& v) { return v ? JSONValue(*v) : JSONValue(); };
    // Every member is always present, so a receiver sees the same nine keys on each hit whatever
    // the hit holds.
    return JSONValue(JSONObject{{"entry_id", orNull(entryID)},
                                {"hit_ref", JSONValue(hitRef)},
                                {"kind", JSONValue(kind)},
                                {"primary_time", orNull(primaryTime)},
                                {"provider", JSONValue(provider)},
                                {"sha256", orNull(sha256)},
                                {"size", size ? JSONValue(*size) : JSONValue()},
                                {"snippet", JSONValue()},
                                {"title", JSONValue()}});
}

// Empty optionals are omitted, so a "received" line and an "answered" line share one type but
// carry different keys.
JSONValue LiveQueryLogEntry::toJSON() const { return WireFields::write(*this, logEntryFields); }

// Reads a log line through the same table that toJSON writes with.
LiveQueryLogEntry LiveQueryLogEntry::fromJSON(const JSONValue& value) {
    return WireFields::read<LiveQueryLogEntry>(value, logEntryFields);
}

}  // namespace orvo
