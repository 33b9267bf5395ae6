// A walk read back from a real queue file a batch at a time: the parts and
// the entries at an accepted part's ordinals are those of the same split made
// over the whole walk in memory, rows that no longer decode left out.
#include "OrvoCollectorAgent/Pass/StoredWalk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo::pass {
namespace {

using test::storeEntry;
using test::TempDir;

std::string idAt(int i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%04d", i);
    return id;
}

TEST(StoredWalkTest, PartsAndTheEntriesAtTheirOrdinalsReadBackAsTheSplitOfTheWholeWalk) {
    TempDir dir;
    CollectorStore store((dir / "queue.sqlite").string());
    store.beginWalk("w", "full", std::nullopt, "t");
    SourceOutput out;
    constexpr int n = 2600;  // more than one batch of reads
    for (int i = 0; i < n; ++i) {
        ManifestEntry entry = storeEntry(idAt(i));
        // A family far apart in the walk: its part lists the child right after the parent.
        if (i == 2300) entry.parentEntryId = idAt(10);
        out.entries.push_back(entry);
    }
    store.recordSource("w", "files", out, "t");
    {
        CollectorStore::Lock held(store.lock());
        StoreTestAccess::db(store).exec("UPDATE entries SET entry_json = 'not json' WHERE entry_id IN ('e0005', 'e1500')");
    }
    const std::vector<ManifestEntry> decodable = store.walkEntries("w");
    ASSERT_EQ(decodable.size(), static_cast<std::size_t>(n - 2));

    for (const std::int64_t maxEntries : {1000, 3000}) {
        SCOPED_TRACE(maxEntries);
        ManifestBuilder builder;
        builder.limits.maxManifestEntries = maxEntries;
        builder.limits.maxManifestBytes = 64 << 20;
        const auto inMemory = builder.build(decodable);
        StoredWalk stored(store, "w");
        const auto plan = stored.plan(builder);
        EXPECT_EQ(plan.entries, n - 2);
        ASSERT_EQ(plan.parts.size(), inMemory.size());
        for (std::size_t p = 0; p < plan.parts.size(); ++p) {
            const auto& part = inMemory[p];
            std::vector<ManifestEntry> built;
            stored.each(plan.parts[p], [&](const ManifestEntry& e) { built.push_back(e); });
            EXPECT_EQ(built, part);

            // Every ordinal from the last to the first, then repeats and ordinals outside the part.
            const auto size = static_cast<std::int64_t>(part.size());
            std::vector<std::int64_t> asked;
            for (std::int64_t o = size - 1; o >= 0; --o) asked.push_back(o);
            for (const std::int64_t o : {std::int64_t(0), std::int64_t(7), std::int64_t(7), std::int64_t(-1), size,
                                         std::int64_t(999999)})
                asked.push_back(o);
            std::vector<std::pair<std::int64_t, ManifestEntry>> got;
            stored.at(plan.parts[p], asked, [&](std::int64_t o, const ManifestEntry& e) { got.emplace_back(o, e); });
            std::vector<std::pair<std::int64_t, ManifestEntry>> expected;
            for (const std::int64_t o : asked) {
                if (o < 0 || o >= size) continue;
                ManifestEntry e = part[static_cast<std::size_t>(o)];
                e.ordinal = o;
                expected.emplace_back(o, e);
            }
            EXPECT_EQ(got, expected);
        }
    }
    // The child sits right after its parent in the first part.
    ManifestBuilder builder;
    builder.limits.maxManifestEntries = 1000;
    builder.limits.maxManifestBytes = 64 << 20;
    StoredWalk stored(store, "w");
    const auto plan = stored.plan(builder);
    std::vector<std::string> firstIDs;
    stored.at(plan.parts[0], std::vector<std::int64_t>{9, 10}, [&](std::int64_t, const ManifestEntry& e) {
        firstIDs.push_back(e.entryId);
    });
    EXPECT_EQ(firstIDs, (std::vector<std::string>{idAt(10), idAt(2300)}));
}

// A row that stops decoding after the walk was split: its entry is never
// handed on, nor any other entry in its place; entries read apart from it are.
TEST(StoredWalkTest, ARowThatNoLongerDecodesAfterTheSplitIsNeverHandedOnInAnotherEntrysPlace) {
    TempDir dir;
    CollectorStore store((dir / "queue.sqlite").string());
    store.beginWalk("w", "full", std::nullopt, "t");
    SourceOutput out;
    for (int i = 0; i < 600; ++i) out.entries.push_back(storeEntry(idAt(i)));
    store.recordSource("w", "files", out, "t");
    ManifestBuilder builder;
    builder.limits.maxManifestEntries = 1000;
    builder.limits.maxManifestBytes = 64 << 20;
    StoredWalk stored(store, "w");
    const auto plan = stored.plan(builder);
    ASSERT_EQ(plan.parts.size(), 1u);
    {
        CollectorStore::Lock held(store.lock());
        StoreTestAccess::db(store).exec("UPDATE entries SET entry_json = 'not json' WHERE entry_id = 'e0005'");
    }
    const std::vector<std::int64_t> asked = {3, 4, 5, 6, 7, 500};
    std::vector<std::int64_t> handed;
    stored.at(plan.parts[0], asked, [&](std::int64_t ordinal, const ManifestEntry& e) {
        handed.push_back(ordinal);
        EXPECT_EQ(e.entryId, idAt(static_cast<int>(ordinal)));
        EXPECT_EQ(e.ordinal, ordinal);
    });
    EXPECT_EQ(std::count(handed.begin(), handed.end(), 5), 0);
    EXPECT_EQ(std::count(handed.begin(), handed.end(), 500), 1);
}

}  // namespace
}  // namespace orvo::pass
