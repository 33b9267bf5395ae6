#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JSONRead.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// Helpers of the wire records beyond the member readers of JSONRead: list and
// map members, element readers, and writers of optional members. Reading
// failures are DecodingErrors naming the member.
namespace WireFields {

// Element readers; `key` names the member that holds the element.
std::string string(const JSONValue& value, std::string_view key);
std::int64_t integer(const JSONValue& value, std::string_view key);
const JSONObject& object(const JSONValue& value, std::string_view key);

std::optional<JSONValue> optionalValue(const JSONObject& object, std::string_view key);

// The required array member `key`, each element through `read`, in order.
template <class T, class Read>
std::vector<T> list(const JSONObject& object, std::string_view key, Read read) {
    const JSONValue::Array& items = JSONRead::array(object, key);
    std::vector<T> out;
    out.reserve(items.size());
    for (const JSONValue& item : items) out.push_back(read(item));
    return out;
}
// The same for an optional array member: absent when missing or null.
template <class T, class Read>
std::optional<std::vector<T>> optionalList(const JSONObject& object, std::string_view key, Read read) {
    if (!JSONRead::optional(object, key)) return std::nullopt;
    return list<T>(object, key, read);
}

std::vector<std::string> stringList(const JSONObject& object, std::string_view key);
std::vector<std::int64_t> intList(const JSONObject& object, std::string_view key);
// Optional object members whose values must all be texts or integers.
std::optional<std::map<std::string, std::string>> optionalStringMap(const JSONObject& object, std::string_view key);
std::optional<std::map<std::string, std::int64_t>> optionalIntMap(const JSONObject& object, std::string_view key);

// Writing.
JSONValue stringList(const std::vector<std::string>& values);
JSONValue intList(const std::vector<std::int64_t>& values);
JSONValue stringMap(const std::map<std::string, std::string>& values);
JSONValue intMap(const std::map<std::string, std::int64_t>& values);

template <class T, class Write>
JSONValue list(const std::vector<T>& values, Write write) {
    JSONValue::Array out;
    out.reserve(values.size());
    for (const T& v : values) out.push_back(write(v));
    return JSONValue(std::move(out));
}
template <class T>
JSONValue recordList(const std::vector<T>& values) {
    return list(values, [](const T& v) { return JSONValue(v.toJSON()); });
}

// Absent members are written as null.
inline constexpr bool nullWhenAbsent = true;
// Absent members are left out.
inline constexpr bool omitWhenAbsent = false;

// Writes the member when present; when absent writes null or nothing.
template <class T, class Write>
void put(JSONObject& object, std::string_view key, const std::optional<T>& value, bool writeNull, Write write) {
    if (value) object.set(std::string(key), JSONValue(write(*value)));
    else if (writeNull) object.set(std::string(key), JSONValue());
}
template <class T>
void put(JSONObject& object, std::string_view key, const std::optional<T>& value, bool writeNull) {
    put(object, key, value, writeNull, [](const T& v) {
        if constexpr (requires { v.toJSON(); }) return JSONValue(v.toJSON());
        else return JSONValue(v);
    });
}

}  // namespace WireFields

}  // namespace orvo
