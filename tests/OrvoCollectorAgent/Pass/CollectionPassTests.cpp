// The collection pass and its walk: holds by every kind of pause, walks that
// resume source by source, and the choice of sources.
#include "OrvoCollectorAgent/Pass/CollectionPass.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "OrvoCollectorAgent/Pass/PassProgress.h"
#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorAgent/Sources/SourceContext.h"
#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Live/LiveQueryLog.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"
#include "Platform/Linux/GMimeMboxReader.h"
#include "tests/OrvoCollectorAgent/Runtime/TransferFixture.h"
#include "tests/OrvoCollectorAgent/Pass/PassFixture.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::collect {
namespace {

using namespace orvo::test;

std::int64_t walkCount(CollectorStore& store) {
    CollectorStore::Lock held(store.lock());
    return *store.db().query("SELECT COUNT(*) FROM walks", {})[0][0].ifInt();
}

TEST(CollectionPassTest, APausedOrRevokedMacHoldsThePassAndTouchesNothing) {
    struct Case {
        const char* name;
        std::vector<const char*> flags;  // meta keys set to "1"; "unreadable" closes the store
        std::string line;
        PassOutcome result;
    };
    const std::vector<Case> cases{
        {"portal only", {PauseFlags::portalPausedKey}, "pass.held custodian=0 portal=1 firm=0", PassOutcome::stopped},
        {"custodian", {PauseFlags::custodianPausedKey}, "pass.held custodian=1 portal=0 firm=0", PassOutcome::stopped},
        {"firm and portal", {PauseFlags::firmPausedKey, PauseFlags::portalPausedKey},
         "pass.held custodian=0 portal=1 firm=1", PassOutcome::stopped},
        {"revoked only", {PauseFlags::revokedKey}, "pass.held custodian=0 portal=0 firm=0", PassOutcome::revoked},
        {"unreadable flags", {"unreadable"}, "pass.held custodian=1 portal=0 firm=0", PassOutcome::stopped},
    };
    PassFixture f;
    f.file("Documents/a.txt", "content");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.open();
        f.logSink.clear();
        for (const char* key : c.flags) {
            if (std::string(key) == "unreadable")
                f.env.store->close();
            else
                f.env.store->setMeta(key, "1");
        }
        EXPECT_EQ(f.pass(), c.result);
        EXPECT_EQ(f.logSink.lines(), std::vector<std::string>{c.line});
        for (const char* key : c.flags)
            if (std::string(key) != "unreadable") f.env.store->setMeta(key, std::nullopt);
    }
    f.open();
    EXPECT_EQ(walkCount(*f.env.store), 0);
    EXPECT_TRUE(f.requests("manifests").empty());
    EXPECT_TRUE(f.outLines().empty());
}

TEST(CollectionPassTest, AWalkCutAfterItsFirstSourceResumesWithTheOthersAndSendsEveryEntry) {
    PassFixture f;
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

// A source written batch by batch and cut short (told to stop after its
// first batch) is not done: the next process collects it again from its
// start, with each message once and only the new staged copies kept.
TEST(CollectionPassTest, AMailSourceCutShortMidwayIsCollectedAgainWholeWithoutDuplicates) {
    if (!commandExists(python3())) GTEST_SKIP() << "python3 missing";
    PassFixture f;
    constexpr std::int64_t count = 300;
    constexpr auto batch = static_cast<std::int64_t>(SourceContext::handedAtOnce);
    const auto made = runProcess({python3(), (sourceDir() / "tests/support/make_mail_stores.py").string(), "many",
                                  f.base.string(), std::to_string(count)});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const auto withMbox = [&f] { f.env.platform.mboxReader = std::make_shared<GMimeMboxReader>(); };
    const auto rows = [&f](const std::string& walkID) {
        CollectorStore::Lock held(f.env.store->lock());
        const auto row = f.env.store->db().query(
            "SELECT COUNT(*), COUNT(DISTINCT json_extract(entry_json, '$.locator')) FROM entries WHERE walk_id = ?",
            {SQLiteValue(walkID)})[0];
        return std::make_pair(*row[0].ifInt(), *row[1].ifInt());
    };
    const auto stagedMessages = [&f] {
        std::int64_t n = 0;
        for (const auto& file : std::filesystem::recursive_directory_iterator(f.env.stagingFolder))
            n += file.path().extension() == ".eml" ? 1 : 0;
        return n;
    };

    withMbox();
    const CancellationToken stop = f.env.cancellation;
    auto listed = std::make_shared<std::int64_t>(0);
    PassProgress progress;
    progress.listed = [stop, listed](std::int64_t) {
        if (++*listed == batch) stop.cancel();
    };
    f.env.progress = std::make_shared<const PassProgress>(std::move(progress));
    EXPECT_THROW(runWalk(f.env, f.scope->plan, {"mail"}, "full", std::nullopt), CancelledError);
    const auto open = f.env.store->openWalk();
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->sourcesDone.empty());
    // The first batch reached the store before the source ended.
    EXPECT_EQ(rows(open->walkID), std::make_pair(batch, batch));

    f.open();
    withMbox();
    const WalkOutcome walk = runWalk(f.env, f.scope->plan, {"mail"}, "full", std::nullopt);
    EXPECT_EQ(walk.walkID, open->walkID);
    // Every message and the mbox file, each once.
    EXPECT_EQ(rows(walk.walkID), std::make_pair(count + 1, count + 1));
    EXPECT_EQ(f.env.store->walk(walk.walkID)->sourcesDone, std::vector<std::string>{"mail"});
    EXPECT_EQ(stagedMessages(), count);
}

TEST(CollectionPassTest, AnOpenWalkOfAnotherKindStaysOpenWhileTheDeltaPassWalksItsOwn) {
    PassFixture f;
    f.file("Documents/a.txt", "content");
    const std::string fullWalk = UUIDv7::now();
    f.env.store->beginWalk(fullWalk, "full", std::nullopt, "2026-01-01T00:00:00Z");

    const WalkOutcome delta = runWalk(f.env, f.scope->plan, {"files"}, "delta", std::nullopt);
    EXPECT_NE(delta.walkID, fullWalk);
    EXPECT_EQ(delta.entries, 1);
    EXPECT_FALSE(f.env.store->walk(fullWalk)->completedAt);
    EXPECT_TRUE(f.events("walk.resume").empty());
    EXPECT_EQ(f.env.store->walk(delta.walkID)->kind, "delta");
    EXPECT_EQ(f.events("staging.swept"), std::vector<std::string>{"staging.swept files=0"});
}

TEST(CollectionPassTest, AGivenPlanWalksOnlyFilesUnderItsRoots) {
    PassFixture f;
    f.file("Documents/a.txt", "in documents");
    f.file("Desktop/b.txt", "on the desktop");
    f.withSources({"files", "mail"});
    WalkPlan plan = f.scope->plan;
    plan.roots = {"~/Desktop"};
    EXPECT_EQ(runPass(f.env, *f.scope, f.report, "delta", std::nullopt, plan, std::nullopt), PassOutcome::finished);
    EXPECT_EQ(f.events("walk.source").size(), 1u);
    const auto walks = f.env.store->openWalk();
    EXPECT_FALSE(walks);
    EXPECT_EQ(f.outLines().at(0), "Walked 1 items in 1 manifest part(s); 1 sent and verified by the server.");
}

// The file walk of a pass on several threads sends the manifest a walk on
// the pass's thread alone sends: the same entries, in the same order, apart
// from their fresh identifiers.
TEST(CollectionPassTest, AWalkOnSeveralThreadsSendsTheManifestOfAWalkOnOne) {
    PassFixture f;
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

TEST(CollectionPassTest, ALiveQueryFreezeWithoutAQueryLogFindsNoHitsAndDoesNothingElse) {
    PassFixture f;
    f.file("Documents/a.txt", "content");
    EXPECT_EQ(runPass(f.env, *f.scope, f.report, "full", UUIDv7::now(), std::nullopt, std::string("q-1")), PassOutcome::finished);
    EXPECT_EQ(f.logSink.lines(), std::vector<std::string>{"live_freeze.no_hits"});
    EXPECT_EQ(walkCount(*f.env.store), 0);
    EXPECT_TRUE(f.requests("manifests").empty());
}

TEST(CollectionPassTest, ALiveQueryFreezeWalksTheHitsFoldersAndSendsExactlyTheHitEntries) {
    PassFixture f;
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

TEST(CollectionPassTest, SelectSourcesKeepsDeclarationOrderAndTheScope) {
    const auto filesOnly = ScopeDocument(JCS::parseText(R"({"sources":[{"provider":"fs","roots":["~"]}]})"));
    EXPECT_EQ(selectSources({"whatsapp", "mail", "files"}, std::nullopt),
              (std::vector<std::string>{"files", "mail", "whatsapp"}));
    EXPECT_EQ(selectSources({"mail", "files", "unknown"}, filesOnly), std::vector<std::string>{"files"});
    EXPECT_EQ(selectSources({}, std::nullopt), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvo::collect

// A process allowed one core (taskset, a container's cpuset) walks on one
// file thread, however many cores the machine has.
TEST(CollectionPassTest, TheFileThreadsFollowTheCoresTheProcessMayUse) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::size_t threads = orvo::collect::PassEnvironment{}.walkFileThreads;
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(threads, 1u);
}
