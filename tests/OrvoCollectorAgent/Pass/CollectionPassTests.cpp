// The collection pass and its walk over the in-process peer: holds by every
// kind of pause, walks of their own kind and plan, and the choice of sources.
// The peer tests of the pass are in CollectionPassPeerTests.cpp.
#include "OrvoCollectorAgent/Pass/CollectionPass.h"

#include <gtest/gtest.h>

#include <set>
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
#include "tests/OrvoCollectorAgent/Pass/PassFixture.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::pass {
namespace {

using namespace orvo::test;

std::int64_t walkCount(CollectorStore& store) {
    CollectorStore::Lock held(store.lock());
    return *StoreTestAccess::db(store).query("SELECT COUNT(*) FROM walks", {})[0][0].ifInt();
}

TEST(CollectionPassTest, APausedOrRevokedMacHoldsThePassAndTouchesNothing) {
    struct Case {
        const char* name;
        std::vector<const char*> flags;  // meta keys set to "1"; "unreadable" closes the store
        std::vector<std::string> lines;
        PassOutcome result;
    };
    const std::vector<Case> cases{
        {"portal only", {PauseFlags::portalPausedKey}, {"pass.held custodian=0 portal=1 firm=0"}, PassOutcome::stopped},
        {"custodian", {PauseFlags::custodianPausedKey}, {"pass.held custodian=1 portal=0 firm=0"}, PassOutcome::stopped},
        {"firm and portal", {PauseFlags::firmPausedKey, PauseFlags::portalPausedKey},
         {"pass.held custodian=0 portal=1 firm=1"}, PassOutcome::stopped},
        {"revoked only", {PauseFlags::revokedKey}, {"pass.held custodian=0 portal=0 firm=0"}, PassOutcome::revoked},
        // Held as the custodian's pause, and the log says the flags were unread.
        {"unreadable flags",
         {"unreadable"},
         {"pass.flags_unread failure=runtime_error", "pass.held custodian=1 portal=0 firm=0"},
         PassOutcome::stopped},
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
                StoreTestAccess::setMeta(*f.env.store, key, "1");
        }
        EXPECT_EQ(f.pass(), c.result);
        EXPECT_EQ(f.logSink.lines(), c.lines);
        for (const char* key : c.flags)
            if (std::string(key) != "unreadable") StoreTestAccess::setMeta(*f.env.store, key, std::nullopt);
    }
    f.open();
    EXPECT_EQ(walkCount(*f.env.store), 0);
    EXPECT_TRUE(f.manifestBodies().empty());
    EXPECT_TRUE(f.outLines().empty());
}

// A walk of a plan of its own (a re-walk of some folders) lists only part
// of the scope, so it never finishes a walk of the whole scope.
TEST(CollectionPassTest, AnOpenWalkOfTheWholeScopeStaysOpenWhileAWalkOfAGivenPlanWalksItsOwn) {
    PassFixture f;
    f.file("Documents/a.txt", "content");
    const std::string fullWalk = UUIDv7::now();
    f.env.store->beginWalk(fullWalk, "full", std::nullopt, "2026-01-01T00:00:00Z");

    const WalkOutcome delta = runWalk(f.env, f.scope->plan, {"files"}, "delta", std::nullopt, false);
    EXPECT_NE(delta.walkID, fullWalk);
    EXPECT_EQ(delta.entries, 1);
    EXPECT_FALSE(f.env.store->walk(fullWalk)->completedAt);
    EXPECT_TRUE(f.events("walk.resume").empty());
    EXPECT_EQ(f.env.store->walk(delta.walkID)->kind, "delta");
    EXPECT_EQ(f.events("staging.swept"), std::vector<std::string>{"staging.swept files=0"});
}

// A one-shot run's walk of the whole scope cut short is finished by the
// agent's next pass, whose kind is "delta": resumed at its first source not
// done, its items sent and the walk frozen, with no other walk left open.
TEST(CollectionPassTest, AWalkOfTheWholeScopeCutShortIsFinishedByTheNextPassOfAnotherKind) {
    PassFixture f;
    f.file("Documents/a.txt", "first");
    f.file("Documents/b.txt", "second");
    std::filesystem::create_directories(f.home + "/Maildir/cur");
    f.withSources({"files", "mail"});
    // Told to stop while the files are listed: the pass ends before mail.
    const CancellationToken stop = f.env.cancellation;
    PassProgress progress;
    progress.listed = [stop](std::int64_t) { stop.cancel(); };
    f.env.progress = std::make_shared<const PassProgress>(std::move(progress));
    EXPECT_EQ(f.pass("full"), PassOutcome::stopped);
    const auto cut = f.env.store->openWalk();
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->kind, "full");

    // The agent, in a process of its own.
    f.open();
    f.withSources({"files", "mail"});
    f.logSink.clear();
    EXPECT_EQ(f.pass("delta"), PassOutcome::finished);
    EXPECT_EQ(f.events("walk.resume"),
              std::vector<std::string>{"walk.resume walk=" + cut->walkID +
                                       " sources_done=" + std::to_string(cut->sourcesDone.size())});
    const auto record = f.env.store->walk(cut->walkID);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->completedAt);
    EXPECT_EQ(record->sourcesDone, (std::vector<std::string>{"files", "mail"}));
    EXPECT_FALSE(f.env.store->openWalk());
    EXPECT_TRUE(f.env.store->freezeRequested(cut->walkID));
    EXPECT_EQ(f.env.store->walksNotFrozenCount(), 0);
    EXPECT_EQ(f.env.store->stateCounts().count("hashed"), 0u);
    std::int64_t sent = 0;
    for (const auto& items : f.env.store->latestItems())
        if (items.state == EntryState::verified) sent += items.count;
    EXPECT_EQ(sent, 2);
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
    EXPECT_EQ(f.outLines().at(0), "Walked 1 item in 1 manifest part(s); 1 sent and verified by the server.");
}

// The file walk of a pass on several threads sends the manifest a walk on
// the pass's thread alone sends: the same entries, in the same order, apart
// from their fresh identifiers.
TEST(CollectionPassTest, ALiveQueryFreezeWithoutAQueryLogFindsNoHitsAndDoesNothingElse) {
    PassFixture f;
    f.file("Documents/a.txt", "content");
    EXPECT_EQ(runPass(f.env, *f.scope, f.report, "full", UUIDv7::now(), std::nullopt, std::string("q-1")), PassOutcome::finished);
    EXPECT_EQ(f.logSink.lines(), std::vector<std::string>{"live_freeze.no_hits"});
    EXPECT_EQ(walkCount(*f.env.store), 0);
    EXPECT_TRUE(f.manifestBodies().empty());
}

TEST(CollectionPassTest, SelectSourcesKeepsDeclarationOrderAndTheScope) {
    const auto filesOnly = ScopeDocument(JCS::parseText(R"({"sources":[{"provider":"fs","roots":["~"]}]})"));
    EXPECT_EQ(selectSources({"whatsapp", "mail", "files"}, std::nullopt),
              (std::vector<std::string>{"files", "mail", "whatsapp"}));
    EXPECT_EQ(selectSources({"mail", "files", "unknown"}, filesOnly), std::vector<std::string>{"files"});
    EXPECT_EQ(selectSources({}, std::nullopt), std::vector<std::string>{});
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
    const auto withMbox = [&f] { f.env.machine.mboxReader = std::make_shared<GMimeMboxReader>(); };
    const auto rows = [&f](const std::string& walkID) {
        std::set<std::string> locators;
        const auto entries = f.env.store->walkEntries(walkID);
        for (const ManifestEntry& entry : entries) locators.insert(entry.locator);
        return std::make_pair(static_cast<std::int64_t>(entries.size()), static_cast<std::int64_t>(locators.size()));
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

}  // namespace
}  // namespace orvo::pass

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
    const std::size_t threads = orvo::pass::PassEnvironment{}.walkFileThreads;
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(threads, 1u);
}
