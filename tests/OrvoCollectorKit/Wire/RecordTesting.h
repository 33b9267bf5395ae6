#pragma once
// Helpers of the wire record tests: reading server text the way the client
// does, typed reader failures, and independent digests from python3.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {

// The record read from answer text by the response reader.
template <class T>
T readRecord(std::string_view text) {
    return T::fromJSON(readResponseJSON(text));
}

// The kind of DecodingError that reading the text throws; nothing when it reads.
template <class T>
std::optional<DecodingError::Kind> readFailure(std::string_view text) {
    try {
        (void)readRecord<T>(text);
    } catch (const DecodingError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// fromJSON(toJSON(x)) == x, also through the canonical text and the strict parser.
template <class T>
void expectRoundTrip(const T& record) {
    EXPECT_TRUE(T::fromJSON(record.toJSON()) == record);
    EXPECT_TRUE(T::fromJSON(JCS::parse(JCS::canonicalString(record.toJSON()))) == record);
}

// Runs a python3 snippet with `input` on standard input; its standard output, trimmed.
inline std::string python(const std::string& script, const std::string& input = {}) {
    auto r = runProcess({"/usr/bin/python3", "-c", script}, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// SHA-256 of the canonical form that python's json module gives the text
// (sort_keys, no whitespace). Valid for ASCII-only documents of integers.
inline std::string pythonJSONDigest(const std::string& jsonText) {
    return python(
        "import sys, json, hashlib\n"
        "v = json.load(sys.stdin)\n"
        "t = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=True)\n"
        "print(hashlib.sha256(t.encode()).hexdigest())\n",
        jsonText);
}

// The canonical text python's json module makes of the text.
inline std::string pythonCanonical(const std::string& jsonText) {
    return python(
        "import sys, json\n"
        "print(json.dumps(json.load(sys.stdin), sort_keys=True, separators=(',', ':'), ensure_ascii=True))\n",
        jsonText);
}

}  // namespace orvo::test
