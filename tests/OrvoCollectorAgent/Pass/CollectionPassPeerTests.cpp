// The collection pass and its walk against the reference server: a walk
// resumed source by source, a walk on several threads and a live-query
// freeze, items that changed while read, each checked by the server's own
// record and verdicts.
#include "OrvoCollectorAgent/Pass/CollectionPass.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <utility>

#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "OrvoCollectorKit/Live/LiveQueryLog.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/UUIDv7.h"
#include "Platform/Linux/GMimeMboxReader.h"
#include "tests/OrvoCollectorAgent/Runtime/TransferFixture.h"
#include "tests/OrvoCollectorAgent/Pass/PassPeerFixture.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::pass {
namespace {

using namespace orvo::test;

// The store already holds an unfinished walk from an earlier process with only its "files" source
// recorded. The pass must resume that walk rather than start a new one, walk only the remaining
// sources, and send what the earlier walk recorded.
TEST(CollectionPassPeerTest, AWalkCutAfterItsFirstSourceResumesWithTheOthersAndSendsEveryEntry) {
    PassPeerFixture f;
    const std::string content = "walked before the cut";
    // Only early.txt goes into the earlier walk's record. late.txt exists on disk but must not be
    // listed, because "files" counts as done.
    const auto path = f.file("Documents/early.txt", content);
    f.file("Documents/late.txt", "walked after");

    // The walk of an earlier process recorded "files" and stopped.
    const std::string walkID = UUIDv7::now();
    // The walk record is begun as a "full" walk with no command, the same way the pass itself
    // would begin it. The walkID kept here is the one the resume event and the walk record are
    // later checked against.
    f.env.store->beginWalk(walkID, "full", std::nullopt, RFC3339::now());
    SourceOutput files;
    // As the walk records a file: with the stamp it was walked with.
    files.entries.push_back(walked(storeEntry(UUIDv7::now(), EntrySpec()
                                                                 .locator(path.string())
                                                                 .size(static_cast<std::int64_t>(content.size()))
                                                                 .sha256(StreamingHasher::oneShot(content))),
                                   path.string()));
    // Recording this one source is what makes the resume event report sources_done=1.
    f.env.store->recordSource(walkID, "files", files, RFC3339::now());

    // Mail has a store here, with nothing in it.
    std::filesystem::create_directories(f.home + "/Maildir/cur");
    f.withSources({"files", "mail", "no-such-kind"});
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_EQ(f.events("walk.resume"), std::vector<std::string>{"walk.resume walk=" + walkID + " sources_done=1"});
    // Files are not walked again: the late file is not listed.
    EXPECT_EQ(f.events("walk.source"),
              (std::vector<std::string>{"walk.source walk=" + walkID + " entries=0",
                                        "walk.source walk=" + walkID + " entries=0"}));
    const auto record = f.env.store->walk(walkID);
    ASSERT_TRUE(record);
    // A completion time on this same walkID shows the resumed walk was finished, not abandoned for
    // a fresh one.
    EXPECT_TRUE(record->completedAt);
    EXPECT_EQ(record->sourcesDone, (std::vector<std::string>{"files", "mail", "no-such-kind"}));
    // One item: only the entry recorded before the cut, since the late file was never walked.
    EXPECT_EQ(f.outLines().at(0), "Walked 1 item in 1 manifest part(s); 1 sent and verified by the server.");
    // A 200 from the control route for the content's digest means the server stores those bytes.
    EXPECT_EQ(f.server->request("GET", f.server->controlURL() + "/objects/" + StreamingHasher::oneShot(content)).status,
              200);
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

// The same tree is walked with 1, 2 and 8 file threads. The manifests sent must match entry for
// entry, and in the same order, apart from entry IDs.
TEST(CollectionPassPeerTest, AWalkOnSeveralThreadsSendsTheManifestOfAWalkOnOne) {
    PassPeerFixture f;
    // Sizes are i*53 % 3000 bytes. For example, i=0 gives an empty file and i=57 gives 21 bytes.
    // The files are spread over four folders d0 to d3, so the threads have several directories to
    // share.
    for (int i = 0; i < 90; ++i)
        f.file("Documents/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt",
               std::string(static_cast<std::size_t>(i * 53 % 3000), static_cast<char>('a' + i % 26)));
    f.file("Desktop/notes.md", "notes");
    // A relative symlink and a hard link to notes.md. Together with the 90 files and notes.md
    // itself they make the 93 entries expected below, so each link is listed as an entry of its
    // own.
    std::filesystem::create_symlink("notes.md", f.base / "home" / "Desktop" / "link");
    std::filesystem::create_hard_link(f.base / "home" / "Desktop" / "notes.md", f.base / "home" / "Desktop" / "again.md");
    // The server keeps every manifest body it received. Counting them first lets each call look
    // only at the part or parts its own pass sent.
    const auto manifestOn = [&f](std::size_t threads) {
        f.env.walkFileThreads = threads;
        const std::size_t before = f.manifestBodies().size();
        EXPECT_EQ(f.pass(), PassOutcome::finished) << threads << " threads";
        const auto bodies = f.manifestBodies();
        std::vector<std::string> entries;
        for (std::size_t i = before; i < bodies.size(); ++i) {
            for (JSONValue entry : bodies[i].member("entries")->asArray()) {
                // entry_id is minted anew by each pass, so it is removed before comparing; erase
                // returning true also proves the field was present. Canonical JCS text makes the
                // comparison exact byte for byte.
                EXPECT_TRUE(entry.asObject().erase("entry_id"));
                entries.push_back(JCS::canonicalString(entry));
            }
        }
        return entries;
    };
    const std::vector<std::string> one = manifestOn(1);
    ASSERT_EQ(one.size(), 93u);
    // Comparing the vectors checks order as well as content, so a multithreaded walk must keep the
    // one-thread order.
    for (std::size_t threads : {2u, 8u}) EXPECT_EQ(manifestOn(threads), one) << threads << " threads";
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

// A freeze driven by an answered live query. Only the hits' folders are walked, and only entries
// matching a hit are placed in the manifest.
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
    // The file hit carries 12 and the digest of "alpha budget", which is exactly the 12 bytes of
    // a.txt. The mail hit points at "message:9", which matches no walked entry, so two hits select
    // one entry.
    answered.hits = std::vector<LiveIndexHit>{
        LiveIndexHit{"h1", hitFile.string(), std::nullopt, "file", "fs", std::nullopt, 12,
                     CollectorDigest::sha256Hex(std::string("alpha budget"))},
        LiveIndexHit{"h2", "message:9", std::nullopt, "mail", "apple_mail", std::nullopt, std::nullopt, std::nullopt}};
    log->append(answered);

    const std::string command = UUIDv7::now();
    // The query ID passed last names which answered log record the freeze reads; the command ID is
    // kept on the walk record, as checked below.
    EXPECT_EQ(runPass(f.env, *f.scope, f.report, "live_query_freeze", command, std::nullopt, std::string("q-1")), PassOutcome::finished);
    EXPECT_TRUE(f.failedRequests().empty());
    const auto bodies = f.manifestBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(*bodies[0].member("kind"), JSONValue("live_query_freeze"));
    EXPECT_EQ(*bodies[0].member("live_query_id"), JSONValue("q-1"));
    const auto& entries = bodies[0].member("entries")->asArray();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(*entries[0].member("locator"), JSONValue(hitFile.string()));
    // The single selected entry is numbered from 0 within the part.
    EXPECT_EQ(*entries[0].member("ordinal"), JSONValue(0));
    EXPECT_EQ(f.events("live_freeze.selected"), std::vector<std::string>{"live_freeze.selected hits=2 entries=1"});

    // Only the hit's folder was walked, and only the files source.
    const std::string walkID = bodies[0].member("walk")->member("walk_id")->asString();
    EXPECT_EQ(f.env.store->walk(walkID)->kind, "live_query_freeze");
    EXPECT_EQ(f.env.store->walk(walkID)->commandID, command);
    // b.txt is walked because it shares the hit's folder, but it is not sent. c.txt on the Desktop
    // is never walked at all.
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

// The machine's real file system, with one file appended to just before it
// is read, its first `times` readings: the file changes after it was
// examined, while it is read, as a log or a mailbox being written does.
class AppendedWhileRead final : public FileSystemSource {
public:
    // reads is shared with every view made by beneath, so the limit of `times` appends counts
    // calls through all of them, not per root.
    AppendedWhileRead(std::shared_ptr<const FileSystemSource> real, std::string path, std::string added, int times,
                      std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0))
        : real_(std::move(real)), path_(std::move(path)), added_(std::move(added)), times_(times),
          reads_(std::move(reads)) {}

    // The listing, stat, plain read and xattr calls pass straight through; only hash and
    // readWalkedFile append.
    FileInfo stat(const std::string& path) const override { return real_->stat(path); }
    std::vector<std::string> listDirectory(const std::string& path) const override {
        return real_->listDirectory(path);
    }
    std::vector<ListedName> listDirectoryKinds(const std::string& path) const override {
        return real_->listDirectoryKinds(path);
    }
    Bytes readFile(const std::string& path, std::int64_t maxBytes) const override {
        return real_->readFile(path, maxBytes);
    }
    std::vector<Xattr> readXattrs(const std::string& path, const std::vector<std::string>& names) const override {
        return real_->readXattrs(path, names);
    }
    // The stamp is taken before appending and the real hashIfUnchanged is then asked to hash
    // against it. This is how the real source sees a file that changed after it was examined.
    HashOutcome hash(const std::string& path) const override {
        if (path != path_) return real_->hash(path);
        const auto examined = FileStamp::ofInfo(real_->stat(path));
        appendOnce();
        return real_->hashIfUnchanged(path, examined);
    }
    // The second look at the end of the walk comes through here without appending. With times=1,
    // that look finds the file settled.
    HashOutcome hashIfUnchanged(const std::string& path, const std::optional<FileStamp>& walked) const override {
        return real_->hashIfUnchanged(path, walked);
    }
    WalkedFile readWalkedFile(const std::string& path, const FileInfo& walked, std::int64_t leadingBytes,
                              const std::function<bool(const Bytes&)>& drop,
                              const std::vector<std::string>& xattrNames) const override {
        // The append happens before the real read, while `walked` still describes the file as it
        // was examined.
        if (path == path_) appendOnce();
        return real_->readWalkedFile(path, walked, leadingBytes, drop, xattrNames);
    }
    std::shared_ptr<const FileSystemSource> beneath(const std::string& root) const override {
        return std::make_shared<AppendedWhileRead>(real_->beneath(root), path_, added_, times_, reads_);
    }

private:
    // fetch_add returns the count before this call, so exactly the first `times` calls append. The
    // count is atomic because the walk may read on several threads.
    void appendOnce() const {
        if (reads_->fetch_add(1) < times_) std::ofstream(path_, std::ios::app) << added_;
    }

    std::shared_ptr<const FileSystemSource> real_;
    std::string path_;
    std::string added_;
    int times_;
    std::shared_ptr<std::atomic<int>> reads_;
};

// A file that changed while it was read is read once more at the end of the
// walk: sent when it has settled by then; else named as left out for this
// pass, and withheld as changing in the freeze request, which the server
// finds true.
TEST(CollectionPassPeerTest, AFileChangedWhileReadIsSentAfterASecondLookOrNamedAndWithheld) {
    struct Case {
        const char* name;
        int changes;
        bool sent;
    };
    // One change settles before the end-of-walk look. With 1000 changes the file is appended to on
    // practically every reading and never settles within the pass.
    for (const Case& c : {Case{"settled by the second look", 1, true}, Case{"still changing", 1000, false}}) {
        SCOPED_TRACE(c.name);
        PassPeerFixture f;
        f.file("Documents/a.txt", "alpha");
        const std::string log = f.file("Documents/log.txt", "first line\n").string();
        f.file("Desktop/d.txt", "delta");
        const auto real = f.env.machine.makeFileSystem;
        // reads is left to its default here, so each file system the factory makes starts its own
        // count at zero.
        f.env.machine.makeFileSystem = [real, log, times = c.changes] {
            return std::shared_ptr<FileSystemSource>(
                std::make_shared<AppendedWhileRead>(real(), log, "one more line\n", times));
        };

        EXPECT_EQ(f.pass(), PassOutcome::finished);
        // The log is read after the pass, so in the settled case this holds the bytes the server
        // should store.
        const std::string settled = readFile(log);
        const std::string freeze = c.sent ? "0" : "1";
        // The count changes the wording between "items" and "item": 0 and 3 take "items", 1 and 2
        // lines take "item" as written.
        std::vector<std::string> said{
            "Walked 3 items in 1 manifest part(s); " + std::string(c.sent ? "3" : "2") +
                " sent and verified by the server.",
            "Freeze requested: pending_confirmation. " + freeze + (c.sent ? " items" : " item") +
                " withheld; an attorney at the firm confirms the freeze."};
        // When the file is left out, its line comes between the walk summary and the freeze line.
        if (!c.sent)
            said.insert(said.begin() + 1,
                        "Left out, changed while being read (read again on the next pass): 1 item: " + log + ".");
        EXPECT_EQ(f.outLines(), said);
        EXPECT_EQ(f.server->request("GET", f.server->controlURL() + "/objects/" + StreamingHasher::oneShot(settled))
                      .status,
                  c.sent ? 200 : 404);

        const auto freezes = f.requests("snapshots");
        ASSERT_EQ(freezes.size(), 1u);
        // The recorded request's body_text wraps the freeze request under "body"; its withheld
        // list is what the server judges.
        const JSONValue body = *JCS::parseText(freezes[0].member("body_text")->asString()).member("body");
        const auto& withheld = body.member("withheld")->asArray();
        ASSERT_EQ(withheld.size(), c.sent ? 0u : 1u);
        if (!c.sent) {
            EXPECT_EQ(*withheld[0].member("reason"), JSONValue("unstable"));
            const auto listed = f.manifestBodies().at(0).member("entries")->asArray();
            // The withheld entry is matched by ID to a manifest entry, to show it is the log that
            // was listed and not some other item.
            const auto entry = std::find_if(listed.begin(), listed.end(), [&](const JSONValue& e) {
                return *e.member("entry_id") == *withheld[0].member("entry_id");
            });
            ASSERT_NE(entry, listed.end());
            EXPECT_EQ(*entry->member("locator"), JSONValue(log));
        }
        EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
    }
}

// A file appended to after the walk read it and before its upload: the
// upload finds it changed and withholds it; the pass's left-out lines name
// it, the freeze withholds it, and the queue's ledger (what status reads)
// names it too.
TEST(CollectionPassPeerTest, AFileAppendedToBeforeItIsSentIsNamedAndWithheld) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "alpha");
    const std::string log = f.file("Documents/log.txt", "first line\n").string();
    // The walk hands its recorded entries on before any upload begins.
    f.env.indexBatch = [log, appended = std::make_shared<bool>(false)](const std::vector<ManifestEntry>&,
                                                                        const std::map<std::string, std::string>&) {
        // std::exchange returns the old flag, so only the first batch appends; later batches
        // return at once.
        if (std::exchange(*appended, true)) return;
        std::ofstream(log, std::ios::app) << "one more line\n";
    };
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_EQ(f.outLines(),
              (std::vector<std::string>{
                  "Walked 2 items in 1 manifest part(s); 1 sent and verified by the server.",
                  "Left out, changed before it was sent (read again on the next pass): 1 item: " + log + ".",
                  "Freeze requested: pending_confirmation. 1 item withheld; an attorney at the firm confirms the "
                  "freeze."}));
    // With reason sourceChangedBeforeTransfer and a limit of 5, the ledger gives one item, named
    // by the log's path.
    EXPECT_EQ(f.env.store->itemsHeldBack(NotFrozenReason::sourceChangedBeforeTransfer, 5),
              (CollectorStore::HeldBackItems{1, {log}}));
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

// A mailbox a message is added to while it is read: the walk names it as
// changing (the freeze withholds it), and the next pass collects the new
// message with the rest.
TEST(CollectionPassPeerTest, AMailboxAppendedWhileReadIsNamedAndTheNextPassCollectsIt) {
    // The mail stores are built by a Python script, so the test skips where python3 is not
    // installed.
    if (!commandExists(python3())) GTEST_SKIP() << "python3 missing";
    PassPeerFixture f;
    const auto made = runProcess({python3(), (sourceDir() / "tests/support/make_mail_stores.py").string(), "many",
                                  f.base.string(), "3"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string mbox = f.home + "/mbox";
    const auto real = f.env.machine.makeFileSystem;
    // Unlike the earlier test, one counter is shared by every file system the factory makes. With
    // times=1, only the first pass's reading appends, and the second pass reads a mailbox that no
    // longer changes.
    f.env.machine.makeFileSystem = [real, mbox, reads = std::make_shared<std::atomic<int>>(0)] {
        return std::shared_ptr<FileSystemSource>(std::make_shared<AppendedWhileRead>(
            real(), mbox,
            "From late@example.com Tue Jun  4 11:00:00 2024\nFrom: late@example.com\nSubject: Late\n"
            "Date: Tue, 4 Jun 2024 11:00:00 +0000\n\nwritten while the mailbox was read\n\n",
            1, reads));
    };
    // The mbox is parsed with the GMime reader, so the added message is read as a message of its
    // own.
    f.env.machine.mboxReader = std::make_shared<GMimeMboxReader>();
    f.withSources({"mail"});

    EXPECT_EQ(f.pass(), PassOutcome::finished);
    const auto first = f.outLines();
    // The fixture's scope names files too, which mail alone leaves out.
    const std::string filesLeftOut =
        "Not collected by this run (the firm's scope names them; add them with --sources): files";
    // The first pass walks four items: the three messages sent, plus the mailbox itself, which is
    // withheld as changing.
    ASSERT_EQ(first.size(), 4u) << f.out.str();
    EXPECT_EQ(first[0], "Walked 4 items in 1 manifest part(s); 3 sent and verified by the server.");
    EXPECT_TRUE(first[1].starts_with("Left out, changed while being read (read again on the next pass): 1 item: "))
        << first[1];
    EXPECT_TRUE(first[1].ends_with("mbox.")) << first[1];
    EXPECT_EQ(first[2], filesLeftOut);
    EXPECT_EQ(first[3], "Freeze requested: pending_confirmation. 1 item withheld; an attorney at the firm confirms "
                        "the freeze.");

    // Clearing the stream makes outLines hold only the second pass's lines.
    f.out.str("");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    // Five items are now walked: the three earlier messages, the late message and the mailbox. The
    // earlier three are settled as held, not sent again.
    EXPECT_EQ(f.outLines(), (std::vector<std::string>{
                                // The three sent before are held already: the new message and the mailbox are sent.
                                "Walked 5 items in 1 manifest part(s); 2 sent and verified by the server, 3 already "
                                "held by the firm.",
                                filesLeftOut,
                                "Freeze requested: pending_confirmation. 0 items withheld; an attorney at the firm "
                                "confirms the freeze."}));
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

}  // namespace
}  // namespace orvo::pass
