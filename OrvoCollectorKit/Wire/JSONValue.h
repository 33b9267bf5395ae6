#pragma once
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace orvo {

class JSONObject;
class JSONValue;

namespace detail {
// Owning pointer with deep copies, so JSONValue keeps value semantics while
// holding recursive payloads out of line.
template <class T>
class DeepBox {
public:
    DeepBox() = default;
    explicit DeepBox(T&& v);
    explicit DeepBox(const T& v);
    DeepBox(const DeepBox& o);
    DeepBox(DeepBox&&) noexcept = default;
    DeepBox& operator=(const DeepBox& o);
    DeepBox& operator=(DeepBox&&) noexcept = default;
    ~DeepBox() = default;
    T& operator*() const noexcept { return *p_; }
    T* get() const noexcept { return p_.get(); }

private:
    std::unique_ptr<T> p_;
};
}  // namespace detail

// A JSON value of the integer-only protocol: bool, 64-bit integer, text,
// array, object or null. Value semantics; text compares by canonical
// equivalence (NFC), and is stored and written exactly as given.
class JSONValue {
public:
    enum class Kind { Bool, Int, String, Array, Object, Null };
    using Array = std::vector<JSONValue>;
    using Object = JSONObject;

    JSONValue() noexcept = default;  // null
    JSONValue(std::nullptr_t) noexcept {}
    JSONValue(bool b) noexcept : v_(b) {}
    // Any integer type; an unsigned value above INT64_MAX throws std::out_of_range.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    JSONValue(T i) : v_(checkedInt(i)) {}
    JSONValue(std::string s) : v_(std::move(s)) {}
    JSONValue(std::string_view s) : v_(std::string(s)) {}
    JSONValue(const char* s) : v_(std::string(s)) {}
    JSONValue(Array a);
    JSONValue(JSONObject o);
    JSONValue(const JSONValue&) = default;
    JSONValue(JSONValue&&) noexcept = default;
    JSONValue& operator=(const JSONValue&) = default;
    JSONValue& operator=(JSONValue&&) noexcept = default;
    ~JSONValue() = default;

    static JSONValue null() { return JSONValue(); }
    static JSONValue array(Array a = {});
    static JSONValue object();
    static JSONValue object(JSONObject o);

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
    const Array* ifArray() const noexcept;
    const JSONObject* ifObject() const noexcept;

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
    using Storage = std::variant<bool, std::int64_t, std::string, detail::DeepBox<Array>, detail::DeepBox<JSONObject>,
                                 std::monostate>;
    Storage v_{std::monostate{}};
};

// Members of a JSON object, in insertion order. Names are unique under
// Unicode canonical equivalence (NFC); each name is kept exactly as given.
// Larger objects keep a hash index of NFC names, so lookups and inserts stay
// constant time.
class JSONObject {
public:
    using Member = std::pair<std::string, JSONValue>;
    using const_iterator = std::vector<Member>::const_iterator;

    JSONObject() = default;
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

    std::size_t size() const noexcept { return members_.size(); }
    bool empty() const noexcept { return members_.empty(); }
    void reserve(std::size_t n) { members_.reserve(n); }
    // Members in insertion order (canonical order is the serializer's business).
    const std::vector<Member>& members() const noexcept { return members_; }
    const_iterator begin() const noexcept { return members_.begin(); }
    const_iterator end() const noexcept { return members_.end(); }

    friend bool operator==(const JSONObject& a, const JSONObject& b);

private:
    std::ptrdiff_t indexOf(std::string_view name) const noexcept;
    void rebuildIndex();
    std::vector<Member> members_;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;  // NFC name -> position
};

// Canonical equivalence of two texts (equal after NFC); byte equality for invalid UTF-8.
bool canonicallyEqual(std::string_view a, std::string_view b);
// NFC form of UTF-8 text; invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view text);

// ---- inline definitions that need both classes complete ----
namespace detail {
template <class T>
DeepBox<T>::DeepBox(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
template <class T>
DeepBox<T>::DeepBox(const T& v) : p_(std::make_unique<T>(v)) {}
template <class T>
DeepBox<T>::DeepBox(const DeepBox& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
template <class T>
DeepBox<T>& DeepBox<T>::operator=(const DeepBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
}
}  // namespace detail

inline JSONValue::JSONValue(Array a) : v_(detail::DeepBox<Array>(std::move(a))) {}
inline JSONValue::JSONValue(JSONObject o) : v_(detail::DeepBox<JSONObject>(std::move(o))) {}
inline JSONValue JSONValue::array(Array a) { return JSONValue(std::move(a)); }
inline JSONValue JSONValue::object() { return JSONValue(JSONObject()); }
inline JSONValue JSONValue::object(JSONObject o) { return JSONValue(std::move(o)); }
inline const JSONValue::Array* JSONValue::ifArray() const noexcept {
    auto* b = std::get_if<detail::DeepBox<Array>>(&v_);
    return b ? b->get() : nullptr;
}
inline const JSONObject* JSONValue::ifObject() const noexcept {
    auto* b = std::get_if<detail::DeepBox<JSONObject>>(&v_);
    return b ? b->get() : nullptr;
}
inline const JSONValue* JSONValue::member(std::string_view name) const noexcept {
    const JSONObject* o = ifObject();
    return o ? o->find(name) : nullptr;
}

}  // namespace orvo
