/*
 * Tests the UTF8 helpers against ICU as the reference. Every one- and two-byte string, and every
 * three- and four-byte string built from boundary bytes, must give the same scalars, read end
 * offsets, validity and lossy text. Separate tests cover encoding every scalar value, specific
 * replacement cases, and the ASCII check with a bad byte at every position.
 */
#include "OrvoCollectorKit/Wire/UTF8.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

using namespace orvo;

namespace {

// ICU's reading of the same bytes: the scalar values (U+FFFD per maximal
// ill-formed subpart), whether all were well-formed, and the text rebuilt.
struct Reading {
    std::vector<char32_t> scalars;
    std::vector<std::size_t> ends;
    bool valid = true;
    std::string lossy;
};

// Each step decodes twice. U8_NEXT works on a copy of the index and only flags ill-formed input.
// U8_NEXT_OR_FFFD advances the real index and yields U+FFFD for each maximal ill-formed subpart,
// so ends records where each read stopped.
Reading icuReading(const std::string& s) {
    Reading r;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        std::int32_t at = i;
        UChar32 strict;
        U8_NEXT(p, at, n, strict);
        if (strict < 0) r.valid = false;
        UChar32 c;
        U8_NEXT_OR_FFFD(p, i, n, c);
        r.scalars.push_back(static_cast<char32_t>(c));
        r.ends.push_back(static_cast<std::size_t>(i));
    }
    // The lossy text comes from ICU's own conversion to UTF-16 and back, separate from the loop
    // above.
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), n)).toUTF8String(r.lossy);
    return r;
}

// UTF8::next advances i itself, so this loop ends only if each call consumes at least one byte.
Reading ourReading(const std::string& s) {
    Reading r;
    std::size_t i = 0;
    while (i < s.size()) {
        r.scalars.push_back(UTF8::next(s, i));
        r.ends.push_back(i);
    }
    r.valid = UTF8::isValid(s);
    r.lossy = UTF8::lossy(s);
    return r;
}

// ASSERT returns from this helper only, so the calling loop goes on to the next input, and the
// printed string shows which input differed.
void expectSameReading(const std::string& s) {
    const Reading icu = icuReading(s), ours = ourReading(s);
    ASSERT_EQ(ours.valid, icu.valid) << testing::PrintToString(s);
    ASSERT_EQ(ours.scalars, icu.scalars) << testing::PrintToString(s);
    ASSERT_EQ(ours.ends, icu.ends) << testing::PrintToString(s);
    ASSERT_EQ(ours.lossy, icu.lossy) << testing::PrintToString(s);
}

}  // namespace

// This covers 256 one-byte strings and 65,536 two-byte strings. The 23 edge bytes add 23^3 =
// 12,167 three-byte and 23^4 = 279,841 four-byte strings.
TEST(UTF8, ReadsEveryShortByteStringAsICUDoes) {
    for (int a = 0; a < 256; ++a) {
        expectSameReading(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) expectSameReading({static_cast<char>(a), static_cast<char>(b)});
    }
    // Longer strings over the bytes where the rules change.
    const std::uint8_t edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                  0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
    for (auto a : edges)
        for (auto b : edges)
            for (auto c : edges) {
                const std::string three = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
                expectSameReading(three);
                for (auto d : edges) expectSameReading(three + static_cast<char>(d));
            }
}

// Surrogates D800 to DFFF are skipped because they are not scalar values. The byte count must
// match ICU's U8_LENGTH: 1 byte up to 0x7F, 2 up to 0x7FF, 3 up to 0xFFFF and 4 above.
TEST(UTF8, AppendWritesEveryScalarSoItReadsBack) {
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string out;
        UTF8::append(out, c);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(U8_LENGTH(static_cast<UChar32>(c))));
        std::size_t i = 0;
        ASSERT_EQ(UTF8::next(out, i), c);
        ASSERT_EQ(i, out.size());
    }
}

TEST(UTF8, LossyKeepsValidTextAndReplacesEachIllFormedSubpart) {
    EXPECT_EQ(UTF8::lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(UTF8::lossy(std::string("a\0b", 3)), std::string("a\0b", 3));
    // E2 82 is a three-byte sequence cut short, one maximal subpart, so a single U+FFFD replaces
    // both bytes and the b survives.
    EXPECT_EQ(UTF8::lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
    // ED A0 would start a surrogate, so no subpart is longer than one byte and each of the three
    // bytes becomes its own U+FFFD.
    EXPECT_EQ(UTF8::lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // F0 9F 8E is a valid prefix cut short, so all three bytes give one replacement.
    EXPECT_EQ(UTF8::lossy("\xF0\x9F\x8E"), "\xEF\xBF\xBD");
}

// Every length from 0 to 20 is tried with a single 0x80 at each position. A check that reads
// several bytes at once can therefore not miss a byte at a boundary or in the tail.
TEST(UTF8, IsASCIIChecksEveryByteOnBothSidesOfAWord) {
    for (std::size_t length = 0; length <= 20; ++length) {
        const std::string ascii(length, 'a');
        EXPECT_TRUE(UTF8::isASCII(ascii));
        for (std::size_t at = 0; at < length; ++at) {
            std::string text = ascii;
            text[at] = '\x80';
            EXPECT_FALSE(UTF8::isASCII(text)) << length << " " << at;
        }
    }
}
