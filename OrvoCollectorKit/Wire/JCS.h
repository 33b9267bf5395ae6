#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Wire/JSONValue.h"

namespace orvo {

// A refusal of the strict parser, with the byte offset where it stopped.
class JCSError : public std::runtime_error {
public:
    enum class Case { malformed, duplicateMember, nonIntegerNumber, integerOutOfRange, loneSurrogate, trailingContent };

    static JCSError malformed(std::size_t offset);
    static JCSError duplicateMember(std::string name);
    static JCSError nonIntegerNumber(std::size_t offset);
    static JCSError integerOutOfRange(std::size_t offset);
    static JCSError loneSurrogate(std::size_t offset);
    static JCSError trailingContent(std::size_t offset);

    Case errorCase() const noexcept { return case_; }
    std::size_t offset() const noexcept { return offset_; }      // 0 for duplicateMember
    const std::string& name() const noexcept { return name_; }  // duplicateMember only

    friend bool operator==(const JCSError& a, const JCSError& b) {
        return a.case_ == b.case_ && a.offset_ == b.offset_ && a.name_ == b.name_;
    }

private:
    JCSError(Case c, std::size_t offset, std::string name);
    Case case_;
    std::size_t offset_;
    std::string name_;
};

// Canonical JSON text and the strict integer-only parser.
namespace JCS {

inline constexpr std::int64_t maxSafeInteger = 9007199254740991;  // 2^53 - 1
inline constexpr int maxDepth = 256;

void serialize(const JSONValue& value, std::string& out);
std::string canonicalString(const JSONValue& value);
std::string canonicalData(const JSONValue& value);  // UTF-8 bytes of the canonical text
void escape(std::string_view text, std::string& out);

JSONValue parse(std::string_view utf8);  // throws JCSError
inline JSONValue parseText(std::string_view text) { return parse(text); }
std::string canonicalize(std::string_view utf8);  // throws JCSError

// Records: any type with `JSONValue toJSON() const` is encoded through it and
// then checked by the strict rules (integer range), like the parse of its text.
void checkStrict(const JSONValue& value);  // throws JCSError(integerOutOfRange) for unsafe integers
template <class Record>
JSONValue encodeValue(const Record& record) {
    JSONValue v = record.toJSON();
    checkStrict(v);
    return v;
}
template <class Record>
std::string encodeCanonical(const Record& record) {
    return canonicalData(encodeValue(record));
}

}  // namespace JCS

// Reading a JSONValue field of a response body: any 64-bit integer is taken;
// a fraction fails with std::invalid_argument("not an integer-only JSON value").
// Also the lenient reader for whole response bodies.
JSONValue readResponseJSON(std::string_view utf8);

}  // namespace orvo
