// What `status` says was sent, as the program itself against the reference
// server: each item of this computer once, by what the firm holds of it,
// whatever walks were killed or not yet frozen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "tests/orvo_collect/AgentChild.h"
#include "tests/orvo_collect/KillHarness.h"
#include "tests/support/ThrowawayUser.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Files, every hundredth with a text of its own and the rest empty (the
// server verifies an empty item by its declaration, with no upload: the
// reference server takes a few uploads a second on a busy machine).
void writeFiles(const fs::path& folder, const std::string& tag, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i)
        writeFile(folder / (tag + "-" + std::to_string(i) + ".txt"),
                  i % 100 == 0 ? tag + " item " + std::to_string(i) + "\n" : std::string());
}

ProcessResult status(const KillHarness& h, bool json) {
    std::vector<std::string> argv{collectProgram, "status", "--root", h.root().string(), "--state-dir",
                                  (h.home.path / "state").string()};
    if (json) argv.push_back("--json");
    return runProcess(argv);
}

// A member of status --json's "items", read by an independent JSON reader.
long long jsonItems(const KillHarness& h, const std::string& name) {
    const ProcessResult json = status(h, true);
    const ProcessResult r = runProcess(
        {"/usr/bin/python3", "-c", "import json,sys; print(int(json.loads(sys.argv[1])['items'][sys.argv[2]]))",
         json.out, name});
    if (r.exitCode != 0) throw std::runtime_error("no items." + name + " in " + json.out + r.err);
    return std::stoll(r.out);
}

// 2,000 items verified and frozen; the next pass, with 2,000 new files, is
// killed while it walks (its rows of the 2,000 still hashed, those of the
// first walk pruned). Status, in words and for scripts, still says the
// 2,000 are sent, and counts none of the unfinished walk's items as waiting
// (never a part of them) while it says the walk is not finished; the next
// run sends the rest and says the firm already held the 2,000, and status
// then counts every item once.
TEST(ItemLedgerProcess, ItemsVerifiedStaySentAfterAPassKilledDuringItsWalk) {
    KillHarness h("orvo-ledger");
    h.startServer({}, killHarnessLimits(1000));
    writeFiles(h.root() / "first", "first", 2000);
    const ProcessResult first = runProcess(h.enrollingArgv());
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_EQ(h.countOf("items_verified"), 2000);
    ASSERT_EQ(h.countOf("freezes_requested"), 1);

    writeFiles(h.root() / "second", "second", 2000);
    const KilledRun killed = h.runUntil(h.argv(), KillPoint{"staging.swept", 1, SIGKILL, 100ms});
    ASSERT_TRUE(killed.ended) << killed.output;
    ASSERT_EQ(h.queueCount("SELECT COUNT(*) FROM walks WHERE completed_at IS NULL"), 1)
        << "the pass was not killed during its walk\n" << killed.output;

    const ProcessResult words = status(h, false);
    EXPECT_EQ(words.exitCode, 0) << words.err;
    EXPECT_TRUE(contains(words.out, "\nSent to the firm: 2000 items on this computer that the firm holds\n"
                                    "Waiting in all: 0 items, 0 bytes\n"))
        << words.out;
    EXPECT_TRUE(contains(words.out, "\nWaiting T1: 0 items, 0 bytes\nWaiting T2: 0 items, 0 bytes\n"
                                    "Waiting T3: 0 items, 0 bytes\n"))
        << words.out;
    EXPECT_TRUE(contains(words.out, ", not finished (the items its walk lists are counted above once the walk ends)\n"))
        << words.out;
    EXPECT_EQ(jsonItems(h, "sent"), 2000);
    EXPECT_EQ(jsonItems(h, "waiting"), 0);

    const ProcessResult rest = h.runToEnd(3);
    ASSERT_EQ(rest.exitCode, 0) << rest.out << rest.err;
    // The 20 new texts are uploaded; the 20 sent before are held already (and empty items need no upload).
    EXPECT_TRUE(contains(rest.out, "Walked 4000 items in 4 manifest part(s); 20 sent and verified by the server, 20 "
                                   "already held by the firm."))
        << rest.out;
    EXPECT_TRUE(contains(status(h, false).out,
                         "\nSent to the firm: 4000 items on this computer that the firm holds\nWaiting in all: 0 items, "
                         "0 bytes\n"))
        << status(h, false).out;
    EXPECT_EQ(jsonItems(h, "sent"), 4000);
    EXPECT_EQ(h.wireFailures(), "");
}

// As a custodian's own account: three files whose names differ only in a
// byte that is not UTF-8, the middle one unreadable to the account, beside an
// ordinary one. Each is an item of its own: the firm holds the three it could
// read, status counts them sent and the fourth held back; the run names it as
// its name is shown (U+FFFD for the byte).
TEST(ItemLedgerProcess, FilesWhoseNamesDifferInAByteThatIsNotUTF8AreItemsOfTheirOwn) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path root = user.home() / "root";
    const fs::path state = user.home() / "state";
    fs::create_directories(root);
    writeFile(root / "bad\xfd.txt", "first\n");
    writeFile(root / "bad\xfe.txt", "unreadable\n");
    writeFile(root / "bad\xff.txt", "third\n");
    writeFile(root / "good.txt", "good\n");
    for (const fs::path& p : {root, root / "bad\xfd.txt", root / "bad\xfe.txt", root / "bad\xff.txt", root / "good.txt"})
        user.own(p);
    fs::permissions(root / "bad\xfe.txt", fs::perms::none, fs::perm_options::replace);

    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/root"]}],)"
                     R"("excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    const ProcessResult run = runProcess(user.as({collectProgram, "--root", root.string(), "--state-dir",
                                                  state.string(), "--server", server.baseURL(), "--enroll",
                                                  server.mintEnrollmentLink(), "--ack-scope-digest",
                                                  server.scopeDigest()}));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string unreadable = "Left out, could not be read: " + root.string() + "/bad\xef\xbf\xbd.txt.";
    EXPECT_TRUE(contains(run.out, "\n" + unreadable + "\n")) << run.out;

    const ProcessResult words =
        runProcess(user.as({collectProgram, "status", "--root", root.string(), "--state-dir", state.string()}));
    EXPECT_EQ(words.exitCode, 0) << words.err;
    EXPECT_TRUE(contains(words.out, "\nSent to the firm: 3 items on this computer that the firm holds\n")) << words.out;
    EXPECT_TRUE(contains(words.out, "\nHeld back: unreadable (1)\n")) << words.out;
    const ProcessResult json = runProcess(
        user.as({collectProgram, "status", "--root", root.string(), "--state-dir", state.string(), "--json"}));
    const ProcessResult sent = runProcess(
        {"/usr/bin/python3", "-c", "import json,sys; print(int(json.loads(sys.argv[1])['items']['sent']))", json.out});
    EXPECT_EQ(sent.out, "3\n") << json.out << sent.err;
}

// As a custodian's own account: a one-shot run is killed during its walk
// (a large file keeps the walk going past its staging sweep), and from then
// on only the background agent runs, whose passes are "delta". Its first
// pass finishes the killed walk: every item verified, the walk frozen, and
// status and the heartbeat's queue say nothing waits.
TEST(ItemLedgerProcess, TheAgentFinishesTheWalkOfAOneShotRunKilledDuringIt) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path root = user.home() / "root";
    const fs::path state = user.home() / "state";
    fs::create_directories(root);
    user.own(root);
    for (int i = 0; i < 12; ++i) {
        writeFile(root / ("note" + std::to_string(i) + ".txt"), "note " + std::to_string(i) + " of the matter\n");
        user.own(root / ("note" + std::to_string(i) + ".txt"));
    }
    writeFile(root / "large.bin", std::string(16 * 1024 * 1024, 'x'));
    user.own(root / "large.bin");

    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/root"]}],)"
                     R"("excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    const std::vector<std::string> common{collectProgram, "--root", root.string(), "--state-dir", state.string(),
                                          "--server", server.baseURL()};
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = common;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    const auto queueSays = [&](const std::string& sql) {
        return runProcess(user.as({"/usr/bin/sqlite3", "-batch", (state / "queue.sqlite").string(), sql})).out;
    };
    const auto serverCount = [&](const std::string& name) {
        return JCS::parseText(server.counts()).member(name)->asInt();
    };

    // The one-shot run, killed as soon as its walk has begun.
    std::vector<std::string> oneShot{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    for (const std::string& arg :
         with({"--enroll", server.mintEnrollmentLink(), "--ack-scope-digest", server.scopeDigest()}))
        oneShot.push_back(arg);
    std::string killedOutput;
    {
        ChildProcess child(user.as(oneShot));
        bool killed = false;
        while (const auto line = child.readLine(60s)) {
            killedOutput += *line + "\n";
            if (line->rfind("staging.swept ", 0) == 0) {
                ::kill(child.pid(), SIGKILL);
                killed = true;
                break;
            }
        }
        child.stop();
        ASSERT_TRUE(killed) << killedOutput;
    }
    const std::string killedWalk = queueSays("SELECT walk_id FROM walks WHERE completed_at IS NULL;");
    ASSERT_EQ(queueSays("SELECT COUNT(*) FROM walks;"), "1\n") << killedOutput;
    ASSERT_FALSE(killedWalk.empty()) << "the run was not killed during its walk\n" << killedOutput;

    TempDir logs;
    AgentChild agent(user.as(with({"--daemon", "--interval", "3600"})), logs.path());
    const std::string walkID = killedWalk.substr(0, killedWalk.size() - 1);
    // The last heartbeat's last walk and queue.
    const auto lastHeartbeatQueue = [&] {
        std::string last;
        const JSONValue recorded = JCS::parseText(server.recordedRequests("heartbeat"));
        for (const auto& r : recorded.member("requests")->asArray()) {
            if (r.member("status")->asInt() != 200) continue;
            const JSONValue body = JCS::parseText(r.member("body_text")->asString());
            const JSONValue* walk = body.member("last_walk");
            const JSONValue* queue = body.member("queue");
            last = (walk ? walk->member("walk_id")->asString() : "") + " " +
                   (queue ? JCS::canonicalString(*queue) : "");
        }
        return last;
    };
    // Composed once the walk was finished, and after its items were verified.
    const std::string nothingWaits =
        walkID + R"( {"T1":{"bytes":0,"items":0},"T2":{"bytes":0,"items":0},"T3":{"bytes":0,"items":0}})";
    EXPECT_TRUE(eventually(
        [&] {
            return queueSays("SELECT COUNT(*) FROM walks WHERE completed_at IS NULL OR walk_id NOT IN "
                             "(SELECT walk_id FROM walk_freezes);") == "0\n" &&
                   serverCount("items_missing") == 0 && lastHeartbeatQueue() == nothingWaits;
        },
        180s, 200ms))
        << agent.log() << server.counts() << lastHeartbeatQueue();
    EXPECT_TRUE(contains(agent.log(), "walk.resume walk=" + walkID + " "))
        << agent.log();
    EXPECT_EQ(serverCount("items_verified"), 13);
    EXPECT_EQ(queueSays("SELECT COUNT(*) FROM entries WHERE state IN ('hashed', 'declared', 'uploaded');"), "0\n");

    const ProcessResult words =
        runProcess(user.as({collectProgram, "status", "--root", root.string(), "--state-dir", state.string()}));
    EXPECT_EQ(words.exitCode, 0) << words.err;
    EXPECT_TRUE(contains(words.out, "\nWaiting T1: 0 items, 0 bytes\nWaiting T2: 0 items, 0 bytes\n"
                                    "Waiting T3: 0 items, 0 bytes\n"))
        << words.out;
    EXPECT_TRUE(contains(words.out, "\nSent to the firm: 13 items on this computer that the firm holds\n"
                                    "Waiting in all: 0 items, 0 bytes\n"))
        << words.out;
    EXPECT_FALSE(contains(words.out, "  hashed:")) << words.out;
    EXPECT_EQ(agent.exitCode(), std::nullopt) << agent.log();
}

// As a custodian's own account: three messages of ~/Maildir and a file sent,
// then the Maildir's "cur" made unreadable to the account for one pass. The
// walk names the folder it could not read: status counts the three messages
// apart, held by the firm, as could not be read, never as gone, and none of
// them as sent on this computer.
TEST(ItemLedgerProcess, MessagesOfAMaildirFolderThatCouldNotBeReadAreHeldApartAsUnreadable) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path root = user.home() / "root";
    const fs::path state = user.home() / "state";
    const fs::path maildir = user.home() / "Maildir";
    for (const fs::path& folder : {root, maildir / "cur", maildir / "new", maildir / "tmp"}) fs::create_directories(folder);
    writeFile(root / "notes.txt", "notes\n");
    for (int i = 1; i <= 3; ++i)
        writeFile(maildir / "cur" / ("170000000" + std::to_string(i) + ".M" + std::to_string(i) + "P1.host:2,S"),
                  "From: a@example.org\r\nTo: b@example.org\r\nSubject: Message " + std::to_string(i) +
                      "\r\nDate: Mon, 3 Jun 2024 09:0" + std::to_string(i) + ":00 +0000\r\nMessage-ID: <" +
                      std::to_string(i) + "@example.org>\r\n\r\nBody " + std::to_string(i) + "\r\n");
    for (const auto& entry : fs::recursive_directory_iterator(user.home())) user.own(entry.path());

    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/root"]},)"
                     R"({"provider":"apple_mail"}],"excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    const std::vector<std::string> common{collectProgram, "--root", root.string(), "--state-dir", state.string(),
                                          "--server", server.baseURL(), "--sources", "files,mail"};
    std::vector<std::string> enrolling = common;
    for (const std::string& arg : {std::string("--enroll"), server.mintEnrollmentLink(), std::string("--ack-scope-digest"),
                                   server.scopeDigest()})
        enrolling.push_back(arg);
    const ProcessResult first = runProcess(user.as(enrolling));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const auto words = [&] {
        return runProcess(user.as({collectProgram, "status", "--root", root.string(), "--state-dir", state.string()}));
    };
    ASSERT_TRUE(contains(words().out, "\nSent to the firm: 4 items on this computer that the firm holds\n"))
        << first.out << words().out;

    fs::permissions(maildir / "cur", fs::perms::none, fs::perm_options::replace);
    const ProcessResult second = runProcess(user.as(common));
    fs::permissions(maildir / "cur", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(contains(second.out, "Left out, could not be read: " + (maildir / "cur").string())) << second.out;
    EXPECT_FALSE(contains(second.out, "no longer where")) << second.out;
    const ProcessResult after = words();
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_TRUE(contains(after.out, "\nSent to the firm: 1 item on this computer that the firm holds\n"
                                    "Also held by the firm, not listed by the last walk: 3 items (3 could not be read: "))
        << after.out;
    EXPECT_FALSE(contains(after.out, "no longer where")) << after.out;
}

// As a custodian's own account: files and Maildir messages sent, then, for
// one pass, a Maildir folder made unreadable (.Archive at 0600), the scope's
// window moved past the files of 2020, and a file of 2020 and a message
// deleted. None is said gone: the archived messages are held apart as could
// not be read, the files outside the window and the deleted ones as not
// found by the last walk; only what it listed is sent on this computer.
// (Before, all five of them were said gone, and then the archived ones as a
// folder not read whole.)
TEST(ItemLedgerProcess, ItemsTheWalkCouldNotSeeAreHeldApartByTheReasonItRecorded) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path root = user.home() / "root";
    const fs::path state = user.home() / "state";
    const fs::path maildir = user.home() / "Maildir";
    const fs::path archive = maildir / ".Archive";
    for (const fs::path& folder : {root, maildir / "cur", maildir / "new", maildir / "tmp", archive / "cur",
                                   archive / "new", archive / "tmp"})
        fs::create_directories(folder);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 6);  // about 2020
    for (int i = 1; i <= 3; ++i) {
        writeFile(root / ("old-" + std::to_string(i) + ".txt"), "old " + std::to_string(i) + "\n");
        fs::last_write_time(root / ("old-" + std::to_string(i) + ".txt"), old);
    }
    writeFile(root / "new.txt", "new\n");
    const auto message = [](const fs::path& folder, int i) {
        writeFile(folder / ("178000000" + std::to_string(i) + ".M" + std::to_string(i) + "P1.host:2,S"),
                  "From: a@example.org\r\nTo: b@example.org\r\nSubject: Message " + std::to_string(i) +
                      "\r\nDate: Mon, 1 Jun 2026 09:0" + std::to_string(i) + ":00 +0000\r\nMessage-ID: <" +
                      std::to_string(i) + "@example.org>\r\n\r\nBody " + std::to_string(i) + "\r\n");
    };
    for (int i = 1; i <= 2; ++i) message(maildir / "cur", i);
    for (int i = 3; i <= 5; ++i) message(archive / "cur", i);
    for (const auto& entry : fs::recursive_directory_iterator(user.home())) user.own(entry.path());

    const auto scope = [](int version, const char* start) {
        return R"({"scope":{"version":)" + std::to_string(version) +
               R"(,"document":{"version":)" + std::to_string(version) +
               R"(,"sources":[{"provider":"fs","roots":["~/root"]},{"provider":"apple_mail"}],"excludes":[],)"
               R"("date_range":{"start":")" + start + R"(","end":"2099-12-31"}}}})";
    };
    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(scope(1, "2019-01-01"));
    const std::vector<std::string> common{collectProgram, "--root", root.string(), "--state-dir", state.string(),
                                          "--server", server.baseURL(), "--sources", "files,mail"};
    std::vector<std::string> enrolling = common;
    for (const std::string& arg : {std::string("--enroll"), server.mintEnrollmentLink(), std::string("--ack-scope-digest"),
                                   server.scopeDigest()})
        enrolling.push_back(arg);
    const ProcessResult first = runProcess(user.as(enrolling));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const auto words = [&] {
        return runProcess(user.as({collectProgram, "status", "--root", root.string(), "--state-dir", state.string()}));
    };
    ASSERT_TRUE(contains(words().out, "\nSent to the firm: 9 items on this computer that the firm holds\n"))
        << first.out << words().out;

    server.configure(scope(2, "2026-01-01"));
    fs::permissions(archive, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::remove(root / "old-1.txt");
    fs::remove(maildir / "cur" / "1780000001.M1P1.host:2,S");
    std::vector<std::string> second = common;
    second.push_back("--ack-scope-digest");
    second.push_back(server.scopeDigest());
    const ProcessResult run = runProcess(user.as(second));
    fs::permissions(archive, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const ProcessResult after = words();
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_TRUE(contains(after.out, "\nSent to the firm: 2 items on this computer that the firm holds\n"
                                    "Also held by the firm, not listed by the last walk: 7 items (3 could not be read: "))
        << run.out << after.out;
    EXPECT_TRUE(contains(after.out, "; 4 not found by the last walk)\n")) << after.out;
    EXPECT_FALSE(contains(run.out + after.out, "no longer where")) << run.out << after.out;
    EXPECT_FALSE(contains(run.out + after.out, "no longer on this computer")) << run.out << after.out;
}

// As a custodian's own account: ~/mbox of three messages and a file sent.
// Then the queue is made as an earlier release left it (its messages under
// their byte offsets in the file): the next pass lists them under their
// Message-IDs, and nothing is said gone, counted twice or sent again. Then
// the first message is removed from the file (a client's delete and
// compaction): exactly that one is held apart, not found by the last
// walk (never said gone); the two others, now at other offsets, stay sent. (Before, the two
// others were said gone and the removed one's offset named another.)
TEST(ItemLedgerProcess, MboxMessagesKeepTheirItemsWhenTheFileIsRewrittenOrTheQueueIsOfAnEarlierRelease) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path root = user.home() / "root";
    const fs::path state = user.home() / "state";
    fs::create_directories(root);
    writeFile(root / "notes.txt", "notes\n");
    // Of different lengths, so that no message moves to where another was.
    std::vector<std::string> messages;
    std::map<std::string, std::string> earlierLocators;  // the locator now -> the earlier release's
    std::string mbox;
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        earlierLocators["mail:mbox/<m" + n + "@example.org>"] = "mail:mbox/" + std::to_string(mbox.size());
        messages.push_back("From a@example.org Mon Jun  3 09:00:00 2024\nFrom: a@example.org\nTo: b@example.org\n"
                           "Subject: Message " + n + "\nDate: Mon, 3 Jun 2024 09:0" + n +
                           ":00 +0000\nMessage-ID: <m" + n + "@example.org>\n\nBody " + n + std::string(20 * i, '.') +
                           "\n\n");
        mbox += messages.back();
    }
    writeFile(user.home() / "mbox", mbox);
    for (const auto& entry : fs::recursive_directory_iterator(user.home())) user.own(entry.path());

    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/root"]},)"
                     R"({"provider":"apple_mail"}],"excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    const std::vector<std::string> common{collectProgram, "--root", root.string(), "--state-dir", state.string(),
                                          "--server", server.baseURL(), "--sources", "files,mail"};
    std::vector<std::string> enrolling = common;
    for (const std::string& arg : {std::string("--enroll"), server.mintEnrollmentLink(), std::string("--ack-scope-digest"),
                                   server.scopeDigest()})
        enrolling.push_back(arg);
    const ProcessResult first = runProcess(user.as(enrolling));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const auto words = [&] {
        return runProcess(user.as({collectProgram, "status", "--root", root.string(), "--state-dir", state.string()}));
    };
    const auto uploads = [&] { return JCS::parseText(server.counts()).member("uploads_verified")->asInt(); };
    // The three messages, the mbox file and the file.
    ASSERT_TRUE(contains(words().out, "\nSent to the firm: 5 items on this computer that the firm holds\n"))
        << first.out << words().out;
    const auto uploadedFirst = uploads();

    // The earlier release's locators, in the ledger and the entries.
    std::string mapping = "{";
    for (const auto& [now, earlier] : earlierLocators)
        mapping += (mapping.size() > 1 ? "," : "") + std::string("\"") + now + "\":\"" + earlier + "\"";
    mapping += "}";
    const ProcessResult rewound = runProcess(user.as(
        {"/usr/bin/python3", "-c",
         "import json, sqlite3, sys\n"
         "db = sqlite3.connect(sys.argv[1])\n"
         "moved = 0\n"
         "for now, earlier in json.loads(sys.argv[2]).items():\n"
         "    moved += db.execute(\"UPDATE items SET locator = ?, item_key = provider || char(10) || ? WHERE locator = ?\",\n"
         "                        (earlier, earlier, now)).rowcount\n"
         "    db.execute(\"UPDATE entries SET item_key = 'apple_mail' || char(10) || ?,\"\n"
         "               \" entry_json = replace(entry_json, json_quote(?), json_quote(?))\"\n"
         "               \" WHERE item_key = 'apple_mail' || char(10) || ?\", (earlier, now, earlier, now))\n"
         // The earlier release knew nothing of this release's mark.
         "db.execute(\"DELETE FROM meta WHERE key = 'mail_offset_keys_through_walk'\")\n"
         "db.commit()\n"
         "print(moved)\n",
         (state / "queue.sqlite").string(), mapping}));
    ASSERT_EQ(rewound.exitCode, 0) << rewound.err;
    EXPECT_EQ(rewound.out, "3\n");

    const ProcessResult upgraded = runProcess(user.as(common));
    ASSERT_EQ(upgraded.exitCode, 0) << upgraded.out << upgraded.err;
    const ProcessResult afterUpgrade = words();
    EXPECT_TRUE(contains(afterUpgrade.out, "\nSent to the firm: 5 items on this computer that the firm holds\n"))
        << upgraded.out << afterUpgrade.out;
    EXPECT_FALSE(contains(upgraded.out + afterUpgrade.out, "no longer where")) << afterUpgrade.out;
    EXPECT_FALSE(contains(afterUpgrade.out, "not listed by the last walk")) << afterUpgrade.out;
    // The server holds every content already: nothing is sent again, nothing refused.
    EXPECT_EQ(uploads(), uploadedFirst);
    EXPECT_TRUE(JCS::parseText(server.failedRequests()).member("requests")->asArray().empty())
        << server.failedRequests();

    writeFile(user.home() / "mbox", messages[1] + messages[2]);
    const ProcessResult removed = runProcess(user.as(common));
    ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    const ProcessResult after = words();
    EXPECT_TRUE(contains(after.out, "\nSent to the firm: 4 items on this computer that the firm holds\n"
                                    "Also held by the firm, not listed by the last walk: 1 item (1 not found by the "
                                    "last walk)\n"))
        << removed.out << after.out;
    // Only the mbox file itself, rewritten, is sent again.
    EXPECT_EQ(uploads(), uploadedFirst + 1);
}

// A home, its state folder and the reference server's state as the earlier
// release (commit 032e9e4) left them after one pass over ~/mbox (seven
// messages: two with a Message-ID each, one without, two with one
// Message-ID, two identical without one) and ~/root/notes.txt; its queue
// locates each message by its offset in the file (see the fixture's
// README). This build's pass over the same home, nothing changed, sends
// nothing again and counts every item once: no message is said gone or not
// seen, none under both its locators. (Before, each message was counted
// under its offset locator and its new one, and the offset ones said not
// seen, as if the file had not been read whole.)
TEST(ItemLedgerProcess, AQueueOfTheEarlierReleaseIsTakenOverWithNothingSentAgainOrCountedTwice) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    const fs::path fixture = test::sourceDir() / "tests/fixtures/earlier-release-mail";
    // The queue names the home the earlier release ran in.
    const ThrowawayUser user("/tmp", "orvo-earlier-release-home");
    fs::copy(fixture / "home", user.home(), fs::copy_options::recursive);
    fs::copy(fixture / "state", user.home() / "state", fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(user.home())) user.own(entry.path());
    // Private, as the earlier release kept its state folder (a checkout does not keep modes).
    for (const auto& entry : fs::recursive_directory_iterator(user.home() / "state"))
        fs::permissions(entry.path(),
                        entry.is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    fs::permissions(user.home() / "state", fs::perms::owner_all, fs::perm_options::replace);
    TempDir serverCopy;
    fs::copy(fixture / "server", serverCopy.path(), fs::copy_options::recursive);
    ReferenceServerOptions options;
    options.http = true;
    options.extraArguments = {"--state-file", (serverCopy / "state.json").string(), "--data-dir",
                              (serverCopy / "data").string()};
    ReferenceServer server(options);
    const auto uploads = [&] { return JCS::parseText(server.counts()).member("uploads_verified")->asInt(); };
    const auto uploadedBefore = uploads();
    ASSERT_GT(uploadedBefore, 0);

    const fs::path root = user.home() / "root";
    const fs::path state = user.home() / "state";
    const ProcessResult run = runProcess(user.as({collectProgram, "--root", root.string(), "--state-dir",
                                                  state.string(), "--server", server.baseURL(), "--sources",
                                                  "files,mail"}));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const ProcessResult words =
        runProcess(user.as({collectProgram, "status", "--root", root.string(), "--state-dir", state.string()}));
    EXPECT_EQ(words.exitCode, 0) << words.err;
    // The seven messages, the mbox file and the file.
    EXPECT_TRUE(contains(words.out, "\nSent to the firm: 9 items on this computer that the firm holds\n"))
        << run.out << words.out;
    EXPECT_FALSE(contains(run.out + words.out, "no longer")) << run.out << words.out;
    EXPECT_FALSE(contains(words.out, "Not seen by the last pass")) << words.out;
    EXPECT_FALSE(contains(words.out, "Also held by the firm")) << words.out;
    EXPECT_EQ(uploads(), uploadedBefore);
    EXPECT_TRUE(JCS::parseText(server.failedRequests()).member("requests")->asArray().empty())
        << server.failedRequests();
}

// A scope of these folders under the harness's root, in the firm's scope
// document, with the whatsapp kind when asked.
std::string scopeOf(const KillHarness& h, const std::vector<std::string>& folders, bool whatsapp = false) {
    std::string roots;
    for (const std::string& folder : folders)
        roots += (roots.empty() ? "\"~/" : ",\"~/") + h.home.path.filename().string() + "/root" + folder + "\"";
    return R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":[)" + roots + "]}" +
           (whatsapp ? R"(,{"provider":"whatsapp_export"})" : "") +
           R"(],"excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})";
}

// The manifest bodies the server took, by their digests.
std::map<std::string, std::string> manifestBodies(const ReferenceServer& server) {
    std::map<std::string, std::string> bodies;
    const JSONValue recorded = JCS::parseText(server.recordedRequests("manifests"));
    for (const auto& request : recorded.member("requests")->asArray())
        if (const JSONValue* text = request.member("body_text"); text && text->isString() && !text->asString().empty())
            bodies[request.member("body_sha256")->asString()] = text->asString();
    return bodies;
}

// As a custodian's own account: a pass killed once its files are recorded
// (its mail still to read), then a scope that no longer names the Desktop
// accepted. The next pass finishes the killed walk, and no manifest sent
// under the new scope lists a Desktop file (before, the walk's recorded
// files were sent as they were); those files, still there, are not seen by
// the last pass, never said gone.
TEST(ItemLedgerProcess, AWalkResumedUnderANarrowerScopeSendsNothingTheScopeLeavesOut) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path root = user.home() / "root";
    const fs::path state = user.home() / "state";
    const fs::path maildir = user.home() / "Maildir";
    for (const fs::path& folder : {root, maildir / "cur", maildir / "new", maildir / "tmp"}) fs::create_directories(folder);
    writeFiles(root / "Documents", "doc", 2);
    writeFiles(root / "Desktop", "desk", 3);
    for (const auto& entry : fs::recursive_directory_iterator(user.home())) user.own(entry.path());

    const auto scope = [](int version, bool desktop) {
        return R"({"scope":{"version":)" + std::to_string(version) + R"(,"document":{"version":)" +
               std::to_string(version) + R"(,"sources":[{"provider":"fs","roots":["~/root/Documents")" +
               (desktop ? R"(,"~/root/Desktop")" : "") +
               R"(]},{"provider":"apple_mail"}],"excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})";
    };
    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(scope(1, true));
    const std::vector<std::string> common{collectProgram, "--root", root.string(), "--state-dir", state.string(),
                                          "--server", server.baseURL(), "--sources", "files,mail"};
    std::vector<std::string> enrolling = common;
    for (const std::string& arg : {std::string("--enroll"), server.mintEnrollmentLink(), std::string("--ack-scope-digest"),
                                   server.scopeDigest()})
        enrolling.push_back(arg);
    const ProcessResult first = runProcess(user.as(enrolling));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const auto sentBefore = manifestBodies(server);

    // Messages the mail source reads after the files: the pass is killed between the two.
    for (int i = 0; i < 400; ++i) {
        const fs::path message = maildir / "cur" / ("17" + std::to_string(80000000 + i) + ".M1P1.host:2,S");
        writeFile(message, "From: a@example.org\r\nSubject: " + std::to_string(i) + "\r\n\r\nBody\r\n");
        user.own(message);
    }
    std::vector<std::string> merged{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    for (const std::string& arg : user.as(common)) merged.push_back(arg);
    {
        ChildProcess child(merged);
        std::string output;
        while (const auto line = child.readLine(std::chrono::seconds(60))) {
            output += *line + "\n";
            if (line->rfind("walk.source ", 0) == 0) {
                ::kill(child.pid(), SIGKILL);
                break;
            }
        }
        int status = 0;
        ASSERT_TRUE(eventually([&] { return ::waitpid(child.pid(), &status, WNOHANG) == child.pid(); })) << output;
    }
    const auto openWalks = [&] {
        CollectorStore store((state / "queue.sqlite").string());
        CollectorStore::Lock held(store.lock());
        return *StoreTestAccess::db(store).query("SELECT COUNT(*) FROM walks WHERE completed_at IS NULL", {})[0][0].ifInt();
    };
    ASSERT_EQ(openWalks(), 1) << "the pass was not killed between its sources";

    server.configure(scope(2, false));
    std::vector<std::string> narrower = common;
    narrower.push_back("--ack-scope-digest");
    narrower.push_back(server.scopeDigest());
    const ProcessResult next = runProcess(user.as(narrower));
    ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
    std::size_t late = 0;
    for (const auto& [digest, body] : manifestBodies(server)) {
        if (sentBefore.contains(digest)) continue;
        ++late;
        EXPECT_FALSE(contains(body, "/Desktop/")) << body;
    }
    EXPECT_GT(late, 0u);
    const ProcessResult words =
        runProcess(user.as({collectProgram, "status", "--root", root.string(), "--state-dir", state.string()}));
    EXPECT_FALSE(contains(words.out, "no longer where")) << words.out;
    EXPECT_TRUE(contains(words.out, "3 outside the scope or its dates now")) << words.out;
}

// A folder of the scope moved away and a file deleted between two passes:
// the folder is said not found; its items and the deleted file leave this
// computer's items, and what the firm holds of them is said apart, as not
// found by the last walk, never as gone.
TEST(ItemLedgerProcess, ItemsUnderAFolderNotFoundAndADeletedFileAreHeldApartAsNotFound) {
    KillHarness h("orvo-ledger-away");
    h.startServer({}, killHarnessLimits(1000));
    h.server->configure(scopeOf(h, {"/kept", "/away"}));
    writeFiles(h.root() / "kept", "kept", 3);
    writeFiles(h.root() / "away", "away", 2);
    const ProcessResult first = runProcess(h.enrollingArgv());
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_EQ(jsonItems(h, "sent"), 5) << status(h, true).out;

    fs::rename(h.root() / "away", h.home.path / "away-elsewhere");
    fs::remove(h.root() / "kept" / "kept-1.txt");
    const ProcessResult second = runProcess(h.argv());
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    const ProcessResult words = status(h, false);
    EXPECT_TRUE(contains(words.out, "\nSent to the firm: 2 items on this computer that the firm holds\n"
                                    "Also held by the firm, not listed by the last walk: 3 items (3 not found by the "
                                    "last walk)\n"
                                    "Waiting in all: 0 items, 0 bytes\n"
                                    "Held back: not found (1)\n"))
        << words.out;
    EXPECT_EQ(jsonItems(h, "not_seen_by_last_pass"), 3);
    EXPECT_EQ(h.wireFailures(), "");
}

// A chat export written by Python's zipfile: its chat text and one picture.
void writeExport(const fs::path& at, const std::string& who) {
    const ProcessResult r = runProcess(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    z.writestr('_chat.txt', '[08/03/2023, 20:26:40] ' + sys.argv[2] + ': Hi\\r\\n')\n"
         "    z.writestr('IMG-20230308-WA0001.jpg', 'picture of ' + sys.argv[2])\n",
         at.string(), who});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Two chat exports collected by three passes, each killed once its uploads
// are done, while its freeze request waits on the server: the walks are
// frozen late (by the next pass), so rows of two walks are kept at the end.
// An export's entries carry an id minted anew at each pass, yet status
// counts each export and each member once, as many items as the contents
// the server holds.
TEST(ItemLedgerProcess, TwoChatExportsOverThreePassesAreCountedOnce) {
    KillHarness h("orvo-ledger-chats", {"--sources", "whatsapp"});
    h.startServer({}, killHarnessLimits(1000));
    h.server->configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/)" +
                        h.home.path.filename().string() +
                        R"(/root"]},{"provider":"whatsapp_export"}],"excludes":[],)"
                        R"("date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    h.server->injectFault(R"({"route":"snapshots","delay_s":5,"count":100})");
    const fs::path drop = h.home.path / "state" / "Drop" / "WhatsApp";
    fs::create_directories(drop);
    for (const fs::path& folder : {h.home.path / "state", h.home.path / "state" / "Drop", drop})
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    writeExport(drop / "WhatsApp Chat with Alice.zip", "Alice");
    writeExport(drop / "WhatsApp Chat with Bob.zip", "Bob");

    for (int pass = 0; pass < 3; ++pass) {
        const KilledRun run = h.runUntil(pass == 0 ? h.enrollingArgv() : h.argv(), KillPoint{"staging.released", 1});
        ASSERT_EQ(run.found, 1) << pass << "\n" << run.output;
        ASSERT_TRUE(run.ended) << run.output;
    }
    // Rows of two walks are kept (the first was frozen by the third pass and pruned).
    EXPECT_EQ(h.queueCount("SELECT COUNT(DISTINCT walk_id) FROM entries"), 2);

    // The contents the server holds: the distinct digests of the entries it verified or held.
    const ProcessResult held = runProcess(
        {"/usr/bin/python3", "-c",
         "import json,sys\n"
         "digests = set()\n"
         "for q in json.loads(sys.argv[1])['requests']:\n"
         "    body = json.loads(q['body_text'])['body'] if q.get('body_text') else None\n"
         "    for e in (body or {}).get('entries', []):\n"
         "        if e.get('sha256'): digests.add(e['sha256'])\n"
         "print(len(digests))\n",
         h.server->recordedRequests("manifests")});
    ASSERT_EQ(held.exitCode, 0) << held.err;
    EXPECT_EQ(held.out, "6\n");
    EXPECT_EQ(h.countOf("items_missing"), 0);
    EXPECT_EQ(jsonItems(h, "sent"), 6) << status(h, true).out;
    EXPECT_EQ(jsonItems(h, "waiting"), 0) << status(h, true).out;
    // The entries over all passes are still counted as such.
    EXPECT_TRUE(contains(status(h, false).out, "\nItems listed: 18\n")) << status(h, false).out;
}

// The picture hangs from the chat (the export's only chat), not from the
// export, and every pass mints the export's id anew: it is still one item.
// A second pass over the same export, killed once its walk is done and its
// part is on its way, leaves every item the firm verified counted sent.
TEST(ItemLedgerProcess, AChatsAttachmentStaysOneSentItemWhenALaterPassIsKilledAfterItsWalk) {
    KillHarness h("orvo-ledger-attachment", {"--sources", "whatsapp"});
    h.startServer({}, killHarnessLimits(1000));
    h.server->configure(scopeOf(h, {""}, true));
    const fs::path drop = h.home.path / "state" / "Drop" / "WhatsApp";
    fs::create_directories(drop);
    for (const fs::path& folder : {h.home.path / "state", h.home.path / "state" / "Drop", drop})
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    writeExport(drop / "WhatsApp Chat with Alice.zip", "Alice");
    const ProcessResult first = runProcess(h.enrollingArgv());
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_EQ(jsonItems(h, "sent"), 3) << status(h, true).out;  // the export, its chat, the picture

    // The part waits on the server while the run is killed.
    h.server->injectFault(R"({"route":"manifests","delay_s":30,"count":1})");
    const KilledRun killed = h.runUntil(h.argv(), KillPoint{"part.sending", 1});
    ASSERT_EQ(killed.found, 1) << killed.output;
    ASSERT_TRUE(killed.ended) << killed.output;
    ASSERT_EQ(h.queueCount("SELECT COUNT(*) FROM walks WHERE completed_at IS NOT NULL"), 2) << killed.output;
    EXPECT_EQ(jsonItems(h, "sent"), 3) << status(h, true).out;
    EXPECT_EQ(jsonItems(h, "waiting"), 0) << status(h, true).out;
}

// As a custodian's own account: Maildir folders, mbox files and a chat
// export sent; then a Maildir folder deleted, one emptied of its last
// message, one made unreadable, ~/mbox deleted, a Thunderbird mbox emptied,
// a profile moved away and the export deleted. None is said gone: only what
// the next walk listed is sent on this computer, and the rest the firm
// holds is counted apart once each, by the reason that walk recorded.
// (Before, a look at each place's path said nine items gone.)
TEST(ItemLedgerProcess, ItemsOfPlacesDeletedEmptiedOrMovedAreHeldApartNeverGone) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path home = user.home();
    const fs::path root = home / "root";
    const fs::path state = home / "state";
    const fs::path drop = state / "Drop" / "WhatsApp";
    const fs::path maildir = home / "Maildir";
    const fs::path thunderbird = home / ".thunderbird";
    const fs::path localFolders = thunderbird / "p.default" / "Mail" / "Local Folders";
    const fs::path away = thunderbird / "away.default";
    for (const fs::path& folder : {root, drop, localFolders, away / "Mail" / "Local Folders"}) fs::create_directories(folder);
    for (const char* folder : {"", ".Gone", ".Emptied", ".Archive"})
        for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / folder / sub);
    writeFile(root / "notes.txt", "notes\n");
    const auto message = [](int i) {
        return "From: a@example.org\r\nTo: b@example.org\r\nSubject: Message " + std::to_string(i) +
               "\r\nDate: Mon, 1 Jun 2026 09:0" + std::to_string(i) + ":00 +0000\r\nMessage-ID: <" +
               std::to_string(i) + "@example.org>\r\n\r\nBody " + std::to_string(i) + "\r\n";
    };
    const auto maildirMessage = [&](const char* folder, int i) {
        writeFile(maildir / folder / "cur" / ("178000000" + std::to_string(i) + ".M" + std::to_string(i) + "P1.host:2,S"),
                  message(i));
    };
    const auto mbox = [&](const fs::path& at, int i) {
        writeFile(at, "From a@example.org Mon Jun  1 09:00:00 2026\n" + message(i) + "\n");
    };
    maildirMessage("", 1);
    maildirMessage(".Gone", 2);
    maildirMessage(".Gone", 3);
    maildirMessage(".Emptied", 4);
    maildirMessage(".Archive", 5);
    mbox(home / "mbox", 6);
    mbox(localFolders / "Emptied", 7);
    mbox(away / "Mail" / "Local Folders" / "Inbox", 8);
    writeFile(thunderbird / "profiles.ini",
              "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\n\n"
              "[Profile1]\nName=away\nIsRelative=1\nPath=away.default\n");
    writeExport(drop / "WhatsApp Chat with Alice.zip", "Alice");
    for (const auto& entry : fs::recursive_directory_iterator(home)) user.own(entry.path());
    for (const fs::path& folder : {state, state / "Drop", drop})
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);

    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/root"]},)"
                     R"({"provider":"apple_mail"},{"provider":"whatsapp_export"}],"excludes":[],)"
                     R"("date_range":{"start":"2019-01-01","end":"2099-12-31"}}}})");
    const std::vector<std::string> common{collectProgram, "--root", root.string(), "--state-dir", state.string(),
                                          "--server", server.baseURL(), "--sources", "files,mail,whatsapp"};
    std::vector<std::string> enrolling = common;
    for (const std::string& arg : {std::string("--enroll"), server.mintEnrollmentLink(), std::string("--ack-scope-digest"),
                                   server.scopeDigest()})
        enrolling.push_back(arg);
    const ProcessResult first = runProcess(user.as(enrolling));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const auto words = [&] {
        return runProcess(user.as({collectProgram, "status", "--root", root.string(), "--state-dir", state.string()}));
    };
    // The file, 5 Maildir messages, 3 mbox files and their messages, the export with its chat and picture.
    ASSERT_TRUE(contains(words().out, "\nSent to the firm: 15 items on this computer that the firm holds\n"))
        << first.out << words().out;

    fs::remove_all(maildir / ".Gone");
    fs::remove(maildir / ".Emptied" / "cur" / "1780000004.M4P1.host:2,S");
    fs::permissions(maildir / ".Archive", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::remove(home / "mbox");
    fs::resize_file(localFolders / "Emptied", 0);
    fs::rename(away, home / "away-elsewhere");
    fs::remove(drop / "WhatsApp Chat with Alice.zip");
    const ProcessResult second = runProcess(user.as(common));
    fs::permissions(maildir / ".Archive", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    const ProcessResult after = words();
    EXPECT_EQ(after.exitCode, 0) << after.err;
    // Listed: the file and the first message (the rest refusals, held back).
    // Apart, each of the other 13 once: .Archive's message and the away
    // profile's, whose places the mail source could not list, and 11 the
    // walk did not find (.Gone's 2, .Emptied's 1, ~/mbox's message and copy,
    // the emptied mbox's message and copy, the away profile's copy, the
    // export's 3).
    EXPECT_TRUE(contains(after.out, "\nSent to the firm: 2 items on this computer that the firm holds\n"
                                    "Also held by the firm, not listed by the last walk: 13 items (2 could not be "
                                    "read: mail:maildir/.Archive/, mail:thunderbird/away.default/; 11 not found by "
                                    "the last walk)\n"))
        << second.out << after.out;
    EXPECT_FALSE(contains(after.out, "no longer where")) << second.out << after.out;
    EXPECT_FALSE(contains(second.out + after.out, "no longer on this computer")) << second.out << after.out;
}

// One table of item kinds (a plain file, a file in a folder, a Maildir
// message) and the ways an item can leave or change between two passes, as
// a custodian's own account: deleted, its folder deleted, renamed, moved out
// of the scope, a volume unmounted from a folder (the mount point left
// empty), the scope narrowed, its folder unreadable, a file replaced by a
// folder of its name. Status, in words and JSON, counts what the last walk
// listed and, apart, what the firm holds that it did not list, by the
// reason the walk recorded, each item once; no line says an item left.
// (Before, a renamed folder's files were counted twice as sent, a deleted
// folder's kept sent "on this computer", an unmounted folder's said gone,
// and a file replaced by a folder said outside the scope.)
TEST(ItemLedgerProcess, CountsAreWhatTheLastWalkListedOrTheFirmHolds) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path home = user.home();
    const fs::path root = home / "root";
    const fs::path extra = home / "extra";
    const fs::path state = home / "state";
    const fs::path maildir = home / "Maildir";
    for (const char* folder : {"", ".Dropped", ".Locked"})
        for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / folder / sub);
    for (const char* folder : {"sub1", "sub2", "sub3", "nas", "locked"}) fs::create_directories(root / folder);
    fs::create_directories(extra);
    // Each of its own content, so that none is verified by another's.
    const std::vector<std::pair<fs::path, std::string>> files = {
        {root / "one.txt", "one"},          // removed
        {root / "two.txt", "two"},          // kept
        {root / "sub1" / "a.txt", "a"},     // its folder removed whole
        {root / "sub2" / "b.txt", "b"},     // its folder renamed
        {root / "sub3" / "c.txt", "c"},     // its folder moved out of the scope
        {root / "nas" / "d.txt", "d"},      // its volume unmounted: the mount point left empty
        {root / "locked" / "e.txt", "e"},   // its folder unreadable
        {extra / "f.txt", "f"},             // its root left out of a narrower scope
        {root / "three.txt", "three"},      // replaced by a folder of its name
    };
    for (const auto& [at, text] : files) writeFile(at, text + " content\n");
    const auto message = [&](const char* folder, int i) {
        writeFile(maildir / folder / "cur" / ("178000000" + std::to_string(i) + ".M" + std::to_string(i) + "P1.host:2,S"),
                  "From: a@example.org\r\nTo: b@example.org\r\nSubject: Message " + std::to_string(i) +
                      "\r\nDate: Mon, 1 Jun 2026 09:0" + std::to_string(i) + ":00 +0000\r\nMessage-ID: <" +
                      std::to_string(i) + "@example.org>\r\n\r\nBody " + std::to_string(i) + "\r\n");
    };
    message("", 1);          // kept
    message(".Dropped", 2);  // its folder removed whole
    message(".Locked", 3);   // its folder unreadable
    for (const auto& entry : fs::recursive_directory_iterator(home)) user.own(entry.path());

    const auto scope = [](int version, const char* roots) {
        return R"({"scope":{"version":)" + std::to_string(version) + R"(,"document":{"version":)" +
               std::to_string(version) + R"(,"sources":[{"provider":"fs","roots":[)" + roots +
               R"(]},{"provider":"apple_mail"}],"excludes":[],)"
               R"("date_range":{"start":"2019-01-01","end":"2099-12-31"}}}})";
    };
    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(scope(1, R"("~/root","~/extra")"));
    const std::vector<std::string> common{collectProgram, "--root", home.string(), "--state-dir", state.string(),
                                          "--server", server.baseURL(), "--sources", "files,mail"};
    std::vector<std::string> enrolling = common;
    for (const std::string& arg : {std::string("--enroll"), server.mintEnrollmentLink(), std::string("--ack-scope-digest"),
                                   server.scopeDigest()})
        enrolling.push_back(arg);
    const ProcessResult first = runProcess(user.as(enrolling));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const auto status = [&](bool json) {
        std::vector<std::string> argv{collectProgram, "status", "--root", home.string(), "--state-dir", state.string()};
        if (json) argv.push_back("--json");
        return runProcess(user.as(argv));
    };
    ASSERT_TRUE(contains(status(false).out, "\nSent to the firm: 12 items on this computer that the firm holds\n"))
        << first.out << status(false).out;

    server.configure(scope(2, R"("~/root")"));
    fs::remove(root / "one.txt");
    fs::remove_all(root / "sub1");
    fs::rename(root / "sub2", root / "sub2-renamed");
    fs::rename(root / "sub3", home / "sub3-elsewhere");
    fs::remove(root / "nas" / "d.txt");
    fs::permissions(root / "locked", fs::perms::none, fs::perm_options::replace);
    fs::remove(root / "three.txt");
    fs::create_directories(root / "three.txt");
    writeFile(root / "three.txt" / "g.txt", "g content\n");
    user.own(root / "three.txt");
    user.own(root / "three.txt" / "g.txt");
    fs::remove_all(maildir / ".Dropped");
    fs::permissions(maildir / ".Locked", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    std::vector<std::string> second = common;
    second.push_back("--ack-scope-digest");
    second.push_back(server.scopeDigest());
    const ProcessResult run = runProcess(user.as(second));
    fs::permissions(root / "locked", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(maildir / ".Locked", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    // Listed and sent: two.txt, the renamed folder's b.txt (its new locator),
    // the new folder's g.txt and the kept message. Apart, each once: 2 could
    // not be read (locked/e.txt and the locked folder's message), 1 outside
    // the scope (extra/f.txt), 6 not found (one.txt, a.txt, b.txt's old
    // locator, c.txt, d.txt, three.txt, the removed folder's message).
    const ProcessResult words = status(false);
    EXPECT_TRUE(contains(words.out, "\nSent to the firm: 4 items on this computer that the firm holds\n"
                                    "Also held by the firm, not listed by the last walk: 10 items (2 could not be "
                                    "read: "))
        << run.out << words.out;
    EXPECT_TRUE(contains(words.out, (root / "locked").string())) << words.out;
    EXPECT_TRUE(contains(words.out, "; 1 outside the scope or its dates now; 7 not found by the last walk)\n"))
        << words.out;
    const ProcessResult json = status(true);
    const ProcessResult read = runProcess(
        {"/usr/bin/python3", "-c",
         "import json,sys; i=json.loads(sys.stdin.read())['items']; "
         "print(i['sent'], i['waiting'], i['not_seen_by_last_pass'], sorted(i['not_seen_reasons'].items()))"},
        json.out);
    EXPECT_EQ(read.out, "4 0 10 [('not_found', 7), ('outside_scope', 1), ('unreadable', 2)]\n") << json.out << read.err;
    for (const char* word : {"no longer", "deleted", "gone", "moved", "renamed"}) {
        EXPECT_FALSE(contains(words.out, word)) << word << "\n" << words.out;
        EXPECT_FALSE(contains(json.out, word)) << word << "\n" << json.out;
    }
}

}  // namespace
}  // namespace orvo::test
