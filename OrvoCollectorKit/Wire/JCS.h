#pragma once
#include <concepts>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Wire/Bytes.h"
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

// Any record type with a JSON writer.
template <class T>
concept JSONWritable = requires(const T& r) {
    { r.toJSON() } -> std::convertible_to<JSONValue>;
};

// Canonical JSON text and the strict integer-only parser.
namespace JCS {

inline constexpr std::int64_t maxSafeInteger = 9007199254740991;  // 2^53 - 1
inline constexpr int maxDepth = 256;  // nesting levels accepted

// Appends the canonical text of the value (members in UTF-16 code unit order,
// no whitespace, minimal escapes). Text is written as stored; bytes that are
// not well-formed UTF-8 are written as U+FFFD so the output is always UTF-8.
void serialize(const JSONValue& value, std::string& out);
std::string canonicalString(const JSONValue& value);
std::string canonicalData(const JSONValue& value);  // UTF-8 bytes of the canonical text
// Appends the quoted, escaped string literal.
void escape(std::string_view text, std::string& out);

// Strict parse of UTF-8 JSON text; throws JCSError.
JSONValue parse(std::string_view utf8);
inline JSONValue parse(const Bytes& utf8) {
    return parse(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}
inline JSONValue parseText(std::string_view text) { return parse(text); }
// The same for a value that lies `depth` levels deep in a larger document:
// the nesting bound counts from there, as a parse of the whole would.
JSONValue parseNested(std::string_view utf8, int depth);
std::string canonicalize(std::string_view utf8);  // throws JCSError

// The value of a written record as the strict parser sees it: a value whose
// integers all lie within +-maxSafeInteger (and whose text is UTF-8) is
// returned as is; otherwise its canonical text is parsed strictly, which
// throws JCSError with the offset of the first refused integer.
JSONValue strictValue(JSONValue value);
// The same for a value that lies `depth` levels deep in a larger value.
JSONValue strictValue(JSONValue value, int depth);

template <JSONWritable Record>
JSONValue encodeValue(const Record& record) {
    return strictValue(JSONValue(record.toJSON()));
}
template <JSONWritable Record>
std::string encodeCanonical(const Record& record) {
    return canonicalData(encodeValue(record));
}

// The order of member names in canonical text: UTF-16 code units, unsigned.
bool lessUTF16(std::string_view a, std::string_view b) noexcept;

}  // namespace JCS

// The lenient reader of response bodies (the platform reader's role): any
// 64-bit signed integer, whitespace and a leading byte-order mark are taken,
// a repeated member name keeps its last value. Throws DecodingError
// (dataCorrupted): "not valid JSON" for malformed text, and
// "not an integer-only JSON value" for a number with a fraction or exponent
// or beyond the 64-bit range.
JSONValue readResponseJSON(std::string_view utf8);

}  // namespace orvo
