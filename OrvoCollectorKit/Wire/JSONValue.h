#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvo {

class JSONValue;

// Members of a JSON object. Names are unique under Unicode canonical
// equivalence (NFC); each name is kept exactly as it was given.
class JSONObject {
public:
    using Member = std::pair<std::string, JSONValue>;

    JSONObject();
    JSONObject(std::initializer_list<Member> members);  // later duplicates replace earlier ones
    JSONObject(const JSONObject&);
    JSONObject(JSONObject&&) noexcept;
    JSONObject& operator=(const JSONObject&);
    JSONObject& operator=(JSONObject&&) noexcept;
    ~JSONObject();

    // Adds the member; false (and no change) when an equivalent name is present.
    bool insert(std::string name, JSONValue value);
    // Adds or replaces the member with an equivalent name.
    void set(std::string name, JSONValue value);
    bool erase(std::string_view name);
    const JSONValue* find(std::string_view name) const;
    JSONValue* find(std::string_view name);
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Members in insertion order (canonical order is the serializer's business).
    const std::vector<Member>& members() const;
    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;

    friend bool operator==(const JSONObject& a, const JSONObject& b);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A JSON value of the integer-only protocol: bool, 64-bit integer, text,
// array, object or null. Value semantics; text compares by canonical equivalence.
class JSONValue {
public:
    enum class Kind { Bool, Int, String, Array, Object, Null };
    using Array = std::vector<JSONValue>;
    using Object = JSONObject;

    JSONValue() noexcept;                      // null
    JSONValue(std::nullptr_t) noexcept;        // null
    JSONValue(bool b) noexcept;
    JSONValue(std::int64_t i) noexcept;
    JSONValue(int i) noexcept : JSONValue(static_cast<std::int64_t>(i)) {}
    JSONValue(std::string s);
    JSONValue(std::string_view s) : JSONValue(std::string(s)) {}
    JSONValue(const char* s) : JSONValue(std::string(s)) {}
    JSONValue(Array a);
    JSONValue(JSONObject o);
    JSONValue(const JSONValue&);
    JSONValue(JSONValue&&) noexcept;
    JSONValue& operator=(const JSONValue&);
    JSONValue& operator=(JSONValue&&) noexcept;
    ~JSONValue();

    static JSONValue null() { return JSONValue(); }
    static JSONValue array(Array a = {}) { return JSONValue(std::move(a)); }
    static JSONValue object(JSONObject o = {}) { return JSONValue(std::move(o)); }

    Kind kind() const noexcept;
    bool isNull() const noexcept { return kind() == Kind::Null; }
    bool isBool() const noexcept { return kind() == Kind::Bool; }
    bool isInt() const noexcept { return kind() == Kind::Int; }
    bool isString() const noexcept { return kind() == Kind::String; }
    bool isArray() const noexcept { return kind() == Kind::Array; }
    bool isObject() const noexcept { return kind() == Kind::Object; }

    // Accessors; the checked ones throw std::logic_error on the wrong case.
    bool asBool() const;
    std::int64_t asInt() const;
    const std::string& asString() const;
    const Array& asArray() const;
    Array& asArray();
    const JSONObject& asObject() const;
    JSONObject& asObject();
    const bool* ifBool() const noexcept;
    const std::int64_t* ifInt() const noexcept;
    const std::string* ifString() const noexcept;
    const Array* ifArray() const noexcept;
    const JSONObject* ifObject() const noexcept;

    // The member's value; nullptr when this is not an object or has no such member.
    const JSONValue* member(std::string_view name) const noexcept;

    friend bool operator==(const JSONValue& a, const JSONValue& b);

private:
    using Storage = std::variant<bool, std::int64_t, std::string, std::shared_ptr<Array>, std::shared_ptr<JSONObject>, std::monostate>;
    Storage v_;
};

// Canonical equivalence of two texts (equal after NFC).
bool canonicallyEqual(std::string_view a, std::string_view b);
// NFC form of UTF-8 text; invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view text);

}  // namespace orvo
