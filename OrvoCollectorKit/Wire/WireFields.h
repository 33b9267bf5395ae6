#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JSONRead.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// Field tables of the wire records. A record lists each member once, with its
// wire name, in the order the members are written:
//
//     constexpr auto fields = std::tuple{
//         WireFields::required("walk_id", &WalkInfo::walkId),
//         WireFields::optional("completed_at", &WalkInfo::completedAt, WireFields::Absent::null),
//     };
//     JSONValue WalkInfo::toJSON() const { return WireFields::write(*this, fields); }
//     WalkInfo WalkInfo::fromJSON(const JSONValue& v) { return WireFields::read<WalkInfo>(v, fields); }
//
// Both directions follow from the table. Reading goes member by member in
// table order, so the first bad member is the one reported. A required member
// fails when missing (keyNotFound) or null (valueNotFound); an optional member
// reads a missing and a null value alike as absent. A member of another JSON
// type fails with typeMismatch naming the member. Members the table does not
// name are never looked at.
namespace WireFields {

// How an absent optional member is written.
enum class Absent {
    omit,  // left out
    null,  // written as null
};

// ---- Codecs: how one value travels. Each has
//      static JSONValue write(const T&);
//      static T read(const JSONValue& value, std::string_view key);  // value is never null
// `key` names the member the value belongs to, for the error.

struct Text {
    static JSONValue write(const std::string& s) { return JSONValue(s); }
    static std::string read(const JSONValue& v, std::string_view key) {
        if (const std::string* s = v.ifString()) return *s;
        throw DecodingError::typeMismatch(std::string(key), "string");
    }
};

struct Integer {
    static JSONValue write(std::int64_t i) { return JSONValue(i); }
    static std::int64_t read(const JSONValue& v, std::string_view key) {
        if (const std::int64_t* i = v.ifInt()) return *i;
        throw DecodingError::typeMismatch(std::string(key), "integer");
    }
};

struct Boolean {
    static JSONValue write(bool b) { return JSONValue(b); }
    static bool read(const JSONValue& v, std::string_view key) {
        if (const bool* b = v.ifBool()) return *b;
        throw DecodingError::typeMismatch(std::string(key), "boolean");
    }
};

// Any JSON value, kept as it is.
struct Any {
    static JSONValue write(const JSONValue& v) { return v; }
    static JSONValue read(const JSONValue& v, std::string_view) { return v; }
};

// A nested record through its own toJSON and fromJSON; the record's reader
// reports its own failures.
template <class R>
struct Record {
    static JSONValue write(const R& r) { return JSONValue(r.toJSON()); }
    static R read(const JSONValue& v, std::string_view) { return R::fromJSON(v); }
};

// An enumeration written as its text. `Names` gives
//     static std::string_view text(E);
//     static std::optional<E> fromText(std::string_view);
//     static constexpr const char* unknown;  // the dataCorrupted description for any other text
template <class E, class Names>
struct EnumText {
    static JSONValue write(E e) { return JSONValue(Names::text(e)); }
    static E read(const JSONValue& v, std::string_view key) {
        if (auto e = Names::fromText(Text::read(v, key))) return *e;
        throw DecodingError::dataCorrupted(Names::unknown);
    }
};

// An array; each element through `Element`, which reports against the array's key.
template <class Element>
struct ListOf {
    template <class T>
    static JSONValue write(const std::vector<T>& values) {
        JSONValue::Array out;
        out.reserve(values.size());
        for (const T& v : values) out.push_back(Element::write(v));
        return JSONValue(std::move(out));
    }
    static auto read(const JSONValue& v, std::string_view key) {
        using T = decltype(Element::read(v, key));
        const JSONValue::Array* items = v.ifArray();
        if (!items) throw DecodingError::typeMismatch(std::string(key), "array");
        std::vector<T> out;
        out.reserve(items->size());
        for (const JSONValue& item : *items) out.push_back(Element::read(item, key));
        return out;
    }
};

// An object used as a map from names to values of one kind, written in the
// map's order.
template <class Element>
struct MapOf {
    template <class T>
    static JSONValue write(const std::map<std::string, T>& values) {
        JSONObject out;
        out.reserve(values.size());
        for (const auto& [name, v] : values) out.set(name, Element::write(v));
        return JSONValue(std::move(out));
    }
    static auto read(const JSONValue& v, std::string_view key) {
        using T = decltype(Element::read(v, key));
        const JSONObject* members = v.ifObject();
        if (!members) throw DecodingError::typeMismatch(std::string(key), "object");
        std::map<std::string, T> out;
        for (const auto& [name, item] : *members) out.emplace(name, Element::read(item, key));
        return out;
    }
};

// The codec a member type gets when the table names none.
template <class T>
struct DefaultCodec {
    static_assert(requires(const T& r, const JSONValue& v) {
        r.toJSON();
        T::fromJSON(v);
    }, "name a codec for this member type");
    using type = Record<T>;
};
template <>
struct DefaultCodec<std::string> {
    using type = Text;
};
template <>
struct DefaultCodec<std::int64_t> {
    using type = Integer;
};
template <>
struct DefaultCodec<bool> {
    using type = Boolean;
};
template <>
struct DefaultCodec<JSONValue> {
    using type = Any;
};
template <class T>
struct DefaultCodec<std::vector<T>> {
    using type = ListOf<typename DefaultCodec<T>::type>;
};
template <class T>
struct DefaultCodec<std::map<std::string, T>> {
    using type = MapOf<typename DefaultCodec<T>::type>;
};

template <class T>
using CodecFor = typename DefaultCodec<T>::type;

// `Codec`, or the member type's default when that is void.
template <class Codec, class M>
struct ChosenCodec {
    using type = Codec;
};
template <class M>
struct ChosenCodec<void, M> {
    using type = CodecFor<M>;
};

// ---- Fields

// A member that is always written and must be present and not null.
template <class C, class Codec, class M>
struct RequiredField {
    std::string_view key;
    M C::*member;

    void write(JSONObject& o, const C& record) const { o.set(std::string(key), Codec::write(record.*member)); }
    void read(const JSONObject& o, C& record) const {
        record.*member = Codec::read(JSONRead::required(o, key), key);
    }
};

// A std::optional member: read as absent when missing or null.
template <class C, class Codec, class M>
struct OptionalField {
    std::string_view key;
    std::optional<M> C::*member;
    Absent absent;

    void write(JSONObject& o, const C& record) const {
        const std::optional<M>& value = record.*member;
        if (value) o.set(std::string(key), Codec::write(*value));
        else if (absent == Absent::null) o.set(std::string(key), JSONValue());
    }
    void read(const JSONObject& o, C& record) const {
        if (const JSONValue* v = JSONRead::optional(o, key)) record.*member = Codec::read(*v, key);
        else record.*member = std::nullopt;
    }
};

// required("key", &Record::member), or required<Codec>(...) for a member whose
// type has no default codec (an enumeration, say).
template <class Codec = void, class C, class M>
constexpr auto required(std::string_view key, M C::*member) {
    return RequiredField<C, typename ChosenCodec<Codec, M>::type, M>{key, member};
}

template <class Codec = void, class C, class M>
constexpr auto optional(std::string_view key, std::optional<M> C::*member, Absent absent) {
    return OptionalField<C, typename ChosenCodec<Codec, M>::type, M>{key, member, absent};
}

// ---- Both directions from a table (a std::tuple of fields).

// Adds the record's members to `o` in table order.
template <class R, class... F>
void writeInto(JSONObject& o, const R& record, const std::tuple<F...>& fields) {
    std::apply([&](const F&... f) { (f.write(o, record), ...); }, fields);
}

template <class R, class... F>
JSONValue write(const R& record, const std::tuple<F...>& fields) {
    JSONObject o;
    o.reserve(sizeof...(F));
    writeInto(o, record, fields);
    return JSONValue(std::move(o));
}

// Reads the members of the object `value` into `record`, in table order.
template <class R, class... F>
void readInto(R& record, const JSONValue& value, const std::tuple<F...>& fields) {
    const JSONObject& o = JSONRead::object(value);
    std::apply([&](const F&... f) { (f.read(o, record), ...); }, fields);
}

template <class R, class... F>
R read(const JSONValue& value, const std::tuple<F...>& fields) {
    R record{};
    readInto(record, value, fields);
    return record;
}

}  // namespace WireFields

}  // namespace orvo
