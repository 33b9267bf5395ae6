/*
 * Checks that OnDeviceLiveIndex reads through the OnDeviceIndex it shares: items upserted into the
 * index after the live view exists show up in its count and its searches. A search returns hits
 * carrying the stored item fields, a total count, a truncated flag and a freshness time. Malformed
 * queries raise FTSGrammar::Refusal from both validate and search.
 */
#include "OrvoCollectorAgent/Index/OnDeviceLiveIndex.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

// Builds a file item whose entryID is derived from its path, so a hit's entryID can be checked
// against its key without knowing which file ranked first.
OnDeviceIndex::Item indexedFile(std::string path, std::string text) {
    OnDeviceIndex::Item item;
    item.key = path;
    item.entryID = "e-" + path;
    item.kind = "file";
    item.provider = "fs";
    item.locator = path;
    item.title = "title";
    item.primaryTime = "2024-05-01T10:00:00Z";
    item.size = 10;
    item.sha256 = std::string(64, 'f');
    item.text = std::move(text);
    return item;
}

TEST(OnDeviceLiveIndex, SearchesWithAClampedLimitAndCounts) {
    test::TempDir dir;
    auto index = std::make_shared<OnDeviceIndex>((dir / "index.sqlite").string(), "/home/u");
    OnDeviceLiveIndex live(index);
    EXPECT_EQ(live.itemCount(), 0);
    index->upsert(indexedFile("/home/u/a.txt", "quarterly budget"), OnDeviceIndex::Clock::now());
    index->upsert(indexedFile("/home/u/b.txt", "budget draft"), OnDeviceIndex::Clock::now());
    EXPECT_EQ(live.itemCount(), 2);

    // A limit of 0 is raised to 1: one hit comes back while totalHits still counts both matches,
    // which is why truncated is set.
    const LiveSearchResult one = live.search("budget", 0);
    ASSERT_EQ(one.hits.size(), 1u);
    EXPECT_EQ(one.totalHits, 2);
    EXPECT_TRUE(one.truncated);
    EXPECT_TRUE(one.freshAsOf.has_value());
    const LiveIndexHit& hit = one.hits[0];
    EXPECT_FALSE(hit.hitRef.empty());
    EXPECT_EQ(hit.entryID, "e-" + hit.key);
    EXPECT_EQ(hit.kind, "file");
    EXPECT_EQ(hit.provider, "fs");
    EXPECT_EQ(hit.primaryTime, "2024-05-01T10:00:00Z");
    EXPECT_EQ(hit.size, 10);
    EXPECT_EQ(hit.sha256, std::string(64, 'f'));

    const LiveSearchResult all = live.search("budget", 500);  // no "limit" refusal
    EXPECT_EQ(all.hits.size(), 2u);
    EXPECT_FALSE(all.truncated);

    // The field filter kind: is accepted, while a dangling AND or an unclosed parenthesis is
    // refused before any search runs.
    EXPECT_NO_THROW(live.validate("kind:file budget"));
    EXPECT_THROW(live.validate("budget AND"), FTSGrammar::Refusal);
    EXPECT_THROW(live.search("(", 5), FTSGrammar::Refusal);
}

}  // namespace
}  // namespace orvo
