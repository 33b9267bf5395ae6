#include "ORVO_Collector/CollectorModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#include "ORVO_Collector/MenuBarMark.h"
#include "ORVO_Collector/QueueReadiness.h"
#include "ORVO_Collector/SystemdAgentService.h"
#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"
#include "OrvoCollectorAgent/Runtime/CollectorLock.h"
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"
#include "OrvoCollectorAgent/Runtime/RevokeWipe.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "Platform/Linux/LinuxPermissionProbe.h"
#include "tests/ORVO_Collector/ModelFakes.h"
#include "tests/support/PersonalDataFakes.h"

namespace orvo::test {
namespace {

using Phase = CollectorModel::Phase;

class CollectorModelTest : public ::testing::Test, public ModelFixture {};

// ---- Construction and refresh ---------------------------------------------------

TEST_F(CollectorModelTest, FirstStartIsNotEnrolledAndCreatesNothing) {
    auto model = make();
    EXPECT_EQ(model->phase(), Phase::notEnrolled);
    EXPECT_EQ(model->flags(), PauseFlags{});
    EXPECT_TRUE(model->tiers().empty());
    EXPECT_EQ(model->queryLogLines(), 0);
    EXPECT_EQ(model->agentState(), AgentService::State::notRegistered);
    EXPECT_EQ(model->server(), defaultServer);
    EXPECT_FALSE(std::filesystem::exists(queuePath()));
    // The agent state first, then the permissions; no server is asked.
    ASSERT_GE(log->calls.size(), 2u);
    EXPECT_EQ(log->calls[0], "agent.state");
    EXPECT_EQ(log->calls[1], "probe");
    EXPECT_TRUE(server->baseURLs.empty());
    // Only what applies on this computer: the probe's other rows are not applicable.
    ASSERT_EQ(model->permissions().size(), 1u);
    EXPECT_EQ(model->permissions()[0].status, PermissionStatus::denied);
}

TEST_F(CollectorModelTest, PhaseFollowsIdentityAcceptanceAndAgentConfig) {
    struct Case {
        const char* name;
        bool identity;
        bool agentJSON;
        std::optional<bool> acked;  // none: no queue at all
        bool revokedFlag;
        Phase expected;
        bool recordLost = false;  // the identity without its enrollment record
    };
    const Case cases[] = {
        {"nothing", false, false, false, false, Phase::notEnrolled},
        // What the agent's revoke wipe leaves: the configuration, no identity, no queue.
        {"config without identity or queue", false, true, std::nullopt, false, Phase::revoked},
        {"config and a revoked queue without identity", false, true, true, true, Phase::revoked},
        // The identity alone lost (a keyring reset): not a revocation.
        {"config and queue without identity", false, true, true, false, Phase::notEnrolled},
        {"identity only", true, false, false, false, Phase::awaitingScope},
        // Accepted at the terminal, which writes no agent.json: collecting all the same.
        {"identity and acceptance, no config", true, false, true, false, Phase::collecting},
        {"identity and config, never accepted", true, true, false, false, Phase::awaitingScope},
        {"identity, acceptance and config", true, true, true, false, Phase::collecting},
        // An identity the queue has no record for cannot collect: a new link enrolls over it.
        {"identity without its record", true, false, std::nullopt, false, Phase::notEnrolled, true},
        {"identity and config without its record", true, true, false, false, Phase::notEnrolled, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        if (c.identity && c.recordLost) f.saveIdentityOnly();
        if (c.identity && !c.recordLost) f.enrollIdentity();
        if (c.agentJSON) f.writeAgentConfig();
        if (c.acked) f.setAcceptedDigest(*c.acked ? std::optional<std::string>("abc") : std::nullopt);
        if (c.revokedFlag) f.setMeta("revoked", "1");
        EXPECT_EQ(f.make()->phase(), c.expected);
    }
}

// The phase follows the queue at every refresh: an acceptance made at the
// terminal while the panel waits shows as collecting.
TEST_F(CollectorModelTest, RefreshFollowsAnAcceptanceMadeAtTheTerminal) {
    enrollIdentity();
    auto model = make();
    ASSERT_EQ(model->phase(), Phase::awaitingScope);
    writeAgentConfig();
    setAcceptedDigest("abc");
    model->refresh();
    EXPECT_EQ(model->phase(), Phase::collecting);

    // The identity and queue gone (the agent's revoke wipe): revoked, not a first start.
    secrets->delete_(DeviceIdentityStore::credentialName);
    std::filesystem::remove(queuePath());
    model->refresh();
    EXPECT_EQ(model->phase(), Phase::revoked);
}

TEST_F(CollectorModelTest, EnrollingSurvivesARefreshWithoutIdentity) {
    std::deque<std::function<void()>> pending;
    auto s = services();
    s.runner = [&pending](std::function<void()> work, std::function<void()> then) {
        pending.push_back([work, then] {
            work();
            then();
        });
    };
    CollectorModel model(std::move(s));
    // The first read of the secret store, which the runner does: until it
    // answered, nothing is enrolled over what it may hold.
    EXPECT_EQ(model.phase(), Phase::credentialUnreadable);
    ASSERT_EQ(pending.size(), 1u);
    std::exchange(pending, {}).front()();
    ASSERT_EQ(model.phase(), Phase::notEnrolled);
    model.setPastedLink("https://collector.test/collect#t=xzr_abcdef");
    model.enroll();
    ASSERT_EQ(model.phase(), Phase::enrolling);
    model.refresh();
    EXPECT_EQ(model.phase(), Phase::enrolling);
    while (!pending.empty()) {
        auto next = std::move(pending.front());
        pending.pop_front();
        next();
    }
    EXPECT_EQ(model.phase(), Phase::awaitingScope);
}

TEST_F(CollectorModelTest, AgentConfigServerReplacesTheDefault) {
    AgentConfig{"https://other.test/collector/v1", {"files"}, std::nullopt}.save(base());
    EXPECT_EQ(make()->server(), "https://other.test/collector/v1");
}

TEST_F(CollectorModelTest, QueueStateIsReadAndAnUnreadableQueueKeepsIt) {
    enrollIdentity();
    setMeta("custodian_paused", "1");
    setMeta("portal_paused", "1");
    writeFile(base() + "/query-log.jsonl",
              R"({"at":"2026-01-01T00:00:00Z","event":"received","queryID":"q1","text":"a"})"
              "\n"
              R"({"at":"2026-01-01T00:00:01Z","event":"answered","hitCount":0,"queryID":"q1"})"
              "\n");
    auto model = make();
    EXPECT_TRUE(model->flags().custodianPaused);
    EXPECT_TRUE(model->flags().portalPaused);
    EXPECT_EQ(model->queryLogLines(), 1);

    // A queue file that is not a database: the previous values stay.
    std::filesystem::remove(queuePath());
    std::filesystem::remove(queuePath() + "-wal");
    std::filesystem::remove(queuePath() + "-shm");
    writeFile(queuePath(), std::string(4096, 'x'));
    writeFile(base() + "/query-log.jsonl", "");
    model->refresh();
    EXPECT_TRUE(model->flags().custodianPaused);
    EXPECT_EQ(model->queryLogLines(), 1);
    // Nor does it look like an enrollment that lost its record; a queue that
    // does not read is not ready, so the window's thread never opens it (the
    // readiness check records the failure by its kind).
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
    EXPECT_EQ(queueReadiness(queuePath()), QueueReadiness::unreadable);
    const auto lines = logLines.lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "app.queue_unread step=open failure=runtime_error"), lines.end())
        << testing::PrintToString(lines);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.starts_with("app.queue_unread step=readiness failure=");
                           }),
              lines.end())
        << testing::PrintToString(lines);
}

// A run started at the terminal is told from the background collector by
// the collector lock's holder; what the last finished pass left out is read
// as the terminal printed it, the kinds not found included, and a pass still
// under way does not replace it.
TEST_F(CollectorModelTest, AOneShotRunAndWhatTheLastPassLeftOutAreShown) {
    enrollIdentity();
    writeAgentConfig();
    setAcceptedDigest("abc");
    const auto refused = [](const std::string& locator, const char* error, EntrySource source = {"file", "fs"}) {
        return ManifestEntry({.entryId = locator, .observation = "present", .source = std::move(source),
                              .locator = locator, .record = JCS::parseText(std::string(R"({"error":")") + error + "\"}"),
                              .flags = {EntryFlag::refused}});
    };
    {
        CollectorStore store(queuePath());
        store.beginWalk("w1", "full", std::nullopt, "2026-03-04T05:00:00Z");
        store.recordSource("w1", "files",
                           {{refused("/home/v/Projects", "ENOENT"), refused("/home/v/locked", "EACCES"),
                             refused("contacts:", "ENOENT", {"contact", "contacts"})},
                            {}},
                           "2026-03-04T05:00:01Z");
        store.completeWalk("w1", "2026-03-04T05:06:07Z");
        store.close();
    }
    auto model = make();
    EXPECT_EQ(model->phase(), Phase::collecting);
    EXPECT_FALSE(model->oneShotRunning());
    const std::vector<std::string> lines{"Left out, could not be read: /home/v/locked.",
                                         "Left out, not found on this computer: /home/v/Projects.",
                                         "Not collected (not found on this computer): contacts"};
    EXPECT_EQ(model->leftOut(), lines);

    {
        // This process holds the lock, and it is no background collector.
        auto lock = CollectorLock::acquire(base());
        ASSERT_TRUE(std::holds_alternative<CollectorLock>(lock));
        CollectorStore store(queuePath());
        store.beginWalk("w2", "full", std::nullopt, "2026-03-04T06:00:00Z");
        store.close();
        model->refresh();
        EXPECT_TRUE(model->oneShotRunning());
        EXPECT_TRUE(model->passRunning());
        EXPECT_EQ(model->leftOut(), lines);
    }
    {
        // The next walk of the whole scope reads both folders; the contacts store is still not found.
        const auto readable = [](const std::string& locator) {
            return ManifestEntry({.entryId = locator + "-2", .observation = "present", .source = {"file", "fs"},
                                  .locator = locator, .size = 0,
                                  .sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"});
        };
        ManifestEntry stillNotFound = refused("contacts:", "ENOENT", {"contact", "contacts"});
        stillNotFound.entryId = "contacts:-2";
        CollectorStore store(queuePath());
        store.recordSource("w2", "files",
                           {{readable("/home/v/Projects"), readable("/home/v/locked"), stillNotFound}, {}},
                           "2026-03-04T06:00:30Z");
        store.completeWalk("w2", "2026-03-04T06:01:00Z");
        store.forgetItemsNotListedBy("w2");
        store.close();
    }
    model->refresh();
    EXPECT_FALSE(model->oneShotRunning());
    EXPECT_EQ(model->leftOut(), std::vector<std::string>{"Not collected (not found on this computer): contacts"});
}

// What is left out is told of each item by its latest entry: a pass over one
// folder (after file events) keeps the lines of the folders it did not walk,
// as status does. A walk left open by a run that was killed is no pass
// running: a pass runs only while a process holds the collector lock.
TEST_F(CollectorModelTest, LeftOutLinesOutliveAPassOverOneFolderAndAKilledRunIsNotRunning) {
    enrollIdentity();
    writeAgentConfig();
    setAcceptedDigest("abc");
    const auto refused = [](const std::string& locator, const char* error) {
        return ManifestEntry({.entryId = locator, .observation = "present", .source = {"file", "fs"},
                              .locator = locator, .record = JCS::parseText(std::string(R"({"error":")") + error + "\"}"),
                              .flags = {EntryFlag::refused}});
    };
    const ManifestEntry memo({.entryId = "memo-2", .observation = "present", .source = {"file", "fs"},
                              .locator = "/home/v/Documents/memo.txt", .size = 0,
                              .sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"});
    {
        CollectorStore store(queuePath());
        store.beginWalk("w1", "full", std::nullopt, "2026-03-04T05:00:00Z");
        store.recordSource("w1", "files", {{refused("/home/v/Downloads", "EACCES"), refused("/home/v/Desktop", "ENOENT")}, {}},
                           "2026-03-04T05:00:01Z");
        store.completeWalk("w1", "2026-03-04T05:06:07Z");
        store.beginWalk("w2", "delta", std::nullopt, "2026-03-04T06:00:00Z");
        store.recordSource("w2", "files", {{memo}, {}}, "2026-03-04T06:00:01Z");
        store.completeWalk("w2", "2026-03-04T06:00:02Z");
        store.close();
    }
    auto model = make();
    const std::vector<std::string> lines{"Left out, could not be read: /home/v/Downloads.",
                                         "Left out, not found on this computer: /home/v/Desktop."};
    EXPECT_EQ(model->leftOut(), lines);
    EXPECT_FALSE(model->passRunning());
    EXPECT_FALSE(model->passCutShort());

    // A one-shot run killed while it walked left its walk open; nobody holds the lock.
    {
        CollectorStore store(queuePath());
        store.beginWalk("w3", "full", std::nullopt, "2026-03-04T07:00:00Z");
        store.close();
    }
    model->refresh();
    EXPECT_FALSE(model->oneShotRunning());
    EXPECT_FALSE(model->passRunning());
    EXPECT_TRUE(model->passCutShort());
    EXPECT_EQ(model->leftOut(), lines);
}

// While another program moves the queue to its new version (it holds the
// queue's write lock and the queue still says its old version), a refresh
// never waits on it: nothing is opened from the window's thread, what was
// read before stays, and the wait is handed to the runner, which reads the
// queue again once the move is done.
TEST_F(CollectorModelTest, ARefreshWhileTheQueueIsBeingMovedWaitsForNothing) {
    enrollIdentity();
    writeAgentConfig();
    setAcceptedDigest("abc");
    setMeta("custodian_paused", "1");
    std::deque<std::function<void()>> pending;
    auto s = services();
    s.runner = [&pending](std::function<void()> work, std::function<void()> then) {
        pending.push_back([work, then] {
            work();
            then();
        });
    };
    CollectorModel model(std::move(s));
    // The first read of the secret store, which the runner does.
    ASSERT_EQ(pending.size(), 1u);
    std::exchange(pending, {}).front()();
    ASSERT_EQ(model.phase(), Phase::collecting);
    ASSERT_TRUE(model.flags().custodianPaused);
    EXPECT_FALSE(model.queueMoving());

    // A queue of the previous version, and the mover holding it.
    setMeta("custodian_paused", std::nullopt);
    setMeta("schema_version", "2");
    auto mover = std::make_unique<SQLiteDatabase>(queuePath(), false);
    mover->exec("BEGIN IMMEDIATE");
    logLines.clear();
    model.refresh();
    EXPECT_TRUE(model.queueMoving());
    EXPECT_EQ(model.phase(), Phase::collecting);
    EXPECT_TRUE(model.flags().custodianPaused);  // as read before
    EXPECT_TRUE(logLines.lines().empty()) << testing::PrintToString(logLines.lines());
    ASSERT_EQ(pending.size(), 2u);  // the wait, and the secret store's read
    model.refresh();
    EXPECT_EQ(pending.size(), 2u);  // one wait at a time, one read at a time

    // The move done, the queue is read again; nothing is handed on for ever.
    mover->exec("ROLLBACK");
    mover.reset();
    for (int i = 0; i < 8 && !pending.empty(); ++i) {
        auto next = std::move(pending.front());
        pending.pop_front();
        next();
    }
    EXPECT_FALSE(model.queueMoving());
    EXPECT_FALSE(model.flags().custodianPaused);
    EXPECT_TRUE(pending.empty());
}

// The counts say what the firm holds of each item, as status does: items
// verified and listed again, unchanged, by a walk that was killed stay sent,
// and the killed walk's new items are not counted until it completes; the
// tier table still counts entries over all passes.
TEST_F(CollectorModelTest, ItemsVerifiedStaySentAfterAWalkThatWasKilled) {
    enrollIdentity();
    const auto listed = [](const std::string& walk, int n) {
        SourceOutput out;
        for (int i = 0; i < n; ++i)
            out.entries.push_back(ManifestEntry({.entryId = walk + "-" + std::to_string(i), .observation = "present",
                                                 .source = {"file", "fs"}, .locator = "/home/v/" + std::to_string(i),
                                                 .size = 10, .sha256 = std::string(64, 'a'), .tier = Tier::T1}));
        return out;
    };
    {
        CollectorStore store(queuePath());
        store.beginWalk("w1", "full", std::nullopt, "2026-03-04T05:00:00Z");
        store.recordSource("w1", "files", listed("w1", 20), "t");
        for (int i = 0; i < 20; ++i) {
            store.transition("w1-" + std::to_string(i), EntryState::declared, std::nullopt, "m", i, "t");
            store.transition("w1-" + std::to_string(i), EntryState::verified, std::nullopt, std::nullopt, std::nullopt,
                             "t");
        }
        store.completeWalk("w1", "2026-03-04T05:06:07Z");
        store.requestFreeze("w1", "2026-03-04T05:07:00Z");
        store.pruneFrozenWalks();
        store.beginWalk("w2", "full", std::nullopt, "2026-03-04T06:00:00Z");
        store.appendSourceEntries("w2", listed("w2", 25).entries, {}, "t");
        store.close();
    }
    auto model = make();
    EXPECT_EQ(model->items(), (CollectorModel::ItemCounts{20, 0, 0, 0, {}}));
    // The tiers count the same items: the open walk's 25 entries are none of them yet.
    EXPECT_EQ(model->tiers().at(Tier::T1), (CollectorStore::TierBacklog{0, 0}));
}

// The tier table counts what the line beside it counts: the items waiting,
// each once by its latest entry, never the entries of every pass (two passes
// of the same 3 files were "Collected 6" beside "Sent to the firm: 3 items").
TEST_F(CollectorModelTest, TheTiersCountItemsAsTheItemsLineDoes) {
    enrollIdentity();
    const auto entry = [](const std::string& walk, const std::string& name, Tier tier) {
        return ManifestEntry({.entryId = walk + "-" + name, .observation = "present", .source = {"file", "fs"},
                              .locator = "/home/v/" + name, .size = 10, .sha256 = std::string(64, name[0]),
                              .tier = tier});
    };
    {
        CollectorStore store(queuePath());
        for (const std::string walk : {"w1", "w2"}) {
            store.beginWalk(walk, "full", std::nullopt, "2026-03-04T05:00:00Z");
            SourceOutput out;
            for (const char* name : {"a", "b", "c"}) out.entries.push_back(entry(walk, name, Tier::T1));
            out.entries.push_back(entry(walk, "d", Tier::T2));
            out.entries.push_back(entry(walk, "e", Tier::T3));
            store.recordSource(walk, "files", out, "t");
            for (const char* name : {"a", "b", "c"}) {
                store.transition(walk + "-" + name, EntryState::declared, std::nullopt, "m", 0, "t");
                store.transition(walk + "-" + name, EntryState::verified, std::nullopt, std::nullopt, std::nullopt,
                                 "t");
            }
            store.transition(walk + "-e", EntryState::notFrozen, NotFrozenReason::transferFailed, std::nullopt,
                             std::nullopt, "t");
            store.completeWalk(walk, "2026-03-04T05:06:07Z");
        }
        store.close();
    }
    auto model = make();
    EXPECT_EQ(model->items(), (CollectorModel::ItemCounts{3, 1, 10, 1, {}}));
    EXPECT_EQ(model->tiers().at(Tier::T1), (CollectorStore::TierBacklog{0, 0}));
    EXPECT_EQ(model->tiers().at(Tier::T2), (CollectorStore::TierBacklog{1, 10}));
    EXPECT_EQ(model->tiers().at(Tier::T3), (CollectorStore::TierBacklog{0, 0}));
}

// Two counts apart, as status says them: items the last walk listed that
// the firm holds, and items the firm holds that it did not list, by the
// reason it recorded (a file outside its folders now, one not found).
TEST_F(CollectorModelTest, ItemsTheLastWalkDidNotListAreCountedApart) {
    enrollIdentity();
    const auto entry = [](const std::string& walk, const std::string& name) {
        return ManifestEntry({.entryId = walk + "-" + name, .observation = "present", .source = {"file", "fs"},
                              .locator = "/home/v/" + name, .size = 10, .sha256 = std::string(64, name[0]),
                              .tier = Tier::T1});
    };
    {
        CollectorStore store(queuePath());
        store.beginWalk("w1", "full", std::nullopt, "2026-03-04T05:00:00Z", true,
                        WalkReach{{"/home/v"}, {}, {}, {}, std::nullopt});
        SourceOutput out;
        for (const char* name : {"a", "b", "c"}) out.entries.push_back(entry("w1", name));
        store.recordSource("w1", "files", out, "t");
        for (const char* name : {"a", "b", "c"}) {
            store.transition(std::string("w1-") + name, EntryState::declared, std::nullopt, "m", 0, "t");
            store.transition(std::string("w1-") + name, EntryState::verified, std::nullopt, std::nullopt,
                             std::nullopt, "t");
        }
        store.completeWalk("w1", "2026-03-04T05:06:07Z");
        store.beginWalk("w2", "full", std::nullopt, "2026-03-05T05:00:00Z", true,
                        WalkReach{{"/home/v/a", "/home/v/c"}, {}, {}, {}, std::nullopt});
        SourceOutput again;
        again.entries.push_back(entry("w2", "c"));
        store.recordSource("w2", "files", again, "t");
        store.completeWalk("w2", "2026-03-05T05:06:07Z");
        // "a" not found; "b" outside the walk's folders now.
        store.forgetItemsNotListedBy("w2");
        store.close();
    }
    auto model = make();
    using Why = CollectorStore::NotSeenReason;
    EXPECT_EQ(model->items().notSeen,
              (CollectorStore::NotSeenItems{2, {{Why::outsideScope, 1}, {Why::notFound, 1}}, {}}));
    EXPECT_EQ(model->items().sent, 1);
}

// The agent's revoke wipe done, the application removes the agent's unit and
// autostart entry it wrote: left, they would start a revoked (or, once the
// package is gone, a missing) collector at every login. Before the wipe they
// stay, since the agent still has to run to wipe.
TEST_F(CollectorModelTest, TheRevocationWipeRemovesTheAgentsUnitAndAutostartEntry) {
    namespace fs = std::filesystem;
    const fs::path program = home.path() / "bin/orvo-collect";
    fs::create_directories(program.parent_path());
    writeFile(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    std::vector<std::vector<std::string>> systemctl;
    bool userManager = true;
    auto service = std::make_shared<SystemdAgentService>(
        home.path().string(), program.string(), (home.path() / "state").string(),
        [&](const std::vector<std::string>& argv, std::string*) {
            systemctl.push_back(argv);
            return userManager ? 0 : 1;
        },
        [](const std::string&) { return false; }, [](const std::vector<std::string>&) { return true; });
    service->register_();  // the unit, enabled
    userManager = false;
    service->register_();  // and the autostart entry, as where no user manager answered
    ASSERT_TRUE(fs::exists(service->unitPath()));
    ASSERT_TRUE(fs::exists(service->autostartPath()));

    enrollIdentity();
    writeAgentConfig();
    setAcceptedDigest("abc");
    auto s = services();
    s.agent = service;
    CollectorModel model(std::move(s));
    setMeta("revoked", "1");
    model.refresh();
    EXPECT_EQ(model.phase(), Phase::revoked);
    EXPECT_TRUE(fs::exists(service->unitPath()));
    EXPECT_TRUE(fs::exists(service->autostartPath()));

    // What the agent does once it learns of the revocation: the record, then
    // the wipe, whose last step removes the device key. Midway (the
    // credential gone, the key not yet) the agent is left to finish.
    RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}.save(base());
    secrets->delete_(DeviceIdentityStore::credentialName);
    model.refresh();
    EXPECT_TRUE(fs::exists(service->unitPath()));
    EXPECT_TRUE(fs::exists(service->autostartPath()));
    RevokeWipe::run(base(), *secrets);
    systemctl.clear();
    model.refresh();
    EXPECT_EQ(model.phase(), Phase::revoked);
    EXPECT_FALSE(fs::exists(service->unitPath()));
    EXPECT_FALSE(fs::exists(service->autostartPath()));
    ASSERT_FALSE(systemctl.empty());
    EXPECT_EQ(systemctl.front(),
              (std::vector<std::string>{"systemctl", "--user", "disable", "--now", SystemdAgentService::unitName}));
    EXPECT_EQ(model.agentState(), AgentService::State::notRegistered);
}

// A wipe is over only once its record owes nothing: the agent that finishes
// it stays while it owes the credential (its device key gone already), and
// while an earlier release's record, which names no folder mark, owes items
// that cannot be looked for under this release's keys (finding no device key
// proves nothing then).
TEST_F(CollectorModelTest, AnUnfinishedWipeKeepsTheAgentThatFinishesIt) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::vector<std::string> left;
        std::optional<std::string> mark;
        std::vector<const char*> gone;  // the secrets no longer found
    };
    const Case cases[] = {
        {"an earlier release's, both items kept under no folder", {"credential", "private_key"}, std::nullopt,
         {DeviceIdentityStore::credentialName, DeviceIdentityStore::deviceKeyName}},
        {"the credential still owed", {"credential"}, "mark-1", {DeviceIdentityStore::deviceKeyName}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base());
        const fs::path program = home.path() / "bin/orvo-collect";
        fs::create_directories(program.parent_path());
        writeFile(program, "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
        std::vector<std::vector<std::string>> systemctl;
        auto service = std::make_shared<SystemdAgentService>(
            home.path().string(), program.string(), (home.path() / "state").string(),
            [&](const std::vector<std::string>& argv, std::string*) {
                systemctl.push_back(argv);
                return 0;
            },
            [](const std::string&) { return false; }, [](const std::vector<std::string>&) { return true; });
        service->register_();
        ASSERT_TRUE(fs::exists(service->unitPath()));

        enrollIdentity();
        writeAgentConfig();
        setAcceptedDigest("abc");
        auto s = services();
        s.agent = service;
        CollectorModel model(std::move(s));
        RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}.save(base());
        RevocationRecord::recordLeft(base(), c.left, std::nullopt, c.mark);
        fs::remove(queuePath());
        for (const char* name : c.gone) secrets->delete_(name);
        systemctl.clear();
        model.refresh();
        EXPECT_EQ(model.phase(), Phase::revoked);
        EXPECT_TRUE(fs::exists(service->unitPath()));
        for (const auto& argv : systemctl) EXPECT_EQ(std::find(argv.begin(), argv.end(), "disable"), argv.end());
    }
}

TEST_F(CollectorModelTest, RevocationIsAStateOfItsOwnBeforeAndAfterTheWipe) {
    enrollIdentity();
    writeAgentConfig();
    setAcceptedDigest("abc");
    auto model = make();
    ASSERT_EQ(model->phase(), Phase::collecting);

    // The agent stopped: only the queue's flag tells.
    setMeta("revoked", "1");
    model->refresh();
    EXPECT_EQ(model->phase(), Phase::revoked);

    // The wipe midway: its record written and the queue gone, the identity
    // not yet; revoked still, not an enrollment that lost its record.
    RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}.save(base());
    std::filesystem::remove(queuePath());
    model->refresh();
    EXPECT_EQ(model->phase(), Phase::revoked);

    // The agent wiped: queue and identity gone, its configuration kept.
    secrets->delete_(DeviceIdentityStore::credentialName);
    model->refresh();
    EXPECT_EQ(model->phase(), Phase::revoked);
    EXPECT_EQ(make()->phase(), Phase::revoked);

    // A new link from the firm enrolls this computer again.
    model->setPastedLink("https://collector.test/collect#t=xzr_again");
    model->enroll();
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
}

// ---- Server from the link -------------------------------------------------------------

TEST_F(CollectorModelTest, WithoutABuiltInServerTheLinksHostIsConfirmedThenUsed) {
    defaultServer = "";
    auto model = make();
    model->setPastedLink(" https://Firm.Example:8443/collect#t=xzr_abcdef\n");
    model->enroll();
    // Nothing is sent before the custodian confirms the host.
    EXPECT_EQ(model->hostToConfirm(), "firm.example:8443");
    EXPECT_TRUE(server->baseURLs.empty());
    EXPECT_EQ(model->phase(), Phase::notEnrolled);

    model->cancelHost();
    EXPECT_EQ(model->hostToConfirm(), std::nullopt);
    EXPECT_TRUE(server->baseURLs.empty());

    model->enroll();
    model->confirmHost();
    ASSERT_FALSE(server->baseURLs.empty());
    EXPECT_EQ(server->baseURLs[0], "https://firm.example:8443/collector/v1");
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
    EXPECT_EQ(model->server(), "https://firm.example:8443/collector/v1");
    // A restart before acceptance still knows where this computer enrolled.
    EXPECT_EQ(make()->server(), "https://firm.example:8443/collector/v1");
    model->acceptScope();
    EXPECT_EQ(AgentConfig::load(base())->server, "https://firm.example:8443/collector/v1");
}

TEST_F(CollectorModelTest, LinksThatCannotBeUsedAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::string builtIn;
        std::string link;
        std::string message;
    };
    const std::string wholeLink = "Paste the whole link from the firm's message. It ends with #t=xzr_\u2026";
    const Case cases[] = {
        {"another host than the built-in server", "https://collector.test/collector/v1",
         "https://firm.example/collect#t=xzr_abcdef",
         "This link is for firm.example, but this collector connects only to collector.test. Ask the firm for a "
         "link for collector.test."},
        {"plain http", "", "http://firm.example/collect#t=xzr_abcdef", wholeLink},
        {"not a link", "", "xzr_abcdef", wholeLink},
        {"no token", "", "https://firm.example/collect", wholeLink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        f.defaultServer = c.builtIn;
        auto model = f.make();
        model->setPastedLink(c.link);
        model->enroll();
        EXPECT_EQ(model->message(), c.message);
        EXPECT_EQ(model->hostToConfirm(), std::nullopt);
        EXPECT_TRUE(f.server->baseURLs.empty());
    }
}

TEST_F(CollectorModelTest, AFailureToReachTheLinksServerNamesIt) {
    defaultServer = "";
    server->enroll = [](const SecretText&, const CollectorSigner&) -> EnrollResponse {
        throw HTTPTransportError(HTTPTransportError::Kind::couldNotConnect, "refused");
    };
    auto model = make();
    model->setPastedLink("https://firm.example/collect#t=xzr_abcdef");
    model->enroll();
    model->confirmHost();
    EXPECT_EQ(model->message(), "Could not reach the firm's server at firm.example. Check your connection and try again.");
    EXPECT_EQ(model->phase(), Phase::notEnrolled);
}

// ---- Permissions -------------------------------------------------------------------

TEST_F(CollectorModelTest, PermissionChangesAreSignalledOnceAfterTheFirstProbe) {
    auto model = make();
    model->refresh();
    EXPECT_EQ(log->count(permissionsChangedPost), 0);  // first probe and an identical one

    probe->values["contacts"] = PermissionStatus::granted;
    model->refresh();
    EXPECT_EQ(log->count(permissionsChangedPost), 1);
    ASSERT_EQ(model->permissions().size(), 2u);
    EXPECT_EQ(model->permissions()[1].id, "contacts");
    EXPECT_EQ(model->permissions()[1].status, PermissionStatus::granted);
    model->refresh();
    EXPECT_EQ(log->count(permissionsChangedPost), 1);
}

TEST_F(CollectorModelTest, PermissionsListTheScopeFoldersAndTheSecretStoreAfterARestart) {
    std::filesystem::create_directories(home.path() / "Documents");
    enrollIdentity();
    auto s = services();
    // The key is in the system store and not in its file store.
    auto files = std::make_shared<MemorySecretStore>();
    s.secretStorePlace = [system = secrets, files] { return secretStorePlace(*system, *files); };
    {
        CollectorModel model(s);
        model.fetchScope();
        model.acceptScope();
    }
    CollectorModel restarted(std::move(s));
    std::vector<std::pair<std::string, PermissionStatus>> rows;
    for (const PermissionRow& row : restarted.permissions()) rows.emplace_back(row.title, row.status);
    const std::vector<std::pair<std::string, PermissionStatus>> expected{
        {"Reading your files", PermissionStatus::denied},
        {"~/Documents", PermissionStatus::granted},
        {"~/Desktop", PermissionStatus::notApplicable},
        {"Where the device key is kept", PermissionStatus::granted},
    };
    EXPECT_EQ(rows, expected);
    // ~/Desktop is not in this home: not found, as status says, with no
    // folder to open and nobody to ask.
    const PermissionRow& desktop = restarted.permissions()[2];
    EXPECT_TRUE(desktop.notFound);
    EXPECT_EQ(desktop.why,
              "Not found on this computer, so there is nothing in it to collect; the firm is told it was not found.");
    EXPECT_EQ(desktop.settingsURL, std::nullopt);
    EXPECT_FALSE(restarted.permissions()[1].notFound);
    EXPECT_EQ(restarted.permissions()[3].why, "Your desktop's keyring (Secret Service).");
}

// With this computer's own probe, reading the files is what the scope's
// folders allow (a folder that is missing is not asked about), never "not yet
// asked", and the rows that cannot apply on Linux are not shown.
TEST_F(CollectorModelTest, OnLinuxReadingYourFilesIsWhatTheScopeFoldersAllow) {
    std::filesystem::create_directories(home.path() / "Documents");
    enrollIdentity();
    auto s = services();
    s.permissions = std::make_shared<LinuxPermissionProbe>(home.path().string());
    {
        CollectorModel model(s);
        model.fetchScope();
        model.acceptScope();
    }
    CollectorModel restarted(std::move(s));
    std::vector<std::pair<std::string, PermissionStatus>> rows;
    for (const PermissionRow& row : restarted.permissions()) rows.emplace_back(row.title, row.status);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], std::pair(std::string("Reading your files"), PermissionStatus::granted));
    EXPECT_EQ(rows[1], std::pair(std::string("~/Documents"), PermissionStatus::granted));
    for (const auto& [title, status] : rows) EXPECT_NE(status, PermissionStatus::notDetermined) << title;
}

TEST_F(CollectorModelTest, WithNoAgentRunningTheModelAsksTheServerAndRemembersARevocation) {
    enrollIdentity();
    auto model = make();
    model->fetchScope();
    model->acceptScope();
    ASSERT_EQ(model->phase(), Phase::collecting);
    server->fetchScope = []() -> ScopeStateResponse { throw CollectorClientError::server(401, "device_revoked"); };

    // A running agent hears of it itself: nothing is asked.
    agent->current = AgentService::State::running;
    model->refresh();
    const long asked = log->count("fetchScope");
    model->checkRevocation();
    EXPECT_EQ(log->count("fetchScope"), asked);
    EXPECT_EQ(model->phase(), Phase::collecting);

    // Other failures change nothing.
    agent->current = AgentService::State::stopped;
    model->refresh();
    for (const auto& failure : std::vector<std::function<ScopeStateResponse()>>{
             []() -> ScopeStateResponse { throw CollectorClientError::server(401, "bad_signature"); },
             []() -> ScopeStateResponse { throw CollectorClientError::server(503, std::nullopt); },
             []() -> ScopeStateResponse {
                 throw HTTPTransportError(HTTPTransportError::Kind::couldNotConnect, "refused");
             }}) {
        server->fetchScope = failure;
        model->checkRevocation();
        EXPECT_EQ(model->phase(), Phase::collecting);
        EXPECT_EQ(meta("revoked"), std::nullopt);
    }

    server->fetchScope = []() -> ScopeStateResponse { throw CollectorClientError::server(401, "device_revoked"); };
    model->checkRevocation();
    EXPECT_EQ(model->phase(), Phase::revoked);
    // Recorded as the agent records it, so a restarted panel and agent know.
    EXPECT_EQ(meta("revoked"), "1");
    EXPECT_EQ(make()->phase(), Phase::revoked);
}

// ---- Enrollment ------------------------------------------------------------------------

// A secret store that refuses every write with one status, as a locked keyring does.
class RefusingSecretStore final : public SecretStore {
public:
    explicit RefusingSecretStore(std::int32_t status) : status_(status) {}
    std::optional<SecretBytes> read(const std::string&) override { return std::nullopt; }
    void write(const std::string&, const SecretBytes&) override { throw SecretStoreError(status_); }
    void delete_(const std::string&) override {}

private:
    std::int32_t status_;
};

TEST_F(CollectorModelTest, AStoreThatCannotKeepTheKeyIsFoundBeforeTheLinkIsSpent) {
    struct Case {
        std::int32_t status;
        const char* message;
    };
    for (const Case& c :
         {Case{SecretStoreError::interactionNotAllowed,
               "Your desktop's keyring is locked, so this computer cannot keep the collector's key. Unlock the keyring "
               "(log out and back in), then connect again. The link is not used yet."},
          Case{SecretStoreError::noDefaultKeychain,
               "Your desktop's keyring has no default keyring the collector can keep its key in. Create or unlock the "
               "default keyring in your desktop's password settings, then connect again. The link is not used yet."},
          Case{SecretStoreError::io,
               "This computer could not store the collector's key. Nothing was sent, and the link is not used yet; "
               "try again, or ask whoever manages this computer for help."}}) {
        auto s = services();
        s.secrets = std::make_shared<RefusingSecretStore>(c.status);
        CollectorModel model(std::move(s));
        model.setPastedLink("https://collector.test/collect#t=xzr_abcdef");
        model.enroll();
        EXPECT_EQ(model.message(), c.message);
        EXPECT_EQ(model.phase(), Phase::notEnrolled);
        EXPECT_EQ(model.pastedLink(), "https://collector.test/collect#t=xzr_abcdef");
    }
    EXPECT_EQ(log->count("enroll"), 0);
}

TEST_F(CollectorModelTest, EnrollmentRefusesAServerThatIsNotHTTPS) {
    defaultServer = "http://collector.test/collector/v1";
    auto model = make();
    model->setPastedLink("https://collector.test/collect#t=xzr_abcdef");
    model->enroll();
    EXPECT_EQ(model->message(), "The server address must start with https://.");
    EXPECT_EQ(model->phase(), Phase::notEnrolled);
    EXPECT_TRUE(server->baseURLs.empty());
}

TEST_F(CollectorModelTest, EnrollmentFailuresSetTheirMessages) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string message;
    };
    const Case cases[] = {
        {"invalid link", [] { throw CollectorClientError::invalidEnrollmentLink(); },
         "Paste the whole link from the firm's message. It ends with #t=xzr_\u2026"},
        {"spent link", [] { throw CollectorClientError::server(410, "token_used"); },
         "This link is spent, expired or canceled. Ask the firm for a new one."},
        {"refused", [] { throw CollectorClientError::server(403, std::nullopt); },
         "The firm's server refused this enrollment."},
        {"malformed", [] { throw CollectorClientError::malformedResponse(); },
         "Could not reach the firm's server at collector.test. Check your connection and try again."},
        {"no network", [] { throw HTTPTransportError(HTTPTransportError::Kind::couldNotConnect, "refused"); },
         "Could not reach the firm's server at collector.test. Check your connection and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        auto fail = c.fail;
        f.server->enroll = [fail](const SecretText&, const CollectorSigner&) -> EnrollResponse {
            fail();
            return {};
        };
        auto model = f.make();
        model->setPastedLink("https://collector.test/collect#t=xzr_abcdef");
        model->enroll();
        EXPECT_EQ(model->phase(), Phase::notEnrolled);
        EXPECT_EQ(model->message(), c.message);
        EXPECT_EQ(model->pastedLink(), "https://collector.test/collect#t=xzr_abcdef");
        EXPECT_FALSE(std::filesystem::exists(f.queuePath()));
    }
}

TEST_F(CollectorModelTest, EnrollmentStoresIdentityLimitsAndHoldingThenFetchesTheScope) {
    auto model = make();
    model->setPastedLink("  https://collector.test/collect#t=xzr_abcdef\r\n");
    model->enroll();
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(model->pastedLink(), "");
    ASSERT_EQ(server->linksSeen.size(), 1u);
    EXPECT_EQ(server->linksSeen[0], "https://collector.test/collect#t=xzr_abcdef");
    EXPECT_EQ(server->devices[0].tool, "orvo-collector-linux/0.3.0");
    EXPECT_EQ(server->devices[0].home, home.path().string());
    // Enrollment without a credential, the scope fetch with it.
    EXPECT_EQ(server->hadCredential, (std::vector<bool>{false, true}));
    EXPECT_EQ(log->count("fetchScope"), 1);

    {
        CollectorStore store(queuePath());
        const auto limits = store.enrolledLimits();
        ASSERT_TRUE(limits);
        EXPECT_EQ(limits->maxObjectBytes, 1 << 30);
        const auto holding = store.enrolledHolding();
        ASSERT_TRUE(holding);
        EXPECT_EQ(holding->caseId, "case-1");
        EXPECT_FALSE(store.enrolledServerKeys());
        EXPECT_EQ(store.enrolledServer(), defaultServer);
        EXPECT_TRUE(store.enrollmentComplete("dev-1"));
    }
    ASSERT_TRUE(model->scope());
    EXPECT_EQ(model->scope()->version, 3);
}

TEST_F(CollectorModelTest, EnrollmentWritesServerKeysWhenGiven) {
    server->enroll = [](const SecretText&, const CollectorSigner& key) {
        EnrollResponse answer = enrollAnswer(key);
        answer.serverKeys = std::vector<ServerKey>{ServerKey{"k1", "ES256", "AAAA", {"live-query"}, std::nullopt}};
        return answer;
    };
    auto model = make();
    model->setPastedLink("https://collector.test/collect#t=xzr_abcdef");
    model->enroll();
    const auto keys = CollectorStore(queuePath()).enrolledServerKeys();
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ(keys->at(0).keyId, "k1");
}

// A secret store that refuses to keep one name, as a keyring that fails mid-way.
class RefusingOneSecretStore final : public SecretStore {
public:
    RefusingOneSecretStore(std::shared_ptr<MemorySecretStore> inner, std::string refused)
        : inner_(std::move(inner)), refused_(std::move(refused)) {}
    std::optional<SecretBytes> read(const std::string& name) override { return inner_->read(name); }
    void write(const std::string& name, const SecretBytes& value) override {
        if (name == refused_) throw SecretStoreError(SecretStoreError::io);
        inner_->write(name, value);
    }
    void delete_(const std::string& name) override { inner_->delete_(name); }

private:
    std::shared_ptr<MemorySecretStore> inner_;
    std::string refused_;
};

// Once the server took the link, whichever step fails says the link is spent,
// and nothing leaves this computer looking enrolled.
TEST_F(CollectorModelTest, AnEnrollmentThatCannotBeKeptSaysTheLinkIsSpent) {
    struct Case {
        const char* name;
        bool queueRefused;  // a folder where the queue database should be
        const char* refusedSecret;
    };
    const Case cases[] = {
        {"the queue cannot be opened", true, ""},
        {"the key is not kept", false, "device-key"},
        {"the credential is not kept", false, "device-credential"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        if (c.queueRefused) std::filesystem::create_directories(f.queuePath());
        auto s = f.services();
        s.secrets = std::make_shared<RefusingOneSecretStore>(f.secrets, c.refusedSecret);
        CollectorModel model(std::move(s));
        model.setPastedLink("https://collector.test/collect#t=xzr_abcdef");
        model.enroll();
        EXPECT_EQ(model.phase(), Phase::notEnrolled);
        EXPECT_EQ(model.message(),
                  "The firm's server took this link, but this computer could not save the enrollment. Ask the firm for "
                  "a new link.");
        EXPECT_FALSE(f.secrets->read(DeviceIdentityStore::credentialName));
        model.refresh();
        EXPECT_EQ(model.phase(), Phase::notEnrolled);
        EXPECT_EQ(f.make()->phase(), Phase::notEnrolled);
    }
}

// ---- Scope --------------------------------------------------------------------------

TEST(CollectorModelSummary, LinesAndSourcesFollowTheScope) {
    struct Case {
        const char* name;
        const char* document;
        std::vector<std::string> lines;
        std::vector<std::string> sources;
    };
    const Case cases[] = {
        {"files, mail and an open range", sampleScope,
         {"Files in ~/Documents", "Files in ~/Desktop", "Your mail messages and their attachments",
          "Dated from 2023-01-01 to today"},
         {"files", "mail"}},
        {"photos only, no range", R"({"sources":[{"provider":"photokit"}]})",
         {"Your Photos library (originals, and a Live Photo's video)", "Dated from any date to today"},
         {"photos"}},
        {"every provider", R"({"sources":[{"provider":"whatsapp_export"},{"provider":"notes"},)"
                           R"({"provider":"eventkit"},{"provider":"contacts"},{"provider":"photokit"},)"
                           R"({"provider":"apple_mail"},{"provider":"imessage"},{"provider":"other"}],)"
                           R"("date_range":{"start":"2020-01-01","end":"2021-12-31"}})",
         {"Your Messages (texts and their attachments)", "Your mail messages and their attachments",
          "Your Photos library (originals, and a Live Photo's video)", "Your Contacts", "Your Calendar events",
          "Your Notes (and the Notes database as stored)", "WhatsApp chat exports you drop in or name",
          "Dated from 2020-01-01 to 2021-12-31"},
         {"messages", "mail", "photos", "contacts", "calendar", "notes", "whatsapp"}},
        {"nothing", R"({})", {"Dated from any date to today"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = CollectorModel::summarize(7, "d", ScopeDocument(JCS::parse(c.document)));
        EXPECT_EQ(summary.lines, c.lines);
        EXPECT_EQ(summary.sources, c.sources);
        EXPECT_EQ(summary.version, 7);
    }
}

TEST_F(CollectorModelTest, KindsWithNoStoreHereAreMarkedAsNotFound) {
    enrollIdentity();
    server->fetchScope = [] {
        ScopeStateResponse answer;
        answer.effective = scopeBlock(3, R"({"sources":[{"provider":"imessage"},{"provider":"contacts"},)"
                                          R"({"provider":"eventkit"},{"provider":"apple_mail"}]})");
        return answer;
    };
    const std::string contacts = "Your Contacts";
    const std::string calendar = "Your Calendar events";
    const std::string messages = "Your Messages (texts and their attachments)";
    const std::string mail = "Your mail messages and their attachments";
    const std::string mark = " (not found on this computer)";
    const std::string range = "Dated from any date to today";

    // No desktop service answers, no Messages database and no mail store: every such kind is marked.
    {
        auto model = make();
        model->fetchScope();
        ASSERT_TRUE(model->scope());
        EXPECT_EQ(model->scope()->lines,
                  (std::vector<std::string>{messages + mark, mail + mark, contacts + mark, calendar + mark, range}));
        EXPECT_EQ(model->scope()->sources, (std::vector<std::string>{"messages", "mail", "contacts", "calendar"}));
    }

    // An address book found by the platform's probe, a Messages database and a Maildir in the home:
    // only the calendar is still marked. The probe runs with the fetch, away from the panel.
    writeFile(home.path().string() + "/Library/Messages/chat.db", "");
    // A Maildir holds its messages' folders; an empty folder of that name is no store.
    for (const char* part : {"cur", "new", "tmp"}) std::filesystem::create_directories(home.path() / "Maildir" / part);
    std::deque<std::function<void()>> pending;
    int probes = 0;
    auto s = services();
    s.runner = [&pending](std::function<void()> work, std::function<void()> then) {
        pending.push_back([work, then] {
            work();
            then();
        });
    };
    s.addPersonalDataStores = [&probes](CollectorSourceInputs& inputs) {
        ++probes;
        inputs.contacts = std::make_shared<FakeContactBook>();
    };
    CollectorModel model(std::move(s));
    model.fetchScope();
    EXPECT_EQ(probes, 0);
    EXPECT_FALSE(model.scope());
    while (!pending.empty()) {
        auto next = std::move(pending.front());
        pending.pop_front();
        next();
    }
    EXPECT_EQ(probes, 1);
    ASSERT_TRUE(model.scope());
    EXPECT_EQ(model.scope()->lines, (std::vector<std::string>{messages, mail, contacts, calendar + mark, range}));

    // A probe that fails finds nothing; the fetch still shows the scope.
    auto failing = services();
    failing.addPersonalDataStores = [](CollectorSourceInputs&) { throw std::runtime_error("bus gone"); };
    CollectorModel failed(std::move(failing));
    failed.fetchScope();
    ASSERT_TRUE(failed.scope());
    EXPECT_EQ(failed.scope()->lines, (std::vector<std::string>{messages, mail, contacts + mark, calendar + mark, range}));
}

TEST_F(CollectorModelTest, PendingScopeIsPreferredAndATamperedOneIsRefused) {
    enrollIdentity();
    server->fetchScope = [] {
        ScopeStateResponse answer;
        answer.effective = scopeBlock(3, sampleScope);
        answer.pending = scopeBlock(4, R"({"sources":[{"provider":"contacts"}]})");
        return answer;
    };
    auto model = make();
    model->fetchScope();
    ASSERT_TRUE(model->scope());
    EXPECT_EQ(model->scope()->version, 4);
    EXPECT_EQ(model->scope()->sources, (std::vector<std::string>{"contacts"}));

    server->fetchScope = [] {
        ScopeStateResponse answer;
        answer.pending = scopeBlock(5, sampleScope);
        answer.pending->document = ScopeDocument(JCS::parse(R"({"sources":[{"provider":"imessage"}]})"));
        return answer;
    };
    model->fetchScope();
    EXPECT_EQ(model->message(), "The scope the firm sent does not match its digest. Nothing will be collected.");
    EXPECT_EQ(model->scope()->version, 4);
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
}

TEST_F(CollectorModelTest, AFailedFetchThenASuccessfulOneKeepsTheMessage) {
    enrollIdentity();
    auto model = make();
    const auto working = server->fetchScope;
    server->fetchScope = []() -> ScopeStateResponse { throw CollectorClientError::server(503, std::nullopt); };
    model->fetchScope();
    EXPECT_EQ(model->message(), "Could not fetch the firm's scope. Try again in a moment.");
    EXPECT_FALSE(model->scope());
    server->fetchScope = working;
    model->fetchScope();
    EXPECT_TRUE(model->scope());
    EXPECT_EQ(model->message(), "Could not fetch the firm's scope. Try again in a moment.");
}

TEST_F(CollectorModelTest, FetchWithoutIdentityDoesNothing) {
    auto model = make();
    model->fetchScope();
    EXPECT_EQ(log->count("fetchScope"), 0);
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(model->phase(), Phase::notEnrolled);
}

TEST_F(CollectorModelTest, AScopeAlreadyAcceptedOnThisMacGoesStraightToCollecting) {
    enrollIdentity();
    writeAgentConfig();
    setAcceptedDigest(scopeBlock(3, sampleScope).digest);
    auto model = make();
    model->fetchScope();
    EXPECT_EQ(model->phase(), Phase::collecting);
    // A new scope version the Mac never accepted waits for acceptance.
    server->fetchScope = [] {
        ScopeStateResponse answer;
        answer.pending = scopeBlock(4, R"({"sources":[{"provider":"contacts"}]})");
        return answer;
    };
    model->fetchScope();
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
}

// Accepted at the terminal (`orvo-collect --enroll - --ack-scope-digest …`),
// which writes no agent.json: the fetched scope is the accepted one, so the
// panel collects and never asks again. A newer scope waits for the custodian
// as a state of the queue (status and the agent read it), and declining it
// says what follows: no pass runs until it is accepted.
TEST_F(CollectorModelTest, AScopeAcceptedAtTheTerminalIsCollectedAndADeclineSaysWhatGoesOn) {
    enrollIdentity();
    setAcceptedDigest(scopeBlock(3, sampleScope).digest);
    ASSERT_FALSE(AgentConfig::load(base()));
    auto model = make();
    EXPECT_EQ(model->phase(), Phase::collecting);
    EXPECT_TRUE(model->scopeAccepted());
    model->fetchScope();
    EXPECT_EQ(model->phase(), Phase::collecting);

    const ScopeBlock next = scopeBlock(4, R"({"sources":[{"provider":"contacts"}]})");
    server->fetchScope = [next] {
        ScopeStateResponse answer;
        answer.effective = scopeBlock(3, sampleScope);
        answer.pending = next;
        return answer;
    };
    model->fetchScope();
    ASSERT_EQ(model->phase(), Phase::awaitingScope);
    EXPECT_EQ(model->newScopeWaiting(), 4);
    {
        CollectorStore store(queuePath());
        EXPECT_EQ(store.scopeAwaiting(), (ScopeAwaiting{4, next.digest}));
        store.close();
    }
    model->declineScope();
    EXPECT_EQ(model->message(),
              "You declined the firm's new scope. Nothing more is collected from this computer until you accept it; "
              "items already waiting are still sent. Contact the firm if you have questions; you can review the scope "
              "again at any time.");
    // It still waits: shown again, as after a restart of the application.
    model->refresh();
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
    EXPECT_EQ(make()->phase(), Phase::awaitingScope);
    EXPECT_EQ(acceptedDigest(), scopeBlock(3, sampleScope).digest);
    EXPECT_EQ(log->count("acknowledgeScope"), 0);
}

// A new scope the running agent met (recorded in the queue) is shown with
// its version whichever program started the agent, fetched once to be read;
// accepting it records the digest, clears the wait and tells the running
// agent, which is not started again.
TEST_F(CollectorModelTest, ANewScopeTheAgentRecordedIsShownAcceptedAndTheAgentTold) {
    enrollIdentity();
    setAcceptedDigest(scopeBlock(3, sampleScope).digest);
    agent->current = AgentService::State::running;
    const ScopeBlock next = scopeBlock(4, R"({"sources":[{"provider":"contacts"}]})");
    {
        CollectorStore store(queuePath());
        store.recordScopeAwaiting({4, next.digest});
        store.close();
    }
    server->fetchScope = [next] {
        ScopeStateResponse answer;
        answer.effective = scopeBlock(3, sampleScope);
        answer.pending = next;
        return answer;
    };
    auto model = make();
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
    EXPECT_EQ(model->newScopeWaiting(), 4);
    ASSERT_TRUE(model->scope());
    EXPECT_EQ(model->scope()->digest, next.digest);
    model->refresh();
    model->refresh();
    EXPECT_EQ(log->count("fetchScope"), 1);

    log->calls.clear();
    model->acceptScope();
    EXPECT_EQ(model->phase(), Phase::collecting);
    EXPECT_EQ(model->newScopeWaiting(), std::nullopt);
    EXPECT_EQ(acceptedDigest(), next.digest);
    {
        CollectorStore store(queuePath());
        EXPECT_EQ(store.scopeAwaiting(), std::nullopt);
        store.close();
    }
    EXPECT_EQ(log->count("acknowledgeScope"), 1);
    EXPECT_EQ(log->count("agent.register"), 0);
    EXPECT_EQ(log->count(stateChangedPost), 1);
    model->refresh();
    EXPECT_EQ(model->phase(), Phase::collecting);
}

// The firm asks again (requires_ack) for the scope accepted before: the
// queue's record that it waits is the one fact, whichever program met it
// (the running agent, or this panel's own look with no agent running). It
// waits as a new one does, worded as asked again, and accepting it here
// acknowledges it, clears the wait and lets the agent go on.
TEST_F(CollectorModelTest, TheAcceptedScopeAskedForAgainWaitsUntilItIsAcceptedHere) {
    struct Case {
        const char* name;
        bool agentRecordedIt;  // else the panel meets it with no agent running
    };
    for (const Case c : {Case{"the running agent recorded it", true}, Case{"the panel's look found it", false}}) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        f.enrollIdentity();
        ScopeBlock again = scopeBlock(3, sampleScope);
        again.requiresAck = true;
        f.setAcceptedDigest(again.digest);
        f.server->fetchScope = [again] {
            ScopeStateResponse answer;
            answer.effective = again;
            return answer;
        };
        f.agent->current = c.agentRecordedIt ? AgentService::State::running : AgentService::State::stopped;
        if (c.agentRecordedIt) {
            CollectorStore store(f.queuePath());
            store.recordScopeAwaiting({3, again.digest});
            store.close();
        }
        auto model = f.make();
        if (!c.agentRecordedIt) {
            ASSERT_EQ(model->phase(), Phase::collecting);
            model->checkRevocation();
        }
        EXPECT_EQ(model->phase(), Phase::awaitingScope);
        EXPECT_EQ(model->newScopeWaiting(), 3);
        EXPECT_TRUE(model->scopeAskedAgain());
        ASSERT_TRUE(model->scope());
        EXPECT_EQ(model->scope()->digest, again.digest);
        model->refresh();
        EXPECT_EQ(model->phase(), Phase::awaitingScope);
        EXPECT_EQ(f.make()->phase(), Phase::awaitingScope);

        f.server->fetchScope = [] {
            ScopeStateResponse answer;
            answer.effective = scopeBlock(3, sampleScope);
            return answer;
        };
        f.log->calls.clear();
        model->acceptScope();
        EXPECT_EQ(f.log->count("acknowledgeScope"), 1);
        EXPECT_EQ(model->phase(), Phase::collecting);
        EXPECT_EQ(model->newScopeWaiting(), std::nullopt);
        EXPECT_FALSE(model->scopeAskedAgain());
        {
            CollectorStore store(f.queuePath());
            EXPECT_EQ(store.scopeAwaiting(), std::nullopt);
            store.close();
        }
        // A running agent is told; one not running is started.
        EXPECT_EQ(f.log->count(stateChangedPost), 1);
        EXPECT_EQ(f.log->count("agent.register"), c.agentRecordedIt ? 0 : 1);
        model->refresh();
        EXPECT_EQ(model->phase(), Phase::collecting);
    }
}

// Declining is kept with the scope that waits: a restarted panel still
// says it was declined; a newer scope in its place, or the acceptance,
// ends the trace.
TEST_F(CollectorModelTest, ADeclineIsKeptWithTheScopeThatWaitsUntilAnotherReplacesIt) {
    enrollIdentity();
    setAcceptedDigest(scopeBlock(3, sampleScope).digest);
    agent->current = AgentService::State::running;
    const ScopeBlock next = scopeBlock(4, R"({"sources":[{"provider":"contacts"}]})");
    const ScopeBlock later = scopeBlock(5, R"({"sources":[{"provider":"notes"}]})");
    ScopeBlock offered = next;
    server->fetchScope = [&offered] {
        ScopeStateResponse answer;
        answer.pending = offered;
        return answer;
    };
    {
        CollectorStore store(queuePath());
        store.recordScopeAwaiting({4, next.digest});
        store.close();
    }
    auto model = make();
    ASSERT_EQ(model->newScopeWaiting(), 4);
    EXPECT_EQ(model->scopeDeclinedAt(), std::nullopt);
    model->declineScope();
    ASSERT_TRUE(model->scopeDeclinedAt());
    const std::string at = *model->scopeDeclinedAt();
    EXPECT_EQ(make()->scopeDeclinedAt(), at);
    // The agent records the same scope again: still declined.
    {
        CollectorStore store(queuePath());
        store.recordScopeAwaiting({4, next.digest});
        store.close();
    }
    EXPECT_EQ(make()->scopeDeclinedAt(), at);
    // A newer scope in its place was never declined.
    {
        CollectorStore store(queuePath());
        store.recordScopeAwaiting({5, later.digest});
        store.close();
    }
    offered = later;
    auto restarted = make();
    EXPECT_EQ(restarted->newScopeWaiting(), 5);
    EXPECT_EQ(restarted->scopeDeclinedAt(), std::nullopt);
    restarted->declineScope();
    EXPECT_TRUE(restarted->scopeDeclinedAt());
    restarted->acceptScope();
    EXPECT_EQ(restarted->phase(), Phase::collecting);
    EXPECT_EQ(restarted->scopeDeclinedAt(), std::nullopt);
    EXPECT_EQ(meta("scope_awaiting.declined_at"), std::nullopt);
}

// A settings file the agent cannot read stops it at once: Start writes it
// again from what the queue records (the firm's server) and then starts the
// agent; what it cannot mend is said with the file, what is wrong and what
// to do.
TEST_F(CollectorModelTest, StartWritesABrokenSettingsFileAgainFromTheQueue) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> breakIt;
        std::optional<std::string> said;  // none: mended and started
    };
    const Case cases[] = {
        {"not JSON", [](const std::string& path) { writeFile(path, "{\"server\": tru"); }, std::nullopt},
        {"empty", [](const std::string& path) { writeFile(path, ""); }, std::nullopt},
        {"without the server", [](const std::string& path) { writeFile(path, R"({"sources":["files"]})"); },
         std::nullopt},
        {"an empty folder", [](const std::string& path) { std::filesystem::create_directory(path); }, std::nullopt},
        {"missing", [](const std::string&) {}, std::nullopt},
        {"a folder holding a file",
         [](const std::string& path) {
             std::filesystem::create_directory(path);
             writeFile(path + "/kept", "x");
         },
         std::string("is a folder holding other files, not a file. Move that folder away, then choose \"Start "
                     "collecting in the background\" again.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        f.enrollIdentity();
        f.setAcceptedDigest(scopeBlock(3, sampleScope).digest);
        f.agent->current = AgentService::State::stopped;
        const std::string path = f.base() + "/agent.json";
        c.breakIt(path);
        auto model = f.make();
        model->startAgent();
        if (c.said) {
            EXPECT_EQ(model->message(), "The background collector's settings file " + path + " " + *c.said);
            EXPECT_EQ(f.log->count("agent.register"), 0);
            continue;
        }
        const auto config = AgentConfig::load(f.base());
        ASSERT_TRUE(config);
        EXPECT_EQ(config->server, f.defaultServer);
        EXPECT_EQ(config->sources, (std::vector<std::string>{"files"}));
        EXPECT_EQ(f.log->count("agent.register"), 1);
        EXPECT_EQ(model->agentState(), AgentService::State::running);
        EXPECT_EQ(model->message(), std::nullopt);
    }
    // Nothing recorded to write it from: said, with what to do.
    ModelFixture f;
    f.enrollIdentity();
    f.agent->current = AgentService::State::stopped;
    writeFile(f.base() + "/agent.json", "");
    auto model = f.make();
    model->startAgent();
    EXPECT_EQ(model->message(), "The background collector's settings file " + f.base() +
                                    "/agent.json is empty, and this computer's enrollment does not record what to "
                                    "write there. Accept the firm's scope again here, or run orvo-collect once at the "
                                    "terminal with --root ~ --server <the firm's address>.");
    EXPECT_EQ(f.log->count("agent.register"), 0);
}

// With no agent running the panel asks the server as it opens: a new scope
// found then is shown and recorded; the accepted one found changes nothing,
// and clears a wait the server no longer has.
TEST_F(CollectorModelTest, WithNoAgentRunningTheLookAtOpeningFindsANewScope) {
    enrollIdentity();
    setAcceptedDigest(scopeBlock(3, sampleScope).digest);
    agent->current = AgentService::State::stopped;
    auto model = make();
    ASSERT_EQ(model->phase(), Phase::collecting);
    model->checkRevocation();
    EXPECT_EQ(model->phase(), Phase::collecting);
    server->fetchScope = []() -> ScopeStateResponse { throw CollectorClientError::server(503, std::nullopt); };
    model->checkRevocation();
    EXPECT_EQ(model->phase(), Phase::collecting);
    EXPECT_EQ(model->message(), std::nullopt);

    const ScopeBlock next = scopeBlock(4, R"({"sources":[{"provider":"contacts"}]})");
    server->fetchScope = [next] {
        ScopeStateResponse answer;
        answer.pending = next;
        return answer;
    };
    model->checkRevocation();
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
    EXPECT_EQ(model->newScopeWaiting(), 4);

    // The firm withdrew it: the server's word ends the wait.
    server->fetchScope = [] {
        ScopeStateResponse answer;
        answer.effective = scopeBlock(3, sampleScope);
        return answer;
    };
    model->fetchScope();
    EXPECT_EQ(model->phase(), Phase::collecting);
    model->refresh();
    EXPECT_EQ(model->phase(), Phase::collecting);
    CollectorStore store(queuePath());
    EXPECT_EQ(store.scopeAwaiting(), std::nullopt);
    store.close();
}

// A keyring that keeps its bus name and answers nothing never holds up the
// window: the first refresh, a refresh, a pause and a scope fetch hand every
// call of the secret store to the runner and return at once; nothing is
// offered meanwhile, and once the keyring answers the phase and the pause
// follow.
TEST_F(CollectorModelTest, TheWindowsThreadNeverWaitsOnTheSecretStore) {
    enrollIdentity();
    setAcceptedDigest(scopeBlock(3, sampleScope).digest);
    auto keyring = std::make_shared<SilentUntilReleasedSecretStore>(secrets);
    ThreadRunner threads;
    auto s = services();
    s.secrets = keyring;
    s.runner = threads.runner();
    s.secretStorePlace = [keyring, log = CollectorLog(logLines.sink())] {
        MemorySecretStore files;
        return secretStorePlace(*keyring, files, log);
    };
    CollectorModel model(std::move(s));
    EXPECT_EQ(model.phase(), Phase::credentialUnreadable);
    EXPECT_FALSE(model.identityRead());
    model.refresh();
    model.togglePause(true);
    model.fetchScope();
    model.refreshPermissions();
    model.setPastedLink("https://collector.test/collect#t=xzr_abcdef");
    model.enroll();
    EXPECT_EQ(model.message(), std::nullopt);
    EXPECT_EQ(keyring->windowCalls(), 0);

    keyring->release();
    threads.finish();
    EXPECT_EQ(keyring->windowCalls(), 0);
    EXPECT_TRUE(model.identityRead());
    EXPECT_EQ(model.phase(), Phase::collecting);
    EXPECT_TRUE(model.flags().custodianPaused);
    EXPECT_EQ(log->count("enroll"), 0);
    EXPECT_EQ(model.permissions().back(), PermissionRow::secretStore(SecretStorePlace::secretService));
}

TEST_F(CollectorModelTest, AcceptanceRecordsTheScopeStartsTheAgentAndSignals) {
    enrollIdentity();
    auto model = make();
    model->fetchScope();
    log->calls.clear();
    model->acceptScope();
    EXPECT_EQ(model->phase(), Phase::collecting);
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(acceptedDigest(), scopeBlock(3, sampleScope).digest);
    const auto config = AgentConfig::load(base());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->server, defaultServer);
    EXPECT_EQ(config->sources, (std::vector<std::string>{"files", "mail"}));
    EXPECT_EQ(config->deviceLabel, std::nullopt);
    // Acknowledged first, then the agent registered, then told.
    ASSERT_GE(log->calls.size(), 3u);
    EXPECT_EQ(log->calls[0], "acknowledgeScope");
    EXPECT_LT(std::find(log->calls.begin(), log->calls.end(), "agent.register") - log->calls.begin(),
              std::find(log->calls.begin(), log->calls.end(), stateChangedPost) - log->calls.begin());
    EXPECT_EQ(model->agentState(), AgentService::State::running);
}

TEST_F(CollectorModelTest, AnAcceptedScopeWhoseAgentCannotStartSaysItWasRecorded) {
    enrollIdentity();
    agent->failRegister = true;
    auto model = make();
    model->fetchScope();
    model->acceptScope();
    // The server has the acknowledgement: the panel says so and offers to start the agent.
    EXPECT_EQ(model->message(),
              "Your acceptance was recorded, but the background collector could not start on this computer; choose "
              "\"Start collecting in the background\" to try again.");
    EXPECT_EQ(model->agentStartFailure(), "refused");
    EXPECT_EQ(model->phase(), Phase::collecting);
    EXPECT_TRUE(acceptedDigest());
    EXPECT_TRUE(AgentConfig::load(base()));
    EXPECT_EQ(log->count("acknowledgeScope"), 1);

    // Starting it again sends nothing to the server.
    model->startAgent();
    EXPECT_EQ(model->message(),
              "The background collector could not start on this computer. Try again, or log out and back in.");
    EXPECT_EQ(model->agentStartFailure(), "refused");
    agent->failRegister = false;
    model->startAgent();
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(model->agentState(), AgentService::State::running);
    EXPECT_EQ(log->count("acknowledgeScope"), 1);
}

// A start whose agent ends at once (the unit fails, the process exits) is no
// start: the panel says why, and the queue records it, where status reads it
// too; a failure the agent recorded itself is shown; a start that works
// clears both.
TEST_F(CollectorModelTest, AStartThatEndsAtOnceSaysWhyAndIsRecordedForStatus) {
    enrollIdentity();
    setAcceptedDigest(scopeBlock(3, sampleScope).digest);
    agent->current = AgentService::State::stopped;
    const std::string why = "it stopped at once with exit status 2: --server must be the https base URL of /collector/v1";
    agent->startFails = why;
    auto model = make();
    model->startAgent();
    EXPECT_EQ(model->agentState(), AgentService::State::stopped);
    EXPECT_EQ(model->message(),
              "The background collector could not start on this computer. Try again, or log out and back in.");
    EXPECT_EQ(model->agentStartFailure(), why);
    const auto recorded = [&] {
        CollectorStore store(queuePath());
        auto words = store.agentStartFailure();
        store.close();
        return words;
    };
    EXPECT_EQ(recorded(), why);
    EXPECT_EQ(log->count(stateChangedPost), 0);

    // Recorded by the agent (a start at login): shown as it is.
    {
        CollectorStore store(queuePath());
        store.recordAgentStartFailure("the keyring holds no credential for this computer");
        store.close();
    }
    model->refresh();
    EXPECT_EQ(model->agentStartFailure(), "the keyring holds no credential for this computer");

    agent->startFails.reset();
    model->startAgent();
    EXPECT_EQ(model->agentState(), AgentService::State::running);
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(model->agentStartFailure(), std::nullopt);
    EXPECT_EQ(recorded(), std::nullopt);
}

// A message that says a state goes once the state ends, whichever program
// ended it: a pause lifted at the terminal, a failed start followed by an
// agent that runs, a portal pause lifted.
TEST_F(CollectorModelTest, AMessageThatSaysAStateGoesWithIt) {
    struct Case {
        const char* name;
        std::function<void(ModelFixture&, CollectorModel&)> say;
        std::function<void(ModelFixture&)> end;
    };
    const Case cases[] = {
        {"paused here, resumed at the terminal",
         [](ModelFixture&, CollectorModel& m) { m.togglePause(true); },
         [](ModelFixture& f) { f.setMeta("custodian_paused", std::nullopt); }},
        {"a start that failed, then an agent started at the terminal",
         [](ModelFixture& f, CollectorModel& m) {
             f.agent->failRegister = true;
             m.startAgent();
         },
         [](ModelFixture& f) { f.agent->current = AgentService::State::running; }},
        {"resumed under a portal pause, the portal resumed",
         [](ModelFixture& f, CollectorModel& m) {
             f.setMeta("portal_paused", "1");
             m.togglePause(true);
             m.togglePause(false);
         },
         [](ModelFixture& f) { f.setMeta("portal_paused", std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixture f;
        f.enrollIdentity();
        f.setAcceptedDigest(scopeBlock(3, sampleScope).digest);
        f.agent->current = AgentService::State::stopped;
        auto model = f.make();
        c.say(f, *model);
        ASSERT_TRUE(model->message());
        model->refresh();
        EXPECT_TRUE(model->message());
        c.end(f);
        model->refresh();
        EXPECT_EQ(model->message(), std::nullopt);
    }
}

TEST_F(CollectorModelTest, AnAcknowledgementTheServerRefusesRecordsNothing) {
    enrollIdentity();
    server->acknowledgeScope = [](const ScopeBlock&) { throw CollectorClientError::server(409, "scope_changed"); };
    auto model = make();
    model->fetchScope();
    model->acceptScope();
    EXPECT_EQ(model->message(), "Your acceptance could not be recorded. Nothing is collected until it is.");
    EXPECT_EQ(model->phase(), Phase::awaitingScope);
    EXPECT_FALSE(AgentConfig::load(base()));
    EXPECT_EQ(agent->registrations, 0);
}

// ---- Pause ----------------------------------------------------------------------------

// A keyring that fails after enrollment leaves this computer enrolled: the
// panel says what cannot be read and where to look, offers no enrollment
// (which would retire what waits), and goes on once it reads again.
TEST_F(CollectorModelTest, AnUnreadableCredentialIsSaidAndNoEnrollmentIsOffered) {
    enrollIdentity();
    writeAgentConfig();
    setAcceptedDigest("abc");
    auto keyring = std::make_shared<LockableSecretStore>(secrets);
    auto s = services();
    s.secrets = keyring;
    CollectorModel model(std::move(s));
    ASSERT_EQ(model.phase(), Phase::collecting);

    keyring->locked = true;
    model.refresh();
    EXPECT_EQ(model.phase(), Phase::credentialUnreadable);
    const std::string sentence =
        "This computer's enrollment is stored but its credential could not be read (the keyring is locked): unlock "
        "your keyring (log in to your desktop), then try again";
    EXPECT_EQ(model.credentialProblem(), sentence);
    const std::size_t clients = server->baseURLs.size();
    model.setPastedLink("https://collector.test/collect#t=xzr_abcdef");
    model.enroll();
    EXPECT_EQ(model.phase(), Phase::credentialUnreadable);
    EXPECT_EQ(model.message(), sentence);
    EXPECT_EQ(server->baseURLs.size(), clients);
    EXPECT_EQ(acceptedDigest(), "abc");

    keyring->locked = false;
    model.refresh();
    EXPECT_EQ(model.phase(), Phase::collecting);
    EXPECT_EQ(model.credentialProblem(), std::nullopt);

    // Gone from the keyring altogether: still enrolled, no enrollment offered.
    const std::optional<SecretBytes> kept = secrets->read(DeviceIdentityStore::credentialName);
    ASSERT_TRUE(kept);
    secrets->delete_(DeviceIdentityStore::credentialName);
    model.refresh();
    EXPECT_EQ(model.phase(), Phase::credentialUnreadable);
    EXPECT_EQ(model.credentialProblem(),
              "This computer's enrollment is stored but its credential could not be read (neither the keyring nor its "
              "file holds it now): check your keyring and " + base() + "/secrets");
    secrets->write(DeviceIdentityStore::credentialName, *kept);
    model.refresh();
    EXPECT_EQ(model.phase(), Phase::collecting);
}

// The keyring seam as the platform gives it: one that does not answer finds
// nothing when not told where the credential is kept (it looks in its empty
// file store), and says it did not answer when kept to the keyring.
class SilentKeyringStore final : public SecretStore {
public:
    explicit SilentKeyringStore(std::shared_ptr<SecretStore> kept) : kept_(std::move(kept)) {}
    std::optional<SecretBytes> read(const std::string& name) override {
        if (answering) return kept_->read(name);
        if (place_ == SecretPlace::keyring) throw SecretStoreError(SecretStoreError::notAvailable);
        return std::nullopt;
    }
    void write(const std::string& name, const SecretBytes& value) override { kept_->write(name, value); }
    void delete_(const std::string& name) override { kept_->delete_(name); }
    void keepIn(SecretPlace place) override { place_ = place; }
    std::optional<SecretPlace> place() const override { return place_; }
    bool answering = true;

private:
    std::shared_ptr<SecretStore> kept_;
    std::optional<SecretPlace> place_;
};

// Enrolled into the keyring (as the queue records), a keyring that does not
// answer is said as that, never as a lost credential, and no enrollment is
// offered over the queue; once it answers, the same device goes on.
TEST_F(CollectorModelTest, AKeyringThatDoesNotAnswerIsSaidAsSuchNotAsALostCredential) {
    enrollIdentity();
    setMeta("identity_place", "keyring");
    writeAgentConfig();
    setAcceptedDigest("abc");
    auto keyring = std::make_shared<SilentKeyringStore>(secrets);
    auto s = services();
    s.secrets = keyring;
    CollectorModel model(std::move(s));
    ASSERT_EQ(model.phase(), Phase::collecting);

    keyring->answering = false;
    model.refresh();
    EXPECT_EQ(model.phase(), Phase::credentialUnreadable);
    const std::string sentence =
        "This computer's enrollment is stored but its credential could not be read (the keyring did not answer): run "
        "this again in your desktop session, where the keyring answers";
    EXPECT_EQ(model.credentialProblem(), sentence);
    const std::size_t clients = server->baseURLs.size();
    model.setPastedLink("https://collector.test/collect#t=xzr_abcdef");
    model.enroll();
    EXPECT_EQ(model.message(), sentence);
    EXPECT_EQ(server->baseURLs.size(), clients);

    keyring->answering = true;
    model.refresh();
    EXPECT_EQ(model.phase(), Phase::collecting);
    EXPECT_EQ(acceptedDigest(), "abc");
}

TEST_F(CollectorModelTest, PausingWithoutIdentityDoesNothing) {
    auto model = make();
    model->togglePause(true);
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(log->count(stateChangedPost), 0);
    EXPECT_FALSE(std::filesystem::exists(queuePath()));
}

TEST_F(CollectorModelTest, PauseAndResumeWriteTheFlagAndTellTheAgent) {
    enrollIdentity();
    auto model = make();
    model->togglePause(true);
    EXPECT_TRUE(model->flags().custodianPaused);
    EXPECT_EQ(meta("custodian_paused"), "1");
    EXPECT_EQ(model->message(),
              "Collection is paused on this computer until you resume it. Pausing does not pause any duty to preserve "
              "these items.");
    EXPECT_EQ(log->count(stateChangedPost), 1);

    model->togglePause(false);
    EXPECT_FALSE(model->flags().custodianPaused);
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(log->count(stateChangedPost), 2);
}

TEST_F(CollectorModelTest, ResumingUnderAPortalPauseSaysSo) {
    enrollIdentity();
    setMeta("portal_paused", "1");
    auto model = make();
    model->togglePause(true);
    model->togglePause(false);
    EXPECT_FALSE(model->flags().custodianPaused);
    EXPECT_TRUE(model->flags().portalPaused);
    EXPECT_EQ(model->message(),
              "Your pause on this computer is lifted, but collection stays paused from your portal; resume it there.");
    EXPECT_TRUE(MenuBarMark::forFlags(model->flags()).paused);
}

TEST(MenuBarMarkTest, PausedByAnyHolderButNotByRevocationAlone) {
    struct Case {
        const char* name;
        PauseFlags flags;
        const char* image;
        const char* label;
    };
    PauseFlags firm;
    firm.firmPaused = true;
    PauseFlags revoked;
    revoked.revoked = true;
    PauseFlags custodian;
    custodian.custodianPaused = true;
    const Case cases[] = {
        {"none", PauseFlags{}, "MenuBarMark", "ORVO Collector"},
        {"firm", firm, "MenuBarMarkPaused", "ORVO Collector, paused"},
        {"revoked", revoked, "MenuBarMark", "ORVO Collector"},
        {"custodian", custodian, "MenuBarMarkPaused", "ORVO Collector, paused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MenuBarMark mark = MenuBarMark::forFlags(c.flags);
        EXPECT_EQ(mark.image, c.image);
        EXPECT_EQ(mark.label, c.label);
    }
}


// The agent's own record says what the running agent waits for, or why no
// agent runs; a record left by a process that ended without a word says so.
TEST_F(CollectorModelTest, TheAgentsOwnRecordSaysWhatItWaitsForOrWhyItIsNotRunning) {
    enrollIdentity();
    writeAgentConfig();
    auto model = make();
    EXPECT_EQ(model->agentNote(), std::nullopt);
    using State = AgentStateRecord::State;
    const std::string keyring = "this computer's credential could not be read (the keyring is locked)";
    {
        // This process holds the lock as the agent would.
        auto lock = CollectorLock::acquire(base());
        ASSERT_TRUE(std::holds_alternative<CollectorLock>(lock));
        AgentStateRecord{State::waiting, ::getpid(), keyring}.save(base());
        agent->current = AgentService::State::running;
        model->refresh();
        EXPECT_EQ(model->agentNote(), keyring);
        AgentStateRecord{State::running, ::getpid(), ""}.save(base());
        model->refresh();
        EXPECT_EQ(model->agentNote(), std::nullopt);
    }
    agent->current = AgentService::State::stopped;
    model->refresh();
    EXPECT_EQ(model->agentNote(), "it ended without a word; see the system journal");
    AgentStateRecord{State::ended, ::getpid(), "the local queue could not be opened"}.save(base());
    model->refresh();
    EXPECT_EQ(model->agentNote(), "it ended: the local queue could not be opened");
}

}  // namespace
}  // namespace orvo::test
