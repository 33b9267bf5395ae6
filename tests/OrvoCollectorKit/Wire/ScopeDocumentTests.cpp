/*
 * Checks ScopeDocument's lenient accessors over a scope document kept as one whole JSON value.
 * Each accessor takes only what it understands and gives an empty result for anything of the wrong
 * shape instead of throwing. version is read only as an integer, roots only from "fs" providers in
 * sources or excludes, providers only from sources, and date-range ends only as text. The whole
 * value is kept for equality, canonical output and digest, which are checked against python's json
 * module; only a fraction anywhere makes the document unreadable.
 */
#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/ScopeDocument.h"
#include "tests/OrvoCollectorKit/Wire/RecordTesting.h"

namespace orvo {
namespace {

using Roots = std::vector<std::string>;

// Reads the text as the client reads a server answer, then wraps the result; the accessors do the
// shape checks later, not this step.
ScopeDocument doc(std::string_view text) { return ScopeDocument::fromJSON(readResponseJSON(text)); }

TEST(ScopeDocument, DocumentsThatAreNotObjectsGiveNothing) {
    // "{}" sits among the non-objects because an object with no members gives the same empty
    // results.
    for (const char* text : {"[]", "\"scope\"", "null", "5", "true", "{}"}) {
        auto d = doc(text);
        EXPECT_EQ(d.version(), std::nullopt) << text;
        EXPECT_TRUE(d.sources().empty()) << text;
        EXPECT_TRUE(d.excludes().empty()) << text;
        EXPECT_FALSE(d.includesProvider("fs")) << text;
        // An empty DateRange has both ends empty.
        EXPECT_EQ(d.dateRange(), ScopeDocument::DateRange{}) << text;
    }
}

TEST(ScopeDocument, VersionIsReadOnlyAsAnInteger) {
    EXPECT_EQ(doc(R"({"version":4})").version(), 4);
    EXPECT_EQ(doc(R"({"version":-2})").version(), -2);
    // The text "4" is not taken as version 4; there is no conversion between JSON types.
    EXPECT_EQ(doc(R"({"version":"4"})").version(), std::nullopt);
    EXPECT_EQ(doc(R"({"version":null})").version(), std::nullopt);
    EXPECT_EQ(doc(R"({"version":[4]})").version(), std::nullopt);
}

TEST(ScopeDocument, FileRootsComeFromFsEntriesInOrder) {
    struct Case {
        const char* name;
        const char* sources;
        Roots roots;
    };
    // Roots follow source order, then root order within a source. Duplicates are kept, non-text
    // roots are skipped, "FS" does not match "fs", and non-object elements are passed over without
    // stopping the scan.
    const std::vector<Case> cases = {
        {"three sources",
         R"([{"provider":"fs","roots":["~/Documents","~/Desktop"]},{"provider":"mail"},{"provider":"fs","roots":["/Volumes/X"]}])",
         {"~/Documents", "~/Desktop", "/Volumes/X"}},
        {"no roots", R"([{"provider":"fs"}])", {}},
        {"roots as text", R"([{"provider":"fs","roots":"~/Documents"}])", {}},
        {"mixed roots", R"([{"provider":"fs","roots":[5,"~/a",null,{"p":1}]}])", {"~/a"}},
        {"upper-case provider", R"([{"provider":"FS","roots":["~/a"]}])", {}},
        {"provider as number", R"([{"provider":1,"roots":["~/a"]}])", {}},
        {"repeated root", R"([{"provider":"fs","roots":["~/a","~/a"]},{"provider":"fs","roots":["~/a"]}])",
         {"~/a", "~/a", "~/a"}},
        {"odd elements", R"([[],"fs",{},null,{"provider":"fs","roots":["~/b"]}])", {"~/b"}},
        {"roots kept as written", R"([{"provider":"fs","roots":["~//x/../y/","Caf\u00e9"]}])",
         {"~//x/../y/", "Caf\xC3\xA9"}},
        {"sources not an array", R"({"provider":"fs","roots":["~/a"]})", {}},
    };
    for (const auto& c : cases) {
        // The same list is tried under sources and then under excludes, so both accessors follow
        // one rule and neither reads the other key.
        auto sources = doc(std::string(R"({"sources":)") + c.sources + "}");
        EXPECT_EQ(sources.sources(), c.roots) << c.name;
        EXPECT_TRUE(sources.excludes().empty()) << c.name;
        auto excludes = doc(std::string(R"({"excludes":)") + c.sources + "}");
        EXPECT_EQ(excludes.excludes(), c.roots) << c.name;
        EXPECT_TRUE(excludes.sources().empty()) << c.name;
    }
}

TEST(ScopeDocument, IncludesProviderLooksAtSourcesOnly) {
    auto d = doc(
        R"({"sources":[{"provider":"fs","roots":["~/a"]},{"provider":"mail"},{},{"provider":"photos","x":1}],"excludes":[{"provider":"notes"}]})");
    EXPECT_TRUE(d.includesProvider("fs"));
    EXPECT_TRUE(d.includesProvider("mail"));
    EXPECT_TRUE(d.includesProvider("photos"));
    // Provider names match case-sensitively and only in sources; "notes" appears only under
    // excludes.
    EXPECT_FALSE(d.includesProvider("Mail"));
    EXPECT_FALSE(d.includesProvider("notes"));
    // An empty name matches nothing, not even the entry that has no provider.
    EXPECT_FALSE(d.includesProvider(""));
}

TEST(ScopeDocument, DateRangeTextsAreTakenUnchecked) {
    using DR = ScopeDocument::DateRange;
    EXPECT_EQ(doc(R"({"date_range":{"start":"2020-01-01","end":"2024-12-31"}})").dateRange(),
              (DR{"2020-01-01", "2024-12-31"}));
    EXPECT_EQ(doc(R"({"date_range":{"start":"2020-01-01"}})").dateRange(), (DR{"2020-01-01", std::nullopt}));
    // The numeric start is dropped while the text end "soon" is kept, so neither end is parsed as
    // a date.
    EXPECT_EQ(doc(R"({"date_range":{"start":20200101,"end":"soon"}})").dateRange(), (DR{std::nullopt, "soon"}));
    EXPECT_EQ(doc(R"({"date_range":"2020-01-01/2024-12-31"})").dateRange(), DR{});
    EXPECT_EQ(doc(R"({"date_range":{}})").dateRange(), DR{});
}

TEST(ScopeDocument, KeepsTheWholeValueForItsDigest) {
    const std::string text =
        R"({"version":2,"sources":[{"provider":"fs","roots":["~/Documents"]}],"custodian_note":"x","weights":[1,-2]})";
    auto d = doc(text);
    // Canonical output must equal python's sorted-key, whitespace-free dump, so unknown members
    // such as custodian_note and weights stay in the value.
    EXPECT_EQ(JCS::canonicalString(d.toJSON()), test::pythonCanonical(text));
    EXPECT_EQ(CollectorDigest::jsonDigest(d.value), test::pythonJSONDigest(text));
    // The same members in another order compare equal; a document with fewer members does not.
    EXPECT_EQ(d, doc(R"({"weights":[1,-2],"custodian_note":"x","sources":[{"roots":["~/Documents"],"provider":"fs"}],"version":2})"));
    EXPECT_NE(d, doc(R"({"version":2})"));
    // A fraction anywhere makes the document unreadable.
    EXPECT_THROW(doc(R"({"version":2,"w":[0.5]})"), DecodingError);
}

}  // namespace
}  // namespace orvo
