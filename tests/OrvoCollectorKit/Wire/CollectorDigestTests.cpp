/*
 * Checks CollectorDigest's parts: lower-case hex, SHA-256 of text and of bytes, an incremental
 * hasher, a digest of canonical JSON, and the sorted, pipe-joined texts that identify entry lists
 * and member lists. Each text helper is tested beside its digest helper, which must equal
 * sha256Hex of that text, so an empty list digests to emptySHA256.
 */
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "tests/support/TestSupport.h"

using namespace orvo;

TEST(CollectorDigest, HexAndSHA256) {
    // Each byte becomes two lower-case hex digits, keeping a leading zero.
    EXPECT_EQ(CollectorDigest::hex(Bytes{0x00, 0xAB, 0xFF}), "00abff");
    EXPECT_EQ(CollectorDigest::sha256Hex(""), CollectorDigest::emptySHA256);
    EXPECT_EQ(CollectorDigest::sha256Hex(Bytes{}), CollectorDigest::emptySHA256);
    // FIPS 180-4 examples.
    EXPECT_EQ(CollectorDigest::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(CollectorDigest::sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    std::string text = "caf\xC3\xA9";
    // A string and its bytes hash the same, so non-ASCII UTF-8 text is hashed byte for byte.
    EXPECT_EQ(CollectorDigest::sha256Hex(text), CollectorDigest::sha256Hex(toBytes(text)));
}

TEST(CollectorDigest, StreamingHashEqualsOneShotAndSha256sum) {
    std::string data;
    // 100000 bytes of i*31 cut to char; because 31 is odd, every byte value occurs.
    for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 31);
    SHA256Hasher h;
    // Pieces of 4093 bytes are not a multiple of the 64-byte SHA-256 block, so updates end
    // mid-block and the last piece is short.
    for (std::size_t at = 0; at < data.size(); at += 4093) h.update(std::string_view(data).substr(at, 4093));
    EXPECT_EQ(CollectorDigest::hex(h.finish()), CollectorDigest::sha256Hex(data));
    // finish starts the hasher over, so a second finish with no input gives the empty digest.
    EXPECT_EQ(CollectorDigest::hex(h.finish()), CollectorDigest::emptySHA256);  // starts over
    if (test::commandExists("sha256sum")) {
        auto r = test::runProcess({"sha256sum"}, data);
        // sha256sum prints the 64 hex digits first and then a file name, so only the first 64
        // characters are compared.
        EXPECT_EQ(r.out.substr(0, 64), CollectorDigest::sha256Hex(data));
    }
}

TEST(CollectorDigest, JSONDigestIsOfTheCanonicalText) {
    JSONValue v = JCS::parse(R"({ "b" : 1, "a" : "x" })");
    // The digest is of the canonical text, with keys sorted and no whitespace, not of the text as
    // written.
    EXPECT_EQ(CollectorDigest::jsonDigest(v), CollectorDigest::sha256Hex(R"({"a":"x","b":1})"));
    struct Record {
        JSONValue toJSON() const { return JSONObject{{"b", 1}, {"a", "x"}}; }
    };
    // A type with toJSON is digested through its JSON, whatever member order it builds.
    EXPECT_EQ(CollectorDigest::jsonDigest(Record{}), CollectorDigest::jsonDigest(v));
}

TEST(CollectorDigest, EntriesText) {
    using L = CollectorDigest::EntryDigestLine;
    struct Case {
        std::vector<L> lines;
        std::string text;
    };
    // Lines sort by ordinal ascending and keep input order for equal ordinals. Each prints as
    // ordinal:entryId:sha256, with an empty last field when sha256 is missing, and lines are
    // joined with '|'. No lines give empty text.
    const Case cases[] = {
        {{}, ""},
        {{L{2, "b", std::nullopt}, L{1, "a", "x"}}, "1:a:x|2:b:"},
        {{L{0, "z", "1"}, L{-5, "n", "2"}, L{0, "y", "3"}}, "-5:n:2|0:z:1|0:y:3"},  // stable for equal ordinals
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CollectorDigest::entriesText(c.lines), c.text);
        EXPECT_EQ(CollectorDigest::entriesDigest(c.lines), CollectorDigest::sha256Hex(c.text));
    }
    EXPECT_EQ(CollectorDigest::entriesDigest(std::vector<L>{}), CollectorDigest::emptySHA256);
    struct Entry {
        std::int64_t ordinal;
        std::string entryId;
        std::optional<std::string> sha256;
    };
    // Any type with ordinal, entryId and sha256 members can be digested, not only EntryDigestLine.
    EXPECT_EQ(CollectorDigest::entriesDigest(std::vector<Entry>{{2, "b", std::nullopt}, {1, "a", "x"}}),
              CollectorDigest::sha256Hex("1:a:x|2:b:"));
}

TEST(CollectorDigest, MembersText) {
    using M = std::vector<std::pair<std::string, std::string>>;
    // Pairs sort by name, then by value, and duplicate pairs are kept.
    EXPECT_EQ(CollectorDigest::membersText(M{{"b", "1"}, {"a", "2"}}), "a:2|b:1");
    EXPECT_EQ(CollectorDigest::membersText(M{{"a", "2"}, {"a", "1"}}), "a:1|a:2");
    EXPECT_EQ(CollectorDigest::membersText(M{{"a", "1"}, {"a", "1"}}), "a:1|a:1");
    // Byte order: "a:" (0x3A) sorts after "a-" and before "ab"; bytes above 0x7F come last.
    EXPECT_EQ(CollectorDigest::membersText(M{{"\xC3\xA9", "1"}, {"ab", "1"}, {"a", "1"}, {"a-", "1"}}),
              "a-:1|a:1|ab:1|\xC3\xA9:1");
    EXPECT_EQ(CollectorDigest::membersDigest(M{}), CollectorDigest::emptySHA256);
    EXPECT_EQ(CollectorDigest::membersDigest(M{{"b", "1"}, {"a", "2"}}), CollectorDigest::sha256Hex("a:2|b:1"));
}
