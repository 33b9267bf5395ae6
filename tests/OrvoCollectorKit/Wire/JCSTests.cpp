/*
 * Tests the JCS module: canonical serialisation (members sorted by UTF-16 code units, minimal
 * escapes, integers only), the strict parser with the exact JCSError kind and byte offset it
 * reports, record encoding under the same rules, and the more lenient readResponseJSON used for
 * server answers. parseError captures the error a parse throws, and nested builds bracket nests to
 * probe the depth limit. Some tests check behaviour that output alone cannot show: heap probes
 * look for credential text left in freed memory, and large inputs exercise the duplicate index and
 * the buffers that sibling containers share. The last test compares results with a node peer
 * script on generated documents and is skipped when node is absent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/HeapProbe.h"
#include "tests/support/TestSupport.h"

using namespace orvo;

namespace {

// Returns the thrown JCSError. If parsing succeeds, it records a failure and returns a malformed
// error at offset 999999, which no expected case uses, so the caller's comparison fails too.
JCSError parseError(std::string_view text) {
    try {
        JCS::parse(text);
    } catch (const JCSError& e) {
        return e;
    }
    ADD_FAILURE() << "parsed: " << text;
    return JCSError::malformed(999999);
}

// For example, nested(3, "x") gives "[[[x]]]".
std::string nested(int depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

}  // namespace

TEST(JCSSerialize, WritesCanonicalText) {
    struct Case {
        const char* input;
        const char* canonical;
    };
    const Case cases[] = {
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"({"aa":1,"a":2})", R"({"a":2,"aa":1})"},
        // U+1F600 (D83D DE00) sorts before U+FF61 in UTF-16 order, though its code point is larger.
        {"{\"\xEF\xBD\xA1\":1,\"\xF0\x9F\x98\x80\":2}", "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\xA1\":1}"},
        // A name starting with U+00E9 follows every ASCII name.
        {"{\"\xC3\xA9\":1,\"z\":2,\"~\":3}", "{\"z\":2,\"~\":3,\"\xC3\xA9\":1}"},
        {" [ 1 , true , false , null , \"x\" , { } , [ ] ] ", R"([1,true,false,null,"x",{},[]])"},
        {R"("\u001f\u007f/\u00e9\b\t\n\f\r\"\\\/")", "\"\\u001f\x7f/\xC3\xA9\\b\\t\\n\\f\\r\\\"\\\\/\""},
        {R"("\u0000\u0001\u000b")", R"("\u0000\u0001\u000b")"},
        {"-0", "0"},
        {"9007199254740991", "9007199254740991"},
        {"-9007199254740991", "-9007199254740991"},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"({"a":{"d":1,"c":[{"f":1,"e":2}]}})", R"({"a":{"c":[{"e":2,"f":1}],"d":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(JCS::canonicalize(c.input), c.canonical);
        // Canonical text is a fixed point.
        EXPECT_EQ(JCS::canonicalize(c.canonical), c.canonical);
    }
}

// JSONValue holds and writes the full int64 range, but the parser refuses anything beyond
// ±maxSafeInteger. INT64_MIN can therefore be written but not read back.
TEST(JCSSerialize, WritesTheWhole64BitRangeAndEmptyContainers) {
    EXPECT_EQ(JCS::canonicalString(JSONValue(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(JCS::canonicalString(JSONValue(INT64_MAX)), "9223372036854775807");
    EXPECT_EQ(JCS::canonicalString(JSONValue::array()), "[]");
    EXPECT_EQ(JCS::canonicalString(JSONValue::object()), "{}");
    EXPECT_EQ(parseError("-9223372036854775808"), JCSError::integerOutOfRange(0));
}

TEST(JCSSerialize, SortsLargeObjectsAndKeepsTextAsStored) {
    JSONObject o;
    // Inserted from k99 down to k0. The names sort as strings, so the text starts k0, k1, k10.
    for (int i = 99; i >= 0; --i) o.insert("k" + std::to_string(i), i);
    // Decomposed e + combining acute is kept as written, not normalised.
    o.insert("ze\xCC\x81", "e\xCC\x81");
    std::string text = JCS::canonicalString(JSONValue(o));
    // The 15 characters are {"k0":0, (8) plus "k1":1, (7).
    EXPECT_EQ(text.substr(0, 15), R"({"k0":0,"k1":1,)");
    EXPECT_NE(text.find("\"ze\xCC\x81\":\"e\xCC\x81\""), std::string::npos);
    EXPECT_EQ(JCS::parse(text), JSONValue(o));
}

TEST(JCSSerialize, LargeObjectsSortAsTheirNamesCompare) {
    // Names that share a long prefix, are prefixes of one another, hold U+0000
    // or lead bytes that UTF-16 order moves (EE, EF against F0) right where the
    // names first differ: the order must be exactly that of lessUTF16.
    const std::string pieces[] = {"",         "a",        "b",       std::string(1, '\0'), "\xEE\x80\x80", "\xEF\xBD\xA1",
                                  "\xF0\x9F\x98\x80", "\xC3\xA9", "0123456789", "~"};
    // A fixed seed makes the generated names the same on every run.
    std::mt19937 rng(11);
    for (const std::string shared : {"", "prefix-", "a-longer-shared-prefix-of-names-"}) {
        for (std::size_t size : {9u, 200u, 3000u}) {
            SCOPED_TRACE(shared + std::to_string(size));
            JSONObject o;
            while (o.size() < size) {
                std::string name = shared;
                for (std::size_t k = rng() % 5; k > 0; --k) name += pieces[rng() % std::size(pieces)];
                o.insert(name, static_cast<int>(o.size()));
            }
            // The expected text is built independently: pointers sorted with lessUTF16, each
            // member written with escape. Only the serializer's own ordering is under test.
            std::vector<const JSONObject::Member*> order;
            for (const auto& m : o) order.push_back(&m);
            std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return JCS::lessUTF16(a->first, b->first); });
            std::string expected = "{";
            for (const auto* m : order) {
                if (expected.size() > 1) expected += ',';
                JCS::escape(m->first, expected);
                expected += ':' + std::to_string(m->second.asInt());
            }
            EXPECT_EQ(JCS::canonicalString(JSONValue(o)), expected + "}");
        }
    }
}

TEST(JCSSerialize, WritesInvalidUTF8AsReplacementCharacter) {
    std::string out;
    // The 4-byte input holds 0xFF, which is never valid, and 0xC3, a lead byte cut off at the end.
    // Each one becomes U+FFFD (EF BF BD), and the result parses.
    JCS::escape(std::string("a\xFF" "b\xC3", 4), out);
    EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
    EXPECT_NO_THROW(JCS::parse(out));
}

TEST(JCSParse, RefusesWithTheExactCaseAndOffset) {
    struct Case {
        std::string input;
        JCSError expected;
    };
    // Offsets are byte positions in the input. "true x" fails at 5 because whitespace is skipped
    // first, a BOM is refused at 0, and "tru" fails at 3, the end of the text.
    const Case cases[] = {
        {"", JCSError::malformed(0)},
        {"  ", JCSError::malformed(2)},
        {"\xEF\xBB\xBF{}", JCSError::malformed(0)},
        {"true x", JCSError::trailingContent(5)},
        {"truex", JCSError::trailingContent(4)},
        {"[1 2]", JCSError::malformed(3)},
        {"[1,]", JCSError::malformed(3)},
        {"[1", JCSError::malformed(2)},
        {"{\"a\":1,}", JCSError::malformed(7)},
        {"{\"a\" 1}", JCSError::malformed(5)},
        {"{a:1}", JCSError::malformed(1)},
        {"{\"a\":1", JCSError::malformed(6)},
        {"tru", JCSError::malformed(3)},
        {"nul!", JCSError::malformed(3)},
        {"fals", JCSError::malformed(4)},
        {"1.0", JCSError::nonIntegerNumber(0)},
        {"1e3", JCSError::nonIntegerNumber(0)},
        {"[7,-2E1]", JCSError::nonIntegerNumber(3)},
        {"01", JCSError::malformed(0)},
        {"-01", JCSError::malformed(0)},
        {"-", JCSError::malformed(0)},
        {"+1", JCSError::malformed(0)},
        {".5", JCSError::malformed(0)},
        {"9007199254740992", JCSError::integerOutOfRange(0)},
        {"-9007199254740992", JCSError::integerOutOfRange(0)},
        {"[99999999999999999999999999999]", JCSError::integerOutOfRange(1)},
        {"{\"a\":1,\"a\":2}", JCSError::duplicateMember("a")},
        {"{\"a\":1,\"a\":[}", JCSError::duplicateMember("a")},
        // Precomposed and decomposed spellings name one member.
        {"{\"\xC3\xA9\":1,\"e\xCC\x81\":2}", JCSError::duplicateMember("e\xCC\x81")},
        // KELVIN SIGN is canonically equivalent to ASCII K.
        {"{\"K\":1,\"\xE2\x84\xAA\":2}", JCSError::duplicateMember("\xE2\x84\xAA")},
        {R"("\ud800")", JCSError::loneSurrogate(3)},
        {R"("\udc00")", JCSError::loneSurrogate(3)},
        {R"("ab\ud83d\u0041")", JCSError::loneSurrogate(5)},
        {R"("\ud83d")", JCSError::loneSurrogate(3)},
        {R"("\ud83d\uZZZZ")", JCSError::malformed(9)},
        {R"("\u12G4")", JCSError::malformed(3)},
        {R"("\u12")", JCSError::malformed(3)},
        {R"("\x")", JCSError::malformed(2)},
        {"\"a\tb\"", JCSError::malformed(2)},
        {"\"abc", JCSError::malformed(4)},
        {"\"abc\\", JCSError::malformed(5)},
        {"\"\xFF\"", JCSError::malformed(3)},
        {"\"\xC3\\n\"", JCSError::malformed(2)},
        {"\"\xED\xA0\x80\"", JCSError::malformed(5)},
        {"\"\xC0\xAF\"", JCSError::malformed(4)},
        {nested(257), JCSError::malformed(256)},
        {"{\"a\":" + nested(256) + "}", JCSError::malformed(5 + 255)},
    };
    // Only the first 40 characters go into the trace, since some inputs run to hundreds of
    // brackets.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input.substr(0, 40)));
        JCSError e = parseError(c.input);
        EXPECT_EQ(e, c.expected) << "got: " << e.what();
    }
}

TEST(JCSParse, AcceptsTheEdgesOfTheGrammar) {
    // maxSafeInteger (9007199254740991) is the largest accepted integer, and nested(256) is the
    // deepest accepted nesting. nested(257) fails at offset 256, and an enclosing object counts as
    // one level, hence 5 + 255 in the case above.
    EXPECT_EQ(JCS::parse("9007199254740991").asInt(), JCS::maxSafeInteger);
    EXPECT_EQ(JCS::parse("-0").asInt(), 0);
    EXPECT_EQ(JCS::parse(" \t\r\n0 \t\r\n").asInt(), 0);
    EXPECT_EQ(JCS::parse(R"("\u0000")").asString(), std::string(1, '\0'));
    EXPECT_EQ(JCS::parse(R"("\ud83d\ude00")").asString(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(JCS::parse("\"\x7f\"").asString(), "\x7f");
    EXPECT_NO_THROW(JCS::parse(nested(256)));
    EXPECT_EQ(JCS::canonicalize(nested(256)), nested(256));
    // The whole document is refused: no partial values.
    EXPECT_THROW(JCS::parse(R"({"a":[1,2,{"b":01}]})"), JCSError);
}

// A credential in an answer may be written with escapes: its text is read
// without ever growing out of a block that is then freed holding part of it
// (the caller wipes the text it is handed, as the client does).
TEST(JCSParse, AStringWithEscapesLeavesNoPartOfItInFreedMemory) {
    const std::string part = "cred-Escaped-Credential-0123456789";
    const std::string hex(40, 'a');
    struct Case {
        std::string written, read;
    };
    const std::vector<Case> cases = {
        {part + "\\/tail", part + "/tail"},
        {"\\\"" + part + "\\n", "\"" + part + "\n"},
        {part + "\\u00e9\\ud83d\\ude00\\u0041", part + "\xC3\xA9\xF0\x9F\x98\x80" "A"},
        {part + [] {
             std::string many;
             // 64 \t escapes, which read back as 64 tab characters.
             for (int i = 0; i < 64; ++i) many += "\\t";
             return many;
         }(),
         part + std::string(64, '\t')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string text = "{\"credential\":\"" + c.written + "\",\"other\":\"" + hex + "\"}";
        // Watches frees from here until stopWatching, which returns the number of freed blocks
        // that still held part.
        test::heap::watchFreesFor(part);
        {
            const JSONValue value = JCS::parse(text);
            const std::string& credential = value.member("credential")->asString();
            EXPECT_EQ(credential, c.read);
            // Wipes the parsed string in place, as a caller would. Any copy found later in freed
            // memory must therefore come from the parser's own buffers.
            std::memset(const_cast<char*>(credential.data()), 0, credential.size());
        }
        EXPECT_EQ(test::heap::stopWatching(), 0) << "freed blocks still holding part of the text";
    }
}

TEST(JCSParse, LargeObjectsWithManyDuplicatesStayFast) {
    // 200k distinct members then a duplicate of the first: the index keeps this linear.
    std::string text = "{";
    // Each member is followed by a comma, so appending "m0":1} gives a well-formed object whose
    // last name repeats the first.
    for (int i = 0; i < 200000; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"m0\":1}";
    EXPECT_EQ(parseError(text), JCSError::duplicateMember("m0"));
    // Drops the 8 characters ,"m0":1} and closes the object again, leaving 200000 distinct
    // members.
    text.resize(text.size() - 8);
    text += "}";
    JSONValue v = JCS::parse(text);
    ASSERT_EQ(v.asObject().size(), 200000u);
    EXPECT_EQ(v.member("m199999")->asInt(), 199999);
}

TEST(JCSParse, ContainersOfEverySizeSideBySide) {
    // Siblings at one level share the parser's buffers: large ones (handed
    // over whole) and small ones after them must each keep only their own
    // elements, and an object's duplicate check must not see its sibling's names.
    auto array = [](int n, int base) {
        std::string t = "[";
        for (int i = 0; i < n; ++i) t += (i ? "," : "") + std::to_string(base + i);
        return t + "]";
    };
    auto object = [](int n, std::string_view prefix) {
        std::string t = "{";
        for (int i = 0; i < n; ++i) t += (i ? ",\"" : "\"") + std::string(prefix) + std::to_string(100000 + i) + "\":" + std::to_string(i);
        return t + "}";
    };
    // Sizes just below, at and well above 4096 elements.
    for (int large : {4095, 4096, 10000}) {
        SCOPED_TRACE(large);
        // There are eight siblings. Index 2 is array(large, 1), whose last value is large. Index 6
        // ends with name a(100000 + large/2 - 1). Index 7 holds only b names, so finding an a name
        // in it would mean a sibling's members had leaked in.
        const std::string text = "[" + array(large, 0) + "," + array(3, 7) + "," + array(large, 1) + "," + array(0, 0) + "," +
                                 object(large / 2, "a") + "," + object(2, "a") + "," + object(large / 2, "a") + "," +
                                 object(40, "b") + "]";
        // Canonical already: members are in order, and the text comes back as it was.
        EXPECT_EQ(JCS::canonicalize(text), text);
        const JSONValue v = JCS::parse(text);
        const auto& items = v.asArray();
        ASSERT_EQ(items.size(), 8u);
        EXPECT_EQ(items[1], JSONValue(JSONValue::Array{7, 8, 9}));
        EXPECT_EQ(items[2].asArray().back().asInt(), large);
        EXPECT_EQ(items[5].asObject().size(), 2u);
        EXPECT_EQ(items[6].member("a" + std::to_string(100000 + large / 2 - 1))->asInt(), large / 2 - 1);
        EXPECT_EQ(items[7].member("b100039")->asInt(), 39);
        EXPECT_EQ(items[7].member("a100000"), nullptr);
    }
}

TEST(JCSParse, LargeContainersReadWhateverTheirTextHolds) {
    // Large containers are counted in the text ahead of reading them: strings
    // holding brackets, commas and escaped quotes, nested containers, and text
    // that breaks off or goes wrong further on must all read as they would anyway.
    std::string items, members;
    for (int i = 0; i < 5000; ++i) {
        // Two in three items are strings full of brackets, commas and escapes. Of the rest, odd i
        // gives a nested array and even i gives an object whose value is ",".
        const std::string tricky = i % 3 ? R"("a,]}\"[{,\\")" : (i % 2 ? "[1,[2,{\"x\":[]}],3]" : "{\"k\":\",\"}");
        items += (i ? "," : "") + tricky;
        members += (i ? ",\"m" : "\"m") + std::to_string(100000 + i) + "\":" + tricky;
    }
    for (const std::string& text : {"[" + items + "]", "{" + members + "}", "[" + items + ",{" + members + "}]"}) {
        const JSONValue v = JCS::parse(text);
        // In the third text the top array holds 5000 items plus the object, so the large container
        // is its last element.
        const JSONValue& large = v.isArray() && v.asArray().size() == 5001 ? v.asArray().back() : v;
        EXPECT_EQ(large.isArray() ? large.asArray().size() : large.asObject().size(), 5000u);
        EXPECT_EQ(JCS::parse(JCS::canonicalString(v)), v);
    }
    const std::string text = "[" + items + "]";
    struct Case {
        std::string text;
        JCSError error;
    };
    // Offsets follow from text = "[" + items + "]". Cutting off the final ] fails at the end,
    // text.size() - 1. In "[items,]" the ] sits at text.size(). In the third case the second ]
    // sits at 1 + items + 1 + 3 + 1 = text.size() + 4.
    const Case cases[] = {
        {text.substr(0, text.size() - 1), JCSError::malformed(text.size() - 1)},
        {"[" + items + ",]", JCSError::malformed(text.size())},
        {"[" + items + ",\"m\"]]", JCSError::trailingContent(text.size() + 4)},
        {"{" + members + ",\"m100000\":1}", JCSError::duplicateMember("m100000")},
        {"{" + members, JCSError::malformed(members.size() + 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(parseError(c.text), c.error);
}

TEST(JCSEncode, RecordsGoThroughTheStrictRules) {
    struct Record {
        std::int64_t n;
        // toJSON lists z before n, so the canonical text shows that encoding sorts members.
        JSONValue toJSON() const { return JSONObject{{"z", 1}, {"n", n}}; }
    };
    EXPECT_EQ(JCS::encodeCanonical(Record{5}), R"({"n":5,"z":1})");
    try {
        JCS::encodeValue(Record{JCS::maxSafeInteger + 1});
        FAIL();
    } catch (const JCSError& e) {
        // Offset of the integer in the canonical text {"n":...
        EXPECT_EQ(e, JCSError::integerOutOfRange(5));
    }
    // The negative bound is accepted and round-trips unchanged.
    EXPECT_EQ(JCS::encodeValue(Record{-JCS::maxSafeInteger}).member("n")->asInt(), -JCS::maxSafeInteger);
}

// readResponseJSON accepts any int64, a leading BOM, surrounding whitespace and duplicate members,
// where the last value wins. It refuses fractions, exponents and values beyond int64 with the same
// dataCorrupted kind and message.
TEST(ResponseReader, TakesAny64BitIntegerButNoFraction) {
    EXPECT_EQ(readResponseJSON(R"({"v":9007199254740993})").member("v")->asInt(), 9007199254740993);
    EXPECT_EQ(readResponseJSON("-9223372036854775808").asInt(), INT64_MIN);
    EXPECT_EQ(readResponseJSON("\xEF\xBB\xBF {\"a\":1,\"a\":2} ").member("a")->asInt(), 2);
    for (const char* bad : {R"({"v":1.5})", "2e3", "9223372036854775808", "[1,2.0]"}) {
        SCOPED_TRACE(bad);
        try {
            readResponseJSON(bad);
            FAIL();
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
            EXPECT_EQ(e.description(), "not an integer-only JSON value");
        }
    }
    EXPECT_THROW(readResponseJSON("{"), DecodingError);
    // Nesting 100000 deep is refused with a DecodingError rather than accepted.
    EXPECT_THROW(readResponseJSON(nested(100000)), DecodingError);
}

// ---- against an independent implementation: npm's canonicalize ----

namespace {

// Random integer-only documents, including names with characters above
// U+FFFF beside names in U+E000..U+FFFF, where UTF-16 and code point order differ.
class DocumentGenerator {
public:
    explicit DocumentGenerator(std::uint32_t seed) : rng_(seed) {}

    JSONValue value(int depth) {
        // Up to depth 3 it picks among six kinds, containers included. Deeper than that it draws
        // only from cases 0 to 3, all scalars, so recursion stops. Strings appear under two cases,
        // which doubles their weight.
        int pick = static_cast<int>(rng_() % (depth > 3 ? 4 : 6));
        switch (pick) {
            case 0: return JSONValue(integer());
            case 1: return JSONValue(text());
            case 2: return rng_() % 3 == 0 ? JSONValue() : JSONValue(rng_() % 2 == 0);
            case 3: return JSONValue(text());
            case 4: {
                JSONValue::Array a;
                for (int i = 0, n = static_cast<int>(rng_() % 5); i < n; ++i) a.push_back(value(depth + 1));
                return JSONValue(std::move(a));
            }
            default: {
                JSONObject o;
                for (int i = 0, n = static_cast<int>(rng_() % 7); i < n; ++i) o.set(text(), value(depth + 1));
                return JSONValue(std::move(o));
            }
        }
    }

private:
    // Every integer stays within ±maxSafeInteger, so the strict parser can read it. Case 2 lands
    // on the top edge or just below it.
    std::int64_t integer() {
        switch (rng_() % 4) {
            case 0: return static_cast<std::int64_t>(rng_() % 100);
            case 1: return -static_cast<std::int64_t>(rng_() % 100000);
            case 2: return JCS::maxSafeInteger - static_cast<std::int64_t>(rng_() % 3);
            default: {
                // Two 32-bit draws make a 64-bit value, and the modulus brings it into [0,
                // maxSafeInteger].
                std::int64_t v = static_cast<std::int64_t>(((std::uint64_t(rng_()) << 32) | rng_()) % (JCS::maxSafeInteger + 1));
                return rng_() % 2 ? v : -v;
            }
        }
    }
    // The pool holds characters that need escapes, control characters, BMP edges just below and
    // above the surrogate range, supplementary characters, a combining mark, U+2028 and U+FEFF. It
    // contains no surrogates, so every result is valid UTF-8.
    std::uint32_t codePoint() {
        static const std::uint32_t pool[] = {'a', 'b', 'z', 'A', '0', '"', '\\', '/', 0x00, 0x08, 0x1f, 0x7f, 0xe9, 0x391,
                                             0x800, 0xd7ff, 0xe000, 0xe9a1, 0xff61, 0xfffd, 0xffff, 0x10000, 0x1f600,
                                             0x10ffff, 0x301, 0x2028, 0xfeff};
        // About one draw in three is a plain lowercase letter.
        if (rng_() % 3 == 0) return 'a' + rng_() % 26;
        return pool[rng_() % (sizeof pool / sizeof pool[0])];
    }
    // Up to five code points are encoded as UTF-8 by hand. For example, 0x1F600 gives F0 9F 98 80:
    // 0xF0|0, 0x80|0x1F, 0x80|0x18, 0x80|0x00.
    std::string text() {
        std::string s;
        for (int i = 0, n = static_cast<int>(rng_() % 6); i < n; ++i) {
            std::uint32_t cp = codePoint();
            if (cp < 0x80) {
                s.push_back(static_cast<char>(cp));
            } else if (cp < 0x800) {
                s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
                s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
                s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
        }
        return s;
    }
    std::mt19937 rng_;
};

// Non-canonical but valid JSON text of the value: members in insertion
// order, whitespace, and every character \u-escaped now and then.
void writeLoose(const JSONValue& v, std::string& out, std::mt19937& rng) {
    switch (v.kind()) {
        case JSONValue::Kind::Object: {
            out += "{ ";
            bool first = true;
            for (const auto& [k, val] : v.asObject()) {
                if (!first) out += " ,\n";
                first = false;
                // Names use the canonical escaping, and scalars (the default branch) go through
                // serialize. Only member order and whitespace are loosened.
                JCS::escape(k, out);
                out += " : ";
                writeLoose(val, out, rng);
            }
            out += "}";
            return;
        }
        case JSONValue::Kind::Array: {
            out += "[\t";
            bool first = true;
            for (const auto& e : v.asArray()) {
                if (!first) out += ",";
                first = false;
                writeLoose(e, out, rng);
            }
            out += " ]";
            return;
        }
        default:
            JCS::serialize(v, out);
    }
}

}  // namespace

TEST(JCSPeer, MatchesNpmCanonicalizeOnGeneratedDocuments) {
    // Skips the test when node cannot be run.
    ORVO_REQUIRE_PEER(test::commandExists("node"), "node is not installed");
    DocumentGenerator gen(20240601);
    std::mt19937 rng(7);
    std::vector<JSONValue> docs;
    std::string input;
    for (int i = 0; i < 600; ++i) {
        // The first five documents hold names on both sides of the point where UTF-16 order and
        // code point order disagree. The last value, i, is the only thing that differs between
        // them.
        JSONValue v = i < 5 ? JSONValue(JSONObject{{"\xEF\xBD\xA1", 1}, {"\xF0\x9F\x98\x80", 2}, {"\xEE\x80\x80", 3},
                                                   {"\xF4\x8F\xBF\xBF", 4}, {"\xEF\xBF\xBF", i}})
                            : gen.value(0);
        docs.push_back(v);
        std::string loose;
        writeLoose(v, loose, rng);
        // The peer reads one document per line.
        for (char& c : loose)
            if (c == '\n') c = ' ';
        input += loose + "\n";
    }
    // All 600 documents go through one node run. Output line n must equal the canonical text of
    // docs[n] and must parse back to it.
    auto r = test::runProcess({"node", (test::peersDir() / "canonicalize.mjs").string()}, input, test::peersDir());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::size_t n = 0;
    for (; std::getline(lines, line); ++n) {
        ASSERT_LT(n, docs.size());
        SCOPED_TRACE(line);
        EXPECT_EQ(JCS::canonicalString(docs[n]), line);
        EXPECT_EQ(JCS::parse(line), docs[n]);
    }
    // The peer must write exactly one line per document.
    EXPECT_EQ(n, docs.size());
}
