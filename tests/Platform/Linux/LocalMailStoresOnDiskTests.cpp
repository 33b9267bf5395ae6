// The Mail source over the stores of Linux mail clients written by Python's
// mailbox module (a Thunderbird profile with mbox folders quoted as mboxo and
// as mboxrd and a truncated last message, Thunderbird profiles of a snap and
// a flatpak, Evolution, KMail and ~/Maildir folders, Evolution's cache of an
// IMAP account, ~/mbox with a message the MIME parser cannot read), split by
// GMime; every staged message is read back by Python's email package.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <algorithm>
#include <set>

#include "tests/support/PercentDecoded.h"
#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/LocalMailStores.h"
#include "OrvoCollectorAgent/Sources/MailSource.h"
#include "OrvoCollectorAgent/Sources/MboxMessageKey.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/UTF8.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "Platform/Linux/GMimeMboxReader.h"
#include "Platform/Linux/LinuxFileSystemSource.h"
#include "tests/support/DiskSourceContext.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

std::string script() { return (test::sourceDir() / "tests/support/make_mail_stores.py").string(); }

struct StoresHome {
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path staging = dir / "staging";
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);

    SourceContext context() const {
        SourceContext c =
            test::diskSourceContext(home, staging, [n = counter] { return "id-" + std::to_string(100 + ++*n); });
        c.dateStart = "2020-01-01";
        return c;
    }
};

// What Python checks: each message's locator, staged file, record (with its
// message id) and received time.
std::string stagedJSON(const SourceOutput& out) {
    JSONValue::Array list;
    for (const ManifestEntry& e : out.entries) {
        if (e.source.kind != "mail") continue;
        JSONObject record = *e.record->ifObject();
        if (e.providerIds) record.set("message_id", e.providerIds->at("message_id"));
        JSONObject item{{"locator", JSONValue(e.locator)}, {"staged", JSONValue(out.contentRefs.at(e.entryId))},
                        {"record", JSONValue(std::move(record))}};
        if (e.times)
            if (const auto received = e.times->values.find("received"); received != e.times->values.end())
                item.set("received", received->second);
        list.emplace_back(std::move(item));
    }
    return JCS::canonicalString(JSONValue(std::move(list)));
}

// Makes the stores with the script's `mode`, collects the mail kind, and has
// Python read every staged message back against what it wrote.
SourceOutput collectedAndVerified(StoresHome& h, const char* mode) {
    const auto made = test::runProcess({test::python3(), script(), mode, h.dir.path().string()});
    if (made.exitCode != 0) {
        ADD_FAILURE() << made.err;
        return {};
    }
    SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, h.context(), {});
    const fs::path staged = h.dir / "staged.json";
    test::writeFile(staged, stagedJSON(out));
    const auto verified =
        test::runProcess({test::python3(), script(), "verify", (h.dir / "expected.json").string(), staged.string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    return out;
}

TEST(LocalMailStoresOnDisk, EveryStoredMessageIsStagedByteForByteAndReadBackByPython) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    StoresHome h;
    const SourceOutput out = collectedAndVerified(h, "make");

    // Each mbox file has its own entry, hashed as it lies; nothing else of
    // the stores (indexes, filter rules, the excluded key database) has one.
    const JSONValue expected = JCS::parseText(test::readFile(h.dir / "expected.json"));
    std::map<std::string, std::string> mboxFiles;
    for (const auto& [path, digest] : *expected.member("mbox_files")->ifObject()) mboxFiles[path] = digest.asString();
    std::map<std::string, std::string> cached;
    for (const ManifestEntry& e : out.entries) {
        if (e.source.kind == "mail") {
            EXPECT_EQ(e.source.provider, "apple_mail");
            EXPECT_EQ(e.mime, "message/rfc822");
            EXPECT_EQ(e.tier, Tier::T1);
            EXPECT_TRUE(e.flags.empty()) << e.locator;
            continue;
        }
        ASSERT_EQ(e.source.kind, "cache") << e.locator;
        EXPECT_TRUE(e.flags.empty()) << e.locator;
        cached[e.locator] = e.sha256.value_or("");
    }
    EXPECT_EQ(cached, mboxFiles);

    // Messages out of the window left no staged copy behind.
    std::size_t stagedFiles = 0;
    for (const auto& item : fs::recursive_directory_iterator(h.staging)) stagedFiles += item.is_regular_file();
    EXPECT_EQ(stagedFiles, out.contentRefs.size());
}

// A folder that cannot be listed is reported by its code; the store's other
// folders and the other stores are collected all the same.
class RefusingFolder : public LinuxFileSystemSource {
public:
    explicit RefusingFolder(std::string refused, std::string unseen = {})
        : refused_(std::move(refused)), unseen_(std::move(unseen)) {}
    std::vector<std::string> listDirectory(const std::string& path) const override {
        if (path == refused_) throw FileSystemError("EACCES");
        return LinuxFileSystemSource::listDirectory(path);
    }
    // A folder that cannot even be looked at (a failing disk).
    FileInfo stat(const std::string& path) const override {
        if (!unseen_.empty() && path == unseen_) throw FileSystemError("EIO");
        return LinuxFileSystemSource::stat(path);
    }

private:
    std::string refused_;
    std::string unseen_;
};

// A folder that lists, whose files cannot be looked at (a failing disk, or
// a folder that may be read but not searched).
class FilesBelowCannotBeLookedAt : public LinuxFileSystemSource {
public:
    explicit FilesBelowCannotBeLookedAt(std::string folder) : folder_(std::move(folder) + "/") {}
    FileInfo stat(const std::string& path) const override {
        if (path.starts_with(folder_)) throw FileSystemError("EIO");
        return LinuxFileSystemSource::stat(path);
    }

private:
    std::string folder_;
};

TEST(LocalMailStoresOnDisk, AnUnreadableFolderIsReportedAndTheRestCollected) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    StoresHome h;
    ASSERT_EQ(test::runProcess({test::python3(), script(), "make", h.dir.path().string()}).exitCode, 0);
    const std::string refused = (h.home / ".local/share/evolution/mail/local/.Drafts").string();
    SourceContext context = h.context();
    context.fs = std::make_shared<RefusingFolder>(refused);
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, context, {});

    std::vector<std::string> errors;
    std::set<std::string> stores;
    for (const ManifestEntry& e : out.entries) {
        if (e.record && e.record->member("error")) {
            errors.push_back(e.locator + " " + e.record->member("error")->asString());
            EXPECT_EQ(e.flags, std::vector<EntryFlag>{EntryFlag::refused});
        }
        if (e.source.kind == "mail") stores.insert(e.locator.substr(0, e.locator.find('/')));
    }
    EXPECT_EQ(errors, std::vector<std::string>{refused + " EACCES"});
    EXPECT_EQ(stores, (std::set<std::string>{"mail:evolution", "mail:evolution-cache", "mail:kmail", "mail:maildir",
                                             "mail:mbox", "mail:thunderbird", "mail:thunderbird-flatpak",
                                             "mail:thunderbird-snap"}));
}

// A folder that cannot be looked at is named by its code, and its messages
// stay unlisted (never taken as gone), a Maildir folder's by the prefix its
// messages' locators begin with (its "cur", "new" and "tmp" are not folders
// of messages of their own); the rest is collected.
TEST(LocalMailStoresOnDisk, AFolderThatCannotBeLookedAtIsNamedAndItsMessagesKept) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    StoresHome h;
    ASSERT_EQ(test::runProcess({test::python3(), script(), "make", h.dir.path().string()}).exitCode, 0);
    const SourceOutput whole = CollectorSources::collect(CollectorSourceKind::mail, h.context(), {});
    struct Case {
        const char* name;
        std::shared_ptr<FileSystemSource> fs;
        std::size_t errors;  // each EIO: the folder, or each name in it
    };
    const std::vector<Case> cases{
        {"a folder that cannot be looked at",
         std::make_shared<RefusingFolder>(std::string(), (h.home / ".local/share/evolution/mail/local/.Drafts").string()),
         1},
        {"a Maildir folder that lists but cannot be searched",
         std::make_shared<FilesBelowCannotBeLookedAt>((h.home / "Maildir/.Sent").string()), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceContext context = h.context();
        context.fs = c.fs;
        const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, context, {});

        std::vector<std::string> errors;
        std::set<std::string> listed;
        for (const ManifestEntry& e : out.entries) {
            if (e.record && e.record->member("error")) errors.push_back(e.record->member("error")->asString());
            listed.insert(e.locator);
        }
        EXPECT_EQ(errors, std::vector<std::string>(c.errors, "EIO"));
        std::size_t kept = 0;
        for (const ManifestEntry& e : whole.entries) {
            if (listed.contains(e.locator)) continue;
            ++kept;
            EXPECT_TRUE(std::any_of(out.unlisted.begin(), out.unlisted.end(), [&](const UnlistedItems& u) {
                return u.provider == e.source.provider && e.locator.starts_with(u.prefix);
            })) << e.locator;
        }
        EXPECT_GT(kept, 0u);
    }
}

// Every message names the folder or mbox that held it; a place is said read
// whole only when every message it holds was listed or, left out by the
// date window, named as met there: never one with a folder that could not
// be read. Whatever a place said read whole held in the full collection,
// the narrower one lists or names: a message never seems gone from a place
// that was not read whole, nor from one a window cut.
TEST(LocalMailStoresOnDisk, APlaceIsReadWholeOnlyWhenEveryMessageOfItWasListed) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    StoresHome h;
    ASSERT_EQ(test::runProcess({test::python3(), script(), "make", h.dir.path().string()}).exitCode, 0);
    SourceContext everything = h.context();
    everything.dateStart.reset();
    const SourceOutput full = CollectorSources::collect(CollectorSourceKind::mail, everything, {});
    EXPECT_TRUE(full.seenNotListed.empty());
    const std::set<std::string> fullWhole(full.readWhole.begin(), full.readWhole.end());
    std::map<std::string, std::set<std::string>> held;  // place -> locators of its messages
    for (const ManifestEntry& e : full.entries) {
        if (e.source.kind != "mail") continue;
        ASSERT_TRUE(full.places.contains(e.entryId)) << e.locator;
        const std::string& place = full.places.at(e.entryId);
        held[place].insert(e.locator);
        EXPECT_TRUE(fullWhole.contains(place)) << place;  // nothing refused, no window
    }
    ASSERT_GT(held.size(), 3u);

    const std::string refused = (h.home / ".local/share/evolution/mail/local/.Drafts").string();
    SourceContext refusing = everything;
    refusing.fs = std::make_shared<RefusingFolder>(refused);
    SourceContext failing = everything;
    failing.fs = std::make_shared<FilesBelowCannotBeLookedAt>((h.home / "Maildir/cur").string());
    struct Narrower {
        const char* name;
        SourceContext context;
        bool allWhole;
    };
    for (const Narrower& n : {Narrower{"a folder refused", refusing, false}, Narrower{"a date window", h.context(), true},
                              Narrower{"a message that cannot be looked at", failing, false}}) {
        SCOPED_TRACE(n.name);
        const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, n.context, {});
        std::set<std::string> listed;
        for (const ManifestEntry& e : out.entries) listed.insert(e.locator);
        std::set<std::string> seen;
        for (const SeenItem& item : out.seenNotListed) {
            EXPECT_EQ(item.provider, MailSource::provider);
            seen.insert(item.locator);
        }
        std::size_t notWhole = 0;
        std::size_t cut = 0;
        for (const auto& [place, locators] : held) {
            if (std::find(out.readWhole.begin(), out.readWhole.end(), place) == out.readWhole.end()) {
                ++notWhole;
                continue;
            }
            for (const std::string& locator : locators) {
                EXPECT_NE(listed.contains(locator), seen.contains(locator)) << place << " " << locator;
                cut += seen.contains(locator) ? 1 : 0;
            }
        }
        if (n.allWhole) {
            EXPECT_EQ(notWhole, 0u);
            EXPECT_GT(cut, 0u);  // the window left some out
        } else {
            EXPECT_GT(notWhole, 0u);
            EXPECT_EQ(cut, 0u);
        }
    }
}

// Every place names the file or folder on this computer that is it (a
// Maildir folder, a cached folder, an mbox file), so that one deleted whole
// proves its messages gone; an mbox sent whole is a place of its own, its
// file, apart from its messages'. A place whose last message went (an mbox
// emptied, a Maildir folder emptied) is still read whole; the emptied mbox's
// copy is not (its file is still there).
TEST(LocalMailStoresOnDisk, EveryPlaceNamesItsOwnPathAndAnEmptiedOneIsStillReadWhole) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    StoresHome h;
    ASSERT_EQ(test::runProcess({test::python3(), script(), "make", h.dir.path().string()}).exitCode, 0);
    SourceContext everything = h.context();
    everything.dateStart.reset();
    const SourceOutput full = CollectorSources::collect(CollectorSourceKind::mail, everything, {});
    const std::string homeMbox = (h.home / "mbox").string();
    std::set<std::string> messagePlaces;
    std::string mboxPlace, sentPlace, copyPlace;
    for (const ManifestEntry& e : full.entries) {
        ASSERT_TRUE(full.places.contains(e.entryId)) << e.locator;
        const std::string& place = full.places.at(e.entryId);
        ASSERT_TRUE(full.placePaths.contains(place)) << place;
        const fs::path path = full.placePaths.at(place);
        if (e.source.kind == "mail") {
            messagePlaces.insert(place);
            EXPECT_TRUE(fs::is_directory(path) || fs::is_regular_file(path)) << place << " " << path;
            if (e.locator.starts_with("mail:mbox/")) mboxPlace = place;
            if (e.locator.starts_with("mail:maildir/.Sent/")) sentPlace = place;
        } else {
            // The mbox file sent whole: its place is its own file.
            EXPECT_EQ(place, SourceContext::copyPlace(MailSource::provider, path.string())) << e.locator;
            EXPECT_TRUE(fs::is_regular_file(path)) << path;
            if (e.locator == homeMbox) copyPlace = place;
        }
    }
    EXPECT_EQ(full.placePaths.at(mboxPlace), homeMbox);
    EXPECT_EQ(full.placePaths.at(sentPlace), (h.home / "Maildir/.Sent").string());
    ASSERT_FALSE(copyPlace.empty());
    EXPECT_FALSE(messagePlaces.contains(copyPlace));

    // The last message of each taken away: the mbox truncated, the folder's files removed.
    fs::resize_file(homeMbox, 0);
    for (const char* sub : {"cur", "new"})
        for (const auto& file : fs::directory_iterator(h.home / "Maildir/.Sent" / sub)) fs::remove(file.path());
    const SourceOutput emptied = CollectorSources::collect(CollectorSourceKind::mail, everything, {});
    for (const ManifestEntry& e : emptied.entries) {
        EXPECT_FALSE(e.locator.starts_with("mail:mbox/") || e.locator.starts_with("mail:maildir/.Sent/") ||
                     e.locator == homeMbox)
            << e.locator;
    }
    const std::set<std::string> whole(emptied.readWhole.begin(), emptied.readWhole.end());
    for (const std::string& place : {mboxPlace, sentPlace}) {
        EXPECT_TRUE(whole.contains(place)) << place;
        EXPECT_TRUE(emptied.placePaths.contains(place)) << place;
    }
    EXPECT_FALSE(whole.contains(copyPlace));
    EXPECT_TRUE(emptied.seenNotListed.empty());
}

// A message that Evolution keeps both in a local folder and in its cache of
// an IMAP account is an entry for each stored file, under locators that name
// the two stores; the digests tell the firm they are the same message.
TEST(LocalMailStoresOnDisk, AMessageInALocalFolderAndInTheCacheIsAnEntryForEachFile) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    StoresHome h;
    ASSERT_EQ(test::runProcess({test::python3(), script(), "make", h.dir.path().string()}).exitCode, 0);
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, h.context(), {});
    std::map<std::string, const ManifestEntry*> bySubject;
    std::map<std::string, std::vector<std::string>> locators;
    for (const ManifestEntry& e : out.entries) {
        if (e.source.kind != "mail") continue;
        const std::string subject = e.record->member("subject")->asString();
        locators[subject].push_back(e.locator.substr(0, e.locator.find('/')));
        bySubject[subject + " " + locators[subject].back()] = &e;
    }
    ASSERT_EQ(locators["Evolution one"], (std::vector<std::string>{"mail:evolution", "mail:evolution-cache"}));
    const ManifestEntry* local = bySubject["Evolution one mail:evolution"];
    const ManifestEntry* cached = bySubject["Evolution one mail:evolution-cache"];
    EXPECT_NE(local->entryId, cached->entryId);
    EXPECT_EQ(local->sha256, cached->sha256);
    EXPECT_EQ(local->providerIds, cached->providerIds);
    EXPECT_NE(out.contentRefs.at(local->entryId), out.contentRefs.at(cached->entryId));
}

// Without an mbox reader, each mbox file is reported as not supported; the
// Maildir folders are still read.
TEST(LocalMailStoresOnDisk, WithoutAnMboxReaderEachMboxIsRefused) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    StoresHome h;
    ASSERT_EQ(test::runProcess({test::python3(), script(), "make", h.dir.path().string()}).exitCode, 0);
    SourceContext context = h.context();
    context.mbox.reset();
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, context, {});
    std::set<std::string> refused;
    std::size_t messages = 0;
    for (const ManifestEntry& e : out.entries) {
        if (e.source.kind == "mail") ++messages;
        if (e.record && e.record->member("error")) refused.insert(e.record->member("error")->asString());
    }
    EXPECT_EQ(refused, std::set<std::string>{"ENOTSUP"});
    EXPECT_EQ(messages, 11u);  // the Maildir and cached messages in the window
}

// A 2 GiB mbox (one message a sparse hole) is read as a stream: the messages
// on both sides of the huge one are staged, the huge one is copied whole,
// and the process never holds the file in memory.
TEST(LocalMailStoresOnDisk, ATwoGigabyteMboxIsStreamed) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    StoresHome h;
    const auto made = test::runProcess({test::python3(), script(), "big", h.dir.path().string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const JSONValue expected = JCS::parseText(made.out);

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, h.context(), {});
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Peak resident memory grew by far less than the file (kilobytes).
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);

    std::map<std::string, const ManifestEntry*> byLocator;
    for (const ManifestEntry& e : out.entries)
        if (e.source.kind == "mail") byLocator[e.locator] = &e;
    ASSERT_EQ(byLocator.size(), 3u);
    for (const char* name : {"small", "after"}) {
        const JSONValue& want = *expected.member(name);
        const ManifestEntry* e = byLocator[want.member("locator")->asString()];
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(test::readFile(out.contentRefs.at(e->entryId)), want.member("bytes")->asString());
    }
    const JSONValue& huge = *expected.member("huge");
    const ManifestEntry* e = byLocator[huge.member("locator")->asString()];
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, huge.member("size")->asInt());
    EXPECT_EQ(e->sha256, huge.member("sha256")->asString());
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(out.contentRefs.at(e->entryId))), huge.member("size")->asInt());

    // Beyond the firm's 1 GiB limit, the huge message and the mbox file are
    // held back; the small messages are not.
    EXPECT_EQ(e->flags, std::vector<EntryFlag>{EntryFlag::oversize});
    for (const ManifestEntry& entry : out.entries) {
        const bool big = entry.size && *entry.size > (std::int64_t{1} << 30);
        EXPECT_EQ(std::count(entry.flags.begin(), entry.flags.end(), EntryFlag::oversize), big ? 1 : 0) << entry.locator;
    }
}

// A store of many messages is handed on in batches while the mbox is read,
// never gathered whole: when the first batch arrives only its own messages
// are staged, every batch but the last is full, and each message comes once
// with its staged copy.
TEST(LocalMailStoresOnDisk, ManyMessagesAreHandedOnInBatchesWhileTheMboxIsRead) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    StoresHome h;
    constexpr std::size_t count = 600;
    const auto made =
        test::runProcess({test::python3(), script(), "many", h.dir.path().string(), std::to_string(count)});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    struct Batch {
        std::size_t entries = 0;
        std::size_t stagedSoFar = 0;
    };
    std::vector<Batch> batches;
    std::set<std::string> ids, locators;
    std::size_t messages = 0;
    CollectorSources::collect(CollectorSourceKind::mail, h.context(), {}, [&](SourceOutput&& batch) {
        std::size_t staged = 0;
        for (const auto& file : fs::recursive_directory_iterator(h.staging)) staged += file.is_regular_file() ? 1 : 0;
        batches.push_back({batch.entries.size(), staged});
        for (const ManifestEntry& e : batch.entries) {
            EXPECT_TRUE(ids.insert(e.entryId).second) << e.entryId;
            if (e.source.kind != "mail") continue;
            ++messages;
            EXPECT_TRUE(locators.insert(e.locator).second) << e.locator;
            EXPECT_TRUE(batch.contentRefs.contains(e.entryId)) << e.locator;
        }
    });
    EXPECT_EQ(messages, count);
    // Two full batches, then the rest with the mbox file's own entry.
    constexpr std::size_t full = SourceContext::handedAtOnce;
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].entries, full);
    EXPECT_EQ(batches[1].entries, full);
    EXPECT_EQ(batches[2].entries, count + 1 - 2 * full);
    EXPECT_EQ(batches[0].stagedSoFar, full);
    EXPECT_EQ(batches[1].stagedSoFar, 2 * full);
}

// Stores as their owner keeps them: ~/.thunderbird a link to a synced
// folder, a profile that profiles.ini names outside the home, ~/Maildir and
// ~/mbox links, an mbox that begins with blank lines. Every message is
// staged as stored; a profile named but gone, a link cycle and a link someone
// else planted are refused entries with their errno; a link into the SSH
// keys is left out like the keys themselves.
TEST(LocalMailStoresOnDisk, StoresReachedThroughLinksAndMovedProfilesAreCollectedWhole) {
    if (!test::commandExists(test::python3())) GTEST_SKIP() << "python3 missing";
    StoresHome h;
    const SourceOutput out = collectedAndVerified(h, "linked");

    const JSONValue expected = JCS::parseText(test::readFile(h.dir / "expected.json"));
    std::map<std::string, std::string> wantErrors;
    for (const auto& [locator, code] : *expected.member("errors")->ifObject()) wantErrors[locator] = code.asString();
    std::map<std::string, std::string> errors;
    for (const ManifestEntry& e : out.entries) {
        if (!e.record || !e.record->member("error")) continue;
        errors[e.locator] = e.record->member("error")->asString();
        EXPECT_EQ(e.flags, std::vector<EntryFlag>{EntryFlag::refused}) << e.locator;
    }
    EXPECT_EQ(errors, wantErrors);
    for (const ManifestEntry& e : out.entries) EXPECT_EQ(e.locator.find(".ssh"), std::string::npos) << e.locator;
}

std::string mboxWith(const std::string& subject) {
    return "From ann@example.com Tue Jun  4 10:00:00 2024\nFrom: Ann <ann@example.com>\nSubject: " + subject +
           "\nDate: Tue, 4 Jun 2024 10:00:00 +0000\n\nbody\n";
}

// The key of mboxWith's message, which has no Message-ID: from its sender,
// date, subject and body.
std::string keyWith(const std::string& subject) {
    const std::string message = mboxWith(subject);
    return MboxMessageKey::of(std::string_view(message).substr(message.find('\n') + 1));
}

std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

using orvo::test::percentDecoded;

// Folders whose names are Latin-1 bytes, two of them differing in one byte
// (so both read "Entw\uFFFDrfe" as lossy UTF-8), beside UTF-8 folders
// spelled like their escaped forms ("Entw%FCrfe", "50%25%FC"), in a
// Thunderbird profile and in KMail's Maildir, and ~/Maildir messages whose
// file names differ in one byte that is not UTF-8: every locator is text,
// names one item only, and decodes to the raw names; each record's raw bytes
// give the folder and the file the message came from.
TEST(LocalMailStoresOnDisk, NamesInBytesThatAreNotUTF8OrHoldingPercentNeverShareALocator) {
    StoresHome h;
    const std::string local = (h.home / ".thunderbird/p.default/Mail/Local Folders").string();
    const std::string kmail = (h.home / ".local/share/local-mail").string();
    const std::string maildir = (h.home / "Maildir").string();
    const std::string tb = "mail:thunderbird/p.default/Mail/Local Folders/";
    enum class Kind { mbox, kmailFolder, maildirFile };
    struct Item {
        std::string file;     // below its store's root: an mbox, a Maildir folder, a message file
        std::string subject;  // of its one message
        std::string locator;
        Kind kind;
    };
    const std::vector<Item> items{
        {"Entw\xfcrfe", "tb-ue", tb + "Entw%FCrfe/" + keyWith("tb-ue"), Kind::mbox},
        {"Entw\xe4rfe", "tb-ae", tb + "Entw%E4rfe/" + keyWith("tb-ae"), Kind::mbox},
        {"Entw%FCrfe", "tb-utf8-percent", tb + "Entw%25FCrfe/" + keyWith("tb-utf8-percent"), Kind::mbox},
        {"Entw\xfcrfe.sbd/Sub", "tb-ue-sub", tb + "Entw%FCrfe.sbd/Sub/" + keyWith("tb-ue-sub"), Kind::mbox},
        {"Entw\xe4rfe.sbd/Sub", "tb-ae-sub", tb + "Entw%E4rfe.sbd/Sub/" + keyWith("tb-ae-sub"), Kind::mbox},
        {"Entw%FCrfe.sbd/Sub", "tb-utf8-percent-sub", tb + "Entw%25FCrfe.sbd/Sub/" + keyWith("tb-utf8-percent-sub"), Kind::mbox},
        {"Rate 5%\xfc", "tb-rate-ue", tb + "Rate 5%25%FC/" + keyWith("tb-rate-ue"), Kind::mbox},
        {"Rate 5%\xe4", "tb-rate-ae", tb + "Rate 5%25%E4/" + keyWith("tb-rate-ae"), Kind::mbox},
        {"50%\xfc", "tb-50-ue", tb + "50%25%FC/" + keyWith("tb-50-ue"), Kind::mbox},
        {"50%\xe4", "tb-50-ae", tb + "50%25%E4/" + keyWith("tb-50-ae"), Kind::mbox},
        {"50%25%FC", "tb-50-utf8", tb + "50%2525%25FC/" + keyWith("tb-50-utf8"), Kind::mbox},
        {"Gr\xfcn", "tb-alone", tb + "Gr%FCn/" + keyWith("tb-alone"), Kind::mbox},
        {"Entw\xfcrfe", "km-ue", "mail:kmail/Entw%FCrfe/1700000000.M1P1.host", Kind::kmailFolder},
        {"Entw\xe4rfe", "km-ae", "mail:kmail/Entw%E4rfe/1700000000.M1P1.host", Kind::kmailFolder},
        {"Entw%FCrfe", "km-utf8-percent", "mail:kmail/Entw%25FCrfe/1700000000.M1P1.host", Kind::kmailFolder},
        {"1765000002.M1P1.h\xf6st:2,S", "md-oe", "mail:maildir/1765000002.M1P1.h%F6st", Kind::maildirFile},
        {"1765000002.M1P1.h\xfcst:2,S", "md-ue", "mail:maildir/1765000002.M1P1.h%FCst", Kind::maildirFile},
        {"1765000002.M1P1.h\xef\xbf\xbdst:2,S", "md-fffd", "mail:maildir/1765000002.M1P1.h\xef\xbf\xbdst",
         Kind::maildirFile},
    };
    for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(maildir + sub);
    for (const Item& f : items) {
        const std::string message = mboxWith(f.subject).substr(46);
        switch (f.kind) {
        case Kind::kmailFolder:
            for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(kmail + "/" + f.file + sub);
            test::writeFile(kmail + "/" + f.file + "/cur/1700000000.M1P1.host:2,S", message);
            break;
        case Kind::maildirFile: test::writeFile(maildir + "/cur/" + f.file, message); break;
        case Kind::mbox:
            fs::create_directories(fs::path(local + "/" + f.file).parent_path());
            test::writeFile(local + "/" + f.file, mboxWith(f.subject));
            break;
        }
    }

    // Links back up are refused under their names, as text.
    fs::create_symlink("..", local + "/Entw\xe4rfe.sbd/Zur\xfc" "ck");
    fs::create_symlink("..", local + "/Entw%FCrfe.sbd/Zur%FCck");

    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, h.context(), {});
    std::set<std::string> locators;
    std::map<std::string, const ManifestEntry*> bySubject;
    std::map<std::string, std::string> errors;
    for (const ManifestEntry& e : out.entries) {
        EXPECT_TRUE(UTF8::isValid(e.locator)) << e.locator;
        EXPECT_TRUE(locators.insert(e.locator).second) << "shared: " << e.locator;
        if (e.source.kind == "mail") bySubject[e.record->member("subject")->asString()] = &e;
        if (!e.flags.empty()) errors[e.locator] = e.record->member("error")->asString();
    }
    EXPECT_EQ(errors, (std::map<std::string, std::string>{{local + "/Entw%E4rfe.sbd/Zur%FCck", "ELOOP"},
                                                          {local + "/Entw%25FCrfe.sbd/Zur%25FCck", "ELOOP"}}));
    for (const auto& [locator, code] : errors)
        EXPECT_TRUE(fs::is_symlink(percentDecoded(locator))) << locator;
    // A message and an mbox file for each Thunderbird folder, a message for
    // each Maildir one, and the refused links.
    const auto mboxes = std::count_if(items.begin(), items.end(), [](const Item& f) { return f.kind == Kind::mbox; });
    EXPECT_EQ(out.entries.size(), items.size() + static_cast<std::size_t>(mboxes) + 2);
    for (const Item& f : items) {
        SCOPED_TRACE(f.subject);
        ASSERT_TRUE(bySubject.contains(f.subject));
        const ManifestEntry& e = *bySubject.at(f.subject);
        EXPECT_EQ(e.locator, f.locator);
        // The locator's names decode to the stored ones.
        const std::string store = e.locator.substr(0, e.locator.find('/') + 1);
        const std::string decoded = percentDecoded(e.locator.substr(store.size()));
        switch (f.kind) {
        case Kind::mbox: EXPECT_EQ(decoded, "p.default/Mail/Local Folders/" + f.file + "/" + keyWith(f.subject)); break;
        case Kind::kmailFolder: EXPECT_EQ(decoded, f.file + "/1700000000.M1P1.host"); break;
        case Kind::maildirFile: EXPECT_EQ(decoded, f.file.substr(0, f.file.find(':'))); break;
        }
        // The raw bytes of what is not UTF-8 stay in the record.
        const std::string folder = f.kind == Kind::mbox    ? "p.default/Mail/Local Folders/" + f.file
                                   : f.kind == Kind::kmailFolder ? f.file
                                                           : std::string();
        const JSONValue* folderHex = e.record->member("folder_hex");
        EXPECT_EQ(folderHex != nullptr, !UTF8::isValid(folder));
        if (folderHex) { EXPECT_EQ(fromHex(folderHex->asString()), folder); }
        const JSONValue* fileHex = e.record->member("file_hex");
        EXPECT_EQ(fileHex != nullptr, f.kind == Kind::maildirFile && !UTF8::isValid(f.file));
        if (fileHex) { EXPECT_EQ(fromHex(fileHex->asString()), f.file); }
    }
    // The mbox file's own entry is named by its path's names, decoding to the
    // file read; a name not UTF-8 keeps its bytes.
    std::size_t files = 0;
    for (const ManifestEntry& e : out.entries) {
        if (e.source.kind != "cache" || !e.flags.empty()) continue;
        ++files;
        const std::string path = percentDecoded(e.locator);
        EXPECT_TRUE(fs::is_regular_file(path)) << e.locator;
        if (e.locator != path) { EXPECT_EQ(out.contentRefs.at(e.entryId), path); }
        const JSONValue* folderHex = e.record ? e.record->member("folder_hex") : nullptr;
        EXPECT_EQ(folderHex != nullptr, !UTF8::isValid(path)) << e.locator;
        if (folderHex) { EXPECT_EQ(fromHex(folderHex->asString()), path); }
    }
    EXPECT_EQ(files, static_cast<std::size_t>(mboxes));
}

// The platform's mbox reader, with the file changed once (or at every read
// of the file), while the copy of one message has read its first bytes and
// not yet the rest: a client appending mail, or rewriting or cutting that
// message, or compacting the file.
class ChangedWhileCopied : public GMimeMboxReader {
public:
    ChangedWhileCopied(std::int64_t at, std::function<void()> change, bool everyRead = false)
        : at_(at), change_(std::move(change)), everyRead_(everyRead) {}
    void read(int fd, const std::function<void(const MboxMessage&)>& each) const override {
        if (everyRead_) armed_ = true;
        GMimeMboxReader::read(fd, each);
    }
    ssize_t readAt(int fd, char* buffer, std::size_t length, std::int64_t offset) const override {
        const ssize_t n = GMimeMboxReader::readAt(fd, buffer, length, offset);
        if (offset == at_ && armed_.exchange(false)) change_();
        return n;
    }

private:
    std::int64_t at_;
    std::function<void()> change_;
    bool everyRead_;
    mutable std::atomic<bool> armed_{true};
};

// ~/Maildir files that share a key (the part of the name before ":"): two in
// "cur" with other flags, one in "new" and one in "cur", and one file under
// two names (a hard link from "new" into "cur"). Each file is a message of
// its own, with a locator of its own (the one file once); after a pass, a
// flag change (a rename within "cur") and a move from "new" to "cur" keep
// every message's locator.
TEST(LocalMailStoresOnDisk, MaildirFilesThatShareAKeyAreMessagesOfTheirOwnAndKeepTheirLocators) {
    StoresHome h;
    const fs::path maildir = h.home / "Maildir";
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
    const auto message = [](const std::string& subject) { return mboxWith(subject).substr(46); };
    const std::string a = "1765000001.M1P1.host";
    const std::string b = "1765000002.M1P1.host";
    const std::string c = "1765000003.M1P1.host";
    test::writeFile(maildir / "cur" / (a + ":2,S"), message("a seen"));
    test::writeFile(maildir / "cur" / (a + ":2,RS"), message("a replied"));
    test::writeFile(maildir / "new" / b, message("b new"));
    test::writeFile(maildir / "cur" / (b + ":2,S"), message("b seen"));
    test::writeFile(maildir / "new" / c, message("c linked"));
    fs::create_hard_link(maildir / "new" / c, maildir / "cur" / (c + ":2,S"));

    // Each message's locator, by its subject.
    const auto collected = [&] {
        std::map<std::string, std::string> bySubject;
        const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, h.context(), {});
        for (const ManifestEntry& e : out.entries) {
            if (e.source.kind != "mail") continue;
            const std::string subject = e.record->member("subject")->asString();
            EXPECT_TRUE(bySubject.emplace(subject, e.locator).second) << subject;
        }
        return bySubject;
    };
    const std::map<std::string, std::string> first = collected();
    ASSERT_EQ(first.size(), 5u);
    std::set<std::string> locators;
    for (const auto& [subject, locator] : first) EXPECT_TRUE(locators.insert(locator).second) << locator;
    EXPECT_EQ(first.at("c linked"), "mail:maildir/" + c);
    const auto inode = [&](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    };
    const auto twin = [&](const std::string& key, const fs::path& one, const fs::path& other) {
        const bool oneFirst = inode(one) < inode(other);
        return std::pair("mail:maildir/" + key + (oneFirst ? "" : ":" + std::to_string(inode(one))),
                         "mail:maildir/" + key + (oneFirst ? ":" + std::to_string(inode(other)) : ""));
    };
    const auto [aSeen, aReplied] = twin(a, maildir / "cur" / (a + ":2,S"), maildir / "cur" / (a + ":2,RS"));
    EXPECT_EQ(first.at("a seen"), aSeen);
    EXPECT_EQ(first.at("a replied"), aReplied);
    const auto [bNew, bSeen] = twin(b, maildir / "new" / b, maildir / "cur" / (b + ":2,S"));
    EXPECT_EQ(first.at("b new"), bNew);
    EXPECT_EQ(first.at("b seen"), bSeen);

    fs::rename(maildir / "cur" / (a + ":2,S"), maildir / "cur" / (a + ":2,ST"));
    fs::rename(maildir / "new" / b, maildir / "cur" / (b + ":2,"));
    EXPECT_EQ(collected(), first);
}

// A Thunderbird Inbox whose second message spans several copy chunks, and
// something done to the file while that message is copied. A file that moved
// while it was read is read again, and each message is staged as the file
// holds it once it holds still: mail appended at the end leaves every message
// before it as it was; a message whose own bytes were rewritten or cut is
// staged as it is now; a file emptied and written again (a compaction) keeps
// every message it still holds. One that moves at every read is named as
// changed while read, its messages not taken as read whole. (Before, a
// compaction's read lost the messages after the one being copied, and its
// file was taken as read whole.)
TEST(LocalMailStoresOnDisk, AnInboxGrowingDuringTheWalkKeepsEveryMessageBeforeTheAppendPoint) {
    struct Message {
        std::string subject;
        std::string stored;  // without its separator line and the empty line after it
        std::int64_t offset = 0;
    };
    const std::string separator = "From ann@example.com Tue Jun  4 10:00:00 2024\n";
    const auto message = [&](const std::string& subject, std::size_t lines) {
        std::string text = "From: Ann <ann@example.com>\nSubject: " + subject +
                           "\nDate: Tue, 4 Jun 2024 10:00:00 +0000\nMessage-ID: <" + subject + "@example.com>\n\n";
        for (std::size_t i = 0; i < lines; ++i) text += subject + " line " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
        return text;
    };
    // What becomes of each message stored before the change: staged as it
    // was, staged as the file holds it after the change, left out as changed.
    enum class Outcome { staged, restaged, unstable, notStaged };
    using enum Outcome;
    struct Row {
        const char* what;
        std::function<void(int fd, const std::vector<Message>&)> change;
        std::vector<Outcome> outcomes;
        bool everyRead = false;
    };
    // The write moves the file's time, whatever the clock's grain.
    const auto touched = [](int fd) {
        struct stat now {};
        ASSERT_EQ(::fstat(fd, &now), 0);
        const timespec times[2] = {now.st_atim, {now.st_mtim.tv_sec + 1, now.st_mtim.tv_nsec}};
        ASSERT_EQ(::futimens(fd, times), 0);
    };
    const std::vector<Row> rows{
        {"100 messages appended at the end",
         [&](int fd, const std::vector<Message>&) {
             std::string more;
             for (int i = 0; i < 100; ++i) more += separator + message("appended " + std::to_string(i), 3) + "\n";
             ASSERT_EQ(::pwrite(fd, more.data(), more.size(), ::lseek(fd, 0, SEEK_END)),
                       static_cast<ssize_t>(more.size()));
         },
         {staged, staged, staged, staged}},
        {"the copied message's first bytes rewritten in place",
         [&](int fd, const std::vector<Message>& messages) {
             const std::string other = "REWRITTEN!";
             ASSERT_EQ(::pwrite(fd, other.data(), other.size(), messages[1].offset + 200),
                       static_cast<ssize_t>(other.size()));
             touched(fd);
         },
         {staged, restaged, staged, staged}},
        {"the file cut inside the copied message",
         [&](int fd, const std::vector<Message>& messages) {
             ASSERT_EQ(::ftruncate(fd, messages[1].offset + (3 << 20) / 2), 0);
         },
         // The messages after the cut are gone from the file.
         {staged, restaged, notStaged, notStaged}},
        {"the file emptied and written again without its first message (a compaction)",
         [&](int fd, const std::vector<Message>& messages) {
             std::string rest;
             for (std::size_t i = 1; i < messages.size(); ++i) rest += separator + messages[i].stored + "\n";
             ASSERT_EQ(::ftruncate(fd, 0), 0);
             ASSERT_EQ(::pwrite(fd, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
             touched(fd);
         },
         // The first was staged before the compaction removed it.
         {staged, staged, staged, staged}},
        {"the copied message rewritten at every read",
         [&, rewrites = std::make_shared<int>(0)](int fd, const std::vector<Message>& messages) {
             const std::string other = "REWRITE " + std::to_string(++*rewrites % 10) + "!";
             ASSERT_EQ(::pwrite(fd, other.data(), other.size(), messages[1].offset + 200),
                       static_cast<ssize_t>(other.size()));
             touched(fd);
         },
         {staged, unstable, staged, staged},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StoresHome h;
        const fs::path inbox = h.home / ".thunderbird/p.default/Mail/Local Folders/Inbox";
        fs::create_directories(inbox.parent_path());
        std::vector<Message> messages;
        std::string file;
        for (const auto& [subject, lines] : std::vector<std::pair<std::string, std::size_t>>{
                 {"first", 3}, {"big", 40000}, {"third", 3}, {"fourth", 3}}) {
            messages.push_back({subject, message(subject, lines), static_cast<std::int64_t>(file.size())});
            file += separator + messages.back().stored + "\n";
        }
        ASSERT_GT(messages[2].offset - messages[1].offset, 2 * static_cast<std::int64_t>(1 << 20));
        test::writeFile(inbox, file);

        SourceContext context = h.context();
        // The message's first chunk is read at its separator (its last bytes
        // are looked at before).
        context.mbox = std::make_shared<ChangedWhileCopied>(
            messages[1].offset,
            [&] {
                // The client writes through a descriptor of its own.
                const FileDescriptor own(::open(inbox.c_str(), O_RDWR | O_CLOEXEC));
                ASSERT_TRUE(own.isOpen());
                row.change(own.get(), messages);
            },
            row.everyRead);
        const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, context, {});
        const std::string now = test::readFile(inbox);
        // A message as the file holds it now: its bytes after its separator
        // line, up to the next message or the end of the file.
        const auto heldNow = [&](std::size_t i) {
            const std::size_t begin = static_cast<std::size_t>(messages[i].offset) + separator.size();
            std::size_t end = i + 1 < messages.size() ? static_cast<std::size_t>(messages[i + 1].offset) : now.size();
            end = std::min(end, now.size());
            if (now.compare(end - 2, 2, "\n\n") == 0) --end;
            return now.substr(begin, end - begin);
        };
        // Named as changed while read only when it moved at every read; its
        // messages then not read whole.
        std::size_t namedChanging = 0;
        for (const ManifestEntry& e : out.entries)
            if (!e.locator.starts_with("mail:") && e.flags == std::vector<EntryFlag>{EntryFlag::unstable}) ++namedChanging;
        EXPECT_EQ(namedChanging, row.everyRead ? 1u : 0u);
        EXPECT_EQ(out.readWhole.empty(), row.everyRead);
        EXPECT_EQ(out.unlisted.empty(), !row.everyRead);

        std::map<std::string, const ManifestEntry*> byLocator;
        for (const ManifestEntry& e : out.entries) byLocator[e.locator] = &e;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const std::string locator =
                "mail:thunderbird/p.default/Mail/Local Folders/Inbox/<" + messages[i].subject + "@example.com>";
            SCOPED_TRACE(locator);
            const auto found = byLocator.find(locator);
            const ManifestEntry* e = found == byLocator.end() ? nullptr : found->second;
            switch (row.outcomes[i]) {
            case staged:
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->source.kind, "mail");
                EXPECT_TRUE(e->flags.empty());
                ASSERT_TRUE(out.contentRefs.contains(e->entryId));
                EXPECT_EQ(test::readFile(out.contentRefs.at(e->entryId)), messages[i].stored);
                break;
            case restaged:
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->source.kind, "mail");
                ASSERT_TRUE(out.contentRefs.contains(e->entryId));
                EXPECT_NE(heldNow(i), messages[i].stored);
                EXPECT_EQ(test::readFile(out.contentRefs.at(e->entryId)), heldNow(i));
                break;
            case unstable:
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->flags, std::vector<EntryFlag>{EntryFlag::unstable});
                EXPECT_FALSE(out.contentRefs.contains(e->entryId));
                break;
            case notStaged:
                if (e) { EXPECT_FALSE(out.contentRefs.contains(e->entryId)); }
                break;
            }
        }
    }
}

// An mbox file as a client keeps it, then changed as clients change it: a
// message's locator stays while the message stays in its file, wherever the
// change moved it, in ~/mbox and in a Thunderbird folder alike.
TEST(LocalMailStoresOnDisk, AnMboxMessageKeepsItsLocatorWhileItStaysInItsFile) {
    const auto message = [](const std::string& subject, const std::string& head) {
        return "From - Tue Jun  4 10:00:00 2024\n" + head + "From: Ann <ann@example.com>\nSubject: " + subject +
               "\nDate: Tue, 4 Jun 2024 10:00:00 +0000\n\n" + subject + " body\n\n";
    };
    const auto flags = [](const char* status) {
        return std::string("X-Mozilla-Status: ") + status + "\nX-Mozilla-Status2: 00000000\nX-Mozilla-Keys:         \n";
    };
    const std::string a = message("a", flags("0001") + "Message-ID: <a@example.com>\n");
    const std::string b = message("b", flags("0000") + "Message-ID:\n <b/1@example.com>\n");
    const std::string c = message("c", flags("0000"));  // no Message-ID
    const std::string cRead = message("c", flags("0001") + "Status: RO\nX-Status: A\n");
    const std::string twin1 = message("twin 1", "Message-ID: <t@example.com>\n");
    const std::string twin2 = message("twin 2", "Message-ID: <t@example.com>\n");
    // A Message-ID spelled like a twin's key.
    const std::string literal = message("literal", "Message-ID: <t@example.com>/2\n");
    // A header block over 256 KiB, its sender, subject and date first.
    const std::string big = "From - Tue Jun  4 10:00:00 2024\nFrom: Ann <ann@example.com>\nSubject: big\n"
                            "Date: Tue, 4 Jun 2024 10:00:00 +0000\nX-Big: " +
                            std::string(300 * 1024, 'b') + "\n\nbig body\n\n";
    struct Row {
        const char* what;
        std::string before;
        std::string after;
    };
    const std::vector<Row> rows{
        {"the first message removed", a + b + c, b + c},
        {"flags rewritten by the client", a + b + c, message("a", flags("0005") + "Message-ID: <a@example.com>\n") +
                                                         message("b", flags("0001") + "Message-ID:\n <b/1@example.com>\n") +
                                                         cRead},
        {"compacted: a message removed between others", a + b + c, a + c},
        {"a message appended before the others", b + c, a + b + c},
        {"twins and a literal twin key", twin1 + twin2 + literal + c, twin1 + twin2 + literal + c},
        // Headers only one client writes, on a message without a Message-ID.
        // (Before, each made a new locator.)
        {"Evolution's flags and a line count written", c + a,
         message("c", flags("0000") + "X-Evolution: 00000001-0010\nLines: 1\n") + a},
        {"a header block over 256 KiB given a Status line", big + a,
         big.substr(0, big.find('\n') + 1) + "Status: RO\n" + big.substr(big.find('\n') + 1) + a},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StoresHome h;
        const fs::path inbox = h.home / ".thunderbird/p.default/Mail/Local Folders/Inbox";
        fs::create_directories(inbox.parent_path());
        const auto collected = [&](const std::string& file) {
            test::writeFile(h.home / "mbox", file);
            test::writeFile(inbox, file);
            std::map<std::string, std::string> bySubject;  // store and subject -> locator
            std::set<std::string> locators;
            for (const ManifestEntry& e : CollectorSources::collect(CollectorSourceKind::mail, h.context(), {}).entries) {
                EXPECT_TRUE(locators.insert(e.locator).second) << "shared: " << e.locator;
                if (e.source.kind != "mail") continue;
                EXPECT_TRUE(e.flags.empty()) << e.locator;
                const std::string store = e.locator.starts_with("mail:mbox/") ? "mbox " : "thunderbird ";
                bySubject[store + e.record->member("subject")->asString()] = e.locator;
            }
            return bySubject;
        };
        const auto before = collected(row.before);
        const auto after = collected(row.after);
        for (const auto& [subject, locator] : after) {
            SCOPED_TRACE(subject);
            if (before.contains(subject)) {
                EXPECT_EQ(locator, before.at(subject));
            }
        }
        // Every message of both files, each under a locator of its own.
        std::size_t messages = 0;
        for (std::size_t at = row.after.find("From - "); at != std::string::npos; at = row.after.find("From - ", at + 1))
            ++messages;
        EXPECT_EQ(after.size(), 2 * messages);
        if (std::string(row.what) == "twins and a literal twin key") {
            const std::string tb = "mail:thunderbird/p.default/Mail/Local Folders/Inbox/";
            EXPECT_EQ(after.at("mbox twin 1"), "mail:mbox/<t@example.com>");
            EXPECT_EQ(after.at("mbox twin 2"), "mail:mbox/<t@example.com>/2");
            EXPECT_EQ(after.at("mbox literal"), "mail:mbox/<t@example.com>%2F2");
            EXPECT_EQ(after.at("thunderbird twin 2"), tb + "<t@example.com>/2");
            EXPECT_TRUE(after.at("mbox c").starts_with("mail:mbox/no-message-id/")) << after.at("mbox c");
        }
        if (std::string(row.what) == "the first message removed") {
            EXPECT_EQ(after.at("mbox b"), "mail:mbox/<b%2F1@example.com>");
        }
    }
}

// The platform's file system, with a ~/Maildir message renamed by its client
// once, right after the walk lists a folder or looks at a file: its flags
// changed in "cur", moved from "new" to "cur", or deleted.
class RenamedDuringTheWalk : public LinuxFileSystemSource {
public:
    RenamedDuringTheWalk(std::string at, std::function<void()> rename) : at_(std::move(at)), rename_(std::move(rename)) {}
    std::vector<std::string> listDirectory(const std::string& path) const override {
        std::vector<std::string> names = LinuxFileSystemSource::listDirectory(path);
        if (path == at_ && !done_.exchange(true)) rename_();
        return names;
    }
    // A file's look (a folder's is its listing).
    FileInfo stat(const std::string& path) const override {
        FileInfo info = LinuxFileSystemSource::stat(path);
        if (path == at_ && info.kind == FileKind::file && !done_.exchange(true)) rename_();
        return info;
    }

private:
    std::string at_;
    std::function<void()> rename_;
    mutable std::atomic<bool> done_{false};
};

// A ~/Maildir message renamed while the walk reads its folder is followed by
// its unique name (the part before ":") and collected under the locator it
// had, its folder read whole; one deleted meanwhile is not listed and its
// folder not taken as read whole. (Before, a message whose flags changed
// after "cur" was listed, or after it was looked at, was dropped without a
// word and its folder said read whole.)
TEST(LocalMailStoresOnDisk, AMaildirMessageRenamedWhileItsFolderIsReadIsFollowedByItsUniqueName) {
    const std::string key = "1765000001.M1P1.host";
    const std::string other = "1765000002.M1P1.host";
    struct Row {
        const char* what;
        const char* at;  // below ~/Maildir: what the walk lists or looks at just before
        const char* from;
        const char* to;  // empty: deleted
    };
    const std::vector<Row> rows{
        {"flags changed after cur was listed", "cur", "cur/1765000001.M1P1.host:2,", "cur/1765000001.M1P1.host:2,S"},
        {"flags changed after it was looked at", "cur/1765000001.M1P1.host:2,", "cur/1765000001.M1P1.host:2,",
         "cur/1765000001.M1P1.host:2,S"},
        {"moved from new to cur after new was listed", "new", "new/1765000001.M1P1.host",
         "cur/1765000001.M1P1.host:2,S"},
        {"moved from new to cur after it was looked at", "new/1765000001.M1P1.host", "new/1765000001.M1P1.host",
         "cur/1765000001.M1P1.host:2,"},
        {"deleted after it was looked at", "cur/1765000001.M1P1.host:2,", "cur/1765000001.M1P1.host:2,", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StoresHome h;
        const fs::path maildir = h.home / "Maildir";
        for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
        const std::string renamed = mboxWith("renamed").substr(46);
        test::writeFile(maildir / row.from, renamed);
        test::writeFile(maildir / "cur" / (other + ":2,S"), mboxWith("other").substr(46));
        SourceContext context = h.context();
        context.fs = std::make_shared<RenamedDuringTheWalk>((maildir / row.at).string(), [&] {
            if (std::string(row.to).empty())
                fs::remove(maildir / row.from);
            else
                fs::rename(maildir / row.from, maildir / row.to);
        });
        const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, context, {});
        std::map<std::string, std::string> staged;  // locator -> staged bytes
        for (const ManifestEntry& e : out.entries) {
            EXPECT_TRUE(e.flags.empty()) << e.locator;
            if (e.source.kind == "mail") staged[e.locator] = test::readFile(out.contentRefs.at(e.entryId));
        }
        EXPECT_EQ(staged.at("mail:maildir/" + other), mboxWith("other").substr(46));
        const bool deleted = std::string(row.to).empty();
        if (deleted) {
            EXPECT_EQ(staged.size(), 1u);
            EXPECT_TRUE(out.readWhole.empty());
            EXPECT_EQ(out.unlisted, (std::vector<UnlistedItems>{{"apple_mail", "mail:maildir/"}}));
        } else {
            EXPECT_EQ(staged.size(), 2u);
            EXPECT_EQ(staged["mail:maildir/" + key], renamed);
            EXPECT_EQ(out.readWhole.size(), 1u);
            EXPECT_TRUE(out.unlisted.empty());
        }
    }
}

// The platform's mbox reader, with the file emptied just before its first
// bytes are read and written again just after (a client's compaction in
// place).
class EmptiedWhileRead : public GMimeMboxReader {
public:
    EmptiedWhileRead(fs::path file, std::string content) : file_(std::move(file)), content_(std::move(content)) {}
    ssize_t readAt(int fd, char* buffer, std::size_t length, std::int64_t offset) const override {
        if (done_.exchange(true)) return GMimeMboxReader::readAt(fd, buffer, length, offset);
        const FileDescriptor own(::open(file_.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(own.isOpen());
        EXPECT_EQ(::ftruncate(own.get(), 0), 0);
        const ssize_t n = GMimeMboxReader::readAt(fd, buffer, length, offset);
        EXPECT_EQ(::pwrite(own.get(), content_.data(), content_.size(), 0), static_cast<ssize_t>(content_.size()));
        return n;
    }

private:
    fs::path file_;
    std::string content_;
    mutable std::atomic<bool> done_{false};
};

// ~/mbox read as empty by the walk's first look while a compaction rewrites
// it: read again, every message it holds is staged. (Before, the one look
// was taken as an mbox emptied, read whole with no message.)
TEST(LocalMailStoresOnDisk, AnMboxFoundEmptyWhileItIsRewrittenIsReadAgain) {
    StoresHome h;
    fs::create_directories(h.home);
    const std::string file = mboxWith("one") + mboxWith("two");
    test::writeFile(h.home / "mbox", file);
    SourceContext context = h.context();
    context.mbox = std::make_shared<EmptiedWhileRead>(h.home / "mbox", file);
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::mail, context, {});
    std::set<std::string> locators;
    for (const ManifestEntry& e : out.entries)
        if (e.source.kind == "mail") locators.insert(e.locator);
    EXPECT_EQ(locators, (std::set<std::string>{"mail:mbox/" + keyWith("one"), "mail:mbox/" + keyWith("two")}));
    EXPECT_EQ(out.readWhole.size(), 1u);
}

}  // namespace
}  // namespace orvo
