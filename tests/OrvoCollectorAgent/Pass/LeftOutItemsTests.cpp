#include "OrvoCollectorAgent/Pass/LeftOutItems.h"

#include <gtest/gtest.h>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/TestSupport.h"

namespace orvo::pass {
namespace {

ManifestEntry entry(const std::string& path, std::vector<EntryFlag> flags) {
    return ManifestEntry({.entryId = path, .observation = "present", .source = {"file", "fs"}, .locator = path,
                          .flags = std::move(flags)});
}

std::vector<ManifestEntry> many(const std::string& stem, int n, EntryFlag flag) {
    std::vector<ManifestEntry> entries;
    for (int i = 1; i <= n; ++i) entries.push_back(entry(stem + std::to_string(i), {flag}));
    return entries;
}

TEST(LeftOutItems, NamesAFewPathsPerReasonThenCountsTheRest) {
    struct Case {
        const char* name;
        std::vector<ManifestEntry> entries;
        std::vector<std::string> lines;
    };
    std::vector<ManifestEntry> mixed = many("/big", 7, EntryFlag::oversize);
    mixed.push_back(entry("/locked", {EntryFlag::refused}));
    mixed.push_back(entry("/fine", {}));
    mixed.push_back(entry("/link", {EntryFlag::symlink}));
    // The refused entry that stands for a kind whose store this computer lacks.
    ManifestEntry noContacts = entry("contacts:", {EntryFlag::refused});
    noContacts.source = {"contact", "contacts"};
    noContacts.record = JCS::parseText(R"({"error":"ENOENT"})");
    // A root the scope names that this computer does not have: refused with ENOENT.
    ManifestEntry missingRoot = entry("/home/v/Projects", {EntryFlag::refused});
    missingRoot.record = JCS::parseText(R"({"error":"ENOENT"})");
    ManifestEntry locked = entry("/home/v/locked", {EntryFlag::refused});
    locked.record = JCS::parseText(R"({"error":"EACCES"})");
    const Case cases[] = {
        {"nothing left out", {entry("/a", {}), entry("/b", {})}, {}},
        {"links and cloud-only files",
         {entry("/l", {EntryFlag::symlink}), entry("/cloud", {EntryFlag::dataless}), entry("/l2", {EntryFlag::symlink})},
         {"Left out, links (their targets are not followed): /l, /l2.",
          "Left out, only in the cloud (not downloaded to this computer): /cloud."}},
        {"a kind not found is named once, not as unreadable",
         {noContacts, entry("/r", {EntryFlag::refused}), noContacts},
         {"Left out, could not be read: /r.", "Not collected (not found on this computer): contacts"}},
        {"a root not there is not found, not unreadable",
         {missingRoot, locked, noContacts},
         {"Left out, could not be read: /home/v/locked.", "Left out, not found on this computer: /home/v/Projects.",
          "Not collected (not found on this computer): contacts"}},
        {"one too large", {entry("/home/v/film.mov", {EntryFlag::oversize})},
         {"Left out, too large for the firm's limits: /home/v/film.mov."}},
        // A path's locator is shown as its name is: a byte that is not UTF-8
        // as U+FFFD, an escaped "%" as itself; other locators as they are.
        {"names shown as a person reads them",
         {entry("/home/v/bad%FF.txt", {EntryFlag::refused}), entry("/home/v/100%2541 50% off", {EntryFlag::refused}),
          entry("mail:maildir/50%25%FC", {EntryFlag::refused})},
         {"Left out, could not be read: /home/v/bad\xef\xbf\xbd.txt, /home/v/100%41 50% off, mail:maildir/50%25%FC."}},
        {"exactly five named", many("/r", 5, EntryFlag::refused),
         {"Left out, could not be read: /r1, /r2, /r3, /r4, /r5."}},
        {"changed while read: counted, a few named; one also too large is too large only",
         [] {
             std::vector<ManifestEntry> changing = many("/mbox", 7, EntryFlag::unstable);
             changing.push_back(entry("/big-log", {EntryFlag::oversize, EntryFlag::unstable}));
             return changing;
         }(),
         {"Left out, too large for the firm's limits: /big-log.",
          "Left out, changed while being read (read again on the next pass): 7 items: /mbox1, /mbox2, /mbox3, "
          "/mbox4, /mbox5 and 2 more."}},
        {"one changed while read", {entry("/a", {}), entry("/log", {EntryFlag::unstable})},
         {"Left out, changed while being read (read again on the next pass): 1 item: /log."}},
        {"both reasons, the rest counted", mixed,
         {"Left out, too large for the firm's limits: /big1, /big2, /big3, /big4, /big5 and 2 more.",
          "Left out, could not be read: /locked.", "Left out, links (their targets are not followed): /link."}},
    };
    for (const Case& c : cases) EXPECT_EQ(leftOutLines(c.entries), c.lines) << c.name;
}

// An item that changed before it was sent is read again at the next pass,
// and only that is promised: one that changes all the time is never sent.
TEST(LeftOutItems, ChangedBeforeSentPromisesOnlyTheNextReading) {
    struct Case {
        std::int64_t count;
        std::vector<std::string> names;
        std::string line;
    };
    const Case cases[] = {
        {0, {}, ""},
        {1, {"/h/log"}, "Left out, changed before it was sent (read again on the next pass): 1 item: /h/log."},
        {7, {"/a", "/b", "/c", "/d", "/e"},
         "Left out, changed before it was sent (read again on the next pass): 7 items: /a, /b, /c, /d, /e and 2 "
         "more."},
    };
    for (const Case& c : cases) EXPECT_EQ(changedBeforeSentLine(c.count, c.names), c.line) << c.count;
}

// What is held back now is read from each item's latest entry, whatever walk
// listed it, a batch at a time: a later walk of one folder keeps the lines of
// the others; an item read whole since leaves them.
TEST(LeftOutItems, ItemsLeftOutAreTheLatestEntriesOfEveryWalk) {
    orvo::test::TempDir dir;
    CollectorStore store((dir.path() / "queue.sqlite").string());
    const auto refused = [](const std::string& path, const char* error) {
        ManifestEntry e = entry(path, {EntryFlag::refused});
        e.record = JCS::parseText(std::string(R"({"error":")") + error + "\"}");
        return e;
    };
    const auto readable = [](const std::string& path, const std::string& id) {
        return ManifestEntry({.entryId = id, .observation = "present", .source = {"file", "fs"}, .locator = path,
                              .size = 0, .sha256 = std::string(64, 'e')});
    };
    SourceOutput first;
    for (int i = 1; i <= 1203; ++i) first.entries.push_back(entry("/big" + std::to_string(i), {EntryFlag::oversize}));
    first.entries.push_back(refused("/Downloads", "EACCES"));
    first.entries.push_back(refused("/Desktop", "ENOENT"));
    first.entries.push_back(refused("/locked", "EACCES"));
    store.beginWalk("w1", "full", std::nullopt, "2026-03-04T05:00:00Z");
    store.recordSource("w1", "files", first, "2026-03-04T05:00:01Z");
    store.completeWalk("w1", "2026-03-04T05:00:02Z");
    // A walk of one folder: the locked file reads now, and a new file.
    store.beginWalk("w2", "delta", std::nullopt, "2026-03-04T06:00:00Z");
    store.recordSource("w2", "files", {{readable("/locked", "locked-2"), readable("/new", "new-2")}, {}},
                       "2026-03-04T06:00:01Z");
    store.completeWalk("w2", "2026-03-04T06:00:02Z");
    EXPECT_EQ(itemsLeftOut(store).lines(),
              (std::vector<std::string>{
                  "Left out, too large for the firm's limits: /big1, /big2, /big3, /big4, /big5 and 1198 more.",
                  "Left out, could not be read: /Downloads.", "Left out, not found on this computer: /Desktop."}));
    // The last walk alone says nothing of them.
    EXPECT_TRUE(walkLeftOut(store, "w2").lines().empty());
    store.close();
}

}  // namespace
}  // namespace orvo::pass
