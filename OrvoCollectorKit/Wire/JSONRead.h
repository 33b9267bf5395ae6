/*
 * Reads typed members out of a decoded JSON object for record readers and turns each failure into
 * a DecodingError that names the key. `required` and `optional` look the member up and settle the
 * missing and null cases. Each typed reader builds on one of them and adds a kind check that
 * throws typeMismatch. The references and pointers they return point into the object passed in, so
 * that object must outlive them.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// Member readers for record readers. Required members fail when missing
// (keyNotFound), null (valueNotFound) or of another type (typeMismatch);
// optional ones read a missing and a null member alike as absent and fail
// only on another type. Unknown members are never looked at.
namespace JSONRead {

// For the top-level check there is no member to name, so the error carries an empty key.
inline const JSONObject& object(const JSONValue& v) {
    if (const JSONObject* o = v.ifObject()) return *o;
    throw DecodingError::typeMismatch({}, "object");
}

// The member, present and not null.
inline const JSONValue& required(const JSONObject& o, std::string_view key) {
    // find matches names by their NFC form, so a key written in another Unicode normalization
    // still finds the member.
    const JSONValue* v = o.find(key);
    if (!v) throw DecodingError::keyNotFound(std::string(key));
    // Null is kept apart from missing: {"a": null} gives valueNotFound("a"), while {} gives
    // keyNotFound("a").
    if (v->isNull()) throw DecodingError::valueNotFound(std::string(key));
    return *v;
}
// The member, or nullptr when missing or null.
inline const JSONValue* optional(const JSONObject& o, std::string_view key) {
    const JSONValue* v = o.find(key);
    // A present null and a missing key both collapse to nullptr here, which is why the optional
    // readers cannot tell them apart.
    return (v && !v->isNull()) ? v : nullptr;
}

inline std::string string(const JSONObject& o, std::string_view key) {
    const JSONValue& v = required(o, key);
    if (const std::string* s = v.ifString()) return *s;
    throw DecodingError::typeMismatch(std::string(key), "string");
}
// Only a value stored as an integer passes; a string such as "5" fails with typeMismatch(key,
// "integer") and is not converted.
inline std::int64_t integer(const JSONObject& o, std::string_view key) {
    const JSONValue& v = required(o, key);
    if (const std::int64_t* i = v.ifInt()) return *i;
    throw DecodingError::typeMismatch(std::string(key), "integer");
}
inline bool boolean(const JSONObject& o, std::string_view key) {
    const JSONValue& v = required(o, key);
    if (const bool* b = v.ifBool()) return *b;
    throw DecodingError::typeMismatch(std::string(key), "boolean");
}
inline const JSONObject& object(const JSONObject& o, std::string_view key) {
    const JSONValue& v = required(o, key);
    if (const JSONObject* r = v.ifObject()) return *r;
    throw DecodingError::typeMismatch(std::string(key), "object");
}
inline const JSONValue::Array& array(const JSONObject& o, std::string_view key) {
    const JSONValue& v = required(o, key);
    if (const JSONValue::Array* r = v.ifArray()) return *r;
    throw DecodingError::typeMismatch(std::string(key), "array");
}
// A JSONValue member: any value, null included; only a missing key fails.
inline const JSONValue& value(const JSONObject& o, std::string_view key) {
    // Unlike required, a null member is returned as a null value rather than refused.
    const JSONValue* v = o.find(key);
    if (!v) throw DecodingError::keyNotFound(std::string(key));
    return *v;
}

// Present with another kind still throws: {"s": 5} gives typeMismatch("s", "string"), not nullopt.
inline std::optional<std::string> optionalString(const JSONObject& o, std::string_view key) {
    const JSONValue* v = optional(o, key);
    if (!v) return std::nullopt;
    if (const std::string* s = v->ifString()) return *s;
    throw DecodingError::typeMismatch(std::string(key), "string");
}
inline std::optional<std::int64_t> optionalInteger(const JSONObject& o, std::string_view key) {
    const JSONValue* v = optional(o, key);
    if (!v) return std::nullopt;
    if (const std::int64_t* i = v->ifInt()) return *i;
    throw DecodingError::typeMismatch(std::string(key), "integer");
}
inline std::optional<bool> optionalBoolean(const JSONObject& o, std::string_view key) {
    const JSONValue* v = optional(o, key);
    if (!v) return std::nullopt;
    if (const bool* b = v->ifBool()) return *b;
    throw DecodingError::typeMismatch(std::string(key), "boolean");
}
// The pointer aims into o; nullptr stands for a missing or null member.
inline const JSONObject* optionalObject(const JSONObject& o, std::string_view key) {
    const JSONValue* v = optional(o, key);
    if (!v) return nullptr;
    if (const JSONObject* r = v->ifObject()) return r;
    throw DecodingError::typeMismatch(std::string(key), "object");
}
inline const JSONValue::Array* optionalArray(const JSONObject& o, std::string_view key) {
    const JSONValue* v = optional(o, key);
    if (!v) return nullptr;
    if (const JSONValue::Array* r = v->ifArray()) return r;
    throw DecodingError::typeMismatch(std::string(key), "array");
}

}  // namespace JSONRead
}  // namespace orvo
