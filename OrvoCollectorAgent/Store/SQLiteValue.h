#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// A bound parameter or a result cell. The cases, in order: int (signed 64-bit),
// double, text, blob, null. Equal when the case and the payload are equal.
class SQLiteValue {
public:
    enum class Kind { Int, Double, Text, Blob, Null };

    SQLiteValue() noexcept = default;  // null
    SQLiteValue(std::nullptr_t) noexcept {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    SQLiteValue(T i) : v_(static_cast<std::int64_t>(i)) {}
    SQLiteValue(double d) noexcept : v_(d) {}
    SQLiteValue(std::string s) noexcept : v_(std::move(s)) {}
    SQLiteValue(std::string_view s) : v_(std::string(s)) {}
    SQLiteValue(const char* s) : v_(std::string(s)) {}
    SQLiteValue(Bytes b) noexcept : v_(std::move(b)) {}

    static SQLiteValue null() noexcept { return {}; }
    static SQLiteValue integer(std::int64_t i) noexcept { return SQLiteValue(i); }
    static SQLiteValue text(std::string s) noexcept { return SQLiteValue(std::move(s)); }
    static SQLiteValue blob(Bytes b) noexcept { return SQLiteValue(std::move(b)); }
    // Text when present, else null.
    static SQLiteValue textOrNull(const std::optional<std::string>& s) { return s ? SQLiteValue(*s) : SQLiteValue(); }
    static SQLiteValue intOrNull(const std::optional<std::int64_t>& i) { return i ? SQLiteValue(*i) : SQLiteValue(); }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool isNull() const noexcept { return kind() == Kind::Null; }
    const std::int64_t* ifInt() const noexcept { return std::get_if<std::int64_t>(&v_); }
    const double* ifDouble() const noexcept { return std::get_if<double>(&v_); }
    const std::string* ifText() const noexcept { return std::get_if<std::string>(&v_); }
    const Bytes* ifBlob() const noexcept { return std::get_if<Bytes>(&v_); }
    std::string* ifText() noexcept { return std::get_if<std::string>(&v_); }
    Bytes* ifBlob() noexcept { return std::get_if<Bytes>(&v_); }

    // The integer of an int; a double truncated toward zero (none when it is
    // not finite or lies outside the 64-bit range); none for text, blob and
    // null. Text is never parsed.
    std::optional<std::int64_t> int64Value() const noexcept;
    // The text of a text cell, else none.
    std::optional<std::string> textValue() const;

    friend bool operator==(const SQLiteValue& a, const SQLiteValue& b) = default;

private:
    std::variant<std::int64_t, double, std::string, Bytes, std::monostate> v_{std::monostate{}};
};

// One result row: a cell per result column, in column order.
using SQLiteRow = std::vector<SQLiteValue>;

}  // namespace orvo
