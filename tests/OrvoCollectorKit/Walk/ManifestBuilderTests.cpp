#include "OrvoCollectorKit/Walk/ManifestBuilder.h"

#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/TestSupport.h"

using namespace orvo;
using Case = ManifestBuilder::BuildError::Case;

namespace {

ManifestEntry entry(const std::string& id, std::optional<std::string> parent = std::nullopt, std::size_t pad = 0,
                    std::int64_t ordinal = 0) {
    return ManifestEntry({.ordinal = ordinal,
                          .entryId = id,
                          .observation = "present",
                          .source = {"file", "fs"},
                          .locator = "/Users/alice/D/" + id + std::string(pad, 'p'),
                          .providerIds = ManifestEntry::ProviderIds{{"file_id", "apfs:1:" + id}},
                          .size = 10,
                          .sha256 = CollectorDigest::sha256Hex(id),
                          .mime = "text/plain",
                          .tier = Tier::T1,
                          .parentEntryId = std::move(parent)});
}

ManifestBuilder builder(std::int64_t maxEntries, std::int64_t maxBytes) {
    ManifestBuilder b;
    b.limits = CollectorLimits{maxEntries, maxBytes, 1 << 30, 1 << 20, 1 << 25};
    b.deviceID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    b.holding = Holding{"legal_hold", std::string("case-1"), std::string("cust-9"), std::nullopt};
    b.scope = ScopeRef{3, std::string(64, 'a')};
    b.collector = CollectorInfo{"orvo-collector-mac/0.2.0", "linux", "Debian 12", std::string("/Users/alice"),
                                std::string("501")};
    b.kind = "full";
    return b;
}

WalkResult walkResult() {
    WalkResult w;
    w.walkID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a00";
    w.startedAt = "2024-03-01T12:00:00.123Z";
    w.completedAt = "2024-03-01T12:05:00Z";
    return w;
}

std::vector<std::string> ids(const std::vector<ManifestEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.entryId);
    return out;
}

std::vector<std::vector<std::string>> partIds(const std::vector<std::vector<ManifestEntry>>& parts) {
    std::vector<std::vector<std::string>> out;
    for (const auto& p : parts) out.push_back(ids(p));
    return out;
}

ManifestBuilder::BuildError buildFails(const ManifestBuilder& b, const std::vector<ManifestEntry>& entries) {
    try {
        b.build(entries);
    } catch (const ManifestBuilder::BuildError& e) {
        return e;
    }
    ADD_FAILURE() << "build did not fail";
    return ManifestBuilder::BuildError::entryTooLarge(-1);
}

// The bodies of every part, chained as the collection pass chains them.
std::vector<ManifestBody> chain(const ManifestBuilder& b, const std::vector<std::vector<ManifestEntry>>& parts) {
    std::vector<ManifestBody> bodies;
    std::optional<std::string> previous;
    const auto count = static_cast<std::int64_t>(parts.size());
    for (std::int64_t i = 0; i < count; ++i) {
        bodies.push_back(b.part(i, count, parts[static_cast<std::size_t>(i)], walkResult(), 9007199254740000 + i,
                                previous, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f" + std::to_string(1000 + i) + "ab"));
        previous = CollectorDigest::jsonDigest(bodies.back());
    }
    return bodies;
}

TEST(ManifestBuilder, NoEntriesGiveOneEmptyFinalPart) {
    const ManifestBuilder b = builder(10, 100000);
    const auto parts = b.build({});
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(parts[0].empty());
    const ManifestBody body = b.part(0, 1, parts[0], walkResult(), 1, std::nullopt, "m-1");
    EXPECT_TRUE(body.walk.final);
    EXPECT_EQ(body.walk.completedAt, "2024-03-01T12:05:00Z");
    EXPECT_EQ(body.entriesSha256, CollectorDigest::emptySHA256);
    EXPECT_EQ(body.spec, "quintar-collector/1");
    EXPECT_EQ(body.exclusionsVersion, "quintar-exclusions/1");
    EXPECT_FALSE(body.liveQueryId.has_value());
    // Only entries are tested against the limits.
    EXPECT_EQ(builder(10, 10).build({}).size(), 1u);
    EXPECT_EQ(buildFails(builder(10, 10), {entry("a")}), ManifestBuilder::BuildError::entryTooLarge(0));
}

TEST(ManifestBuilder, EntryThatExactlyFitsAloneAndOneByteMore) {
    const ManifestBuilder probe = builder(10, 1);
    const std::int64_t header = probe.headerSize();
    const ManifestEntry big = entry("big", std::nullopt, 300);
    const std::int64_t exact = header + ManifestBuilder::entrySize(big, 0);
    EXPECT_EQ(builder(10, exact).build({entry("a"), big}).size(), 2u);
    EXPECT_EQ(buildFails(builder(10, exact - 1), {entry("a"), big, entry("c")}),
              ManifestBuilder::BuildError::entryTooLarge(1));
    // And the body that part makes of it really is within the limit.
    const auto parts = builder(10, exact).build({big});
    EXPECT_LE(static_cast<std::int64_t>(JCS::encodeCanonical(chain(builder(10, exact), parts)[0]).size()), exact);
}

TEST(ManifestBuilder, FamiliesStayTogetherInInputOrderOfTheirFirstMember) {
    const ManifestBuilder b = builder(10, 1 << 20);
    EXPECT_EQ(partIds(b.build({entry("P"), entry("X"), entry("C", "P")})),
              (std::vector<std::vector<std::string>>{{"P", "C", "X"}}));
    EXPECT_EQ(partIds(b.build({entry("C", "P"), entry("X"), entry("P")})),
              (std::vector<std::vector<std::string>>{{"C", "P", "X"}}));
    // Grandchildren follow their root; an unknown parent makes its own family.
    EXPECT_EQ(partIds(b.build({entry("G", "C"), entry("X", "nobody"), entry("P"), entry("C", "P")})),
              (std::vector<std::vector<std::string>>{{"G", "P", "C", "X"}}));
    // A repeated id: children resolve to its first occurrence; both copies are sent.
    EXPECT_EQ(partIds(b.build({entry("D"), entry("Y"), entry("D"), entry("K", "D")})),
              (std::vector<std::vector<std::string>>{{"D", "K", "Y", "D"}}));
    // A cycle ends: A's root is B and B's root is A, so they are two families.
    EXPECT_EQ(partIds(b.build({entry("A", "B"), entry("X"), entry("B", "A")})),
              (std::vector<std::vector<std::string>>{{"A", "X", "B"}}));
}

TEST(ManifestBuilder, FamiliesNeverSpanParts) {
    std::vector<ManifestEntry> threes;
    for (int f = 0; f < 5; ++f) {
        const std::string root = "r" + std::to_string(f);
        threes.push_back(entry(root));
        threes.push_back(entry(root + "a", root));
        threes.push_back(entry(root + "b", root));
    }
    const auto parts = builder(7, 1 << 20).build(threes);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].size(), 6u);
    EXPECT_EQ(parts[1].size(), 6u);
    EXPECT_EQ(parts[2].size(), 3u);

    std::vector<ManifestEntry> fourThenThree{entry("p"), entry("p1", "p"), entry("p2", "p"), entry("p3", "p"),
                                             entry("q"), entry("q1", "q"), entry("q2", "q")};
    EXPECT_EQ(builder(7, 1 << 20).build(fourThenThree).size(), 1u);

    EXPECT_EQ(buildFails(builder(1, 1 << 20), {entry("x"), entry("c", "p"), entry("p")}),
              ManifestBuilder::BuildError::familyTooLarge(1, 2));
    EXPECT_EQ(buildFails(builder(0, 1 << 20), {entry("x")}), ManifestBuilder::BuildError::familyTooLarge(0, 1));
    // A family too large in bytes, though each member fits alone.
    const ManifestBuilder probe = builder(10, 1);
    const std::int64_t oneBig = probe.headerSize() + ManifestBuilder::entrySize(entry("c", "p", 400), 0) + 10;
    EXPECT_EQ(buildFails(builder(10, oneBig), {entry("p", std::nullopt, 400), entry("c", "p", 400)}).errorCase(),
              Case::familyTooLarge);
}

TEST(ManifestBuilder, BuildKeepsOrdinalsAndPartRenumbers) {
    const ManifestBuilder b = builder(2, 1 << 20);
    const auto parts = b.build({entry("a", std::nullopt, 0, 7), entry("b", std::nullopt, 0, 7), entry("c", std::nullopt, 0, 7)});
    ASSERT_EQ(parts.size(), 2u);
    for (const auto& p : parts)
        for (const auto& e : p) EXPECT_EQ(e.ordinal, 7);
    const auto bodies = chain(b, parts);
    EXPECT_EQ(bodies[0].entries[0].ordinal, 0);
    EXPECT_EQ(bodies[0].entries[1].ordinal, 1);
    EXPECT_EQ(bodies[1].entries[0].ordinal, 0);
    EXPECT_FALSE(bodies[0].walk.final);
    EXPECT_EQ(bodies[0].walk.part, 0);
    const JSONValue first = JCS::parse(JCS::encodeCanonical(bodies[0]));
    EXPECT_TRUE(first.member("walk")->member("completed_at")->isNull());
    EXPECT_TRUE(first.member("previous_digest")->isNull());
    EXPECT_TRUE(first.member("live_query_id")->isNull());
    EXPECT_TRUE(bodies[1].walk.final);
    EXPECT_EQ(bodies[1].walk.completedAt, "2024-03-01T12:05:00Z");
}

// Ordinals grow wider as a part fills (0-9 one digit, 10-99 two, ...). With
// every input ordinal 0, a builder that measured entries as they came would
// put more into a part than fits once it is renumbered.
TEST(ManifestBuilder, NoPartExceedsTheByteLimitOnceRenumbered) {
    std::vector<ManifestEntry> entries;
    for (int i = 0; i < 230; ++i) entries.push_back(entry("e" + std::to_string(1000 + i)));
    const ManifestBuilder probe = builder(1000, 1);
    const std::int64_t header = probe.headerSize();
    const std::int64_t each = ManifestBuilder::entrySize(entries[0], 0);  // all the same length at ordinal 0
    std::vector<std::int64_t> sizeAt;  // of any of them at ordinal k
    for (std::int64_t k = 0; k <= 230; ++k) sizeAt.push_back(ManifestBuilder::entrySize(entries[0], k));
    bool sawBite = false;
    for (std::int64_t fit : {11, 15, 101, 150}) {
        for (std::int64_t slack : {0, 1, 10, 11}) {
            const std::int64_t max = header + fit * each + slack;
            const ManifestBuilder b = builder(1000, max);
            const auto parts = b.build(entries);
            const auto bodies = chain(b, parts);
            for (std::size_t p = 0; p < parts.size(); ++p) {
                const auto size = static_cast<std::int64_t>(JCS::encodeCanonical(bodies[p]).size());
                EXPECT_LE(size, max) << "fit " << fit << " slack " << slack << " part " << p;
                // Greedy: the next entry would not have fitted.
                if (p + 1 < parts.size()) {
                    std::int64_t estimate = header;
                    for (std::size_t k = 0; k <= parts[p].size(); ++k)
                        estimate += sizeAt[k];
                    EXPECT_GT(estimate, max);
                }
                if (static_cast<std::int64_t>(parts[p].size()) < fit && p + 1 < parts.size()) sawBite = true;
            }
        }
    }
    EXPECT_TRUE(sawBite) << "the limits never made the ordinal width matter";
}

// An independent reader (Python's json and hashlib) recomputes each part's
// entries digest from the lines, its canonical size, and the chain.
TEST(ManifestBuilder, PartsCheckedByAnIndependentReader) {
    ORVO_REQUIRE_PEER(test::commandExists("python3"), "python3 is the independent reader");
    std::vector<ManifestEntry> entries;
    for (int i = 0; i < 40; ++i) {
        ManifestEntry e = entry("id-" + std::to_string(i), i % 5 == 4 ? std::optional<std::string>("id-" + std::to_string(i - 1)) : std::nullopt, static_cast<std::size_t>(i % 7) * 13);
        if (i % 6 == 0) e.sha256.reset();  // a line that ends in ":"
        entries.push_back(std::move(e));
    }
    const std::int64_t max = builder(9, 1).headerSize() + 5 * ManifestBuilder::entrySize(entries[0], 0) + 200;
    const ManifestBuilder b = builder(9, max);
    const auto parts = b.build(entries);
    ASSERT_GE(parts.size(), 4u);
    const auto bodies = chain(b, parts);
    std::string input;
    for (const auto& body : bodies) input += JCS::encodeCanonical(body) + "\n";

    const char* script = R"PY(
import hashlib, json, sys
limit = int(sys.argv[1]); max_entries = int(sys.argv[2])
texts = [l for l in sys.stdin.read().split("\n") if l]
previous = None; seen = []
for i, text in enumerate(texts):
    body = json.loads(text)
    canonical = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    assert canonical == text.encode(), "not canonical"
    assert len(canonical) <= limit, ("too large", i, len(canonical))
    assert len(body["entries"]) <= max_entries
    lines = "|".join("%d:%s:%s" % (e["ordinal"], e["entry_id"], e["sha256"] or "") for e in body["entries"])
    assert hashlib.sha256(lines.encode()).hexdigest() == body["entries_sha256"], ("entries_sha256", i)
    assert [e["ordinal"] for e in body["entries"]] == list(range(len(body["entries"])))
    assert body["previous_digest"] == previous, ("chain", i)
    assert body["walk"]["part"] == i and body["walk"]["final"] == (i == len(texts) - 1)
    assert (body["walk"]["completed_at"] is None) == (i != len(texts) - 1)
    if i: assert body["sequence"] == json.loads(texts[i - 1])["sequence"] + 1
    previous = hashlib.sha256(canonical).hexdigest()
    seen += [e["entry_id"] for e in body["entries"]]
    ids = {e["entry_id"] for e in body["entries"]}
    for e in body["entries"]:
        assert e["parent_entry_id"] is None or e["parent_entry_id"] in ids, "family split"
print(len(seen))
)PY";
    const auto r = test::runProcess({"python3", "-c", script, std::to_string(max), "9"}, input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "40\n");
}

}  // namespace

// A walk read back from the store is planned from a stream: the plan names
// where each part's entries lie (runs of positions in the part's order), reads
// the input once when no entry names a parent and twice when some do, and
// splits exactly as `build` does.
TEST(ManifestBuilder, PlanFromAStreamSplitsAsBuildDoes) {
    using Run = ManifestBuilder::Run;
    struct Row {
        const char* name;
        std::vector<ManifestEntry> entries;
        std::int64_t maxEntries;
        int reads;
        std::vector<std::vector<Run>> parts;
    };
    const std::vector<Row> rows = {
        {"singles fill runs", {entry("a"), entry("b"), entry("c"), entry("d"), entry("e")}, 2, 1,
         {{{0, 1}}, {{2, 3}}, {{4, 4}}}},
        {"a child before its parent pulls the parent forward",
         {entry("c", "p"), entry("x"), entry("p"), entry("y")}, 3, 2, {{{0, 0}, {2, 2}, {1, 1}}, {{3, 3}}}},
        {"a parent that is not in the walk leaves the child alone", {entry("a"), entry("c", "gone"), entry("b")}, 10, 2,
         {{{0, 2}}}},
        {"no entries give one empty part", {}, 10, 1, {{}}},
    };
    for (const Row& row : rows) {
        const ManifestBuilder b = builder(row.maxEntries, 1 << 20);
        int reads = 0;
        const auto plan = b.plan([&](const std::function<void(const ManifestEntry&)>& visit) {
            ++reads;
            for (const auto& e : row.entries) visit(e);
        });
        EXPECT_EQ(reads, row.reads) << row.name;
        EXPECT_EQ(plan.entries, static_cast<std::int64_t>(row.entries.size())) << row.name;
        EXPECT_EQ(plan.parts, row.parts) << row.name;
        // The same split as the whole-input builder.
        std::vector<std::vector<std::string>> planned;
        for (const auto& runs : plan.parts) {
            auto& part = planned.emplace_back();
            for (const Run& run : runs)
                for (std::int64_t i = run.first; i <= run.last; ++i)
                    part.push_back(row.entries[static_cast<std::size_t>(i)].entryId);
        }
        EXPECT_EQ(planned, partIds(b.build(row.entries))) << row.name;
    }
}
