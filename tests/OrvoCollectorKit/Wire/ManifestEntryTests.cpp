/*
 * Checks ManifestEntry and its parts EntryFlag, EntryXattr and EntryTimes. It covers how the
 * constructor orders flags and attributes, which entries are collectable, the canonical JSON form
 * against golden text and the test::python helpers, and how the readers treat missing, null,
 * mistyped and unknown values. makeEntry gives a small entry and fullEntry one with every member
 * set. Reader tests start from fullEntry's stored form and apply a single edit. The constructor
 * sorts and removes duplicates, but the reader keeps the stored order, so each path is tested on
 * its own.
 */
#include <gtest/gtest.h>

#include <functional>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/ManifestEntry.h"
#include "tests/OrvoCollectorKit/Wire/RecordTesting.h"

namespace orvo {
namespace {

using test::readFailure;
using Kind = DecodingError::Kind;

const std::string kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// A fixed entry id, so that the golden texts can spell it out.
const std::string kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// The defaults give a present entry with content, size 5 and no flags, which the collectable cases
// use as their baseline; each argument overrides one part of it.
ManifestEntry makeEntry(std::vector<EntryXattr> xattrs = {}, std::vector<EntryFlag> flags = {},
                        std::string observation = "present", std::optional<std::string> sha256 = kHelloSha) {
    return ManifestEntry({.entryId = kId,
                          .observation = std::move(observation),
                          .source = {"file", "fs"},
                          .locator = "fs:/Users/ann/a.txt",
                          .size = 5,
                          .sha256 = std::move(sha256),
                          .mime = "text/plain",
                          .tier = Tier::T1,
                          .xattrs = std::move(xattrs),
                          .flags = std::move(flags)});
}

// An attribute with only a name and a raw digest (64 zeros by default), so only name and
// raw_sha256 are written.
EntryXattr attr(std::string name, std::string sha = std::string(64, '0')) {
    return EntryXattr(std::move(name), std::move(sha), std::nullopt, std::nullopt);
}

// Attribute names in stored order, so that tests can compare ordering without comparing whole
// attributes.
std::vector<std::string> names(const ManifestEntry& e) {
    std::vector<std::string> out;
    for (const auto& x : e.xattrs) out.push_back(x.name);
    return out;
}

// Flags as their text spellings, which makes a failed comparison readable.
std::vector<std::string> flagTexts(const std::vector<EntryFlag>& flags) {
    std::vector<std::string> out;
    for (EntryFlag f : flags) out.emplace_back(text(f));
    return out;
}

// Each flag's text parses back to that flag; parsing is case-sensitive, so Dataless fails, and
// empty text fails. rawTextLess orders flags by their text, so derived comes before unstable.
TEST(EntryFlag, TextsReadBackAndOnlyThem) {
    for (EntryFlag f : allEntryFlags) EXPECT_EQ(entryFlagFromText(text(f)), f);
    EXPECT_EQ(entryFlagFromText("Dataless"), std::nullopt);
    EXPECT_EQ(entryFlagFromText(""), std::nullopt);
    EXPECT_TRUE(rawTextLess(EntryFlag::derived, EntryFlag::unstable));
    EXPECT_FALSE(rawTextLess(EntryFlag::unstable, EntryFlag::derived));
}

TEST(ManifestEntry, ConstructorKeepsEachFlagOnceInRawTextOrder) {
    struct Case {
        std::vector<EntryFlag> given;
        std::vector<std::string> stored;
    };
    // Repeats are dropped and the rest are ordered by raw text, so unstable, dataless, unstable is
    // stored as dataless, unstable.
    const std::vector<Case> cases = {
        {{}, {}},
        {{EntryFlag::unstable, EntryFlag::dataless, EntryFlag::unstable}, {"dataless", "unstable"}},
        {{allEntryFlags.begin(), allEntryFlags.end()},
         {"dataless", "derived", "oversize", "refused", "symlink", "unstable"}},
        {{EntryFlag::derived, EntryFlag::derived, EntryFlag::derived}, {"derived"}},
    };
    for (const auto& c : cases) EXPECT_EQ(flagTexts(makeEntry({}, c.given).flags), c.stored);
}

TEST(ManifestEntry, ConstructorSortsAttributesByUTF8BytesStably) {
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> stored;
    };
    // The order compares raw UTF-8 bytes: B (0x42) comes before a (0x61), a proper prefix comes
    // first, and the lead byte 0xEF comes before 0xF0, although in UTF-16 the four-byte
    // character's surrogate 0xD83D would sort before 0xFF61.
    const std::vector<Case> cases = {
        {{"com.apple.quarantine", "com.apple.metadata:kMDItemWhereFroms", "com.apple.metadata:kMDItemDownloadedDate"},
         {"com.apple.metadata:kMDItemDownloadedDate", "com.apple.metadata:kMDItemWhereFroms", "com.apple.quarantine"}},
        {{"b", "B", "a"}, {"B", "a", "b"}},                             // upper case before lower case
        {{"ab", "a"}, {"a", "ab"}},                                     // a proper prefix first
        {{"a\xC3\xA9", "az", "a"}, {"a", "az", "a\xC3\xA9"}},           // non-ASCII after ASCII
        {{"\xF0\x9F\x98\x80", "\xEF\xBD\xA1"}, {"\xEF\xBD\xA1", "\xF0\x9F\x98\x80"}},  // bytes, not UTF-16 units
    };
    for (const auto& c : cases) {
        std::vector<EntryXattr> xs;
        for (const auto& n : c.given) xs.push_back(attr(n));
        EXPECT_EQ(names(makeEntry(xs)), c.stored);
    }
    // Equal names keep the order in which they were given.
    auto e = makeEntry({attr("x", std::string(64, '2')), attr("a"), attr("x", std::string(64, '1'))});
    ASSERT_EQ(e.xattrs.size(), 3u);
    EXPECT_EQ(e.xattrs[1].rawSha256, std::string(64, '2'));
    EXPECT_EQ(e.xattrs[2].rawSha256, std::string(64, '1'));
}

TEST(ManifestEntry, CollectableOnlyWhenPresentWithContentAndNoBlockingFlag) {
    struct Case {
        std::string observation;
        std::optional<std::string> sha;
        std::vector<EntryFlag> flags;
        bool collectable;
    };
    // An entry is collectable only if its observation is exactly present (case matters), it has a
    // sha256, and it carries none of dataless, unstable, refused, oversize or symlink. derived
    // alone does not block, but derived together with dataless does.
    const std::vector<Case> cases = {
        {"present", kHelloSha, {}, true},
        {"present", kHelloSha, {EntryFlag::derived}, true},
        {"present", kHelloSha, {EntryFlag::derived, EntryFlag::dataless}, false},
        {"present", kHelloSha, {EntryFlag::unstable}, false},
        {"present", kHelloSha, {EntryFlag::refused}, false},
        {"present", kHelloSha, {EntryFlag::oversize}, false},
        {"present", kHelloSha, {EntryFlag::symlink}, false},
        {"present", std::nullopt, {}, false},
        {"missing", kHelloSha, {}, false},
        {"Present", kHelloSha, {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(makeEntry({}, c.flags, c.observation, c.sha).isCollectable(), c.collectable)
            << c.observation << " " << c.flags.size();
}

TEST(ManifestEntry, AbsentMembersAreWrittenAsNull) {
    // Only the required members are given. ordinal defaults to 0, flags and xattrs are written as
    // empty arrays, and every other optional member is written as null, unlike EntryXattr, which
    // leaves absent members out.
    auto e = ManifestEntry(
        {.entryId = kId, .observation = "present", .source = {"file", "fs"}, .locator = "fs:/x", .tier = Tier::T2});
    EXPECT_EQ(JCS::canonicalString(e.toJSON()),
              "{\"entry_id\":\"" + kId +
                  "\",\"flags\":[],\"locator\":\"fs:/x\",\"mime\":null,\"observation\":\"present\",\"ordinal\":0,"
                  "\"parent_entry_id\":null,\"provider_ids\":null,\"record\":null,\"sha256\":null,\"size\":null,"
                  "\"source\":{\"kind\":\"file\",\"provider\":\"fs\"},\"tier\":\"T2\",\"times\":null,\"xattrs\":[]}");
    test::expectRoundTrip(e);
}

// Every member is set, so the golden and reader tests cover each field. Attributes are given out
// of byte order and provider_ids and times out of key order, so the written text shows both
// sorted.
ManifestEntry fullEntry() {
    EntryTimes times{"stat", {{"mtime", "2024-01-02T03:04:05Z"}, {"birthtime", "2023-12-31T23:59:59.5Z"}}};
    return ManifestEntry({.ordinal = 3,
                          .entryId = kId,
                          .observation = "present",
                          .source = {"file", "fs"},
                          .locator = "fs:/Users/ann/Documents/a.txt",
                          .providerIds = ManifestEntry::ProviderIds{{"inode", "42"}, {"device", "7"}},
                          .size = 5,
                          .sha256 = kHelloSha,
                          .mime = "text/plain",
                          .tier = Tier::T1,
                          .times = times,
                          .xattrs = {EntryXattr("com.apple.quarantine", std::string(64, 'a'), "MDA4MTs=", std::nullopt),
                                     EntryXattr("com.apple.metadata:kMDItemWhereFroms", std::string(64, 'b'),
                                                std::nullopt, JSONValue(JSONValue::Array{"https://example.com/a"}))},
                          .record = JSONValue(JSONObject{{"path", "/Users/ann/Documents/a.txt"}, {"depth", 2}}),
                          .flags = {EntryFlag::derived}});
}

TEST(ManifestEntry, GoldenCanonicalText) {
    // xattrs are sorted by name, with raw_b64 and decoded present only where set; times are
    // flattened, so source sits beside the named times; and keys are sorted at every level.
    const std::string golden =
        "{\"entry_id\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\",\"flags\":[\"derived\"],"
        "\"locator\":\"fs:/Users/ann/Documents/a.txt\",\"mime\":\"text/plain\",\"observation\":\"present\","
        "\"ordinal\":3,\"parent_entry_id\":null,\"provider_ids\":{\"device\":\"7\",\"inode\":\"42\"},"
        "\"record\":{\"depth\":2,\"path\":\"/Users/ann/Documents/a.txt\"},"
        "\"sha256\":\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\",\"size\":5,"
        "\"source\":{\"kind\":\"file\",\"provider\":\"fs\"},\"tier\":\"T1\","
        "\"times\":{\"birthtime\":\"2023-12-31T23:59:59.5Z\",\"mtime\":\"2024-01-02T03:04:05Z\",\"source\":\"stat\"},"
        "\"xattrs\":[{\"decoded\":[\"https://example.com/a\"],\"name\":\"com.apple.metadata:kMDItemWhereFroms\","
        "\"raw_sha256\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"},"
        "{\"name\":\"com.apple.quarantine\",\"raw_b64\":\"MDA4MTs=\","
        "\"raw_sha256\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"}]}";
    auto e = fullEntry();
    std::string canonical = JCS::encodeCanonical(e);
    EXPECT_EQ(canonical, golden);
    EXPECT_EQ(test::pythonCanonical(canonical), golden);
    // The digest of the entry must equal the test::pythonJSONDigest result for its canonical text.
    EXPECT_EQ(CollectorDigest::jsonDigest(e), test::pythonJSONDigest(canonical));
    test::expectRoundTrip(e);
}

// From raw bytes, the constructor stores the SHA-256 in hex and keeps the bytes inline as base64
// only up to 4096 bytes. Lengths 1, 2 and 3 cover each base64 padding case, and at 4097 raw_b64 is
// absent and not written.
TEST(EntryXattr, FromRawBytesCarriesDigestAndInlineBytesUpTo4096) {
    const std::string digestOfLength =
        "import sys, hashlib, base64\n"
        "n = int(sys.stdin.read())\n"
        "raw = bytes((i * 7 + 3) % 256 for i in range(n))\n"
        "print(hashlib.sha256(raw).hexdigest(), base64.b64encode(raw).decode())\n";
    for (std::size_t n : {0u, 1u, 2u, 3u, 4096u, 4097u}) {
        Bytes raw(n);
        for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
        EntryXattr x("user.test", raw, std::nullopt);
        // The script prints the hex digest, a space, then the base64; the hex takes the first 64
        // characters and the base64 starts at offset 65.
        std::string expected = test::python(digestOfLength, std::to_string(n));
        std::string sha = expected.substr(0, 64);
        EXPECT_EQ(x.rawSha256, sha) << n;
        if (n <= 4096) {
            ASSERT_TRUE(x.rawB64.has_value()) << n;
            EXPECT_EQ(*x.rawB64, expected.substr(65)) << n;
        } else {
            EXPECT_FALSE(x.rawB64.has_value());
            EXPECT_FALSE(x.toJSON().asObject().contains("raw_b64"));
        }
    }
    // Zero bytes still give an inline value, the empty string, rather than none.
    EntryXattr empty("e", Bytes{}, std::nullopt);
    EXPECT_EQ(empty.rawSha256, CollectorDigest::emptySHA256);
    EXPECT_EQ(empty.rawB64, std::optional<std::string>(""));
}

TEST(EntryXattr, AbsentMembersAreLeftOutAndNullReadsAsAbsent) {
    // When an attribute is written, its absent members are left out. When it is read, null and
    // missing both mean absent, and unknown keys such as x are ignored.
    EXPECT_EQ(JCS::canonicalString(attr("n").toJSON()), "{\"name\":\"n\",\"raw_sha256\":\"" + std::string(64, '0') + "\"}");
    auto x = test::readRecord<EntryXattr>(R"({"name":"n","raw_sha256":"s","raw_b64":null,"decoded":null,"x":1})");
    EXPECT_EQ(x, EntryXattr("n", "s", std::nullopt, std::nullopt));
    EXPECT_EQ(readFailure<EntryXattr>(R"({"raw_sha256":"s"})"), Kind::keyNotFound);
    EXPECT_EQ(readFailure<EntryXattr>(R"({"name":"n","raw_sha256":null})"), Kind::valueNotFound);
    EXPECT_EQ(readFailure<EntryXattr>(R"({"name":"n","raw_sha256":"s","raw_b64":5})"), Kind::typeMismatch);
}

TEST(EntryTimes, ReadsSourceAndNamedTimes) {
    // source defaults to empty when it is missing; every other key is read as a named time and
    // must be a string, and the record itself must be an object.
    auto onlySource = test::readRecord<EntryTimes>(R"({"source":"stat"})");
    EXPECT_EQ(onlySource.source, "stat");
    EXPECT_TRUE(onlySource.values.empty());
    auto empty = test::readRecord<EntryTimes>("{}");
    EXPECT_EQ(empty.source, "");
    EXPECT_TRUE(empty.values.empty());
    auto some = test::readRecord<EntryTimes>(R"({"mtime":"m","source":"s","ctime":"c"})");
    EXPECT_EQ(some, (EntryTimes{"s", {{"ctime", "c"}, {"mtime", "m"}}}));
    EXPECT_EQ(readFailure<EntryTimes>(R"({"source":"s","mtime":5})"), Kind::typeMismatch);
    EXPECT_EQ(readFailure<EntryTimes>(R"({"source":1})"), Kind::typeMismatch);
    EXPECT_EQ(readFailure<EntryTimes>(R"([])"), Kind::typeMismatch);
    // A named time called "source" would be read back as the source: it is not written.
    EntryTimes clash{"stat", {{"source", "x"}, {"mtime", "m"}}};
    EXPECT_EQ(JCS::canonicalString(clash.toJSON()), R"({"mtime":"m","source":"stat"})");
}

// The reader, from a valid stored entry changed by one edit.
struct ReaderCase {
    // Label printed when a case fails.
    const char* name;
    std::function<void(JSONObject&)> edit;
    // The expected kind, or std::nullopt when the edited entry must still read.
    std::optional<Kind> failure;
};

TEST(ManifestEntry, ReaderRefusesMissingNullAndMistypedMembers) {
    // Missing required keys give keyNotFound, null required values give valueNotFound, and wrong
    // JSON types give typeMismatch. Text of the right type outside the known set (tier T4,
    // lower-case t1, an unknown flag) gives dataCorrupted. Extra keys are ignored.
    const std::vector<ReaderCase> cases = {
        {"unchanged", [](JSONObject&) {}, std::nullopt},
        {"extra key", [](JSONObject& o) { o.set("extra", JSONValue(JSONValue::Array{1, 2})); }, std::nullopt},
        {"no xattrs", [](JSONObject& o) { o.erase("xattrs"); }, Kind::keyNotFound},
        {"no flags", [](JSONObject& o) { o.erase("flags"); }, Kind::keyNotFound},
        {"no ordinal", [](JSONObject& o) { o.erase("ordinal"); }, Kind::keyNotFound},
        {"no locator", [](JSONObject& o) { o.erase("locator"); }, Kind::keyNotFound},
        {"null flags", [](JSONObject& o) { o.set("flags", JSONValue()); }, Kind::valueNotFound},
        {"null entry_id", [](JSONObject& o) { o.set("entry_id", JSONValue()); }, Kind::valueNotFound},
        {"ordinal as text", [](JSONObject& o) { o.set("ordinal", "3"); }, Kind::typeMismatch},
        {"size as text", [](JSONObject& o) { o.set("size", "5"); }, Kind::typeMismatch},
        {"sha256 as number", [](JSONObject& o) { o.set("sha256", 1); }, Kind::typeMismatch},
        {"source as array", [](JSONObject& o) { o.set("source", JSONValue::array()); }, Kind::typeMismatch},
        {"source without provider", [](JSONObject& o) { o.set("source", JSONObject{{"kind", "file"}}); },
         Kind::keyNotFound},
        {"tier T4", [](JSONObject& o) { o.set("tier", "T4"); }, Kind::dataCorrupted},
        {"tier lower case", [](JSONObject& o) { o.set("tier", "t1"); }, Kind::dataCorrupted},
        {"unknown flag", [](JSONObject& o) { o.set("flags", JSONValue::Array{"hidden"}); }, Kind::dataCorrupted},
        {"flag as number", [](JSONObject& o) { o.set("flags", JSONValue::Array{1}); }, Kind::typeMismatch},
        {"numeric time", [](JSONObject& o) { o.set("times", JSONObject{{"source", "s"}, {"mtime", 1}}); },
         Kind::typeMismatch},
        {"provider id as number", [](JSONObject& o) { o.set("provider_ids", JSONObject{{"inode", 42}}); },
         Kind::typeMismatch},
        {"xattr without digest", [](JSONObject& o) { o.set("xattrs", JSONValue::Array{JSONObject{{"name", "n"}}}); },
         Kind::keyNotFound},
    };
    const JSONValue base = fullEntry().toJSON();
    for (const auto& c : cases) {
        JSONValue v = base;
        c.edit(v.asObject());
        std::optional<Kind> got;
        try {
            (void)ManifestEntry::fromJSON(v);
        } catch (const DecodingError& e) {
            got = e.kind();
        }
        EXPECT_EQ(got, c.failure) << c.name;
    }
    // A top-level array or null is a typeMismatch, not missing data.
    EXPECT_EQ(readFailure<ManifestEntry>("[]"), Kind::typeMismatch);
    EXPECT_EQ(readFailure<ManifestEntry>("null"), Kind::typeMismatch);
}

// The reader does not normalise: repeated and unsorted flags and attributes stay as stored, unlike
// in the constructor. A null record, times or provider_ids and a missing size all read as absent.
TEST(ManifestEntry, ReaderKeepsStoredOrderAndReadsNullAsAbsent) {
    JSONValue v = fullEntry().toJSON();
    auto& o = v.asObject();
    o.set("flags", JSONValue::Array{"unstable", "dataless", "unstable"});
    o.set("xattrs", JSONValue::Array{JSONObject{{"name", "b"}, {"raw_sha256", "1"}},
                                     JSONObject{{"name", "a"}, {"raw_sha256", "2"}}});
    o.set("record", JSONValue());
    o.set("times", JSONValue());
    o.set("provider_ids", JSONValue());
    o.erase("size");
    auto e = ManifestEntry::fromJSON(v);
    EXPECT_EQ(flagTexts(e.flags), (std::vector<std::string>{"unstable", "dataless", "unstable"}));
    EXPECT_EQ(names(e), (std::vector<std::string>{"b", "a"}));
    EXPECT_FALSE(e.record.has_value());
    EXPECT_FALSE(e.times.has_value());
    EXPECT_FALSE(e.providerIds.has_value());
    EXPECT_FALSE(e.size.has_value());

    // A record of JSON null is written as null, and so reads back as absent.
    auto withNullRecord = makeEntry();
    withNullRecord.record = JSONValue();
    EXPECT_TRUE(withNullRecord.toJSON().member("record")->isNull());
    EXPECT_FALSE(ManifestEntry::fromJSON(withNullRecord.toJSON()).record.has_value());
}

TEST(ManifestEntry, FractionInRecordMakesTheWholeEntryUnreadable) {
    std::string text = JCS::canonicalString(fullEntry().toJSON());
    auto pos = text.find("\"depth\":2");
    ASSERT_NE(pos, std::string::npos);
    // This replaces the 9 characters of "depth":2 with a fraction. Both the entry reader and
    // JCS::parseText reject it, so a single non-integer number inside the free-form record makes
    // the whole entry unreadable.
    text.replace(pos, 9, "\"depth\":2.5");
    EXPECT_THROW(test::readRecord<ManifestEntry>(text), DecodingError);
    EXPECT_THROW(JCS::parseText(text), JCSError);
}

// Changing the ordinal, dropping the record or removing one attribute each makes the copy unequal
// to the original.
TEST(ManifestEntry, EqualityComparesEveryField) {
    auto a = fullEntry();
    EXPECT_EQ(a, fullEntry());
    auto b = a;
    b.ordinal = 4;
    EXPECT_NE(a, b);
    b = a;
    b.record.reset();
    EXPECT_NE(a, b);
    b = a;
    b.xattrs.pop_back();
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvo
