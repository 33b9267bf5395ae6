// The file-event journal: recording batches, the stored plan, clearing it
// after a re-walk, and no change lost between the stream and the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "OrvoCollectorAgent/Runtime/FileEventJournal.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const FileEventFlags file = FileEventFlags::itemIsFile;
const FileEventFlags dir = FileEventFlags::itemIsDir;
const FileEventFlags mustScan = FileEventFlags::mustScanSubDirs;
const std::string docs = "/Users/a/Documents";
const std::string desk = "/Users/a/Desktop";

FileChange change(std::string path, FileEventFlags flags, std::uint64_t id) { return {std::move(path), flags, id}; }

class JournalTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path path = tmp / "queue.sqlite";
    // Each test gets a fresh SQLite file in its own temporary directory, so meta rows never carry
    // over between tests. The journal and the test helpers reach that same file through
    // store->path().
    std::shared_ptr<CollectorStore> store = std::make_shared<CollectorStore>(path.string());
    // The first root written with a trailing "/", as a scope may give it.
    FileEventJournal journal{store, {docs + "/", desk}};

    // Reads one meta row straight from the database file without going through the journal, so a
    // test sees the stored text rather than the decoded plan.
    std::optional<std::string> meta(const std::string& key) { return test::metaRow(store->path(), key); }
};

TEST_F(JournalTest, ScopeRootsLoseOneTrailingSlash) {
    EXPECT_EQ(journal.scopeRoots(), (std::vector<std::string>{docs, desk}));
    // Only one trailing slash is removed: "/a//" becomes "/a/", and "/" is kept as it is.
    EXPECT_EQ(FileEventJournal(store, {"/", "/a//", "/b"}).scopeRoots(), (std::vector<std::string>{"/", "/a/", "/b"}));
}

TEST_F(JournalTest, RecordingBatchesBuildsTheStoredPlan) {
    struct Step {
        const char* what;
        std::vector<FileChange> batch;
        bool changed;
        std::optional<RewalkPlan> plan;
        std::optional<std::uint64_t> lastID;
    };
    // The steps run in order against one journal, and each sees the state the earlier steps left.
    // For example, the Desktop event at id 12 adds desk to the plan, listed before docs in sorted
    // order, while the stored id stays at 30 from the step before.
    const std::vector<Step> steps = {
        {"a file names its folder", {change(docs + "/report.pdf", file, 10)}, true, RewalkPlan{false, {docs}}, 10},
        {"inside a pending folder adds nothing", {change(docs + "/Old", dir, 11)}, false, RewalkPlan{false, {docs}}, 11},
        {"outside the scope only raises the id", {change("/Users/a/Music/x.mp3", file, 30)}, false,
         RewalkPlan{false, {docs}}, 30},
        {"a lower id never lowers it", {change(desk + "/n.txt", file, 12)}, true, RewalkPlan{false, {desk, docs}}, 30},
        {"history markers are skipped", {change(desk + "/x", FileEventFlags::historyDone, 31)}, false,
         RewalkPlan{false, {desk, docs}}, 31},
        {"lost events: one full re-walk", {change("/", FileEventFlags{mustScan, FileEventFlags::kernelDropped}, 32)},
         true, RewalkPlan{true, {}}, 32},
        {"a full plan stays full", {change(docs + "/y", file, 33)}, false, RewalkPlan{true, {}}, 33},
    };
    // An empty batch reports no change and writes no fsevents rows, so a fresh journal has neither
    // a plan nor an id.
    EXPECT_FALSE(journal.record({}));
    EXPECT_EQ(journal.lastEventID(), std::nullopt);
    EXPECT_EQ(test::sqliteTool(path, "SELECT count(*) FROM meta WHERE key LIKE 'fsevents.%';"), "0\n");
    for (const auto& s : steps) {
        // record returns true only when the pending plan itself changed; steps that only raise the
        // last event id return false.
        EXPECT_EQ(journal.record(s.batch), s.changed) << s.what;
        EXPECT_EQ(journal.pendingPlan(), s.plan) << s.what;
        EXPECT_EQ(journal.lastEventID(), s.lastID) << s.what;
    }
    // The stored form: the flag, no roots, the id in decimal.
    EXPECT_EQ(test::sqliteTool(path, "SELECT key, value FROM meta WHERE key LIKE 'fsevents.%' ORDER BY key;"),
              "fsevents.full|1\nfsevents.last_event_id|33\n");
}

TEST_F(JournalTest, FoldersAndMustScanEvents) {
    struct Case {
        const char* what;
        std::vector<FileChange> batch;
        std::optional<RewalkPlan> plan;
    };
    const std::vector<Case> cases = {
        {"a folder event names the folder", {change(docs + "/Old", dir, 1)}, RewalkPlan{false, {docs + "/Old"}}},
        {"an enclosing folder replaces what it holds",
         {change(docs + "/X", dir, 1), change(docs, dir, 2)}, RewalkPlan{false, {docs}}},
        // Must-scan over a folder holding several scope roots: every one of them.
        {"must-scan over both roots", {change("/Users/a", mustScan, 1)}, RewalkPlan{false, {desk, docs}}},
        {"must-scan inside a root", {change(docs + "/deep/", mustScan, 1)}, RewalkPlan{false, {docs + "/deep"}}},
        {"trailing slash of the event path", {change(docs + "/", dir, 1)}, RewalkPlan{false, {docs}}},
        {"outside", {change("/Users/b/x", file, 1), change("/Users/b", mustScan, 2)}, std::nullopt},
    };
    // Both plan rows are cleared before each case so the plans do not build on each other. The id
    // row is left in place, which is harmless here because only the plan is compared.
    for (const auto& c : cases) {
        test::setMetaRow(store->path(), FileEventJournal::pendingKey, std::nullopt);
        test::setMetaRow(store->path(), FileEventJournal::fullKey, std::nullopt);
        journal.record(c.batch);
        EXPECT_EQ(journal.pendingPlan(), c.plan) << c.what;
    }
    // The stored list is standard JSON, as another reader decodes it.
    test::setMetaRow(store->path(), FileEventJournal::pendingKey, std::nullopt);
    // Must-scan on the parent of both roots stores them as a JSON array. python3's json module
    // then decodes that text, which shows the stored list is ordinary JSON.
    journal.record({change("/Users/a", mustScan, 3)});
    const auto decoded = test::runProcess({"/usr/bin/python3", "-c",
                                           "import json,sys; print(json.loads(sys.stdin.read()))"},
                                          meta(FileEventJournal::pendingKey).value_or(""));
    EXPECT_EQ(decoded.out, "['/Users/a/Desktop', '/Users/a/Documents']\n");
}

TEST_F(JournalTest, PastTwoHundredFiftySixFoldersThePlanBecomesFull) {
    std::vector<FileChange> batch;
    // The 256 distinct folders at ids 100 to 355 exactly fill the list without turning it full.
    for (int i = 0; i < 256; ++i) batch.push_back(change(docs + "/f" + std::to_string(i), dir, 100 + i));
    EXPECT_TRUE(journal.record(batch));
    ASSERT_TRUE(journal.pendingPlan());
    EXPECT_EQ(journal.pendingPlan()->roots.size(), 256u);
    // A file under an already pending folder (f3) changes nothing, although its id 400 is still
    // recorded.
    EXPECT_FALSE(journal.record({change(docs + "/f3/inner.txt", file, 400)}));
    // A 257th distinct root turns the plan full and drops the stored list.
    EXPECT_TRUE(journal.record({change(desk + "/f257", dir, 401)}));
    EXPECT_EQ(journal.pendingPlan(), (RewalkPlan{true, {}}));
    EXPECT_EQ(meta(FileEventJournal::pendingKey), std::nullopt);
    EXPECT_EQ(journal.lastEventID(), 401u);
}

TEST_F(JournalTest, NamesThatAreNotUTF8AreKeptAsAFullRewalkAndOthersRoundTripExactly) {
    // Decomposed "é", a quote, a backslash and a control character survive byte for byte.
    const std::string odd = docs + "/Cafe\xCC\x81 \"q\" back\\slash \x01";
    // The stored JSON has to escape the quote, the backslash and the 0x01 byte, then decode them
    // again, so that the root compares equal byte for byte.
    EXPECT_TRUE(journal.record({change(odd, dir, 1)}));
    EXPECT_EQ(journal.pendingPlan(), (RewalkPlan{false, {odd}}));
    // A folder name that is not UTF-8 cannot be written as JSON text.
    EXPECT_TRUE(journal.record({change(docs + "/bad\xFF", dir, 2)}));
    EXPECT_EQ(journal.pendingPlan(), (RewalkPlan{true, {}}));
}

TEST_F(JournalTest, StoredValuesThatDoNotDecode) {
    struct Case {
        std::optional<std::string> full, pending, lastID;
        std::optional<RewalkPlan> plan;
        std::optional<std::uint64_t> id;
    };
    // Each case writes all three rows and then reads them back. A list that is not an array of
    // strings reads as no plan, even when it is the empty array. An id must be plain decimal
    // digits within uint64: an empty value, a sign, a leading space or 2^64 are rejected, while
    // 2^64−1 and "007" (which reads as 7) are accepted. A full flag of "1" overrides the list, but
    // "0" and "true" both leave the plan partial.
    const std::vector<Case> cases = {
        {std::nullopt, "not json", "", std::nullopt, std::nullopt},
        {std::nullopt, "[1]", "abc", std::nullopt, std::nullopt},
        {std::nullopt, "[\"/a\",2]", "-1", std::nullopt, std::nullopt},
        {std::nullopt, "{\"a\":\"/a\"}", "+5", std::nullopt, std::nullopt},
        {std::nullopt, "[]", " 5", std::nullopt, std::nullopt},
        {"true", "[\"/a\"]", "18446744073709551616", RewalkPlan{false, {"/a"}}, std::nullopt},
        {"1", "[\"/a\"]", "18446744073709551615", RewalkPlan{true, {}}, 18446744073709551615u},
        {"0", "[\"/b\",\"/a\"]", "007", RewalkPlan{false, {"/b", "/a"}}, 7u},
    };
    for (const auto& c : cases) {
        test::setMetaRow(store->path(), FileEventJournal::fullKey, c.full);
        test::setMetaRow(store->path(), FileEventJournal::pendingKey, c.pending);
        test::setMetaRow(store->path(), FileEventJournal::lastEventIDKey, c.lastID);
        EXPECT_EQ(journal.pendingPlan(), c.plan) << c.pending.value_or("-");
        EXPECT_EQ(journal.lastEventID(), c.id) << c.lastID.value_or("-");
    }
    // An undecodable list reads as nothing pending and is replaced by the next batch.
    test::setMetaRow(store->path(), FileEventJournal::fullKey, std::nullopt);
    test::setMetaRow(store->path(), FileEventJournal::pendingKey, std::string("garbage"));
    test::setMetaRow(store->path(), FileEventJournal::lastEventIDKey, std::string("x"));
    // The next batch rewrites the list from scratch and replaces the bad id "x" with 9, so one
    // undecodable row does not block recording.
    EXPECT_TRUE(journal.record({change(desk + "/a.txt", file, 9)}));
    EXPECT_EQ(meta(FileEventJournal::pendingKey), "[\"/Users/a/Desktop\"]");
    EXPECT_EQ(journal.lastEventID(), 9u);
}

TEST_F(JournalTest, MarkRewalkedClearsWhatTheRewalkCovered) {
    struct Case {
        const char* what;
        RewalkPlan pending;
        bool newerEvents;  // recorded after the re-walk began
        bool full;
        std::vector<std::string> rewalked;
        std::optional<RewalkPlan> after;
    };
    // markRewalked(full, rewalked, before): if no event has arrived since `before`, the whole plan
    // is cleared, whatever was walked. If events have arrived, a partial plan loses only the roots
    // under a walked folder ("/a/x" is covered by "/a", and "/c" by "/c/"). A full plan survives
    // whenever there is news.
    const std::vector<Case> cases = {
        {"no news: the whole plan goes", RewalkPlan{false, {"/a", "/b"}}, false, false, {"/a"}, std::nullopt},
        {"no news after a full re-walk", RewalkPlan{true, {}}, false, true, {}, std::nullopt},
        {"news after a full re-walk: nothing changes", RewalkPlan{true, {}}, true, true, {}, RewalkPlan{true, {}}},
        {"news while the plan is full", RewalkPlan{true, {}}, true, false, {"/a"}, RewalkPlan{true, {}}},
        {"news: uncovered roots stay", RewalkPlan{false, {"/a/x", "/b", "/c"}}, true, false, {"/a", "/c/"},
         RewalkPlan{false, {"/b"}}},
        {"news: all covered", RewalkPlan{false, {"/a/x", "/b"}}, true, false, {"/"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The pending state is written straight into the rows, and the roots are encoded with the
        // same canonical JSON the journal stores.
        test::setMetaRow(store->path(), FileEventJournal::fullKey, c.pending.full ? std::optional<std::string>("1") : std::nullopt);
        test::setMetaRow(store->path(), FileEventJournal::pendingKey,
                       c.pending.roots.empty() ? std::nullopt
                                               : std::optional<std::string>(JCS::canonicalString(JSONValue::array(
                                                     JSONValue::Array(c.pending.roots.begin(), c.pending.roots.end())))));
        test::setMetaRow(store->path(), FileEventJournal::lastEventIDKey, std::string("50"));
        // `before` is the id as the re-walk starts (50). Writing 51 afterwards stands for an event
        // arriving during the walk.
        const auto before = journal.lastEventID();
        if (c.newerEvents) test::setMetaRow(store->path(), FileEventJournal::lastEventIDKey, std::string("51"));
        journal.markRewalked(c.full, c.rewalked, before);
        EXPECT_EQ(journal.pendingPlan(), c.after) << c.what;
        // The id is written back unchanged, never removed.
        EXPECT_EQ(journal.lastEventID(), c.newerEvents ? 51u : 50u) << c.what;
    }

    // Nothing ever recorded: both ids are none, so a plan is cleared.
    test::setMetaRow(store->path(), FileEventJournal::lastEventIDKey, std::nullopt);
    test::setMetaRow(store->path(), FileEventJournal::pendingKey, std::string("[\"/a\"]"));
    journal.markRewalked(false, {}, std::nullopt);
    EXPECT_EQ(journal.pendingPlan(), std::nullopt);
    EXPECT_EQ(journal.lastEventID(), std::nullopt);
}

TEST_F(JournalTest, StoreErrorsAreThrownWithTheLockReleased) {
    // Closing the store makes every journal call fail. Each call must throw SQLiteError with
    // SQLite's misuse code 21 and leave the store's mutex unlocked.
    store->close();
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"lastEventID", [&] { journal.lastEventID(); }},
        {"pendingPlan", [&] { journal.pendingPlan(); }},
        {"record", [&] { journal.record({change(docs + "/x", file, 1)}); }},
        {"markRewalked", [&] { journal.markRewalked(true, {}, std::nullopt); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name << " read a closed store";
        } catch (const SQLiteError& e) {
            EXPECT_EQ(e.code(), 21) << name;
        }
        // try_lock rather than lock, so that a lock left held fails the test instead of hanging
        // it.
        EXPECT_TRUE(store->lock().try_lock()) << name;
        store->lock().unlock();
    }
}

// The stream records batches on its own thread while the loop reads the plan,
// "re-walks" it and marks it: every folder ever recorded is re-walked after
// it was recorded, or is still pending at the end.
TEST_F(JournalTest, NoRecordedFolderIsLostBetweenTheStreamAndTheLoop) {
    constexpr int folders = 150;
    std::atomic<int> recorded{0};
    std::thread stream([&] {
        for (int i = 0; i < folders; ++i) {
            // Folder i is recorded with event id i + 1, so the ids run from 1 to 150.
            journal.record({change(docs + "/d" + std::to_string(i), dir, static_cast<std::uint64_t>(i + 1))});
            // recorded is set only after record returns, so once the loop sees 150, every record
            // call has finished.
            recorded = i + 1;
        }
    });
    std::set<std::string> walked;
    std::vector<std::string> all;
    for (int i = 0; i < folders; ++i) all.push_back(docs + "/d" + std::to_string(i));
    bool finished = false;
    while (!finished) {
        // finished is read before the pass and reset after any pass that found a plan. The loop
        // therefore ends only after a look that found nothing pending and began after all
        // recording was done.
        finished = recorded == folders;
        // The id is read before the plan, so an event landing between the two reads counts as
        // news, and markRewalked keeps whatever the pass did not cover.
        const auto before = journal.lastEventID();
        const auto plan = journal.pendingPlan();
        if (!plan) {
            std::this_thread::yield();
            continue;
        }
        if (plan->full) {
            // Folder i has the event id i + 1: a full pass covers every folder
            // recorded before it began.
            for (std::uint64_t i = 0; i < before.value_or(0); ++i) walked.insert(all[i]);
        } else {
            walked.insert(plan->roots.begin(), plan->roots.end());
        }
        // The pass is marked with exactly what it walked and the id read before it.
        journal.markRewalked(plan->full, plan->roots, before);
        finished = false;  // look once more after a pass
    }
    stream.join();
    const auto left = journal.pendingPlan();
    // Each folder must have been walked, or still be pending, either listed in the plan or covered
    // by a full plan.
    for (const auto& folder : all)
        EXPECT_TRUE(walked.contains(folder) || (left && (left->full || std::find(left->roots.begin(), left->roots.end(),
                                                                                   folder) != left->roots.end())))
            << folder;
    // The last event id is the largest id recorded, 150.
    EXPECT_EQ(journal.lastEventID(), static_cast<std::uint64_t>(folders));
}

}  // namespace
}  // namespace orvo
