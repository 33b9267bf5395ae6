// status, pause and resume over a real queue database file, in-process and as
// the program itself.
#include "Platform/Linux/LinuxPlatform.h"
#include "orvo_collect/LocalCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <variant>

#include "OrvoCollectorAgent/Heartbeat/HeartbeatComposer.h"
#include "OrvoCollectorAgent/Runtime/AgentConfig.h"
#include "OrvoCollectorAgent/Runtime/AgentSignal.h"
#include "OrvoCollectorAgent/Runtime/AgentInterval.h"
#include "OrvoCollectorAgent/Runtime/CollectorLock.h"
#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorAgent/Runtime/EnrollmentRecord.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/StatusReport.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo::collect {
namespace {

namespace fs = std::filesystem;
using orvo::test::EntrySpec;
using orvo::test::storeEntry;

// Captures one run of the program: its exit code and everything it wrote to standard output and
// standard error. code starts at -1, which neither of the exit codes these tests expect (0 or 1)
// can match.
struct LocalOutcome {
    int code = -1;
    std::string out;
    std::string err;
};

// The whole text status prints for a queue file that exists but holds no walk, with no enrollment
// saved. StatusOfAFreshQueue and AsAProcess both compare against this one string, so the
// in-process run and the built program must print it alike.
const std::string freshStatus =
    "State: Not enrolled\n"
    "Enrolled: no\n"
    "Items listed: 0\n"
    "Waiting T1: 0 items, 0 bytes\n"
    "Waiting T2: 0 items, 0 bytes\n"
    "Waiting T3: 0 items, 0 bytes\n"
    "Transport mismatches: 0\n"
    "Background agent: not running\n"
    "Items listed and the counts by state under it are of the queue's entries (an item once for each walk that "
    "listed it); the counts below are of items, each once\n"
    "Sent to the firm: 0 items on this computer that the firm holds\n"
    "Waiting in all: 0 items, 0 bytes\n"
    "Last pass: none yet\n"
    "Next pass: not known\n";

// What status prints when there is no queue file at all: two lines, with no counts and no State
// line.
const std::string noQueue =
    "No local queue on this computer: nothing has been walked.\n"
    "Background agent: not running\n";

// The outcome of a pause whose flag and whose record for the firm were both written. A pause that
// only partly lands prints a different line, as UnrecordedChangeIsToldAndEndsWithZero shows.
const std::string pausedLine =
    "Collection is paused on this computer until you resume it. Pausing does not pause any duty to preserve these items.\n";

// Each test gets its own temporary folder as the home. The members are set up in the order they
// are declared: dir first, then home from its path, then state under home, then queue under state.
// Reordering these fields would read an unset string.
class LocalCommands : public ::testing::Test {
protected:
    orvo::test::TempDir dir;
    std::string home = dir.path().string();
    std::string state = home + "/state";
    std::string queue = state + "/queue.sqlite";
    // Handed to the program in every run, so no test reaches the system's secrets.
    std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>();

    // Runs the program in-process, with the program name put in front as the first argument and an
    // empty standard input. Every run gets the same home, the same account, a Linux platform and
    // the shared secrets, so an identity that enroll() saves is the one later runs find. Replacing
    // secrets, as the revocation test does, gives later runs an empty store.
    LocalOutcome run(std::vector<std::string> args) {
        args.insert(args.begin(), "orvo-collect");
        std::istringstream in;
        std::ostringstream out, err;
        const int code = runCollector(args, in, out, err,
                                      CollectorEnvironment{.userHome = home, .accountID = "501", .secretStore = secrets,
                                                           .platform = makeLinuxPlatform()});
        return {code, out.str(), err.str()};
    }
    // Runs one subcommand against the fixture's state folder rather than the default one under the
    // home.
    LocalOutcome command(const std::string& name) { return run({name, "--state-dir", state}); }

    // An identity saved as enrollment saves it, in the secrets the program is handed.
    void enroll() {
        // Works on the same secrets object the runs are given, so what it saves is visible to the
        // next command.
        const DeviceIdentityStore identities{secrets, false, nullptr};
        const auto key = identities.makeKey();
        EnrollResponse response;
        response.deviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
        response.credential = SecretText("dc_test");
        // The saved identity names the key made just above, so the identity and its key agree.
        response.keyId = key->keyID();
        identities.saveIdentity(response, *key, std::chrono::system_clock::now());
    }
};

TEST_F(LocalCommands, StatusWithoutAQueueCreatesNothing) {
    const LocalOutcome o = command("status");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, noQueue);
    EXPECT_EQ(o.err, "");
    // Status only reads: it must not create the state folder on its way to finding no queue.
    EXPECT_FALSE(fs::exists(state));

    // The default state folder under the home, likewise left alone.
    EXPECT_EQ(run({"status"}).out, noQueue);
    // Nothing at all under the home, which also covers the default state folder that the second
    // run looked in.
    EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(LocalCommands, StatusOfAFreshQueue) {
    // A temporary store that is opened and dropped in one statement. It creates the queue file and
    // closes it before status runs.
    CollectorStore{queue};
    const LocalOutcome o = command("status");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, freshStatus);
    EXPECT_EQ(o.err, "");
}

TEST_F(LocalCommands, StatusCountsStatesTiersAndMismatches) {
    {
        // The block closes the store before status opens the queue. a (100 bytes) and b (20 bytes)
        // wait in T1, which is their tier when none is given, and c waits in T3. d (a link) and e
        // (refused) are held back, so they are not hashed.
        CollectorStore store(queue);
        SourceOutput out;
        out.entries = {storeEntry("a", EntrySpec().size(100)), storeEntry("b", EntrySpec().size(20)),
                       storeEntry("c", EntrySpec().tier(Tier::T3).size(7)),
                       storeEntry("d", EntrySpec().flags({EntryFlag::symlink})),
                       storeEntry("e", EntrySpec().flags({EntryFlag::refused}))};
        store.beginWalk("w", "full", std::nullopt, "2026-01-01T00:00:00Z");
        store.recordSource("w", "files", out, "2026-01-01T00:00:01Z");
        store.completeWalk("w", "2026-01-01T00:00:02Z");
        // The same item noted twice counts twice: status reports 2 transport mismatches, not one
        // mismatched item.
        store.noteTransportMismatch("a");
        store.noteTransportMismatch("a");
        // With a scope accepted and no agent or lock, the State line moves on from "scope not
        // accepted" to "not collecting in the background".
        store.setAcceptedScopeDigest("sha256:accepted");
    }
    enroll();
    const LocalOutcome o = command("status");
    EXPECT_EQ(o.code, 0);
    // Worked numbers: T1 is a and b, 100 + 20 = 120 bytes, and T3 is c at 7 bytes. Waiting in all
    // is 3 items and 120 + 7 = 127 bytes. The walk finished but no freeze was asked and no run
    // holds the lock, so sending reads as stopped.
    EXPECT_EQ(o.out,
              "State: Not collecting in the background (the background agent is not running)\n"
              "Enrolled: yes\n"
              "Items listed: 5\n"
              "  hashed: 3\n"
              "  not_frozen/refused: 1\n"
              "  not_frozen/symlink: 1\n"
              "Waiting T1: 2 items, 120 bytes\n"
              "Waiting T2: 0 items, 0 bytes\n"
              "Waiting T3: 1 item, 7 bytes\n"
              "Transport mismatches: 2\n"
              "Background agent: not running\n"
              "Items listed and the counts by state under it are of the queue's entries (an item once for each "
              "walk that listed it); the counts below are of items, each once\n"
              "Sent to the firm: 0 items on this computer that the firm holds\n"
              "Waiting in all: 3 items, 127 bytes\n"
              "Held back: unreadable (1), link (1)\n"
              "Last pass: walk finished 2026-01-01T00:00:02Z, sending stopped before the end (the next run sends "
              "the rest)\n"
              "Next pass: not known\n");
    // The same facts for scripts, read back by an independent JSON reader.
    const LocalOutcome json = run({"status", "--json", "--state-dir", state});
    EXPECT_EQ(json.code, 0);
    // Python prints its own forms: True, False and None. server_host is None because neither an
    // enrollment record nor the settings name a server. state carries the same text as the State
    // line.
    const orvo::test::ProcessResult read = orvo::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import json,sys; d=json.loads(sys.stdin.read()); "
         "print(d['enrolled'], d['items_listed'], d['states']['hashed'], d['states']['not_frozen/refused'], "
         "d['waiting']['T1']['items'], d['waiting']['T1']['bytes'], d['waiting']['T3']['bytes'], "
         "d['transport_mismatches'], d['agent_running'], d['server_host'], d['state'])"},
        json.out);
    EXPECT_EQ(read.exitCode, 0) << json.out << read.err;
    EXPECT_EQ(read.out,
              "True 5 3 1 2 120 7 2 False None Not collecting in the background (the background agent is not "
              "running)\n");
}

// Each item once, by where it stands with the firm: verified items listed
// again by a walk that was killed stay sent, and an item withheld because it
// changed before it was sent is named.
TEST_F(LocalCommands, StatusCountsWhatTheFirmHoldsAndNamesItemsChangedBeforeTheyWereSent) {
    {
        // The entry id is the walk id joined to the name, so each walk's entry for one file has
        // its own id, while both entries point at the same file through the locator.
        CollectorStore store(queue);
        const auto listed = [](const std::string& walk, const std::string& name) {
            return storeEntry(walk + name, EntrySpec().locator("/h/" + name).size(10));
        };
        SourceOutput first;
        first.entries = {listed("w1", "a"), listed("w1", "b"), listed("w1", "c")};
        store.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
        store.recordSource("w1", "files", first, "2026-01-01T00:00:01Z");
        store.completeWalk("w1", "2026-01-01T00:01:00Z");
        // All three entries are declared first; a and b then reach verified, and c is withheld as
        // changed before it was sent.
        for (const char* id : {"w1a", "w1b", "w1c"})
            store.transition(id, EntryState::declared, std::nullopt, "m", 0, "t");
        for (const char* id : {"w1a", "w1b"})
            store.transition(id, EntryState::verified, std::nullopt, std::nullopt, std::nullopt, "t");
        store.transition("w1c", EntryState::notFrozen, NotFrozenReason::sourceChangedBeforeTransfer, std::nullopt,
                         std::nullopt, "t");
        // Asking for w1's freeze finishes that pass, so the next walk is the newest pass.
        store.requestFreeze("w1", "2026-01-01T00:02:00Z");
        // The next walk lists a and b again, unchanged, and is killed.
        SourceOutput second;
        second.entries = {listed("w2", "a"), listed("w2", "b")};
        store.beginWalk("w2", "full", std::nullopt, "2026-01-02T00:00:00Z");
        // The entries are appended but the walk is never completed, which is how a walk killed
        // part way is left.
        store.appendSourceEntries("w2", second.entries, {}, "2026-01-02T00:00:01Z");
    }
    const LocalOutcome o = command("status");
    EXPECT_EQ(o.code, 0);
    // Sent is 2, because the killed walk's new entries for a and b do not take them back from the
    // firm. Waiting is 0: c is held back, and nothing of the unfinished walk counts. c's locator
    // is named.
    EXPECT_TRUE(o.out.ends_with("Sent to the firm: 2 items on this computer that the firm holds\n"
                                "Waiting in all: 0 items, 0 bytes\n"
                                "Held back: changed before it was sent (1)\n"
                                "Left out, changed before it was sent (read again on the next pass): 1 item: /h/c.\n"
                                "Last pass: started 2026-01-02T00:00:00Z, not finished (the items its walk lists are "
                                "counted above once the walk ends)\n"
                                "Next pass: not known\n"))
        << o.out;
    const LocalOutcome json = run({"status", "--json", "--state-dir", state});
    const orvo::test::ProcessResult read = orvo::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import json,sys; i=json.loads(sys.stdin.read())['items']; "
         "print(i['sent'], i['waiting'], i['changed_before_sent']['count'], i['changed_before_sent']['first'])"},
        json.out);
    // Python prints the list of first locators in its own form, with single quotes.
    EXPECT_EQ(read.out, "2 0 1 ['/h/c']\n") << json.out << read.err;
}

// A walk cut short part way counts none of its items as waiting, never a
// part of them, in words and for scripts alike: what waits is what the
// completed walks left, and the last pass says its walk is not finished.
TEST_F(LocalCommands, StatusCountsNoneOfTheItemsOfAWalkNotFinished) {
    {
        CollectorStore store(queue);
        const auto listed = [](const std::string& walk, const std::string& name) {
            return storeEntry(walk + name, EntrySpec().locator("/h/" + name).size(10));
        };
        SourceOutput first;
        first.entries = {listed("w1", "a"), listed("w1", "b"), listed("w1", "c")};
        store.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
        store.recordSource("w1", "files", first, "2026-01-01T00:00:01Z");
        store.completeWalk("w1", "2026-01-01T00:01:00Z");
        // Only a and b reach the firm. c is still only listed by the completed walk, so it waits.
        for (const char* id : {"w1a", "w1b"}) {
            store.transition(id, EntryState::declared, std::nullopt, "m", 0, "t");
            store.transition(id, EntryState::verified, std::nullopt, std::nullopt, std::nullopt, "t");
        }
        // The next walk has listed c again and three new files when it is killed.
        store.beginWalk("w2", "full", std::nullopt, "2026-01-02T00:00:00Z");
        // The source is begun and entries are appended, but neither the source nor the walk is
        // finished, which is the state a kill leaves.
        store.beginSource("w2", "files");
        store.appendSourceEntries("w2", {listed("w2", "c"), listed("w2", "x"), listed("w2", "y"), listed("w2", "z")}, {},
                                  "2026-01-02T00:00:01Z");
    }
    const LocalOutcome o = command("status");
    EXPECT_EQ(o.code, 0);
    // Exactly one item waits: c as the completed walk left it, 10 bytes. The open walk's second
    // entry for c, and its x, y and z, add nothing.
    EXPECT_NE(o.out.find("Waiting T1: 1 item, 10 bytes\n"), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.ends_with("Sent to the firm: 2 items on this computer that the firm holds\n"
                                "Waiting in all: 1 item, 10 bytes\n"
                                "Last pass: started 2026-01-02T00:00:00Z, not finished (the items its walk lists are "
                                "counted above once the walk ends)\n"
                                "Next pass: not known\n"))
        << o.out;
    const LocalOutcome json = run({"status", "--json", "--state-dir", state});
    // The JSON must agree with the words: the sum of items over every tier equals items.waiting,
    // and walk_finished is false.
    const orvo::test::ProcessResult read = orvo::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import json,sys; d=json.loads(sys.stdin.read()); "
         "print(d['items']['sent'], d['items']['waiting'], sum(t['items'] for t in d['waiting'].values()), "
         "d['last_pass']['walk_finished'])"},
        json.out);
    EXPECT_EQ(read.out, "2 1 1 False\n") << json.out << read.err;
}

// The tier lines, "Waiting in all" and the heartbeat's queue count the same
// items: each item once, by its latest completed walk, none whose content
// the firm holds, and none of a walk not finished.
TEST_F(LocalCommands, TheTierLinesTheWaitingItemsAndTheHeartbeatsQueueAgree) {
    // One scenario per case. Only T1 and T3 are given, because no case puts anything in T2, and
    // every case expects T2 to be 0 items and 0 bytes.
    struct Case {
        const char* name;
        std::function<void(CollectorStore&)> fill;
        std::int64_t t1Items, t1Bytes, t3Items, t3Bytes;
    };
    // Every entry is 10 bytes, so each case's byte count is ten times its item count.
    const auto listed = [](const std::string& walk, const std::string& name, Tier tier = Tier::T1) {
        return storeEntry(walk + name, EntrySpec().locator("/h/" + name).tier(tier).size(10));
    };
    const auto walk = [](CollectorStore& store, const std::string& id, const std::vector<ManifestEntry>& entries,
                         bool complete) {
        // The day of the month is the id's last character, so w2 begins a day after w1. This only
        // works for ids ending in a single digit.
        store.beginWalk(id, "full", std::nullopt, "2026-01-0" + std::string(1, id.back()) + "T00:00:00Z");
        store.beginSource(id, "files");
        store.appendSourceEntries(id, entries, {}, "2026-01-01T00:00:01Z");
        // An incomplete walk stops here: its source and the walk itself stay open.
        if (!complete) return;
        store.finishSource(id, "files");
        store.completeWalk(id, "2026-01-0" + std::string(1, id.back()) + "T00:01:00Z");
    };
    // Walks an entry through the given states in order. Only the step to declared carries the
    // extra "m" and 0 arguments; every other step passes nothing there.
    const auto move = [](CollectorStore& store, const std::string& id, std::vector<EntryState> states) {
        for (const EntryState to : states)
            store.transition(id, to, std::nullopt, to == EntryState::declared ? std::optional<std::string>("m")
                                                                              : std::nullopt,
                             to == EntryState::declared ? std::optional<std::int64_t>(0) : std::nullopt, "t");
    };
    const std::vector<Case> cases{
        {"a completed walk's items waiting in each state and tier",
         [&](CollectorStore& store) {
             walk(store, "w1", {listed("w1", "a"), listed("w1", "b"), listed("w1", "c", Tier::T3), listed("w1", "d")},
                  true);
             // a stays listed, b is declared, c (in T3) is uploaded and d is verified. The
             // expected 2 items, 20 bytes in T1 are a and b, and T3 holds c. d is left out because
             // the firm verified it.
             move(store, "w1b", {EntryState::declared});
             move(store, "w1c", {EntryState::declared, EntryState::uploaded});
             move(store, "w1d", {EntryState::declared, EntryState::verified});
         },
         2, 20, 1, 10},
        {"a walk not finished after one the firm verified",
         [&](CollectorStore& store) {
             walk(store, "w1", {listed("w1", "a")}, true);
             move(store, "w1a", {EntryState::declared, EntryState::verified});
             store.requestFreeze("w1", "2026-01-01T00:02:00Z");
             // w1's only item is verified and its pass finished. The open w2 adds nothing, so
             // every tier is 0.
             walk(store, "w2", {listed("w2", "a"), listed("w2", "x"), listed("w2", "y")}, false);
         },
         0, 0, 0, 0},
        {"items the firm holds listed again unchanged, beside a new one",
         [&](CollectorStore& store) {
             walk(store, "w1", {listed("w1", "a"), listed("w1", "b")}, true);
             move(store, "w1a", {EntryState::declared, EntryState::verified});
             move(store, "w1b", {EntryState::declared, EntryState::verified});
             store.requestFreeze("w1", "2026-01-01T00:02:00Z");
             walk(store, "w2", {listed("w2", "a"), listed("w2", "b"), listed("w2", "n", Tier::T3)}, true);
             // a is declared again in w2, but the firm already holds its content from w1, so T1
             // stays at 0. Only the new n waits in T3: 1 item, 10 bytes.
             move(store, "w2a", {EntryState::declared});
         },
         0, 0, 1, 10},
        {"an item waiting in two completed walks, and one held back",
         [&](CollectorStore& store) {
             walk(store, "w1", {listed("w1", "a"), listed("w1", "r")}, true);
             move(store, "w1a", {EntryState::declared});
             // r is withheld as refused, so it is held back and never waits.
             store.transition("w1r", EntryState::notFrozen, NotFrozenReason::refused, std::nullopt, std::nullopt, "t");
             // a is listed by both completed walks yet counts once: 1 item, 10 bytes in T1.
             walk(store, "w2", {listed("w2", "a")}, true);
         },
         1, 10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty state folder, so no case sees another's queue.
        fs::remove_all(state);
        // Held in a shared pointer because compose takes one. It stays open while status runs in
        // the same case.
        const auto store = std::make_shared<CollectorStore>(queue);
        c.fill(*store);
        HeartbeatContext context;
        context.deviceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
        context.tool = "orvo-collector-linux/0.2.0";
        const HeartbeatBody beat = HeartbeatComposer::compose(store, context, std::chrono::system_clock::now());
        const auto tier = [](std::int64_t items, std::int64_t bytes) {
            return JSONValue(JSONObject{{"items", items}, {"bytes", bytes}});
        };
        // Canonical JSON on both sides, so key order and spacing cannot make equal counts differ.
        const std::string expected = JCS::canonicalString(JSONValue(JSONObject{
            {"T1", tier(c.t1Items, c.t1Bytes)}, {"T2", tier(0, 0)}, {"T3", tier(c.t3Items, c.t3Bytes)}}));
        ASSERT_TRUE(beat.queue);
        EXPECT_EQ(JCS::canonicalString(*beat.queue), expected);

        const LocalOutcome words = command("status");
        // "1 item", never "1 items".
        EXPECT_NE(words.out.find("Waiting T1: " + itemCount(c.t1Items) + ", " + std::to_string(c.t1Bytes) +
                                 " bytes\nWaiting T2: 0 items, 0 bytes\nWaiting T3: " + itemCount(c.t3Items) + ", " +
                                 std::to_string(c.t3Bytes) + " bytes\n"),
                  std::string::npos)
            << words.out;
        // For the first case this is 2 + 1 = 3 items and 20 + 10 = 30 bytes.
        EXPECT_NE(words.out.find("\nWaiting in all: " + itemCount(c.t1Items + c.t3Items) + ", " +
                                 humanSize(c.t1Bytes + c.t3Bytes) + "\n"),
                  std::string::npos)
            << words.out;
        // The JSON's waiting object must match the heartbeat's queue exactly, and its items totals
        // must equal the sums of the two tiers.
        const JSONValue json = JCS::parseText(run({"status", "--json", "--state-dir", state}).out);
        EXPECT_EQ(JCS::canonicalString(*json.member("waiting")), expected);
        EXPECT_EQ(json.member("items")->member("waiting")->asInt(), c.t1Items + c.t3Items);
        EXPECT_EQ(json.member("items")->member("waiting_bytes")->asInt(), c.t1Bytes + c.t3Bytes);
    }
}

// The kinds the last walk did not find are read from what it recorded as it
// ended, not from each of its entries (a large queue's status read them all);
// a walk that recorded none (an earlier release's) is still read entry by entry.
TEST_F(LocalCommands, StatusReadsTheKindsTheLastWalkDidNotFindFromItsRecord) {
    // Reads only kinds_not_found from the JSON, in canonical form, so it can be compared as text.
    const auto kindsSaid = [&] {
        const JSONValue json = JCS::parseText(run({"status", "--json", "--state-dir", state}).out);
        return JCS::canonicalString(*json.member("kinds_not_found"));
    };
    {
        CollectorStore store(queue);
        SourceOutput out;
        out.entries = {storeEntry("a", EntrySpec().locator("/h/a").size(10))};
        store.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
        store.recordSource("w1", "files", out, "2026-01-01T00:00:01Z");
        // The record is set before the walk completes, as the walk records it when it ends.
        store.setKindsNotFound("w1", {"contacts"});
        store.completeWalk("w1", "2026-01-01T00:00:02Z");
    }
    EXPECT_EQ(kindsSaid(), R"(["contacts"])");
    {
        // Another walk's record is not this one's.
        CollectorStore store(queue);
        store.beginWalk("w2", "full", std::nullopt, "2026-01-02T00:00:00Z");
        // A walk with no record of its own. Status must not borrow w1's list for it.
        store.completeWalk("w2", "2026-01-02T00:00:02Z");
        EXPECT_EQ(store.kindsNotFound("w2"), std::nullopt);
        EXPECT_EQ(store.kindsNotFound("w1"), (std::vector<std::string>{"contacts"}));
    }
    // w2 is now the last walk and has no record, so status reads its entries, of which it has
    // none, and says an empty list.
    EXPECT_EQ(kindsSaid(), "[]");
}

// The last pass is the walk begun last, whatever the times its record
// holds: a walk begun a moment after the one before finished is not missed.
TEST_F(LocalCommands, StatusNeverMissesTheNewestWalk) {
    {
        CollectorStore store(queue);
        store.beginWalk("w1", "full", std::nullopt, "2026-01-01T10:00:00Z");
        store.completeWalk("w1", "2026-01-01T10:00:05.3Z");
        store.requestFreeze("w1", "2026-01-01T10:00:05.3Z");
        // Compared as text, w1's finish time ending ".3Z" sorts after w2's start ending ".31Z",
        // because 'Z' comes after '1'. Picking the newest walk by comparing these times as text
        // would choose w1.
        store.beginWalk("w2", "full", std::nullopt, "2026-01-01T10:00:05.31Z");
    }
    const LocalOutcome o = command("status");
    EXPECT_NE(o.out.find("\nLast pass: started 2026-01-01T10:00:05.31Z, not finished"), std::string::npos) << o.out;
}

// The items the last walk did not list leave this computer's counts; what
// the firm holds of them is said apart, by the reason the walk recorded: a
// folder it could not read (named), one it did not find, an item it did not
// find. None is said gone, in text or JSON. Unreadable and not found stay
// apart for scripts too.
TEST_F(LocalCommands, StatusSaysWhatTheFirmHoldsThatTheLastWalkDidNotList) {
    {
        CollectorStore store(queue);
        const auto listed = [](const std::string& walk, const std::string& name) {
            return storeEntry(walk + name, EntrySpec().locator("/h/" + name).size(10));
        };
        // A refused entry, with no hash and no size, that carries the error the walk met in its
        // record.
        const auto refused = [](const std::string& id, const std::string& name, const char* error) {
            ManifestEntry e = storeEntry(id, EntrySpec().locator("/h/" + name).sha256(std::nullopt).size(std::nullopt)
                                                 .flags({EntryFlag::refused}));
            e.record = JSONValue::object();
            e.record->asObject().set("error", error);
            return e;
        };
        SourceOutput first;
        first.entries = {listed("w1", "soak/x"), listed("w1", "mail/m"), listed("w1", "deleted")};
        store.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
        store.recordSource("w1", "files", first, "2026-01-01T00:00:01Z");
        store.completeWalk("w1", "2026-01-01T00:01:00Z");
        // All three of w1's items reach the firm before the second walk.
        for (const char* id : {"w1soak/x", "w1mail/m", "w1deleted"}) {
            store.transition(id, EntryState::declared, std::nullopt, "m", 0, "t");
            store.transition(id, EntryState::verified, std::nullopt, std::nullopt, std::nullopt, "t");
        }
        store.requestFreeze("w1", "2026-01-01T00:02:00Z");
        SourceOutput second;
        // The second walk finds soak unreadable (EACCES) and mail missing (ENOENT), and does not
        // list deleted at all.
        second.entries = {refused("w2soak", "soak", "EACCES"), refused("w2mail", "mail", "ENOENT")};
        store.beginWalk("w2", "full", std::nullopt, "2026-01-02T00:00:00Z");
        store.recordSource("w2", "files", second, "2026-01-02T00:00:01Z");
        store.completeWalk("w2", "2026-01-02T00:01:00Z");
        // Drops w1's items that w2 did not list from this computer's counts. That is why Sent to
        // the firm below is 0.
        store.forgetItemsNotListedBy("w2");
        store.requestFreeze("w2", "2026-01-02T00:02:00Z");
    }
    // Of the three items the firm holds, soak/x sits under the unreadable folder (named /h/soak),
    // while mail/m and deleted are counted as not found. The two refused entries of w2 are held
    // back, one for each reason.
    const LocalOutcome o = command("status");
    EXPECT_TRUE(o.out.ends_with("Sent to the firm: 0 items on this computer that the firm holds\n"
                                "Also held by the firm, not listed by the last walk: 3 items (1 could not be read: "
                                "/h/soak; 2 not found by the last walk)\n"
                                "Waiting in all: 0 items, 0 bytes\n"
                                "Held back: unreadable (1), not found (1)\n"
                                "Last pass: finished 2026-01-02T00:02:00Z\n"
                                "Next pass: not known\n"))
        << o.out;
    const LocalOutcome json = run({"status", "--json", "--state-dir", state});
    const orvo::test::ProcessResult read = orvo::test::runProcess(
        {"/usr/bin/python3", "-c",
         "import json,sys; i=json.loads(sys.stdin.read())['items']; "
         "print(i['sent'], 'held_no_longer_here' in i, i['not_seen_by_last_pass'], sorted(i['not_seen_reasons'].items()), "
         "i['not_seen_unreadable_places'], sorted(i['held_back'].items()))"},
        json.out);
    // In JSON the held-back counts are keyed by refused and not_found, while the text calls the
    // first unreadable. held_no_longer_here must be absent.
    EXPECT_EQ(read.out, "0 False 3 [('not_found', 2), ('unreadable', 1)] ['/h/soak'] [('not_found', 1), ('refused', 1)]\n")
        << json.out << read.err;
    // None of these words appears anywhere in either output.
    for (const char* word : {"no longer", "deleted", "gone", "moved away", "renamed"}) {
        EXPECT_EQ(o.out.find(word), std::string::npos) << word;
        EXPECT_EQ(json.out.find(word), std::string::npos) << word;
    }
}

// A kept row that does not read when the queue moves to its ledger is
// never left out silently: the opening that made the move logs it once,
// and status says it as long as the count stands.
TEST_F(LocalCommands, StatusSaysRowsOfTheQueueThatCouldNotBeRead) {
    {
        CollectorStore store(queue);
        SourceOutput out;
        out.entries = {storeEntry("a"), storeEntry("b")};
        store.beginWalk("w", "full", std::nullopt, "2026-01-01T00:00:00Z");
        store.recordSource("w", "files", out, "2026-01-01T00:00:01Z");
        store.completeWalk("w", "2026-01-01T00:00:02Z");
    }
    // Drops the items table, its trigger and the item_key column, and lowers schema_version, so
    // the next opening makes the move again. b's row is left unreadable.
    orvo::test::sqliteTool(queue, "DROP TRIGGER items_follow_entries; DROP TABLE items; "
                                  "ALTER TABLE entries DROP COLUMN item_key; "
                                  "UPDATE meta SET value = '2' WHERE key = 'schema_version'; "
                                  "UPDATE entries SET entry_json = 'not json' WHERE entry_id = 'b';");
    // This first status opens the queue, makes the move, and logs the one unread row on standard
    // error.
    const LocalOutcome moved = command("status");
    EXPECT_EQ(moved.code, 0);
    EXPECT_EQ(moved.err, "queue.ledger_rows_unread rows=1\n");
    EXPECT_TRUE(moved.out.ends_with("Left out of these counts: 1 row of the queue that could not be read\n"))
        << moved.out;
    // The move is not made again, so nothing is logged. The count still stands, so the line stays.
    const LocalOutcome again = command("status");
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(again.out.ends_with("Left out of these counts: 1 row of the queue that could not be read\n"))
        << again.out;
}

// The server is the one this device enrolled with, whichever program
// enrolled it; the application's settings count only when the queue does not say.
TEST_F(LocalCommands, StatusNamesTheServerOfTheEnrollment) {
    // host is the host name as Python prints server_host. "None" stands for no server, in which
    // case the text has no Server line.
    struct Case {
        const char* name;
        std::optional<std::string> enrolledWith;  // stored with the enrollment record
        std::optional<std::string> settings;      // agent.json's server
        const char* host;                         // as Python prints server_host
    };
    const Case cases[] = {
        {"a one-shot enrollment", "https://collect.firm.example:8443/collector/v1", std::nullopt, "collect.firm.example"},
        {"the application's settings alone", std::nullopt, "https://app.firm.example/collector/v1", "app.firm.example"},
        {"both", "https://collect.firm.example/collector/v1", "https://old.firm.example/collector/v1",
         "collect.firm.example"},
        {"neither", std::nullopt, std::nullopt, "None"},
    };
    for (const Case& c : cases) {
        fs::remove_all(state);
        {
            CollectorStore store(queue);
            EnrollResponse response;
            response.deviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";
            // The enrollment record is saved only when the case names the server it enrolled with.
            if (c.enrolledWith) EnrollmentRecord::save(store, response, "2026-01-01T00:00:00Z", *c.enrolledWith);
        }
        // The application's settings go into the state folder, after the queue's block has closed
        // the store.
        if (c.settings) AgentConfig{*c.settings, {"files"}, std::nullopt}.save(state);
        const LocalOutcome o = command("status");
        EXPECT_EQ(o.code, 0) << c.name;
        // The Server line appears exactly when a host is expected. In the "both" case the
        // enrollment's host wins over the settings.
        EXPECT_EQ(o.out.find("Server: ") != std::string::npos, std::string(c.host) != "None") << c.name << o.out;
        if (std::string(c.host) != "None") {
            EXPECT_NE(o.out.find(std::string("Server: ") + c.host + "\n"), std::string::npos) << c.name << o.out;
        }
        const LocalOutcome json = run({"status", "--json", "--state-dir", state});
        const orvo::test::ProcessResult read = orvo::test::runProcess(
            {"/usr/bin/python3", "-c", "import json,sys; print(json.loads(sys.stdin.read())['server_host'])"}, json.out);
        EXPECT_EQ(read.out, std::string(c.host) + "\n") << c.name << json.out << read.err;
    }
}

// After the revoke wipe took the queue and its flag, status still says that
// and when the firm revoked this computer, until it is enrolled again.
TEST_F(LocalCommands, StatusRemembersARevocationPastTheWipe) {
    const std::string revokedDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";  // the one enroll() saves
    // One revocation record per case, plus whether this computer has been enrolled since. left
    // lists the wipe's steps still to do, in the order the record holds them.
    struct Case {
        const char* name;
        std::string recordedDevice;
        bool enrolledNow;
        const char* out;
        const char* json;  // revoked, revoked_at and wipe_left as Python prints them
        std::vector<std::string> left = {};  // the wipe's steps not done yet
    };
    // The third case records private_key, an unknown step, then credential. Status names the
    // credential before the device key, and drops the unknown step from both the text and the
    // JSON.
    const Case cases[] = {
        {"wiped", revokedDevice, false,
         "No local queue on this computer: the firm revoked this computer's enrollment and the queue was deleted.\n"
         "This computer's collector was revoked by the firm on 2026-03-04T05:06:07Z.\n"
         "Background agent: not running\n",
         "True 2026-03-04T05:06:07Z []"},
        {"wiped, its device not known", "", false,
         "No local queue on this computer: the firm revoked this computer's enrollment and the queue was deleted.\n"
         "This computer's collector was revoked by the firm on 2026-03-04T05:06:07Z.\n"
         "Background agent: not running\n",
         "True 2026-03-04T05:06:07Z []"},
        // What the wipe could not delete, named in both, in the steps' order;
        // a step the collector does not know is in neither.
        {"wiped but for the secrets", revokedDevice, false,
         "No local queue on this computer: the firm revoked this computer's enrollment and the queue was deleted.\n"
         "This computer's collector was revoked by the firm on 2026-03-04T05:06:07Z.\n"
         "Not yet deleted after the revocation: the credential, the device key; the collector deletes what is left at "
         "its next start that can\n"
         "Background agent: not running\n",
         "True 2026-03-04T05:06:07Z ['credential', 'private_key']", {"private_key", "unknown_step", "credential"}},
        {"enrolled again since", "7c9e6679-7425-40de-944b-e07fc1f90ae7", true, noQueue.c_str(), "False None []",
         {"credential"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(state);
        // A fresh, empty secret store per case, so an enrollment from an earlier case does not
        // carry over.
        secrets = std::make_shared<MemorySecretStore>();
        if (c.enrolledNow) enroll();
        RevocationRecord{c.recordedDevice, "2026-03-04T05:06:07Z", c.left}.save(state);
        const LocalOutcome o = command("status");
        EXPECT_EQ(o.code, 0) << c.name;
        EXPECT_EQ(o.out, c.out) << c.name;
        const LocalOutcome json = run({"status", "--json", "--state-dir", state});
        const orvo::test::ProcessResult read = orvo::test::runProcess(
            {"/usr/bin/python3", "-c",
             "import json,sys; d=json.loads(sys.stdin.read()); print(d['revoked'], d['revoked_at'], d['wipe_left'])"},
            json.out);
        EXPECT_EQ(read.out, std::string(c.json) + "\n") << c.name << json.out << read.err;
    }
    // The first date learned stays; a record someone else could have written is refused.
    RevocationRecord{"7c9e6679-7425-40de-944b-e07fc1f90ae7", "2026-05-05T00:00:00Z"}.save(state);
    EXPECT_EQ(RevocationRecord::load(state)->revokedAt, "2026-03-04T05:06:07Z");
    // Making the record group-writable is enough for status to refuse it and end with 1.
    fs::permissions(state + "/" + RevocationRecord::fileName, fs::perms::group_write, fs::perm_options::add);
    const LocalOutcome refused = command("status");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "orvo-collect: revocation.json in the state folder is not private (owner or mode); fix or "
                           "remove it\n");
}

TEST(StatusReport, SizesInHumanUnits) {
    // Decimal units of 1000 are used, with one decimal below 10 and none from 10 up. 999499 rounds
    // to 999 kB, but 999500 would round to 1000 kB, so it is shown as 1.0 MB. A single byte is "1
    // byte".
    const std::pair<std::int64_t, const char*> cases[] = {{0, "0 bytes"},     {1, "1 byte"},       {999, "999 bytes"},
                                                          {1000, "1.0 kB"},   {1500, "1.5 kB"},    {999499, "999 kB"},
                                                          {999500, "1.0 MB"}, {12345678, "12 MB"}, {3400000000, "3.4 GB"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(humanSize(bytes), text) << bytes;
}

// The last pass as the store records it, and a revocation, in words and for
// scripts: a pass is finished once all of its walk reached the firm (its
// freeze asked), not when the walk ends and uploads go on or were cut short.
TEST_F(LocalCommands, StatusSaysTheLastPassAndARevocation) {
    // text is compared with the end of the output. running holds the collector lock while status
    // runs, which is what separates "still sending" from "stopped".
    struct Case {
        const char* name;
        std::function<void(CollectorStore&)> setUp;
        const char* text;  // the lines after "Waiting in all"
        const char* json;  // finished, ended_at, sending, revoked as Python prints them
        bool running = false;  // a collector holds the state folder's lock
    };
    const Case cases[] = {
        {"finished", [](CollectorStore& s) {
             s.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
             s.completeWalk("w1", "2026-01-01T00:05:00Z");
             // The freeze time, not the walk's end, is what the text gives as the time the pass
             // finished. The JSON's ended_at stays the walk's end.
             s.requestFreeze("w1", "2026-01-01T00:06:00Z");
         },
         "Last pass: finished 2026-01-01T00:06:00Z\nNext pass: not known\n", "True 2026-01-01T00:05:00Z done False"},
        {"walked, still uploading", [](CollectorStore& s) {
             s.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
             s.completeWalk("w1", "2026-01-01T00:05:00Z");
         },
         "Last pass: walk finished 2026-01-01T00:05:00Z, still sending\nNext pass: not known\n",
         "False 2026-01-01T00:05:00Z under_way False", true},
        {"walked, killed during its uploads", [](CollectorStore& s) {
             s.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
             s.completeWalk("w1", "2026-01-01T00:05:00Z");
         },
         "Last pass: walk finished 2026-01-01T00:05:00Z, sending stopped before the end (the next run sends the "
         "rest)\nNext pass: not known\n",
         "False 2026-01-01T00:05:00Z stopped False"},
        {"a later walk left open", [](CollectorStore& s) {
             s.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
             s.completeWalk("w1", "2026-01-01T00:05:00Z");
             // A newer open walk makes the pass unfinished: ended_at is None, and sending is
             // absent, which l.get prints as None.
             s.beginWalk("w2", "full", std::nullopt, "2026-01-01T01:00:00Z");
         },
         "Last pass: started 2026-01-01T01:00:00Z, not finished (the items its walk lists are counted above once "
         "the walk ends)\nNext pass: not known\n",
         "False None None False"},
        {"revoked", [](CollectorStore& s) {
             s.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");
             s.completeWalk("w1", "2026-01-01T00:05:00Z");
             s.requestFreeze("w1", "2026-01-01T00:06:00Z");
             // The store marks the revocation without a date, so the text says revoked with no
             // "on" date.
             s.markRevoked();
         },
         "Last pass: finished 2026-01-01T00:06:00Z\nNext pass: not known\n", "True 2026-01-01T00:05:00Z done True"},
    };
    for (const Case& c : cases) {
        fs::remove_all(state);
        {
            CollectorStore store(queue);
            c.setUp(store);
        }
        // Holds either the lock or a report of who holds it. It stays in scope through this case's
        // status runs.
        std::optional<std::variant<CollectorLock, CollectorLock::HeldBy>> collecting;
        if (c.running) {
            collecting.emplace(CollectorLock::acquire(state));
            ASSERT_TRUE(std::holds_alternative<CollectorLock>(*collecting)) << c.name;
        }
        const LocalOutcome o = command("status");
        EXPECT_EQ(o.code, 0) << c.name;
        const std::string revoked = "This computer's collector was revoked by the firm.\n";
        // The revocation line must appear in the "revoked" case only.
        EXPECT_EQ(o.out.find(revoked) != std::string::npos, std::string(c.name) == "revoked") << c.name << o.out;
        EXPECT_TRUE(o.out.ends_with(c.text)) << c.name << o.out;
        const LocalOutcome json = run({"status", "--json", "--state-dir", state});
        const orvo::test::ProcessResult read = orvo::test::runProcess(
            {"/usr/bin/python3", "-c",
             "import json,sys; d=json.loads(sys.stdin.read()); l=d['last_pass']; "
             "print(l['finished'], l['ended_at'], l.get('sending'), d['revoked'])"},
            json.out);
        EXPECT_EQ(read.out, std::string(c.json) + "\n") << c.name << json.out << read.err;
    }
}

TEST(StatusReport, NextPassFromTheAgentsInterval) {
    struct Case {
        // An empty argument list means no agent runs. finished is when the pass ended, which can
        // be later than its walk's end.
        std::vector<std::string> arguments;  // none: no agent runs
        std::optional<std::string> ended;
        const char* next;
        std::optional<std::string> finished = std::nullopt;  // the pass's end, after its walk's
    };
    const Case cases[] = {
        {{"--agent"}, "2026-01-01T00:00:00Z", "2026-01-01T00:15:00Z"},  // the default interval
        {{"--agent", "--interval", "3600"}, "2026-01-01T00:00:00.250Z", "2026-01-01T01:00:00Z"},
        {{"--agent", "--interval", "30"}, "2026-01-01T00:00:00Z", "2026-01-01T00:15:00Z"},  // below 60: ignored
        {{"--agent", "--interval", "120", "--interval", "600"}, "2026-12-31T23:55:00Z", "2027-01-01T00:05:00Z"},
        {{"--agent"}, std::nullopt, "not known"},
        {{"--agent"}, "yesterday", "not known"},
        // A pass that sent long after its walk ended: counted from the pass's end.
        {{"--agent"}, "2026-01-01T10:29:22Z", "2026-01-01T10:45:56Z", "2026-01-01T10:30:56Z"},
    };
    for (const Case& c : cases) {
        StatusFacts facts;
        facts.agentInterval = AgentInterval::of(c.arguments);
        facts.lastPassEnded = c.ended;
        facts.lastPassFinished = c.finished;
        EXPECT_EQ(nextPassText(facts), c.next) << c.ended.value_or("none");
    }
    // With no agent interval at all, there is no next pass to give even though the last pass's end
    // is known.
    StatusFacts noAgent;
    noAgent.lastPassEnded = "2026-01-01T00:00:00Z";
    EXPECT_EQ(nextPassText(noAgent), "not known");
    // A revocation the store dates is said with its date.
    StatusFacts revoked;
    revoked.revoked = true;
    revoked.revokedAt = "2026-02-03T04:05:06Z";
    // A revocation the store dates leads the additions, with its date.
    EXPECT_TRUE(statusAdditions(revoked).starts_with(
        "This computer's collector was revoked by the firm on 2026-02-03T04:05:06Z.\n"));
}

TEST_F(LocalCommands, QueueThatCannotBeOpenedEndsWithOne) {
    enroll();
    fs::create_directories(fs::path(queue).parent_path());
    // 4096 bytes that are not a database. Owner-only read and write, so the privacy check passes
    // and it is opening that fails.
    test::writeFile(queue, std::string(4096, 'x'));  // not a database
    fs::permissions(queue, fs::perms::owner_read | fs::perms::owner_write);
    // Status, pause and resume all refuse the same way: exit 1, nothing on standard output, and
    // one line on standard error.
    for (const char* name : {"status", "pause", "resume"}) {
        const LocalOutcome o = command(name);
        EXPECT_EQ(o.code, 1) << name;
        EXPECT_EQ(o.out, "") << name;
        EXPECT_EQ(o.err, "orvo-collect: the local queue could not be opened\n") << name;
    }
    // A folder where the database file belongs is no private file of the state folder.
    fs::remove(queue);
    // A folder at the database's path fails the privacy check, before any attempt to open it.
    fs::create_directories(queue);
    const LocalOutcome o = command("status");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "orvo-collect: queue.sqlite in the state folder is not private (owner or mode); fix or remove it\n");
}

// A queue that opens but cannot be read at once is said as that, and status
// ends with 1: never counts read one by one, nor a queue read as empty.
TEST_F(LocalCommands, AQueueThatCannotBeReadAtOnceIsSaidAndEndsWithOne) {
    enroll();
    {
        CollectorStore store(queue);
        SourceOutput out;
        out.entries = {storeEntry("a")};
        store.beginWalk("w", "full", std::nullopt, "2026-01-01T00:00:00Z");
        store.recordSource("w", "files", out, "2026-01-01T00:00:01Z");
        store.completeWalk("w", "2026-01-01T00:00:02Z");
    }
    // The walks now fail when read (an integer overflow in SQLite).
    orvo::test::sqliteTool(queue, "DROP TABLE walks; CREATE VIEW walks AS SELECT abs(-9223372036854775808) AS walk_id;");
    // The text and the JSON form each print nothing on standard output. Standard error starts with
    // a log line and ends with the message that gives SQLite's error code.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status", "--state-dir", state}, {"status", "--json", "--state-dir", state}}) {
        const LocalOutcome o = run(args);
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_EQ(o.out, "") << args[1];
        EXPECT_TRUE(o.err.starts_with("status.queue_unread failure=")) << o.err;
        EXPECT_TRUE(o.err.ends_with("\norvo-collect: the local queue could not be read (SQLite error 1); nothing of "
                                    "it can be told now, try again\n"))
            << o.err;
    }
}

TEST_F(LocalCommands, PauseAndResumeNeedAnIdentity) {
    for (const char* name : {"pause", "resume"}) {
        // No --state-dir is given, so the default state folder under the home would be used; and
        // nothing has been enrolled.
        const LocalOutcome o = run({name, "--fixture", "--root", home});
        EXPECT_EQ(o.code, 1) << name;
        EXPECT_EQ(o.out, "") << name;
        EXPECT_EQ(o.err, "orvo-collect: this computer is not enrolled, so nothing is collecting\n") << name;
        // Nothing is made for a computer that collects nothing: no queue for
        // status to call "Collecting" afterwards.
        EXPECT_TRUE(fs::is_empty(home)) << name;
    }
    // The same is said after both refusals: no queue appeared.
    EXPECT_EQ(command("status").out, noQueue);
}

// "Collecting" only while something collects under an accepted scope.
TEST_F(LocalCommands, StatusSaysCollectingOnlyWhenSomethingCollects) {
    CollectorStore{queue};
    // The states are checked in sequence: not enrolled, then enrolled without a scope, then a
    // scope accepted with no agent, then a run holding the lock, then a firm pause.
    EXPECT_TRUE(command("status").out.starts_with("State: Not enrolled\nEnrolled: no\n"));
    enroll();
    EXPECT_TRUE(command("status").out.starts_with(
        "State: Not collecting: the firm's scope has not been accepted on this computer\nEnrolled: yes\n"))
        << command("status").out;
    CollectorStore(queue).setAcceptedScopeDigest("sha256:accepted");
    EXPECT_TRUE(command("status").out.starts_with(
        "State: Not collecting in the background (the background agent is not running)\nEnrolled: yes\n"))
        << command("status").out;
    // A one-shot run that holds the collector lock is collecting now.
    {
        // This process takes the lock itself, so status must name this process's id as the run in
        // progress.
        auto taken = CollectorLock::acquire(state);
        ASSERT_TRUE(std::holds_alternative<CollectorLock>(taken));
        EXPECT_TRUE(command("status").out.starts_with("State: Collecting (a run in progress, process " +
                                                      std::to_string(::getpid()) + ")\n"))
            << command("status").out;
    }
    // The lock was released when its block ended, so only the firm's pause is in play here.
    PauseController(std::make_shared<CollectorStore>(queue)).setFirmPause(true, std::nullopt);
    EXPECT_TRUE(command("status").out.starts_with("State: Paused by the firm\n")) << command("status").out;
}

// While collection is paused no pass comes, whatever the agent's interval:
// status names what holds it and until when, as the application says none.
TEST_F(LocalCommands, WhilePausedStatusSaysNoNextPassAndWhatHoldsIt) {
    enroll();
    {
        CollectorStore store(queue);
        store.setAcceptedScopeDigest("sha256:accepted");
        store.beginWalk("w", "full", std::nullopt, "2026-01-01T00:00:00Z");
        store.completeWalk("w", "2026-01-01T00:00:02Z");
    }
    // Each call builds a controller over a fresh store opened on the queue.
    const auto pause = [&] { return PauseController(std::make_shared<CollectorStore>(queue)); };
    struct Row {
        const char* name;
        std::function<void()> hold;
        const char* next;
    };
    // The rows are not undone between iterations, so the holds add up. By the third row the text
    // names this computer's pause and the portal's pause together.
    const Row rows[] = {
        {"by the firm", [&] { pause().setFirmPause(true, std::nullopt); },
         "none while the firm pauses collection, until the firm resumes it"},
        {"from the portal", [&] { pause().setPortalPause("p-1"); },
         "none while collection is paused from your portal, until you resume it there"},
        {"on this computer", [&] { ASSERT_EQ(command("pause").code, 0); },
         "none while collection is paused on this computer and from your portal, until you resume it "
         "(orvo-collect resume)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.hold();
        const std::string text = command("status").out;
        EXPECT_NE(text.find("Next pass: " + std::string(row.next) + "\n"), std::string::npos) << text;
        // In JSON, next_pass is null whenever collection is held, whatever the text gives instead.
        EXPECT_TRUE(JCS::parseText(run({"status", "--json", "--state-dir", state}).out).member("next_pass")->isNull());
    }
}

// A scope that waits for the custodian holds collection, whatever runs: status
// says so, and no next pass, until it is accepted; a start of the agent that
// failed is said with why, until an agent starts.
TEST_F(LocalCommands, StatusSaysAScopeThatWaitsAndWhyTheAgentCouldNotStart) {
    enroll();
    struct Row {
        const char* name;
        std::optional<std::string> accepted;
        const char* state;
        const char* next;
    };
    // The firm awaits version 2 with digest v2. A different accepted digest reads as a new scope,
    // none accepted reads as the first scope, and the same digest reads as a request to accept
    // again.
    const Row rows[] = {
        {"a new scope", "sha256:v1", "Waiting for you to accept the firm's new scope (version 2)",
         "none until you accept the firm's new scope (version 2)"},
        {"the first scope", std::nullopt, "Waiting for you to accept the firm's scope (version 2)",
         "none until you accept the firm's scope (version 2)"},
        {"the scope accepted before, asked for again", "sha256:v2",
         "Waiting for you to accept the firm's scope (version 2) again: the firm asks you to accept it once more",
         "none until you accept the firm's scope (version 2) again"},
    };
    {
        CollectorStore store(queue);
        store.beginWalk("w", "full", std::nullopt, "2026-01-01T00:00:00Z");
        store.completeWalk("w", "2026-01-01T00:00:02Z");
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            CollectorStore store(queue);
            store.setAcceptedScopeDigest(row.accepted);
            // The awaiting scope and the agent's failure to start are recorded afresh in each row,
            // after the accepted digest is set.
            store.recordScopeAwaiting({2, "sha256:v2"});
            store.recordAgentStartFailure("there are no settings for it on this computer yet");
        }
        const std::string text = command("status").out;
        EXPECT_TRUE(text.starts_with("State: " + std::string(row.state) + "\n")) << text;
        EXPECT_NE(text.find("Next pass: " + std::string(row.next) + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Background agent: not running (it could not start: there are no settings for it on this "
                            "computer yet)\n"),
                  std::string::npos)
            << text;
        const JSONValue json = JCS::parseText(run({"status", "--json", "--state-dir", state}).out);
        EXPECT_EQ(json.member("state")->asString(), row.state);
        EXPECT_EQ(*json.member("scope_awaiting"), JCS::parseText(R"({"digest":"sha256:v2","version":2})"));
        EXPECT_TRUE(json.member("next_pass")->isNull());
        EXPECT_EQ(json.member("agent_start_failure")->asString(), "there are no settings for it on this computer yet");
    }
    // Declined (in either program): said while it waits.
    ASSERT_TRUE(CollectorStore(queue).recordScopeDeclined("sha256:v2", "2026-01-03T00:00:00Z"));
    EXPECT_NE(command("status").out.find("Scope: you declined the firm's scope (version 2) on 2026-01-03T00:00:00Z; it "
                                         "still waits for your acceptance; nothing new is collected until you "
                                         "accept it"),
              std::string::npos)
        << command("status").out;
    EXPECT_EQ(JCS::parseText(run({"status", "--json", "--state-dir", state}).out).member("scope_declined_at")->asString(),
              "2026-01-03T00:00:00Z");
    // Accepted (by either program): collection no longer waits for it.
    CollectorStore(queue).recordScopeAcceptance("sha256:v2", {});
    const std::string text = command("status").out;
    EXPECT_TRUE(text.starts_with("State: Not collecting in the background (the background agent is not running)\n"))
        << text;
    EXPECT_NE(text.find("Next pass: not known\n"), std::string::npos) << text;
    EXPECT_TRUE(JCS::parseText(run({"status", "--json", "--state-dir", state}).out).member("scope_awaiting")->isNull());
}

TEST_F(LocalCommands, PauseTwiceThenResume) {
    enroll();
    // A second pause succeeds just like the first, with the same line and the same log on standard
    // error.
    for (int round = 0; round < 2; ++round) {
        const LocalOutcome o = command("pause");
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.out, pausedLine);
        EXPECT_EQ(o.err, "custodian.pause_state paused=1\n");
    }
    EXPECT_TRUE(command("status").out.starts_with("State: Paused on this computer\nEnrolled: yes\n"));
    {
        CollectorStore store(queue);
        // A shared pointer that does not own the store on the stack; its no-op deleter leaves the
        // store to this block. A pending change shows that the record for the firm was written.
        EXPECT_TRUE(PauseController(std::shared_ptr<CollectorStore>(&store, [](auto*) {})).pendingStateChange());
    }

    const LocalOutcome resumed = command("resume");
    EXPECT_EQ(resumed.code, 0);
    EXPECT_EQ(resumed.out, "Collection is resumed on this computer.\n");
    // The log reports this computer's flag, now cleared.
    EXPECT_EQ(resumed.err, "custodian.pause_state paused=0\n");
    // Resumed, but nothing collects here: no scope accepted, no agent.
    EXPECT_TRUE(command("status").out.starts_with("State: Not collecting: "));
}

// A running agent is told of a pause or resume at the terminal at once, as
// of one in the application, rather than at its next turn.
TEST_F(LocalCommands, PauseAndResumeTellARunningAgent) {
    enroll();
    // The first pause creates the state folder the notification center listens in, so it must come
    // before the center is made.
    ASSERT_EQ(command("pause").code, 0);  // makes the state folder the agent listens in
    const auto center = makeLinuxPlatform().makeNotificationCenter(state, CollectorLog());
    ASSERT_TRUE(center);
    std::atomic<int> told{0};
    // Counts state-change signals from another thread, hence the atomic.
    ASSERT_TRUE(observe(AgentSignal::stateChanged, *center, [&told] { ++told; }));
    ASSERT_EQ(command("resume").code, 0);
    // Each command must send exactly one signal. Waiting for 2 after the pause proves the resume's
    // signal was not counted twice.
    EXPECT_TRUE(orvo::test::eventually([&] { return told.load() == 1; }, std::chrono::seconds(30)));
    ASSERT_EQ(command("pause").code, 0);
    EXPECT_TRUE(orvo::test::eventually([&] { return told.load() == 2; }, std::chrono::seconds(30)));
}

TEST_F(LocalCommands, ResumeUnderAPortalPauseSaysSo) {
    enroll();
    ASSERT_EQ(command("pause").code, 0);
    PauseController(std::make_shared<CollectorStore>(queue)).setPortalPause("p-1");
    EXPECT_TRUE(command("status").out.starts_with("State: Paused on this computer and from your portal\n"));
    const LocalOutcome o = command("resume");
    EXPECT_EQ(o.code, 0);
    // Only this computer's pause is lifted, so the log reports paused=0 even though collection
    // stays paused from the portal.
    EXPECT_EQ(o.out, "Your pause on this computer is lifted, but collection stays paused from your portal; resume it there.\n");
    EXPECT_EQ(o.err, "custodian.pause_state paused=0\n");
    EXPECT_TRUE(command("status").out.starts_with("State: Paused from your portal\n"));
}

// A store whose pause flags cannot be written: the outcome line says so and
// the program still ends with 0.
TEST_F(LocalCommands, UnrecordedChangeIsToldAndEndsWithZero) {
    enroll();
    CollectorStore{queue};
    const auto freeze = [&] {
        // Makes every insert, update and delete on meta abort, so no pause flag can be written.
        orvo::test::sqliteTool(queue,
                         "CREATE TRIGGER no_insert BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'frozen'); END;"
                         "CREATE TRIGGER no_update BEFORE UPDATE ON meta BEGIN SELECT RAISE(ABORT, 'frozen'); END;"
                         "CREATE TRIGGER no_delete BEFORE DELETE ON meta BEGIN SELECT RAISE(ABORT, 'frozen'); END;");
    };
    freeze();
    // Nothing written: the flag is clear, so the line must not call it a pause.
    const LocalOutcome refused = command("pause");
    EXPECT_EQ(refused.code, 0);
    EXPECT_EQ(refused.out, "Could not pause collection; try again.\n");
    // The flag could not be set, so the log reports it clear and the outcome does not call it a
    // pause. The exit code is still 0.
    EXPECT_EQ(refused.err, "custodian.pause_state paused=0\n");

    // The flag written, but not the record for the firm: paused, told later.
    orvo::test::sqliteTool(queue,
                     "DROP TRIGGER no_insert; DROP TRIGGER no_update;"
                     "CREATE TRIGGER no_record BEFORE INSERT ON meta WHEN NEW.key = 'pending_state_change' "
                     "BEGIN SELECT RAISE(ABORT, 'frozen'); END;");
    const LocalOutcome paused = command("pause");
    EXPECT_EQ(paused.code, 0);
    EXPECT_EQ(paused.out, "Collection is paused on this computer; the firm will be told when it next connects.\n");
    EXPECT_EQ(paused.err, "custodian.pause_state paused=1\n");
    // Removes the remaining triggers and clears the pause flag, so the next pause starts from a
    // clear flag and fully succeeds.
    orvo::test::sqliteTool(queue,
                     "DROP TRIGGER no_record; DROP TRIGGER no_delete; DELETE FROM meta WHERE key = 'custodian_paused';");

    ASSERT_EQ(command("pause").out, pausedLine);
    freeze();
    // With every write to meta blocked again, the resume cannot clear the flag, so the log still
    // reports paused=1.
    const LocalOutcome resumed = command("resume");
    EXPECT_EQ(resumed.code, 0);
    EXPECT_EQ(resumed.out, "Could not record the resume; try again.\n");
    EXPECT_EQ(resumed.err, "custodian.pause_state paused=1\n");
}

// The program itself: no queue, a fresh queue, and pause under --fixture.
// A FIFO planted as the collector lock is refused like any other entry of the
// state folder that is not private, and status answers rather than waiting
// on it for ever (the child is given 10 seconds).
TEST_F(LocalCommands, StatusWithAFIFOAsTheLockAnswers) {
    CollectorStore{queue};
    // The state folder is made owner-only, so the folder itself passes the privacy check and only
    // the FIFO is refused.
    fs::permissions(state, fs::perms::owner_all);
    // An owner-only FIFO, mode 0600. It is still refused, because it is not a plain private file.
    ASSERT_EQ(::mkfifo((state + "/collector.lock").c_str(), 0600), 0);
    const orvo::test::ProcessResult r =
        orvo::test::runProcess({"timeout", "10", ORVO_COLLECT_BINARY, "status", "--state-dir", state});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err,
              "orvo-collect: collector.lock in the state folder is not private (owner or mode); fix or remove it\n");
}

TEST_F(LocalCommands, AsAProcess) {
    // Runs the built program as a child process; it is not given the fixture's in-memory secrets.
    const auto runBinary = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ORVO_COLLECT_BINARY);
        orvo::test::ProcessResult r = orvo::test::runProcess(args);
        // Other tests may run an agent of this same program meanwhile.
        const std::string running = "Background agent: running\n";
        if (const auto at = r.out.find(running); at != std::string::npos)
            r.out.replace(at, running.size(), "Background agent: not running\n");
        return r;
    };
    // Run as a process, status without a queue prints the same text as in-process, and creates no
    // state folder either.
    auto r = runBinary({"status", "--state-dir", state});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, noQueue);
    EXPECT_FALSE(fs::exists(state));

    CollectorStore{queue};
    // The built program prints, for a fresh queue, exactly the text the in-process run prints.
    r = runBinary({"status", "--fixture", "--root", home, "--state-dir", state});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, freshStatus);

    // Nothing was enrolled, so the program refuses to pause and ends with 1.
    r = runBinary({"pause", "--fixture", "--root", home, "--state-dir", state});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvo-collect: this computer is not enrolled, so nothing is collecting\n");
}

}  // namespace
}  // namespace orvo::collect
