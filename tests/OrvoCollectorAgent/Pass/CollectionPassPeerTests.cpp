// The collection pass and its walk against the reference server: a walk
// resumed source by source, a walk on several threads and a live-query
// freeze, each checked by the server's own record and verdicts.
#include "OrvoCollectorAgent/Pass/CollectionPass.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorKit/Live/LiveQueryLog.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"
#include "tests/OrvoCollectorAgent/Runtime/TransferFixture.h"
#include "tests/OrvoCollectorAgent/Pass/PassPeerFixture.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::pass {
namespace {

using namespace orvo::test;

TEST(CollectionPassPeerTest, AWalkCutAfterItsFirstSourceResumesWithTheOthersAndSendsEveryEntry) {
    PassPeerFixture f;
    const std::string content = "walked before the cut";
    const auto path = f.file("Documents/early.txt", content);
    f.file("Documents/late.txt", "walked after");

    // The walk of an earlier process recorded "files" and stopped.
    const std::string walkID = UUIDv7::now();
    f.env.store->beginWalk(walkID, "full", std::nullopt, RFC3339::now());
    SourceOutput files;
    // As the walk records a file: with the stamp it was walked with.
    files.entries.push_back(walked(storeEntry(UUIDv7::now(), EntrySpec()
                                                                 .locator(path.string())
                                                                 .size(static_cast<std::int64_t>(content.size()))
                                                                 .sha256(StreamingHasher::oneShot(content))),
                                   path.string()));
    f.env.store->recordSource(walkID, "files", files, RFC3339::now());

    f.withSources({"files", "mail", "no-such-kind"});
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_EQ(f.events("walk.resume"), std::vector<std::string>{"walk.resume walk=" + walkID + " sources_done=1"});
    // Files are not walked again: the late file is not listed.
    EXPECT_EQ(f.events("walk.source"),
              (std::vector<std::string>{"walk.source walk=" + walkID + " entries=0",
                                        "walk.source walk=" + walkID + " entries=0"}));
    const auto record = f.env.store->walk(walkID);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->completedAt);
    EXPECT_EQ(record->sourcesDone, (std::vector<std::string>{"files", "mail", "no-such-kind"}));
    EXPECT_EQ(f.outLines().at(0), "Walked 1 items in 1 manifest part(s); 1 sent and verified by the server.");
    EXPECT_EQ(f.server->request("GET", f.server->controlURL() + "/objects/" + StreamingHasher::oneShot(content)).status,
              200);
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

TEST(CollectionPassPeerTest, AWalkOnSeveralThreadsSendsTheManifestOfAWalkOnOne) {
    PassPeerFixture f;
    for (int i = 0; i < 90; ++i)
        f.file("Documents/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt",
               std::string(static_cast<std::size_t>(i * 53 % 3000), static_cast<char>('a' + i % 26)));
    f.file("Desktop/notes.md", "notes");
    std::filesystem::create_symlink("notes.md", f.base / "home" / "Desktop" / "link");
    std::filesystem::create_hard_link(f.base / "home" / "Desktop" / "notes.md", f.base / "home" / "Desktop" / "again.md");
    const auto manifestOn = [&f](std::size_t threads) {
        f.env.walkFileThreads = threads;
        const std::size_t before = f.manifestBodies().size();
        EXPECT_EQ(f.pass(), PassOutcome::finished) << threads << " threads";
        const auto bodies = f.manifestBodies();
        std::vector<std::string> entries;
        for (std::size_t i = before; i < bodies.size(); ++i) {
            for (JSONValue entry : bodies[i].member("entries")->asArray()) {
                EXPECT_TRUE(entry.asObject().erase("entry_id"));
                entries.push_back(JCS::canonicalString(entry));
            }
        }
        return entries;
    };
    const std::vector<std::string> one = manifestOn(1);
    ASSERT_EQ(one.size(), 93u);
    for (std::size_t threads : {2u, 8u}) EXPECT_EQ(manifestOn(threads), one) << threads << " threads";
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

TEST(CollectionPassPeerTest, ALiveQueryFreezeWalksTheHitsFoldersAndSendsExactlyTheHitEntries) {
    PassPeerFixture f;
    const auto hitFile = f.file("Documents/reports/a.txt", "alpha budget");
    f.file("Documents/reports/b.txt", "beta");
    f.file("Desktop/c.txt", "desktop");
    auto log = std::make_shared<FileLiveQueryLog>(f.stateFolder + "/query-log.jsonl");
    f.env.queryLog = log;
    LiveQueryLogEntry answered;
    answered.at = "2025-01-01T00:00:00Z";
    answered.queryID = "q-1";
    answered.event = "answered";
    answered.hitCount = 2;
    answered.hits = std::vector<LiveIndexHit>{
        LiveIndexHit{"h1", hitFile.string(), std::nullopt, "file", "fs", std::nullopt, 12,
                     CollectorDigest::sha256Hex(std::string("alpha budget"))},
        LiveIndexHit{"h2", "message:9", std::nullopt, "mail", "apple_mail", std::nullopt, std::nullopt, std::nullopt}};
    log->append(answered);

    const std::string command = UUIDv7::now();
    EXPECT_EQ(runPass(f.env, *f.scope, f.report, "live_query_freeze", command, std::nullopt, std::string("q-1")), PassOutcome::finished);
    EXPECT_TRUE(f.failedRequests().empty());
    const auto bodies = f.manifestBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(*bodies[0].member("kind"), JSONValue("live_query_freeze"));
    EXPECT_EQ(*bodies[0].member("live_query_id"), JSONValue("q-1"));
    const auto& entries = bodies[0].member("entries")->asArray();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(*entries[0].member("locator"), JSONValue(hitFile.string()));
    EXPECT_EQ(*entries[0].member("ordinal"), JSONValue(0));
    EXPECT_EQ(f.events("live_freeze.selected"), std::vector<std::string>{"live_freeze.selected hits=2 entries=1"});

    // Only the hit's folder was walked, and only the files source.
    const std::string walkID = bodies[0].member("walk")->member("walk_id")->asString();
    EXPECT_EQ(f.env.store->walk(walkID)->kind, "live_query_freeze");
    EXPECT_EQ(f.env.store->walk(walkID)->commandID, command);
    std::set<std::string> walked;
    for (const auto& e : f.env.store->walkEntries(walkID)) walked.insert(std::filesystem::path(e.locator).filename());
    EXPECT_EQ(walked, (std::set<std::string>{"a.txt", "b.txt"}));

    // An answered search whose hits match nothing still sends its empty part.
    answered.queryID = "q-2";
    answered.hits = std::vector<LiveIndexHit>{LiveIndexHit{"h1", hitFile.string(), std::nullopt, "file", "fs",
                                                           std::nullopt, 13, std::nullopt}};
    log->append(answered);
    EXPECT_EQ(runPass(f.env, *f.scope, f.report, "live_query_freeze", UUIDv7::now(), std::nullopt, std::string("q-2")), PassOutcome::finished);
    ASSERT_EQ(f.manifestBodies().size(), 2u);
    EXPECT_TRUE(f.manifestBodies()[1].member("entries")->asArray().empty());
    EXPECT_TRUE(f.failedRequests().empty());
}

}  // namespace
}  // namespace orvo::pass
