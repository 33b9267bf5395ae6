/*
 * Checks ManifestBody, the header records it holds (Holding, WalkInfo, ScopeRef, CollectorInfo)
 * and CollectorLimits: how each is built, written as canonical JSON and read back. The helpers
 * entry and body fix every value except the entries, the previous digest and the live query id, so
 * two calls with the same arguments give equal bodies. Written text is compared with golden
 * strings and with the output of the test::python helpers. Readers are driven by single edits of a
 * valid stored body, each expecting success or one DecodingError kind.
 */
#include <gtest/gtest.h>

#include <functional>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorLimits.h"
#include "OrvoCollectorKit/Wire/ManifestBody.h"
#include "tests/OrvoCollectorKit/Wire/RecordTesting.h"

namespace orvo {
namespace {

using test::readFailure;
using test::readRecord;
using Kind = DecodingError::Kind;

// The locator ends in the ordinal, so entries with different ordinals differ in locator as well as
// in id; a null sha gives an entry without content.
ManifestEntry entry(std::int64_t ordinal, std::string id, std::optional<std::string> sha) {
    return ManifestEntry({.ordinal = ordinal,
                          .entryId = std::move(id),
                          .observation = "present",
                          .source = {"file", "fs"},
                          .locator = "fs:/h/" + std::to_string(ordinal),
                          .size = 1,
                          .sha256 = std::move(sha),
                          .tier = Tier::T1});
}

ManifestBody body(std::vector<ManifestEntry> entries, std::optional<std::string> previous = std::nullopt,
                  std::optional<std::string> liveQuery = std::nullopt) {
    // Header values are fixed: sequence 7, a final walk part 0 with no completion time, and a
    // scope digest of 64 'c' characters, all of which the golden text below spells out.
    return ManifestBody("walk", "0190a1b2-0000-7000-8000-000000000001", "dev-1", Holding{"legal_hold", "case-9", std::nullopt, std::nullopt}, 7,
                        std::move(previous), WalkInfo{"walk-1", 0, true, "2024-01-02T03:04:05Z", std::nullopt},
                        ScopeRef{3, std::string(64, 'c')},
                        CollectorInfo{"orvo-collector-mac/0.2.0", "macos", "15.1", "/Users/ann", std::nullopt},
                        std::move(liveQuery), std::move(entries));
}

// The spec and exclusions tags are set by the constructor, not passed in, and an empty entry list
// must give the same digest as CollectorDigest::emptySHA256.
TEST(ManifestBody, ConstructorFillsTagsAndEntriesDigest) {
    auto b = body({});
    EXPECT_EQ(b.spec, "quintar-collector/1");
    EXPECT_EQ(b.exclusionsVersion, "quintar-exclusions/1");
    EXPECT_EQ(b.entriesSha256, CollectorDigest::emptySHA256);
    EXPECT_TRUE(b.toJSON().member("entries")->asArray().empty());
}

TEST(ManifestBody, EntriesDigestMatchesAnIndependentComputation) {
    // Given out of ordinal order, and one entry without content.
    std::vector<ManifestEntry> es = {entry(2, "id-c", std::string(64, 'e')), entry(0, "id-a", std::string(64, 'f')),
                                     entry(1, "id-b", std::nullopt)};
    auto b = body(es);
    // The script sorts by ordinal, joins ordinal:entry_id:sha256 with '|', using an empty field
    // for a missing digest, and hashes the text; these entries give
    // 0:id-a:fff…|1:id-b:|2:id-c:eee…, so the digest does not depend on the order in which entries
    // were given.
    std::string expected = test::python(
        "import json, sys, hashlib\n"
        "es = json.load(sys.stdin)\n"
        "es.sort(key=lambda e: e['ordinal'])\n"
        "t = '|'.join('%d:%s:%s' % (e['ordinal'], e['entry_id'], e['sha256'] or '') for e in es)\n"
        "print(hashlib.sha256(t.encode()).hexdigest())\n",
        JCS::canonicalString(b.toJSON().asObject().find("entries")->asArray()));
    EXPECT_EQ(b.entriesSha256, expected);
    // Entries are stored as given.
    EXPECT_EQ(b.entries, es);
    // Replacing the entries later leaves the digest alone.
    b.entries.pop_back();
    EXPECT_EQ(b.entriesSha256, expected);
}

TEST(ManifestBody, AbsentChainAndLiveQueryAreWrittenAsNull) {
    auto b = body({entry(0, "id-a", std::string(64, 'f'))});
    const std::string canonical = JCS::encodeCanonical(b);
    // Keys are sorted at every level, and absent optional members (previous_digest, live_query_id,
    // account_id, completed_at and the entry's optional fields) appear as null rather than being
    // left out.
    const std::string golden =
        "{\"collector\":{\"account_id\":null,\"home\":\"/Users/ann\",\"os_version\":\"15.1\",\"platform\":\"macos\","
        "\"tool\":\"orvo-collector-mac/0.2.0\"},\"device_id\":\"dev-1\",\"entries\":[{\"entry_id\":\"id-a\","
        "\"flags\":[],\"locator\":\"fs:/h/0\",\"mime\":null,\"observation\":\"present\",\"ordinal\":0,"
        "\"parent_entry_id\":null,\"provider_ids\":null,\"record\":null,\"sha256\":\"" +
        std::string(64, 'f') +
        "\",\"size\":1,\"source\":{\"kind\":\"file\",\"provider\":\"fs\"},\"tier\":\"T1\",\"times\":null,"
        "\"xattrs\":[]}],\"entries_sha256\":\"" +
        b.entriesSha256 +
        "\",\"exclusions_version\":\"quintar-exclusions/1\",\"holding\":{\"case_id\":\"case-9\","
        "\"custodian_id\":null,\"kind\":\"legal_hold\",\"subject_id\":null},\"kind\":\"walk\","
        "\"live_query_id\":null,\"manifest_id\":\"0190a1b2-0000-7000-8000-000000000001\",\"previous_digest\":null,"
        "\"scope\":{\"digest\":\"" +
        std::string(64, 'c') +
        "\",\"version\":3},\"sequence\":7,\"spec\":\"quintar-collector/1\",\"walk\":{\"completed_at\":null,"
        "\"final\":true,\"part\":0,\"started_at\":\"2024-01-02T03:04:05Z\",\"walk_id\":\"walk-1\"}}";
    EXPECT_EQ(canonical, golden);
    // Passing the text through test::pythonCanonical must return it unchanged, so the golden
    // string is already in canonical form.
    EXPECT_EQ(test::pythonCanonical(canonical), golden);
    // The digest that the signature covers, recomputed by python.
    EXPECT_EQ(CollectorDigest::jsonDigest(b), test::pythonJSONDigest(canonical));
    test::expectRoundTrip(b);
}

TEST(ManifestBody, SameValuesGiveEqualBodiesAndTexts) {
    auto a = body({entry(0, "x", std::string(64, '1'))}, std::string(64, 'd'), "lq-1");
    auto b = body({entry(0, "x", std::string(64, '1'))}, std::string(64, 'd'), "lq-1");
    EXPECT_EQ(a, b);
    EXPECT_EQ(JCS::encodeCanonical(a), JCS::encodeCanonical(b));
    // A previous digest that is given is written back as the exact string passed in.
    EXPECT_EQ(a.toJSON().member("previous_digest")->asString(), std::string(64, 'd'));
    test::expectRoundTrip(a);
}

TEST(ManifestBody, ReaderKeepsValuesAsRead) {
    JSONValue v = body({entry(0, "x", std::string(64, '1'))}).toJSON();
    v.asObject().set("spec", "other/9");
    v.asObject().set("entries_sha256", "not-the-digest");
    v.asObject().set("exclusions_version", "x");
    // fromJSON takes spec, entries_sha256 and exclusions_version as read, without checking them
    // against the constructor's values or recomputing the digest, so a parsed entriesSha256 need
    // not match the parsed entries.
    auto b = ManifestBody::fromJSON(v);
    EXPECT_EQ(b.spec, "other/9");
    EXPECT_EQ(b.entriesSha256, "not-the-digest");
    EXPECT_EQ(b.exclusionsVersion, "x");
}

TEST(ManifestBody, ReaderRefusesMissingOrBrokenParts) {
    struct Case {
        const char* name;
        std::function<void(JSONObject&)> edit;
        std::optional<Kind> failure;
    };
    // previous_digest and live_query_id may be missing altogether and still read, but entries must
    // be present; a null holding gives valueNotFound rather than keyNotFound, and failures inside
    // walk, scope or an entry come out with their own kind.
    const std::vector<Case> cases = {
        {"no previous_digest", [](JSONObject& o) { o.erase("previous_digest"); }, std::nullopt},
        {"no live_query_id", [](JSONObject& o) { o.erase("live_query_id"); }, std::nullopt},
        {"no entries", [](JSONObject& o) { o.erase("entries"); }, Kind::keyNotFound},
        {"null holding", [](JSONObject& o) { o.set("holding", JSONValue()); }, Kind::valueNotFound},
        {"sequence as text", [](JSONObject& o) { o.set("sequence", "7"); }, Kind::typeMismatch},
        {"final as integer",
         [](JSONObject& o) { o.find("walk")->asObject().set("final", 1); }, Kind::typeMismatch},
        {"broken entry", [](JSONObject& o) { o.find("entries")->asArray()[0].asObject().erase("flags"); },
         Kind::keyNotFound},
        {"scope version as text", [](JSONObject& o) { o.find("scope")->asObject().set("version", "3"); },
         Kind::typeMismatch},
    };
    // Each case edits its own copy of this base, so edits never build up from one case to the
    // next.
    const JSONValue base = body({entry(0, "x", std::string(64, '1'))}).toJSON();
    for (const auto& c : cases) {
        JSONValue v = base;
        c.edit(v.asObject());
        // got stays empty when fromJSON succeeds, so std::nullopt as the expected failure means
        // the edited body must read.
        std::optional<Kind> got;
        try {
            (void)ManifestBody::fromJSON(v);
        } catch (const DecodingError& e) {
            got = e.kind();
        }
        EXPECT_EQ(got, c.failure) << c.name;
    }
}

// Holding needs only kind; the other three members are written as null and read as absent whether
// they are null or missing.
TEST(ManifestHeaders, AbsentMembersAreNullAndReadBack) {
    Holding onlyKind{"legal_hold", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(JCS::canonicalString(onlyKind.toJSON()),
              R"({"case_id":null,"custodian_id":null,"kind":"legal_hold","subject_id":null})");
    test::expectRoundTrip(onlyKind);
    EXPECT_EQ(readRecord<Holding>(R"({"kind":"k","subject_id":null})"),
              (Holding{"k", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(readFailure<Holding>(R"({"case_id":"c"})"), Kind::keyNotFound);

    // An open walk, with final false, has no completion time, and it is written as null.
    WalkInfo open{"w", 2, false, "2024-01-01T00:00:00Z", std::nullopt};
    EXPECT_TRUE(open.toJSON().member("completed_at")->isNull());
    test::expectRoundTrip(open);
    test::expectRoundTrip(WalkInfo{"w", 3, true, "2024-01-01T00:00:00Z", "2024-01-01T00:10:00Z"});

    // A null home and a missing account_id both read as absent, but os_version is required.
    auto info = readRecord<CollectorInfo>(R"({"tool":"t","platform":"p","os_version":"1","home":null})");
    EXPECT_FALSE(info.home.has_value());
    EXPECT_FALSE(info.accountId.has_value());
    EXPECT_EQ(readFailure<CollectorInfo>(R"({"tool":"t","platform":"p"})"), Kind::keyNotFound);

    // A negative version and an empty digest are accepted: the reader checks only presence and
    // type here.
    EXPECT_EQ(readRecord<ScopeRef>(R"({"version":-1,"digest":""})"), (ScopeRef{-1, ""}));
    EXPECT_EQ(readFailure<ScopeRef>(R"({"version":1})"), Kind::keyNotFound);
}

// All five keys are required, unknown keys such as other are ignored, and values such as 0 and -1
// are taken unchecked.
TEST(CollectorLimits, EveryKeyIsRequiredAndValuesAreNotChecked) {
    const std::string all =
        R"({"max_manifest_entries":1000,"max_manifest_bytes":8388608,"max_object_bytes":0,"t1_max_bytes":-1,"t2_max_bytes":104857600,"other":true})";
    auto limits = readRecord<CollectorLimits>(all);
    EXPECT_EQ(limits, (CollectorLimits{1000, 8388608, 0, -1, 104857600}));
    test::expectRoundTrip(limits);
    EXPECT_EQ(JCS::canonicalString(limits.toJSON()),
              R"({"max_manifest_bytes":8388608,"max_manifest_entries":1000,"max_object_bytes":0,"t1_max_bytes":-1,"t2_max_bytes":104857600})");
    for (const char* key :
         {"max_manifest_entries", "max_manifest_bytes", "max_object_bytes", "t1_max_bytes", "t2_max_bytes"}) {
        JSONValue v = limits.toJSON();
        v.asObject().erase(key);
        // Removing the key must throw some DecodingError; after the key is set to null, the kind
        // must be valueNotFound and the error must name that key.
        EXPECT_THROW(CollectorLimits::fromJSON(v), DecodingError) << key;
        v.asObject().set(key, JSONValue());
        try {
            (void)CollectorLimits::fromJSON(v);
            ADD_FAILURE() << key;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), Kind::valueNotFound);
            EXPECT_EQ(e.key(), key);
        }
    }
}

}  // namespace
}  // namespace orvo
