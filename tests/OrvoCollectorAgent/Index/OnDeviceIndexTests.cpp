/*
 * Tests OnDeviceIndex, a SQLite file with an items table, an FTS5 body table and a parties table.
 * upsert, remove, retain and Batch write to it, and search reads it. Each write carries a clock
 * time, and freshAsOf reports the last write's time as UTC text. search parses the query with
 * FTSGrammar and accepts limits from 1 to 200. It filters by kind, path, party and date, ranks
 * text matches, and adds titles and snippets only when its third argument is true. Batch writes
 * its changes in one transaction and, on failure, retries them one by one.
 */
#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using Item = OnDeviceIndex::Item;
using Party = OnDeviceIndex::Party;

// Seconds count from the clock's epoch, which reads back as 1970 UTC. For example, at(200) gives
// "1970-01-01T00:03:20Z", since 200 s is 3 min 20 s.
OnDeviceIndex::Clock::time_point at(std::int64_t seconds) {
    return OnDeviceIndex::Clock::time_point(std::chrono::seconds(seconds));
}

// entryID is "e-" plus the path, which the ranking test checks on every hit. The title is the file
// name, so "/f/0" has the title "0".
Item file(std::string path, std::string text, std::optional<std::string> time = std::nullopt) {
    Item item;
    item.key = path;
    item.entryID = "e-" + path;
    item.kind = "file";
    item.provider = "fs";
    item.locator = path;
    item.title = fs::path(path).filename().string();
    item.primaryTime = std::move(time);
    item.size = 10;
    item.sha256 = std::string(64, 'f');
    item.text = std::move(text);
    return item;
}

// The kind is given as "Mail", with no entryID or time. Searches and retain see it as "mail".
Item mail(std::string key, std::vector<Party> from, std::vector<Party> to, std::string text = "hello") {
    Item item;
    item.key = key;
    item.kind = "Mail";
    item.provider = "apple_mail";
    item.locator = "message:" + key;
    item.from = std::move(from);
    item.to = std::move(to);
    item.text = std::move(text);
    return item;
}

std::vector<std::string> keys(const OnDeviceIndex::Result& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hits) out.push_back(h.key);
    return out;
}

std::set<std::string> keySet(const OnDeviceIndex::Result& r) {
    auto k = keys(r);
    return {k.begin(), k.end()};
}

// Each test gets its own temporary directory. The database goes in a "state" folder, which the
// first test checks is 0700. "/home/ana" is the home that "~" in path filters expands to.
class OnDeviceIndexTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = (dir / "state/index.sqlite").string();
    OnDeviceIndex index{path, std::string("/home/ana")};

    // 200 is the largest limit search accepts. false asks for no title or snippet.
    std::vector<std::string> search(const std::string& text, std::int64_t limit = 200) {
        return keys(index.search(text, limit, false));
    }
};

TEST_F(OnDeviceIndexTest, FilesArePrivateAndTheSchemaIsThere) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The database file is 0600 and its folder 0700. The WAL and shared-memory files are checked
    // only if a write has made them.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    index.upsert(file("/home/ana/a.txt", "alpha"), at(1));
    for (const char* suffix : {"-wal", "-shm"}) {
        if (::stat((path + suffix).c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
        }
    }
    EXPECT_EQ(index.db().columns("items"),
              (std::set<std::string>{"item_id", "key", "entry_id", "kind", "provider", "locator_n", "title",
                                     "primary_time", "size", "sha256"}));
    // The sqlite3 tool reads the body table's definition to show that its tokenizer folds
    // diacritics.
    auto r = test::runProcess({"sqlite3", path, "SELECT sql FROM sqlite_master WHERE name = 'body'"});
    EXPECT_NE(r.out.find("unicode61 remove_diacritics 2"), std::string::npos) << r.out << r.err;
    // Opening again keeps what was written.
    OnDeviceIndex again(path, std::nullopt);
    EXPECT_EQ(again.count(), 1);
    // This path lies under the database file itself, so its folder cannot be made and the
    // constructor throws.
    EXPECT_THROW(OnDeviceIndex((dir / "state/index.sqlite/x/y.sqlite").string(), std::nullopt), std::exception);
}

TEST_F(OnDeviceIndexTest, EmptyIndexAndLimits) {
    auto r = index.search("anything", 5, false);
    // With no items, the result equals a default Result and freshAsOf is empty.
    EXPECT_EQ(r, OnDeviceIndex::Result{});
    EXPECT_EQ(index.count(), 0);
    EXPECT_FALSE(index.freshAsOf());
    // Limits of 0, above 200 or negative are refused as "limit" even for "(((". That text is
    // refused on its own only when the limit is valid.
    for (std::int64_t limit : {0, 201, -1}) {
        try {
            index.search("(((", limit, false);
            ADD_FAILURE() << limit;
        } catch (const FTSGrammar::Refusal& refusal) {
            EXPECT_EQ(refusal, FTSGrammar::Refusal("limit", 0));
            EXPECT_EQ(refusal.code(), "limit");
        }
    }
    EXPECT_NO_THROW(index.search("a", 1, false));
    EXPECT_NO_THROW(index.search("a", 200, false));
    EXPECT_THROW(index.search("(((", 10, false), FTSGrammar::Refusal);
}

TEST_F(OnDeviceIndexTest, UpsertReplacesAndRemoveForgets) {
    index.upsert(mail("k", {{"a@x.org", "A"}}, {}, "first version"), at(100));
    // Upserting "k" again replaces its row, its body text and its parties. freshAsOf follows the
    // later at(200).
    index.upsert(mail("k", {{"b@y.org", "B"}}, {}, "second version"), at(200));
    EXPECT_EQ(index.db().query("SELECT count(*) FROM items")[0][0], SQLiteValue(1));
    EXPECT_EQ(index.db().query("SELECT count(*) FROM body")[0][0], SQLiteValue(1));
    EXPECT_EQ(index.db().query("SELECT address FROM parties"), (std::vector<SQLiteRow>{{SQLiteValue("b@y.org")}}));
    EXPECT_EQ(index.freshAsOf(), "1970-01-01T00:03:20Z");
    EXPECT_EQ(search("second"), std::vector<std::string>{"k"});
    EXPECT_TRUE(search("first").empty());
    // Kind and provider are stored lower case.
    EXPECT_EQ(search("kind:mail version"), std::vector<std::string>{"k"});

    // Removing an unknown key changes nothing. Removing "k" also drops its parties, but freshAsOf
    // keeps the last upsert's time.
    index.remove("never-indexed");
    EXPECT_EQ(index.count(), 1);
    index.remove("k");
    EXPECT_EQ(index.count(), 0);
    EXPECT_EQ(index.db().query("SELECT count(*) FROM parties")[0][0], SQLiteValue(0));
    EXPECT_EQ(index.freshAsOf(), "1970-01-01T00:03:20Z");
}

TEST_F(OnDeviceIndexTest, PartyFilters) {
    index.upsert(mail("m1", {{"Ana.Lopez@Example.COM", "Ana María LÓPEZ"}}, {{"bob@two@corp.io", std::nullopt}}), at(1));
    index.upsert(mail("m2", {{"zed@other.org", "Zed"}}, {{std::nullopt, "Ana"}}), at(1));
    EXPECT_EQ(index.db().query("SELECT domain FROM parties WHERE address = 'bob@two@corp.io'"),
              (std::vector<SQLiteRow>{{SQLiteValue("corp.io")}}));
    struct Case {
        std::string query;
        std::set<std::string> keys;
    };
    // Filters ignore case. An "@domain" value must equal the whole domain, so "@example" fails. A
    // bare word matches from the start, as "ana" finds "Ana María LÓPEZ", but not a later word
    // such as "maría". from and to must both hold on one item.
    const std::vector<Case> cases = {
        {"from:ana.lopez@example.com", {"m1"}},
        {"from:ANA.LOPEZ@EXAMPLE.COM", {"m1"}},
        {"from:@EXAMPLE.com", {"m1"}},
        {"from:@example", {}},
        {"from:ana", {"m1"}},
        {"from:\"ana maría l\"", {"m1"}},
        {"from:maría", {}},
        {"to:@corp.io", {"m1"}},
        {"to:@two@corp.io", {}},
        {"to:ana", {"m2"}},
        {"from:zed to:ana", {"m2"}},
        {"from:zed to:bob@two@corp.io", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(keySet(index.search(c.query, 50, false)), c.keys) << c.query;
}

TEST_F(OnDeviceIndexTest, PathFilterMatchesTheFolderAndBelowOnly) {
    index.upsert(file("/home/ana/Reports", "x"), at(1));
    index.upsert(file("/home/ana/Reports/q1.txt", "x"), at(1));
    index.upsert(file("/home/ana/Reports/sub/deep.txt", "x"), at(1));
    index.upsert(file("/home/ana/Reports-old/q0.txt", "x"), at(1));
    index.upsert(file("/home/ana/reportsX.txt", "x"), at(1));
    Item notAPath = mail("mail-1", {}, {}, "x");
    index.upsert(notAPath, at(1));
    Item photo = file("/home/ana/Reports/p.jpg", "x");
    photo.provider = "photokit";  // not a path provider: no normalised locator
    index.upsert(photo, at(1));
    // The folder and everything under it match. Siblings that share the prefix, the mail, and the
    // photokit item whose locator lies inside do not.
    const std::set<std::string> below = {"/home/ana/Reports", "/home/ana/Reports/q1.txt",
                                         "/home/ana/Reports/sub/deep.txt"};
    EXPECT_EQ(keySet(index.search("path:/home/ana/Reports", 50, false)), below);
    // The filter ignores case and a trailing slash, expands "~" to the home, and resolves ".",
    // ".." and "//" before comparing.
    EXPECT_EQ(keySet(index.search("path:/HOME/ANA/REPORTS/", 50, false)), below);
    EXPECT_EQ(keySet(index.search("path:~/reports", 50, false)), below);
    EXPECT_EQ(keySet(index.search("path:/home/ana/./Reports//sub/../sub", 50, false)),
              std::set<std::string>{"/home/ana/Reports/sub/deep.txt"});
    // "/" and relative paths select nothing.
    EXPECT_TRUE(index.search("path:/", 50, false).hits.empty());
    EXPECT_TRUE(index.search("path:relative/x", 50, false).hits.empty());

    OnDeviceIndex homeless(path, std::nullopt);
    // With no home, "~" cannot expand, so nothing matches.
    EXPECT_TRUE(homeless.search("path:~/Reports", 50, false).hits.empty());
}

TEST_F(OnDeviceIndexTest, FiltersOnlyListNewestFirstAndDatesCompareByDay) {
    index.upsert(file("/a", "x", "2024-03-01T00:00:00Z"), at(1));
    index.upsert(file("/b", "x", "2024-03-01T00:00:00.5Z"), at(1));
    index.upsert(file("/c", "x", "2024-02-29T23:59:59.999Z"), at(1));
    index.upsert(file("/d", "x", std::nullopt), at(1));
    index.upsert(file("/e", "x", "2024-03-02T08:00:00Z"), at(1));
    // A query of filters alone is not ranked. Hits run from the newest primary time, with untimed
    // items last, and no hit has a score.
    auto all = index.search("kind:file", 200, false);
    const auto order = keys(all);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], "/e");
    // "/a" and "/b" differ by half a second, and the test leaves their order open.
    EXPECT_EQ((std::set<std::string>{order[1], order[2]}), (std::set<std::string>{"/a", "/b"}));
    EXPECT_EQ(order[3], "/c");
    EXPECT_EQ(order[4], "/d");  // no time: last
    EXPECT_EQ(all.totalHits, 5);
    for (const auto& h : all.hits) EXPECT_FALSE(h.score);
    // after: includes the named day and before: excludes it. "/c", at the last millisecond of Feb
    // 29, falls before March 1. "/e", on March 2, is cut by before:2024-03-02.
    EXPECT_EQ(keySet(index.search("after:2024-03-01", 50, false)), (std::set<std::string>{"/a", "/b", "/e"}));
    EXPECT_EQ(keySet(index.search("before:2024-03-01", 50, false)), (std::set<std::string>{"/c"}));
    EXPECT_EQ(keySet(index.search("after:2024-03-01 before:2024-03-02", 50, false)),
              (std::set<std::string>{"/a", "/b"}));
}

TEST_F(OnDeviceIndexTest, RankingTruncationAndPreviews) {
    // Items 0, 50, 100, 150 and 200 also hold "needle". Each item is written at(i), so at(249)
    // makes freshAsOf 00:04:09.
    for (int i = 0; i < 250; ++i) {
        std::string text = "common filler words here";
        if (i % 50 == 0) text = "needle needle needle " + text;
        index.upsert(file("/f/" + std::to_string(i), text, "2024-01-01T00:00:00Z"), at(i));
    }
    // All 250 items match but the limit is 200. totalHits counts every match, truncated is set,
    // and hitRefs run from h1 to h200.
    auto r = index.search("common", 200, false);
    EXPECT_EQ(r.totalHits, 250);
    EXPECT_TRUE(r.truncated);
    ASSERT_EQ(r.hits.size(), 200u);
    EXPECT_EQ(r.hits.front().hitRef, "h1");
    EXPECT_EQ(r.hits.back().hitRef, "h200");
    EXPECT_EQ(r.freshAsOf, "1970-01-01T00:04:09Z");
    for (const auto& h : r.hits) {
        // Without previews, a text query still scores each hit but gives no title or snippet.
        EXPECT_FALSE(h.title);
        EXPECT_FALSE(h.snippet);
        EXPECT_TRUE(h.score);
        EXPECT_EQ(h.entryID, "e-" + h.key);
    }
    // The five needle items come first. A lower score ranks higher, and equal scores keep row-id
    // order, so "/f/0" leads and "/f/200" is fifth.
    auto best = index.search("needle OR common", 5, true);
    ASSERT_EQ(best.hits.size(), 5u);
    EXPECT_EQ(best.hits[0].key, "/f/0");  // the needle items score best, then by row id
    EXPECT_EQ(best.hits[4].key, "/f/200");
    EXPECT_LE(*best.hits[0].score, *best.hits[4].score);
    EXPECT_EQ(best.hits[0].title, "0");
    ASSERT_TRUE(best.hits[0].snippet);
    EXPECT_NE(best.hits[0].snippet->find("needle"), std::string::npos);

    // "/long" has the newest time, so a filters-only search with limit 1 returns it. Its preview
    // is only the body's first 240 characters, without the rest of the z run or " tail".
    index.upsert(file("/long", std::string(300, 'z') + " tail", "2030-01-01T00:00:00Z"), at(1000));
    auto preview = index.search("kind:file", 1, true);
    ASSERT_EQ(preview.hits.size(), 1u);
    EXPECT_EQ(preview.hits[0].snippet, std::string(240, 'z'));
}

TEST_F(OnDeviceIndexTest, QueryTextNeverReachesSQLOrFTSSyntax) {
    index.upsert(file("/1", "robert'); DROP TABLE items; -- students"), at(1));
    index.upsert(file("/2", "near the end col text"), at(1));
    // Quoted text is matched as words. The phrase holding SQL finds "/1". "NEAR(end col)" is a
    // phrase here, and "the" breaks it in "/2". A bare NEAR is a plain word.
    EXPECT_EQ(search("\"robert'); DROP TABLE items; --\""), std::vector<std::string>{"/1"});
    EXPECT_TRUE(search("\"NEAR(end col)\"").empty());
    EXPECT_EQ(search("NEAR"), std::vector<std::string>{"/2"});
    // Quotes inside filter values match nothing, and the count shows that both rows are still
    // there.
    EXPECT_TRUE(search("from:\"x' OR 1=1 --\"").empty());
    EXPECT_TRUE(search("kind:file path:\"/1' OR '1'='1\"").empty());
    EXPECT_EQ(index.count(), 2);
}

TEST_F(OnDeviceIndexTest, RetainKeepsWhatTheTestAccepts) {
    index.upsert(file("/keep", "x"), at(1));
    index.upsert(file("/drop", "x"), at(1));
    index.upsert(mail("m", {}, {}), at(1));
    // retain passes each item's key, kind and provider to the test, removes the items it rejects
    // and returns how many. The kind arrives as "mail", so the mail item is kept.
    const auto removed = index.retain([](const std::string& key, const std::string& kind, const std::string& provider) {
        return key == "/keep" || (kind == "mail" && provider == "apple_mail");
    });
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(index.count(), 2);
}

// A search of an expression alone ranks on the FTS5 table and reads only the
// items that can make the cut; its result is the joined statement's, also
// when scores tie across the limit and times are equal or missing.
TEST_F(OnDeviceIndexTest, ExpressionSearchEqualsTheJoinedStatement) {
    // Times repeat and include nulls, so many rows tie on score and time across each limit.
    const std::vector<std::optional<std::string>> times = {"2024-01-02T00:00:00Z", std::nullopt, "2024-01-02T00:00:00Z",
                                                           "2023-05-05T10:00:00Z", std::nullopt, "2025-07-07T07:07:07Z"};
    {
        OnDeviceIndex::Batch batch(index);
        // These changes are written when the batch leaves its block.
        for (int i = 0; i < 12; ++i) batch.upsert(file("/tie/" + std::to_string(i), "same tie words", times[i % 6]), at(1));
        for (int i = 0; i < 250; ++i)
            batch.upsert(file("/many/" + std::to_string(i), "word" + std::to_string(i % 7) + " common" +
                                                                 std::string(i % 5, ' ') + " common filler",
                              times[i % 6]),
                         at(1));
    }
    // Removing one tie item leaves a gap in the row ids.
    index.remove("/tie/3");
    for (const std::string q : {"tie", "same tie", "common", "common OR tie", "word3", "filler NOT word1", "nothing",
                                "comm*", "\"tie words\""}) {
        for (std::int64_t limit : {1, 2, 5, 200}) {
            // matchQuery compiles the joined statement, its count statement and the bindings.
            // Running them directly under the index's lock gives the result that search must equal
            // for every query and limit.
            const auto s = index.matchQuery(FTSGrammar::parse(q), limit, false);
            OnDeviceIndex::Result joined;
            {
                std::lock_guard guard(index.lock());
                joined = index.runQuery(s.statement, s.countStatement, s.bindings, false);
            }
            EXPECT_EQ(index.search(q, limit, false), joined) << q << " limit " << limit;
        }
    }
}

// A batch writes its changes in order in one transaction; a change that fails
// is undone alone: an item it would have replaced stays as it was, and the
// changes before and after it are written.
TEST_F(OnDeviceIndexTest, BatchUndoesOnlyTheChangeThatFails) {
    index.upsert(mail("refused-k", {{"old@x.org", "Old"}}, {}, "old version"), at(1));
    index.upsert(file("/gone", "leaving"), at(1));
    // The trigger aborts any insert whose key starts with "refused", so one change of the batch
    // fails.
    index.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.key LIKE 'refused%' "
                    "BEGIN SELECT RAISE(ABORT, 'no'); END");
    {
        OnDeviceIndex::Batch batch(index);
        batch.upsert(file("/a", "alpha"), at(5));
        batch.upsert(mail("refused-k", {{"new@x.org", "New"}}, {}, "new version"), at(6));
        batch.remove("/gone");
        batch.remove("/never-indexed");
        batch.upsert(file("/c", "gamma"), at(7));
        // "/a" is upserted twice in the batch, and its later text is what search finds.
        batch.upsert(file("/a", "alpha again"), at(8));
        batch.flush();
        EXPECT_EQ(batch.written(), 3);
    }
    // refused-k keeps its old text and party, and "/gone" is removed. freshAsOf is at(8), the time
    // of the last change.
    EXPECT_EQ(search("version"), std::vector<std::string>{"refused-k"});
    EXPECT_EQ(search("old"), std::vector<std::string>{"refused-k"});
    EXPECT_EQ(index.db().query("SELECT address FROM parties"), (std::vector<SQLiteRow>{{SQLiteValue("old@x.org")}}));
    EXPECT_TRUE(search("leaving").empty());
    EXPECT_EQ(search("again"), std::vector<std::string>{"/a"});
    EXPECT_EQ(search("gamma"), std::vector<std::string>{"/c"});
    EXPECT_EQ(index.count(), 3);
    EXPECT_EQ(index.freshAsOf(), "1970-01-01T00:00:08Z");

    // It writes by itself once enough changes wait, without being flushed.
    OnDeviceIndex::Batch batch(index);
    // Reaching maxChanges pending changes writes them without a flush call, as written() and
    // count() show at once.
    for (std::size_t i = 0; i < OnDeviceIndex::Batch::maxChanges; ++i)
        batch.upsert(file("/many/" + std::to_string(i), "many"), at(9));
    EXPECT_EQ(batch.written(), static_cast<std::int64_t>(OnDeviceIndex::Batch::maxChanges));
    EXPECT_EQ(index.count(), 3 + static_cast<std::int64_t>(OnDeviceIndex::Batch::maxChanges));
    EXPECT_EQ(index.freshAsOf(), "1970-01-01T00:00:09Z");

    // The freshness a whole batch leaves is that of its last item, as if each was written alone.
    {
        OnDeviceIndex::Batch ordered(index);
        ordered.upsert(file("/late", "late"), at(12));
        ordered.upsert(file("/early", "early"), at(11));
        ordered.remove("/late");
    }
    // Freshness follows the order of changes, not the largest time: at(12) then at(11) leaves
    // 00:00:11. The final remove leaves it unchanged.
    EXPECT_EQ(index.freshAsOf(), "1970-01-01T00:00:11Z");
    EXPECT_EQ(search("early"), std::vector<std::string>{"/early"});
    EXPECT_TRUE(search("late").empty());
}

// What the file refuses is told in the program's log: the batch that failed
// whole, then each change that failed alone, by the kind of failure.
TEST(OnDeviceIndexLog, ARefusedChangeIsToldAndTheOthersAreWritten) {
    test::TempDir dir;
    CapturingLogSink capture;
    // The index logs through the capture sink, so the failure reports can be read back in order.
    OnDeviceIndex index((dir / "index.sqlite").string(), std::string("/home/ana"), CollectorLog(capture.sink()));
    index.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.key LIKE 'refused%' "
                    "BEGIN SELECT RAISE(ABORT, 'no'); END");
    OnDeviceIndex::Batch batch(index);
    batch.upsert(file("/a", "alpha"), at(1));
    batch.upsert(file("refused-b", "beta"), at(2));
    batch.upsert(file("/c", "gamma"), at(3));
    batch.flush();
    EXPECT_EQ(batch.written(), 2);
    EXPECT_EQ(index.count(), 2);
    // There is one change_failed line, since only "refused-b" fails when the changes are retried
    // alone.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"index.batch_failed changes=3 failure=runtime_error",
                                                         "index.change_failed failure=runtime_error"}));
}

// A load of a few thousand pages stays in the log rather than being copied
// into the file at every flush (each copy two syncs, and the FTS5 pages that
// every flush rewrites copied again), and the whole index is read from it.
TEST_F(OnDeviceIndexTest, FlushesOfALoadAreNotCheckpointedOneByOne) {
    index.upsert(file("/first", "first"), at(1));
    // This checkpoint empties the log, so the file's size becomes a baseline that any later
    // checkpoint would change.
    index.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto fileSize = fs::file_size(path);
    std::string text;
    // 300 distinct words per body make each item write many FTS5 pages.
    for (int w = 0; w < 300; ++w) text += "word" + std::to_string(w) + " ";
    {
        OnDeviceIndex::Batch batch(index);
        for (int round = 0; round < 2; ++round)
            for (std::size_t i = 0; i < OnDeviceIndex::Batch::maxChanges; ++i)
                batch.upsert(file("/load/" + std::to_string(round) + "/" + std::to_string(i), text), at(2));
    }
    const auto logPages = static_cast<std::int64_t>(fs::file_size(path + "-wal") / 4096);
    EXPECT_GT(logPages, 1500);  // past SQLite's default of 1,000 pages, and in two flushes
    // The main file keeps its size, so no flush was copied into it.
    EXPECT_EQ(fs::file_size(path), fileSize);
    EXPECT_EQ(index.count(), 1 + 2 * static_cast<std::int64_t>(OnDeviceIndex::Batch::maxChanges));
    // Every load item holds "word299", and 200 is the limit's cap.
    EXPECT_EQ(search("word299").size(), 200u);
    // Reopened, it reads the same from the log.
    OnDeviceIndex again(path, std::nullopt);
    EXPECT_EQ(again.count(), index.count());
}

// The merge setting of a load is in the file's FTS5 settings, and an index
// made without it (or with another value) takes it at its next opening and
// keeps what it held.
TEST_F(OnDeviceIndexTest, TheLoadsMergeSettingIsKeptInTheFile) {
    // Runs the sqlite3 tool on a file and returns its automerge value, newline included.
    const auto setting = [](const std::string& file) {
        auto r = test::runProcess({"sqlite3", file, "SELECT v FROM body_config WHERE k = 'automerge'"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(setting(path), "8\n");
    const struct {
        std::string name;
        std::string change;  // made with the tool while no index is open
    } cases[] = {
        {"without", "DELETE FROM body_config WHERE k = 'automerge'"},
        {"other", "INSERT INTO body(body, rank) VALUES ('automerge', 2)"},
    };
    for (const auto& c : cases) {
        const std::string file = (dir / (c.name + ".sqlite")).string();
        // The index here is a temporary that closes at the end of this line, so the tool changes a
        // file no index holds open.
        OnDeviceIndex(file, std::nullopt).upsert(::orvo::file("/home/ana/" + c.name + ".txt", c.name + " words"), at(1));
        auto r = test::runProcess({"sqlite3", file, c.change});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(setting(file), "8\n") << c.name;
        OnDeviceIndex reopened(file, std::nullopt);
        // Reopening writes 8 back, and the item written before is still found.
        EXPECT_EQ(setting(file), "8\n") << c.name;
        EXPECT_EQ(keys(reopened.search(c.name, 10, false)), std::vector<std::string>{"/home/ana/" + c.name + ".txt"});
    }
}

// A change that finds the database full fails alone; the others of its batch
// are written all the same.
TEST_F(OnDeviceIndexTest, BatchSurvivesAFullDatabase) {
    index.upsert(file("/first", "first"), at(1));
    const auto pages = index.db().query("PRAGMA page_count").at(0).at(0).int64Value().value();
    // After one item, the database may grow only 40 more pages.
    index.db().exec("PRAGMA max_page_count = " + std::to_string(pages + 40));
    std::string huge;
    // About 1 MiB of distinct words is far more than 40 pages, so upserting "/huge" fails.
    for (int i = 0; huge.size() < (1u << 20); ++i) huge += "w" + std::to_string(i) + " ";
    OnDeviceIndex::Batch batch(index);
    batch.upsert(file("/small1", "small one"), at(2));
    batch.upsert(file("/huge", huge), at(3));
    batch.upsert(file("/small2", "small two"), at(4));
    batch.flush();
    EXPECT_EQ(batch.written(), 2);
    EXPECT_EQ(keySet(index.search("small", 10, false)), (std::set<std::string>{"/small1", "/small2"}));
    EXPECT_TRUE(search("w12345").empty());
    // The count of 3 is "/first" plus the two small items.
    EXPECT_EQ(index.count(), 3);
}

// The compiled MATCH texts, run by the sqlite3 tool against the same FTS5
// table, select the same rows as our search.
TEST_F(OnDeviceIndexTest, MatchTextsAgreeWithTheSqliteTool) {
    const std::vector<std::string> texts = {
        "Quarterly budget report for the board", "budget memo final draft", "memorandum of understanding",
        "café crème brûlée recipe",             "Cafe Creme notes",        "forecast: quarterly forecast numbers",
        "ANDROID phone backup",                  "say \"hi\" to everyone",  "日本 語 text",
        "memo final final"};
    for (std::size_t i = 0; i < texts.size(); ++i) index.upsert(file("/d/" + std::to_string(i), texts[i]), at(1));
    const std::vector<std::string> queries = {
        "budget",          "budget report",       "memo*",           "memo* NOT final",
        "\"quarterly forecast\" OR (memo* NOT final)", "cafe",      "CRÈME",           "ANDROID OR hi",
        "\"say \\\"hi\\\"\"", "日本",               "final NOT memo",  "(budget OR recipe) NOT (draft OR board)",
        "a b c NOT d NOT e", "quarterly forecast", "mem*"};
    for (const std::string& q : queries) {
        const FTSGrammar::Query query = FTSGrammar::parse(q);
        // match() gives the FTS5 text that FTSGrammar compiled, which the tool runs against the
        // same body table.
        const std::string match = *query.match();
        std::string literal;
        // Single quotes are doubled so the match text fits inside an SQL string literal.
        for (char c : match) literal += c == '\'' ? std::string("''") : std::string(1, c);
        const auto r = test::runProcess(
            {"sqlite3", path,
             "SELECT i.key FROM body JOIN items i ON i.item_id = body.rowid WHERE body MATCH '" + literal +
                 "' ORDER BY i.key"});
        ASSERT_EQ(r.exitCode, 0) << q << ": " << r.err;
        std::set<std::string> tool;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) tool.insert(line);
        // For every query, the tool's keys and search's keys must be the same set. The queries
        // cover prefixes, NOT, nested groups, escaped quotes, diacritics, case and CJK text.
        EXPECT_EQ(keySet(index.search(q, 200, false)), tool) << q << " -> " << match;
    }
}

}  // namespace
}  // namespace orvo
