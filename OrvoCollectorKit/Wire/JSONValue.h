#pragma once
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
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
    // Whether the next member makes the object grow.
    static bool full(const JSONObject& o) noexcept;
};

// The element buffers of arrays and objects. Small ones come from the same
// per-thread slabs as the texts, arrays and objects of values, in size
// classes: a document's many small containers take no malloc header each and
// sit next to one another, and a large document's slabs are whole pages asked
// for at once (each first touch of a small page is a costly fault on virtual
// machines). Larger buffers come from operator new.
void* allocateElements(std::size_t bytes);
void freeElements(void* p, std::size_t bytes) noexcept;

template <class T>
struct JSONAllocator {
    using value_type = T;
    JSONAllocator() noexcept = default;
    template <class U>
    JSONAllocator(const JSONAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocateElements(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { freeElements(p, n * sizeof(T)); }
    friend bool operator==(const JSONAllocator&, const JSONAllocator&) noexcept { return true; }
};
}  // namespace detail

// The elements of a JSON array: a std::vector of values whose buffer comes
// from the JSON slabs. It converts to and from a plain std::vector<JSONValue>.
class JSONArray : public std::vector<JSONValue, detail::JSONAllocator<JSONValue>> {
public:
    using Base = std::vector<JSONValue, detail::JSONAllocator<JSONValue>>;
    using Base::Base;
    JSONArray() noexcept = default;
    JSONArray(const std::vector<JSONValue>& values);
    operator std::vector<JSONValue>() const;
};

// Members of a JSON object, in insertion order. Names are unique under
// Unicode canonical equivalence (NFC); each name is kept exactly as given.
// A name is normalised once, when it is added, and only when it is not
// already in NFC (ASCII never is looked at twice). Small objects are searched
// linearly; larger ones keep a hash index of positions, so lookups and
// inserts stay constant time.
class JSONObject {
public:
    using Member = std::pair<std::string, JSONValue>;
    using Members = std::vector<Member, detail::JSONAllocator<Member>>;
    using const_iterator = Members::const_iterator;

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
    void reserve(std::size_t n);  // and the index for n members, when that many need one
    // Members in insertion order (canonical order is the serializer's business).
    const Members& members() const noexcept { return members_; }
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

    friend bool operator==(const JSONObject& a, const JSONObject& b);

private:
    friend struct detail::JSONBuild;

    // Only for objects that need one: large, or with a name not in NFC.
    struct Index {
        // The NFC form of each name that is not its own, with its position, in
        // order of position: only those names (a few in a document of
        // decomposed names), so the rest cost nothing.
        std::vector<std::pair<std::size_t, std::string>> keys;
        // Open addressing over positions + 1 (0 = free); empty for small objects.
        std::vector<std::uint32_t> slots;
    };

    std::string_view keyAt(std::size_t i) const noexcept;
    std::ptrdiff_t indexOf(std::string_view key) const noexcept;
    std::ptrdiff_t indexOf(std::string_view key, std::size_t hash) const noexcept;  // through the slots
    std::ptrdiff_t lookup(std::string_view name) const noexcept;
    void setKey(std::size_t i, std::string key);
    void dropKeyAbove(std::size_t i) noexcept;  // after the member at i was removed
    void addSlot(std::size_t position, std::size_t hash);
    void rebuildSlots(std::size_t room = 0);  // room: members to hold without growing
    Members members_;
    std::unique_ptr<Index> index_;
};

// A JSON value of the integer-only protocol: bool, 64-bit integer, text,
// array, object or null. Value semantics; text compares by canonical
// equivalence (NFC), and is stored and written exactly as given. A value is
// 16 bytes: a tag and an integer, a boolean or the pointer to its text, array
// or object. Integers, booleans and nulls, most of a large document, take no
// more room than that; a value is moved by copying those 16 bytes.
class JSONValue {
public:
    enum class Kind { Bool, Int, String, Array, Object, Null };
    using Array = JSONArray;
    using Object = JSONObject;

    JSONValue() noexcept = default;  // null
    JSONValue(std::nullptr_t) noexcept {}
    JSONValue(bool b) noexcept : tag_(Tag::Bool) { u_.b = b; }
    // Any integer type; an unsigned value above INT64_MAX throws std::out_of_range.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    JSONValue(T i) : tag_(Tag::Int) {
        u_.i = checkedInt(i);
    }
    JSONValue(std::string s);
    JSONValue(std::string_view s);
    JSONValue(const char* s);
    JSONValue(Array a);
    JSONValue(JSONObject o);
    JSONValue(const JSONValue& other);
    JSONValue(JSONValue&& other) noexcept : tag_(other.tag_), u_(other.u_) { other.tag_ = Tag::Null; }
    JSONValue& operator=(const JSONValue& other);
    JSONValue& operator=(JSONValue&& other) noexcept {
        if (this != &other) {
            // Taken first: `other` may live inside what this value releases.
            const Tag tag = other.tag_;
            const Payload u = other.u_;
            other.tag_ = Tag::Null;
            if (tag_ >= Tag::String && tag_ <= Tag::Object) release();
            tag_ = tag;
            u_ = u;
        }
        return *this;
    }
    ~JSONValue() {
        if (tag_ >= Tag::String && tag_ <= Tag::Object) release();
    }

    static JSONValue null() { return JSONValue(); }
    static JSONValue array(Array a = {}) { return JSONValue(std::move(a)); }
    static JSONValue object() { return JSONValue(JSONObject()); }
    static JSONValue object(JSONObject o) { return JSONValue(std::move(o)); }

    Kind kind() const noexcept { return static_cast<Kind>(tag_); }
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
    const bool* ifBool() const noexcept { return tag_ == Tag::Bool ? &u_.b : nullptr; }
    const std::int64_t* ifInt() const noexcept { return tag_ == Tag::Int ? &u_.i : nullptr; }
    const std::string* ifString() const noexcept { return tag_ == Tag::String ? u_.s : nullptr; }
    const Array* ifArray() const noexcept { return tag_ == Tag::Array ? u_.a : nullptr; }
    const JSONObject* ifObject() const noexcept { return tag_ == Tag::Object ? u_.o : nullptr; }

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
    // Frees the text, array or object this value holds.
    void release() noexcept;

    // In the order of Kind.
    enum class Tag : std::uint8_t { Bool, Int, String, Array, Object, Null };
    union Payload {
        bool b;
        std::int64_t i;
        std::string* s;
        Array* a;
        JSONObject* o;
    };
    Tag tag_ = Tag::Null;
    Payload u_{.i = 0};
};

// Canonical equivalence of two texts (equal after NFC); byte equality for invalid UTF-8.
bool canonicallyEqual(std::string_view a, std::string_view b);
// NFC form of UTF-8 text; invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view text);

// ---- inline definitions that need both classes complete ----
inline std::size_t JSONObject::size() const noexcept { return members_.size(); }
inline bool JSONObject::empty() const noexcept { return members_.empty(); }
inline JSONObject::const_iterator JSONObject::begin() const noexcept { return members_.begin(); }
inline JSONObject::const_iterator JSONObject::end() const noexcept { return members_.end(); }

inline const JSONValue* JSONValue::member(std::string_view name) const noexcept {
    const JSONObject* o = ifObject();
    return o ? o->find(name) : nullptr;
}

}  // namespace orvo
