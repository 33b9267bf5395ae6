/*
 * Tests the fixture golden document. `document()` turns walk entries into JSON whose locators are
 * sorted by bytes and made relative to the home, and `render()` prints that JSON with sorted keys,
 * two-space indentation and a final newline. The tests pin down the empty form, locator ordering,
 * which entry fields survive, independence from member insertion order, and a full walk of the
 * synthetic fixture home checked against a committed file.
 */
#include "OrvoCollectorKit/Walk/FixtureGolden.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "OrvoCollectorKit/Walk/Walker.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/FakeFileSystemSource.h"
#include "tests/support/FixtureHome.h"
#include "tests/support/TestSupport.h"

using namespace orvo;
using orvo::test::FakeFileSystemSource;
using orvo::test::FixtureHome;

namespace {

// Ordinal, ids, observation, source, provider ids and parent are fixed here, and none of them
// appears in the rendered output below. Only locator, flags, times and xattrs vary between tests.
ManifestEntry entry(const std::string& locator, std::vector<EntryFlag> flags = {},
                    std::optional<EntryTimes> times = std::nullopt, std::vector<EntryXattr> xattrs = {}) {
    return ManifestEntry({.ordinal = 5,
                          .entryId = "id",
                          .observation = "present",
                          .source = {"file", "fs"},
                          .locator = locator,
                          .providerIds = ManifestEntry::ProviderIds{{"file_id", "x"}},
                          .tier = Tier::T2,
                          .times = std::move(times),
                          .xattrs = std::move(xattrs),
                          .parentEntryId = std::string("parent"),
                          .flags = std::move(flags)});
}

// Reads back each entry's locator in the order the document lists them, which is the sorted order
// under test.
std::vector<std::string> goldenLocators(const JSONValue& doc) {
    std::vector<std::string> out;
    for (const auto& e : doc.member("entries")->asArray()) out.push_back(e.member("locator")->asString());
    return out;
}

TEST(FixtureGolden, EmptyWalkIsFourLines) {
    EXPECT_EQ(FixtureGolden::render(FixtureGolden::document({}, "/tmp/fx")),
              "{\n  \"entries\": [],\n  \"spec\": \"quintar-collector-fixture-golden/1\"\n}\n");
}

TEST(FixtureGolden, LocatorsSortedByBytesAndMadeRelativeToTheHome) {
    const JSONValue doc = FixtureGolden::document(
        {entry("/h/a/b"), entry("/h/z"), entry("/h/\xC3\xA9"), entry("/h/a"), entry("/h/B"), entry("/h"),
         entry("/h2/a")},
        "/h");
    // Sorting uses the original bytes: '/' (0x2F) is below '2', so every "/h/" path precedes
    // "/h2/a". 'B' precedes 'a' and 'z', and 0xC3 comes last. "/h" itself stays absolute, and
    // "/h2/a" is not made relative even though it shares the "/h" prefix.
    EXPECT_EQ(goldenLocators(doc), (std::vector<std::string>{"/h", "~/B", "~/a", "~/a/b", "~/z", "~/\xC3\xA9", "/h2/a"}));
}

TEST(FixtureGolden, EntryObjectKeepsOnlyWhatIsStable) {
    EntryTimes times{"apfs", {{"mtime", "2024-01-02T03:04:05Z"}, {"ctime", "x"}, {"birthtime", "2023-01-01T00:00:00Z"}}};
    std::vector<EntryXattr> xattrs{EntryXattr("b", Bytes{'v'}, JSONValue(JSONValue::Array{"u"})),
                                   EntryXattr("a", Bytes(5000, 'x'), std::nullopt)};
    const JSONValue doc = FixtureGolden::document(
        {entry("/h/file", {EntryFlag::unstable, EntryFlag::dataless}, times, xattrs),
         entry("/h/link", {EntryFlag::symlink}, times), entry("/h/untimed", {}, EntryTimes{"apfs", {{"ctime", "x"}}})},
        "/h");
    // Sorted flags put "dataless" before "unstable". ctime is dropped while mtime and birthtime
    // stay. The symlink has no "times" key, but the entry with only ctime keeps an empty one.
    // Xattrs sort by name; the 5000-byte value shows only its raw_sha256, while the one-byte value
    // also shows raw_b64 and decoded.
    EXPECT_EQ(FixtureGolden::render(doc),
              R"({
  "entries": [
    {
      "flags": [
        "dataless",
        "unstable"
      ],
      "locator": "~/file",
      "mime": null,
      "record": null,
      "sha256": null,
      "size": null,
      "tier": "T2",
      "times": {
        "birthtime": "2023-01-01T00:00:00Z",
        "mtime": "2024-01-02T03:04:05Z"
      },
      "xattrs": [
        {
          "name": "a",
          "raw_sha256": "c59d3c0480cc2d71d8f646e735e92da65450311eec46e81a5db8c7e6e8a92054"
        },
        {
          "decoded": [
            "u"
          ],
          "name": "b",
          "raw_b64": "dg==",
          "raw_sha256": "4c94485e0c21ae6c41ce1dfe7b6bfaceea5ab68e40a2476f50208e526f506080"
        }
      ]
    },
    {
      "flags": [
        "symlink"
      ],
      "locator": "~/link",
      "mime": null,
      "record": null,
      "sha256": null,
      "size": null,
      "tier": "T2",
      "xattrs": []
    },
    {
      "flags": [],
      "locator": "~/untimed",
      "mime": null,
      "record": null,
      "sha256": null,
      "size": null,
      "tier": "T2",
      "times": {},
      "xattrs": []
    }
  ],
  "spec": "quintar-collector-fixture-golden/1"
}
)");
}

// The same members are parsed in opposite orders and must render alike, so `render` orders keys
// itself instead of keeping insertion order.
TEST(FixtureGolden, RenderIsIndependentOfMemberInsertionOrder) {
    const JSONValue a = JCS::parse(R"({"z":1,"a":{"y":[1,{}],"b":"\u00e9\n"},"\ud83d\ude00":true,"\uff5e":null})");
    const JSONValue b = JCS::parse(R"({"\uff5e":null,"\ud83d\ude00":true,"a":{"b":"\u00e9\n","y":[1,{}]},"z":1})");
    EXPECT_EQ(FixtureGolden::render(a), FixtureGolden::render(b));
    // UTF-16 order: the surrogate pair (D83D) sorts before U+FF5E.
    EXPECT_EQ(FixtureGolden::render(a),
              "{\n  \"a\": {\n    \"b\": \"\xC3\xA9\\n\",\n    \"y\": [\n      1,\n      {}\n    ]\n  },\n"
              "  \"z\": 1,\n  \"\xF0\x9F\x98\x80\": true,\n  \"\xEF\xBD\x9E\": null\n}\n");
}

// The golden document of the synthetic fixture home, built through the fake
// file system so that every time, attribute and identifier is fixed, compared
// byte for byte with the committed file.
TEST(FixtureGolden, FixtureHomeMatchesTheCommittedDocument) {
    const FixtureHome fixture = FixtureHome::make({.adversarial = false, .rootAnchored = false});
    FakeFileSystemSource fake("apfs", 16777230);
    // The fixture is laid out under the root "/", and `home("/")` gives the home path beneath that
    // same root.
    fixture.populate(fake, "/");
    const std::string home = FixtureHome::home("/");
    // Odd items: a cloud placeholder, an unreadable file, one that keeps changing, one above the object limit.
    fake.addFile(home + "/Documents/cloud.jpg", "never read");
    fake.setDataless(home + "/Documents/cloud.jpg");
    fake.addFile(home + "/Documents/locked.txt", "locked");
    fake.failOn(FakeFileSystemSource::Operation::readFile, home + "/Documents/locked.txt", "EACCES");
    fake.addFile(home + "/Desktop/growing.log", "growing");
    fake.setAlwaysUnstable(home + "/Desktop/growing.log");
    for (const char* p : {"/Documents/cloud.jpg", "/Documents/locked.txt", "/Desktop/growing.log"})
        fake.setModified(home + p, FileTime{1717243200, 250000000});

    WalkPlan plan;
    plan.home = home;
    plan.accountID = FixtureHome::accountID;
    plan.roots = {"~/Documents", "~/Desktop", "~/Downloads"};
    plan.limits = CollectorLimits{1000, 4 << 20, 2 << 20, 4096, 1 << 20};
    Walker walker(fake, plan);
    int n = 0;
    // A counter makes identifiers depend only on the order in which the walker asks for them, so
    // repeated runs render the same text.
    walker.mintID = [&n] { return "id-" + std::to_string(n++); };
    const std::string actual = FixtureGolden::render(FixtureGolden::document(walker.walk().entries, home));

    const auto expectedPath = test::sourceDir() / "tests/fixtures/golden-fixture.json";
    // A missing committed file reads as empty text, so the comparison fails and this run's
    // document is still written out.
    const std::string expected = std::filesystem::exists(expectedPath) ? test::readFile(expectedPath) : "";
    if (actual != expected) {
        // Written to the temporary directory so the differing text can be inspected after the
        // failure.
        const auto out = std::filesystem::temp_directory_path() / "golden-fixture.actual.json";
        test::writeFile(out, actual);
        ADD_FAILURE() << "golden document differs from " << expectedPath << "; this run's text is in " << out;
    }
}

}  // namespace
