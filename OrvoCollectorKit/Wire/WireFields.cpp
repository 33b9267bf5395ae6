/*
 * Reads and writes single JSON members outside the field tables. Scalar readers return the value
 * or throw typeMismatch naming the key. List and map readers apply them to each element, so a
 * wrong element type is reported against the containing key. Writers build arrays and objects from
 * vectors and std::map values.
 */
#include "OrvoCollectorKit/Wire/WireFields.h"

namespace orvo::WireFields {

std::string string(const JSONValue& value, std::string_view key) {
    if (const std::string* s = value.ifString()) return *s;
    throw DecodingError::typeMismatch(std::string(key), "string");
}

std::int64_t integer(const JSONValue& value, std::string_view key) {
    if (const std::int64_t* i = value.ifInt()) return *i;
    throw DecodingError::typeMismatch(std::string(key), "integer");
}

const JSONObject& object(const JSONValue& value, std::string_view key) {
    if (const JSONObject* o = value.ifObject()) return *o;
    throw DecodingError::typeMismatch(std::string(key), "object");
}

// Returns an owned copy rather than the pointer JSONRead::optional gives, so the result stays
// valid after o is gone.
std::optional<JSONValue> optionalValue(const JSONObject& o, std::string_view key) {
    if (const JSONValue* v = JSONRead::optional(o, key)) return *v;
    return std::nullopt;
}

std::vector<std::string> stringList(const JSONObject& o, std::string_view key) {
    // A non-string element throws typeMismatch with the array's key, not with the element's index.
    return list<std::string>(o, key, [key](const JSONValue& v) { return string(v, key); });
}

std::vector<std::int64_t> intList(const JSONObject& o, std::string_view key) {
    return list<std::int64_t>(o, key, [key](const JSONValue& v) { return integer(v, key); });
}

std::optional<std::map<std::string, std::string>> optionalStringMap(const JSONObject& o, std::string_view key) {
    const JSONObject* m = JSONRead::optionalObject(o, key);
    if (!m) return std::nullopt;
    std::map<std::string, std::string> out;
    // A value of the wrong type is reported under the map's key, not under the member's own name.
    for (const auto& [name, v] : *m) out.emplace(name, string(v, key));
    return out;
}

std::optional<std::map<std::string, std::int64_t>> optionalIntMap(const JSONObject& o, std::string_view key) {
    const JSONObject* m = JSONRead::optionalObject(o, key);
    if (!m) return std::nullopt;
    std::map<std::string, std::int64_t> out;
    for (const auto& [name, v] : *m) out.emplace(name, integer(v, key));
    return out;
}

JSONValue stringList(const std::vector<std::string>& values) {
    return list(values, [](const std::string& s) { return JSONValue(s); });
}

JSONValue intList(const std::vector<std::int64_t>& values) {
    return list(values, [](std::int64_t i) { return JSONValue(i); });
}

JSONValue stringMap(const std::map<std::string, std::string>& values) {
    JSONObject o;
    // The std::map yields names in sorted order, so the object is written in that order; reserve
    // makes room for one member per map entry.
    o.reserve(values.size());
    for (const auto& [k, v] : values) o.set(k, JSONValue(v));
    return JSONValue(std::move(o));
}

JSONValue intMap(const std::map<std::string, std::int64_t>& values) {
    JSONObject o;
    o.reserve(values.size());
    for (const auto& [k, v] : values) o.set(k, JSONValue(v));
    return JSONValue(std::move(o));
}

}  // namespace orvo::WireFields
