/*
 * Tests FileLiveQueryLog, a JSON-lines log of live query events kept in a private file. The cases
 * cover: creating the file and its directories with owner-only modes; writing each entry as one
 * canonical line that an outside Node canonicalizer reproduces byte for byte; reading back while
 * skipping lines that do not decode; finding a query's hits in its latest answer; refusing
 * missing, linked or unwritable files; keeping lines whole under concurrent appends; rotating into
 * numbered parts that are read oldest first; answering replay checks from ids read once; and
 * ignoring parts that are not the user's private files.
 */
#include "OrvoCollectorKit/Live/LiveQueryLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits; if stat fails, the failure is recorded and the zeroed struct
// gives 0, which matches no expected mode.
unsigned modeOf(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// The path holds spaces and double quotes, so encoding must escape them; passing nullopt for size
// checks that an absent size stays absent through a round trip.
LiveIndexHit hit(std::string ref, std::optional<std::int64_t> size = 12) {
    return LiveIndexHit{std::move(ref), "/home/c/Docs/plan \"v2\".txt", "e-1", "file", "fs",
                        "2024-05-01T10:00:00.25Z", size, std::string(64, 'a')};
}

// Sets only the time, query id and event; every other field stays absent and must be left out of
// the line.
LiveQueryLogEntry entry(std::string queryID, std::string event) {
    LiveQueryLogEntry e;
    e.at = "2024-05-01T10:00:00.123Z";
    e.queryID = std::move(queryID);
    e.event = std::move(event);
    return e;
}

TEST(FileLiveQueryLog, OpeningMakesAPrivateEmptyFileAndKeepsAnExistingOne) {
    test::TempDir dir;
    const fs::path path = dir / "state/deeper/query-log.jsonl";
    // Neither the file nor its two parent directories exist yet, and opening creates all of them.
    FileLiveQueryLog log(path.string());
    EXPECT_EQ(log.url(), path.string());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    EXPECT_TRUE(log.entries().empty());

    const fs::path existing = dir / "existing.jsonl";
    test::writeFile(existing, "kept\n");
    ::chmod(existing.c_str(), 0640);
    // Opening an existing file neither truncates it nor changes its 0640 mode.
    FileLiveQueryLog again(existing.string());
    EXPECT_EQ(test::readFile(existing), "kept\n");
    EXPECT_EQ(modeOf(existing), 0640u);
    EXPECT_TRUE(again.entries().empty());  // the line does not decode

    test::writeFile(dir / "file", "x");
    // A path below a regular file cannot be created, so construction throws rather than giving a
    // log with no file.
    EXPECT_THROW(FileLiveQueryLog((dir / "file/sub/log.jsonl").string()), FileSystemError);
}

TEST(FileLiveQueryLog, LinesAreCanonicalWithAbsentFieldsLeftOut) {
    test::TempDir dir;
    FileLiveQueryLog log((dir / "query-log.jsonl").string());
    LiveQueryLogEntry refused = entry("q-1", "refused");
    refused.code = "paused";
    log.append(refused);
    LiveQueryLogEntry received = entry("q-2", "received");
    received.text = "budget\nreport \"x\" / \xC3\xA9\x01";
    received.authorName = "Ana";
    received.authorID = "u-9";
    received.auditID = "a-1";
    log.append(received);
    LiveQueryLogEntry answered = entry("q-2", "answered");
    answered.hitCount = 2;
    answered.hits = std::vector<LiveIndexHit>{hit("h1"), hit("h2", std::nullopt)};
    log.append(answered);

    const std::string text = test::readFile(dir / "query-log.jsonl");
    // Keys come in sorted order (at, code, event, queryID), and unset fields such as text are left
    // out rather than written as null.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "{\"at\":\"2024-05-01T10:00:00.123Z\",\"code\":\"paused\",\"event\":\"refused\",\"queryID\":\"q-1\"}");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_NE(text.find("budget\\nreport \\\"x\\\" / \xC3\xA9\\u0001"), std::string::npos);

    // npm's canonicalize writes every line exactly as we did.
    auto r = test::runProcess({"node", (test::peersDir() / "canonicalize.mjs").string()}, text, test::peersDir());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, text);

    // Decoding gives back entries equal to the ones appended, with absent fields still absent.
    const std::vector<LiveQueryLogEntry> back = log.entries();
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0], refused);
    EXPECT_EQ(back[1], received);
    EXPECT_EQ(back[2], answered);
    EXPECT_FALSE(back[0].text.has_value());
    EXPECT_FALSE(back[2].hits->at(1).size.has_value());
}

TEST(FileLiveQueryLog, ReadingSkipsWhatDoesNotDecode) {
    test::TempDir dir;
    const fs::path path = dir / "query-log.jsonl";
    FileLiveQueryLog log(path.string());
    // Only the first and last lines decode; the rest are blank, not JSON, lack a queryID, hold a
    // hit without its fields, or give hitCount as a string. The last line has no trailing newline
    // and is still read.
    test::writeFile(path,
                    "\n{\"at\":\"t\",\"event\":\"received\",\"queryID\":\"a\"}\n"
                    "not json\n"
                    "{\"at\":\"t\",\"event\":\"received\"}\n"
                    "{\"at\":\"t\",\"event\":\"answered\",\"queryID\":\"a\",\"hits\":[{\"hitRef\":\"h1\"}]}\n"
                    "{\"at\":\"t\",\"event\":\"received\",\"queryID\":\"a\",\"hitCount\":\"x\"}\n"
                    "\n\n"
                    "{\"at\":\"t\",\"event\":\"refused\",\"queryID\":\"b\",\"code\":\"paused\"}");
    const auto all = log.entries();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].queryID, "a");
    EXPECT_EQ(all[1].queryID, "b");
    EXPECT_TRUE(log.hasReceived("a"));
    EXPECT_FALSE(log.hasReceived("b"));  // refused without a "received" line
    // The answered line for "a" was skipped, so no hits are known for it.
    EXPECT_FALSE(log.hits("a").has_value());
}

TEST(FileLiveQueryLog, HitsComeFromTheLatestAnswer) {
    test::TempDir dir;
    FileLiveQueryLog log((dir / "query-log.jsonl").string());
    LiveQueryLogEntry first = entry("q", "answered");
    first.hits = std::vector<LiveIndexHit>{hit("h1")};
    LiveQueryLogEntry second = entry("q", "answered");
    second.hits = std::vector<LiveIndexHit>{hit("h7"), hit("h8")};
    LiveQueryLogEntry empty = entry("e", "answered");
    empty.hits = std::vector<LiveIndexHit>{};
    log.append(first);
    log.append(second);
    log.append(empty);
    log.append(entry("n", "answered"));
    // "q" has two answers, and the later one's hits win.
    EXPECT_EQ(log.hits("q"), second.hits);
    // An answer with an empty hit list gives an empty list; an answer with no hits field gives
    // none, as an unknown id does.
    EXPECT_EQ(log.hits("e"), std::vector<LiveIndexHit>{});
    EXPECT_FALSE(log.hits("n").has_value());
    EXPECT_FALSE(log.hits("zz").has_value());
}

TEST(FileLiveQueryLog, AMissingOrUnwritableFileRefuses) {
    test::TempDir dir;
    const fs::path path = dir / "query-log.jsonl";
    FileLiveQueryLog log(path.string());
    log.append(entry("q", "received"));
    fs::remove(path);
    // Append does not recreate a removed file: it throws, and the path stays absent.
    EXPECT_THROW(log.append(entry("q", "answered")), FileSystemError);
    EXPECT_FALSE(fs::exists(path));
    // entries throws on the missing file, while hasReceived and hits answer false and none.
    EXPECT_THROW(log.entries(), FileSystemError);
    EXPECT_FALSE(log.hasReceived("q"));
    EXPECT_FALSE(log.hits("q").has_value());

    // A log replaced by a link is not followed.
    test::writeFile(dir / "elsewhere", "");
    fs::create_symlink(dir / "elsewhere", path);
    // The path is now a link to another file; append refuses, and the link's target stays empty.
    EXPECT_THROW(log.append(entry("q", "received")), FileSystemError);
    EXPECT_EQ(test::readFile(dir / "elsewhere"), "");

    // An entry the strict encoder refuses is not written.
    fs::remove(path);
    FileLiveQueryLog fresh(path.string());
    LiveQueryLogEntry huge = entry("q", "answered");
    huge.hitCount = std::int64_t(1) << 60;
    EXPECT_ANY_THROW(fresh.append(huge));
    // The refusal comes before any byte is written, so no partial line is left behind.
    EXPECT_EQ(test::readFile(path), "");
}

TEST(FileLiveQueryLog, ConcurrentAppendsStayWholeLines) {
    test::TempDir dir;
    FileLiveQueryLog log((dir / "query-log.jsonl").string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                LiveQueryLogEntry e = entry("q" + std::to_string(t) + "-" + std::to_string(i), "received");
                e.text = std::string(300, 'x');
                log.append(e);
            }
        });
    for (auto& th : threads) th.join();
    // 4 threads × 50 appends = 200 entries; a torn or interleaved line would fail to decode and
    // lower the count.
    EXPECT_EQ(log.entries().size(), 200u);
}

TEST(FileLiveQueryLog, PastItsSizeTheLogRotatesIntoPartsThatStayReadable) {
    test::TempDir dir;
    const fs::path path = dir / "query-log.jsonl";
    // The second argument is the size past which the log rotates, 400 bytes here.
    FileLiveQueryLog log(path.string(), 400);
    for (int i = 0; i < 12; ++i) {
        LiveQueryLogEntry received = entry("q-" + std::to_string(i), "received");
        received.text = "budget";
        log.append(received);
        LiveQueryLogEntry answered = entry("q-" + std::to_string(i), "answered");
        answered.hits = std::vector<LiveIndexHit>{hit("h" + std::to_string(i))};
        log.append(answered);
        // Ids and answers written before and after each rotation stay known.
        EXPECT_TRUE(log.hasReceived("q-0"));
        EXPECT_EQ(log.hits("q-0"), (std::vector<LiveIndexHit>{hit("h0")}));
    }
    // Parts are numbered from 1, and the number goes before the extension.
    ASSERT_TRUE(fs::exists(liveQueryLogPart(path.string(), 1)));
    EXPECT_EQ(liveQueryLogPart(path.string(), 1), (dir / "query-log.1.jsonl").string());
    std::uint64_t parts = 0;
    // Walks consecutive part numbers from 1, stops at the first one missing, and checks that each
    // part is private and at most twice the rotation size.
    while (fs::exists(liveQueryLogPart(path.string(), parts + 1))) {
        const fs::path part = liveQueryLogPart(path.string(), ++parts);
        EXPECT_EQ(modeOf(part), 0600u);
        EXPECT_LE(fs::file_size(part), 400u + 400u);  // one line may start a part past the size
    }
    EXPECT_GE(parts, 3u);
    EXPECT_EQ(modeOf(path), 0600u);

    // Every reader sees every line, oldest first, across the parts.
    const std::vector<LiveQueryLogEntry> all = readLiveQueryLog(path.string());
    // 12 rounds × 2 entries = 24, and the received entry of round i sits at index 2i.
    ASSERT_EQ(all.size(), 24u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(all[2 * i].queryID, "q-" + std::to_string(i));
    EXPECT_EQ(log.entries(), all);

    // A restarted agent learns the ids of every part.
    FileLiveQueryLog again(path.string(), 400);
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(again.hasReceived("q-" + std::to_string(i)));
        EXPECT_EQ(again.hits("q-" + std::to_string(i)), (std::vector<LiveIndexHit>{hit("h" + std::to_string(i))}));
    }
}

TEST(FileLiveQueryLog, ReplayChecksUseTheIdsReadOnceNotARereadOfTheLog) {
    test::TempDir dir;
    const fs::path path = dir / "query-log.jsonl";
    FileLiveQueryLog log(path.string());
    log.append(entry("q-1", "received"));
    // received answers from an index of ids rather than rereading the file, as the rewrite below
    // shows.
    EXPECT_TRUE(log.received("q-1"));
    // The file changes behind the log's back: the index, read once, still answers.
    test::writeFile(path, "{\"at\":\"t\",\"event\":\"received\",\"queryID\":\"q-9\"}\n");
    EXPECT_TRUE(log.received("q-1"));
    EXPECT_FALSE(log.received("q-9"));
    log.append(entry("q-2", "received"));  // appends extend it
    EXPECT_TRUE(log.received("q-2"));

    // Until the log can be read, the check fails closed.
    FileLiveQueryLog other((dir / "other.jsonl").string());
    fs::remove(dir / "other.jsonl");
    EXPECT_THROW((void)other.received("q-1"), FileSystemError);
}

// A part of the log that is not this user's private file (a FIFO that would
// block, a link, a file others may write or that another account owns) is
// never read: its forged lines count for nothing, and the log goes on.
TEST(FileLiveQueryLog, APartThatIsNotPrivateIsNeverRead) {
    test::TempDir dir;
    const fs::path path = dir / "query-log.jsonl";
    const fs::path part = dir / "query-log.1.jsonl";
    {
        // Writes a well-formed line for q-forged into a separate file, to be planted as part 1 in
        // the ways below.
        FileLiveQueryLog forger((dir / "forged.jsonl").string());
        forger.append(entry("q-forged", "received"));
    }
    const std::string forged = test::readFile(dir / "forged.jsonl");
    enum class Plant { fifo, link, writable, stranger };
    // Each plant takes the part 1 path in turn, and a fresh log is opened on the main path each
    // time.
    for (const Plant plant : {Plant::fifo, Plant::link, Plant::writable, Plant::stranger}) {
        SCOPED_TRACE(static_cast<int>(plant));
        switch (plant) {
            case Plant::fifo: ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); break;
            // The link's target is the forged file itself, which has a private mode, so only the
            // link must cause the refusal.
            case Plant::link: fs::create_symlink(dir / "forged.jsonl", part); break;
            case Plant::writable:
                test::writeFile(part, forged);
                // The content is valid, but anyone may write the file.
                fs::permissions(part, fs::perms(0666));
                break;
            case Plant::stranger:
                // Changing the owner needs root; without it this plant is passed over, and the
                // skip at the end reports it.
                if (::geteuid() != 0) continue;
                test::writeFile(part, forged);
                ASSERT_EQ(::chown(part.c_str(), 54321, 54321), 0);
                break;
        }
        FileLiveQueryLog log(path.string());
        // With the planted part present, the log still appends and answers for its own id.
        log.append(entry("q-own", "received"));
        EXPECT_TRUE(log.received("q-own"));
        EXPECT_FALSE(log.received("q-forged"));
        for (const LiveQueryLogEntry& e : log.entries()) EXPECT_NE(e.queryID, "q-forged");
        // Removes the plant (for a link, only the link) and the main file, so the next plant
        // starts clean.
        fs::remove(part);
        fs::remove(path);
    }
    // The file behind the link was never written to.
    EXPECT_EQ(test::readFile(dir / "forged.jsonl"), forged);
    // The skip comes only after every other plant has run, so their checks still count.
    if (::geteuid() != 0) GTEST_SKIP() << "a part owned by another account needs root to make";
}

}  // namespace
}  // namespace orvo
