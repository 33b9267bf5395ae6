#pragma once
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvo {

class JSONObject;
class JSONValue;

namespace detail {
// The parser's access: it gathers members in one reused object per nesting
// level and keeps them in an object of exactly their size.
struct JSONBuild {
    // Moves the members (and index) out of `scratch`, which keeps its capacity.
    static JSONObject take(JSONObject& scratch);
};
}  // namespace detail

// Members of a JSON object, in insertion order. Names are unique under
// Unicode canonical equivalence (NFC); each name is kept exactly as given.
// A name is normalised once, when it is added, and only when it is not
// already in NFC (ASCII never is looked at twice). Small objects are searched
// linearly; larger ones keep a hash index of positions, so lookups and
// inserts stay constant time.
class JSONObject {
public:
    using Member = std::pair<std::string, JSONValue>;
    using const_iterator = std::vector<Member>::const_iterator;

    JSONObject() noexcept = default;
    JSONObject(std::initializer_list<Member> members);  // later duplicates replace earlier ones
    JSONObject(const JSONObject&);
    JSONObject(JSONObject&&) noexcept = default;
    JSONObject& operator=(const JSONObject&);
    JSONObject& operator=(JSONObject&&) noexcept = default;
    ~JSONObject() = default;

    // Adds the member; false (and no change) when an equivalent name is present.
    bool insert(std::string name, JSONValue value);
    // Adds a null member and returns its value, or nullptr when an equivalent
    // name is present. The pointer stays valid until this object next changes.
    JSONValue* emplace(std::string name);
    // Adds or replaces the member with an equivalent name (the stored name becomes `name`).
    void set(std::string name, JSONValue value);
    bool erase(std::string_view name);
    const JSONValue* find(std::string_view name) const noexcept;
    JSONValue* find(std::string_view name) noexcept;
    bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    void reserve(std::size_t n);
    // Members in insertion order (canonical order is the serializer's business).
    const std::vector<Member>& members() const noexcept { return members_; }
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

    friend bool operator==(const JSONObject& a, const JSONObject& b);

private:
    friend struct detail::JSONBuild;

    // Only for objects that need one: large, or with a name not in NFC.
    struct Index {
        // The NFC form of each name that is not its own, else empty; the
        // vector itself is empty while every name is in NFC.
        std::vector<std::string> keys;
        // Open addressing over positions + 1 (0 = free); empty for small objects.
        std::vector<std::uint32_t> slots;
    };

    std::string_view keyAt(std::size_t i) const noexcept;
    std::ptrdiff_t indexOf(std::string_view key) const noexcept;
    std::ptrdiff_t indexOf(std::string_view key, std::size_t hash) const noexcept;  // through the slots
    std::ptrdiff_t lookup(std::string_view name) const noexcept;
    void setKey(std::size_t i, std::string key);
    void addSlot(std::size_t position, std::size_t hash);
    void rebuildSlots();
    std::vector<Member> members_;
    std::unique_ptr<Index> index_;
};

// A JSON value of the integer-only protocol: bool, 64-bit integer, text,
// array, object or null. Value semantics; text compares by canonical
// equivalence (NFC), and is stored and written exactly as given. Arrays and
// objects are held in the value itself: a container costs no allocation of
// its own beyond its elements.
class JSONValue {
public:
    enum class Kind { Bool, Int, String, Array, Object, Null };
    using Array = std::vector<JSONValue>;
    using Object = JSONObject;

    JSONValue() noexcept = default;  // null
    JSONValue(std::nullptr_t) noexcept {}
    JSONValue(bool b) noexcept : v_(std::in_place_type<bool>, b) {}
    // Any integer type; an unsigned value above INT64_MAX throws std::out_of_range.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    JSONValue(T i) : v_(std::in_place_type<std::int64_t>, checkedInt(i)) {}
    JSONValue(std::string s) noexcept : v_(std::in_place_type<std::string>, std::move(s)) {}
    JSONValue(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
    JSONValue(const char* s) : v_(std::in_place_type<std::string>, s) {}
    JSONValue(Array a) noexcept : v_(std::in_place_type<Array>, std::move(a)) {}
    JSONValue(JSONObject o) noexcept : v_(std::in_place_type<JSONObject>, std::move(o)) {}
    JSONValue(const JSONValue&) = default;
    JSONValue(JSONValue&&) noexcept = default;
    JSONValue& operator=(const JSONValue&) = default;
    JSONValue& operator=(JSONValue&&) noexcept = default;
    ~JSONValue() = default;

    static JSONValue null() { return JSONValue(); }
    static JSONValue array(Array a = {}) { return JSONValue(std::move(a)); }
    static JSONValue object() { return JSONValue(JSONObject()); }
    static JSONValue object(JSONObject o) { return JSONValue(std::move(o)); }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool isNull() const noexcept { return kind() == Kind::Null; }
    bool isBool() const noexcept { return kind() == Kind::Bool; }
    bool isInt() const noexcept { return kind() == Kind::Int; }
    bool isString() const noexcept { return kind() == Kind::String; }
    bool isArray() const noexcept { return kind() == Kind::Array; }
    bool isObject() const noexcept { return kind() == Kind::Object; }

    // Checked accessors throw std::logic_error on the wrong case.
    bool asBool() const;
    std::int64_t asInt() const;
    const std::string& asString() const;
    const Array& asArray() const;
    Array& asArray();
    const JSONObject& asObject() const;
    JSONObject& asObject();
    // nullptr on the wrong case.
    const bool* ifBool() const noexcept { return std::get_if<bool>(&v_); }
    const std::int64_t* ifInt() const noexcept { return std::get_if<std::int64_t>(&v_); }
    const std::string* ifString() const noexcept { return std::get_if<std::string>(&v_); }
    const Array* ifArray() const noexcept { return std::get_if<Array>(&v_); }
    const JSONObject* ifObject() const noexcept { return std::get_if<JSONObject>(&v_); }

    // The member's value; nullptr when this is not an object or has no such member.
    const JSONValue* member(std::string_view name) const noexcept;

    // The JSON writer and reader of a JSONValue field: the value itself.
    const JSONValue& toJSON() const noexcept { return *this; }
    static JSONValue fromJSON(const JSONValue& v) { return v; }

    friend bool operator==(const JSONValue& a, const JSONValue& b);

private:
    template <class T>
    static std::int64_t checkedInt(T i) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (i > static_cast<T>(INT64_MAX)) throw std::out_of_range("integer beyond the 64-bit signed range");
        }
        return static_cast<std::int64_t>(i);
    }
    using Storage = std::variant<bool, std::int64_t, std::string, Array, JSONObject, std::monostate>;
    Storage v_{std::monostate{}};
};

// Canonical equivalence of two texts (equal after NFC); byte equality for invalid UTF-8.
bool canonicallyEqual(std::string_view a, std::string_view b);
// NFC form of UTF-8 text; invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view text);

// ---- inline definitions that need both classes complete ----
inline std::size_t JSONObject::size() const noexcept { return members_.size(); }
inline bool JSONObject::empty() const noexcept { return members_.empty(); }
inline void JSONObject::reserve(std::size_t n) { members_.reserve(n); }
inline JSONObject::const_iterator JSONObject::begin() const noexcept { return members_.begin(); }
inline JSONObject::const_iterator JSONObject::end() const noexcept { return members_.end(); }

inline const JSONValue* JSONValue::member(std::string_view name) const noexcept {
    const JSONObject* o = ifObject();
    return o ? o->find(name) : nullptr;
}

}  // namespace orvo
