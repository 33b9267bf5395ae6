#include "OrvoCollectorKit/Live/LiveRecords.h"

#include "OrvoCollectorKit/Wire/JSONRead.h"

namespace orvo {

namespace {

void put(JSONObject& o, const char* key, const std::optional<std::string>& v) {
    if (v) o.set(key, JSONValue(*v));
}
void put(JSONObject& o, const char* key, const std::optional<std::int64_t>& v) {
    if (v) o.set(key, JSONValue(*v));
}

std::optional<std::string> optionalString(const JSONObject& o, std::string_view key) {
    const JSONValue* v = JSONRead::optional(o, key);
    if (!v) return std::nullopt;
    if (const std::string* s = v->ifString()) return *s;
    throw DecodingError::typeMismatch(std::string(key), "string");
}

std::optional<std::int64_t> optionalInteger(const JSONObject& o, std::string_view key) {
    const JSONValue* v = JSONRead::optional(o, key);
    if (!v) return std::nullopt;
    if (const std::int64_t* i = v->ifInt()) return *i;
    throw DecodingError::typeMismatch(std::string(key), "integer");
}

}  // namespace

JSONValue LiveIndexHit::toJSON() const {
    JSONObject o;
    o.set("hitRef", JSONValue(hitRef));
    o.set("key", JSONValue(key));
    put(o, "entryID", entryID);
    o.set("kind", JSONValue(kind));
    o.set("provider", JSONValue(provider));
    put(o, "primaryTime", primaryTime);
    put(o, "size", size);
    put(o, "sha256", sha256);
    return JSONValue(std::move(o));
}

LiveIndexHit LiveIndexHit::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    LiveIndexHit hit;
    hit.hitRef = JSONRead::string(o, "hitRef");
    hit.key = JSONRead::string(o, "key");
    hit.entryID = optionalString(o, "entryID");
    hit.kind = JSONRead::string(o, "kind");
    hit.provider = JSONRead::string(o, "provider");
    hit.primaryTime = optionalString(o, "primaryTime");
    hit.size = optionalInteger(o, "size");
    hit.sha256 = optionalString(o, "sha256");
    return hit;
}

JSONValue LiveIndexHit::wireObject() const {
    const auto orNull = [](const std::optional<std::string>& v) { return v ? JSONValue(*v) : JSONValue(); };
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

JSONValue LiveQueryLogEntry::toJSON() const {
    JSONObject o;
    o.set("at", JSONValue(at));
    o.set("queryID", JSONValue(queryID));
    o.set("event", JSONValue(event));
    put(o, "text", text);
    put(o, "authorName", authorName);
    put(o, "authorID", authorID);
    put(o, "auditID", auditID);
    put(o, "code", code);
    put(o, "hitCount", hitCount);
    if (hits) {
        JSONValue::Array array;
        array.reserve(hits->size());
        for (const LiveIndexHit& hit : *hits) array.push_back(hit.toJSON());
        o.set("hits", JSONValue(std::move(array)));
    }
    put(o, "hitRef", hitRef);
    return JSONValue(std::move(o));
}

LiveQueryLogEntry LiveQueryLogEntry::fromJSON(const JSONValue& value) {
    const JSONObject& o = JSONRead::object(value);
    LiveQueryLogEntry e;
    e.at = JSONRead::string(o, "at");
    e.queryID = JSONRead::string(o, "queryID");
    e.event = JSONRead::string(o, "event");
    e.text = optionalString(o, "text");
    e.authorName = optionalString(o, "authorName");
    e.authorID = optionalString(o, "authorID");
    e.auditID = optionalString(o, "auditID");
    e.code = optionalString(o, "code");
    e.hitCount = optionalInteger(o, "hitCount");
    if (const JSONValue* v = JSONRead::optional(o, "hits")) {
        const JSONValue::Array* array = v->ifArray();
        if (!array) throw DecodingError::typeMismatch("hits", "array");
        std::vector<LiveIndexHit> hits;
        hits.reserve(array->size());
        for (const JSONValue& h : *array) hits.push_back(LiveIndexHit::fromJSON(h));
        e.hits = std::move(hits);
    }
    e.hitRef = optionalString(o, "hitRef");
    return e;
}

}  // namespace orvo
