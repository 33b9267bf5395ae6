// The revoke wipe: order, failures, what it keeps, and links it must not follow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "OrvoCollectorAgent/Runtime/AgentPaths.h"
#include "OrvoCollectorAgent/Runtime/DeviceCredential.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"
#include "OrvoCollectorAgent/Runtime/RevokeWipe.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "tests/support/TestSupport.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using RevokeWipe::Report;
using RevokeWipe::Step;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::vector<Step> allFive = {Step::transferQueue, Step::staging, Step::localIndex, Step::credential,
                                   Step::privateKey};

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

SecretBytes bytes(const std::string& s) { return SecretBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// A memory store whose deletes of the given names fail as a locked keychain would.
class FailingSecretStore final : public SecretStore {
public:
    explicit FailingSecretStore(std::set<std::string> failing) : failing_(std::move(failing)) {}
    std::optional<SecretBytes> read(const std::string& name) override { return inner.read(name); }
    void write(const std::string& name, const SecretBytes& value) override { inner.write(name, value); }
    void delete_(const std::string& name) override {
        if (failing_.contains(name)) throw SecretStoreError(SecretStoreError::interactionNotAllowed);
        inner.delete_(name);
    }
    MemorySecretStore inner;
    std::set<std::string> failing_;
    std::optional<SecretPlace> kept;
    std::optional<SecretPlace> place() const override { return kept; }
    void keepIn(SecretPlace p) override { kept = p; }

private:
};

// Makes a file impossible to remove while it lives: the immutable attribute
// where we may set it (root on a file system that has it), else, for anyone
// else, a read-only parent folder (only where that folder holds nothing else
// the test removes). Inactive when neither is possible.
class Pinned {
public:
    Pinned(const fs::path& file, bool parentMayBeLocked) : file_(file) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
        if (!immutable_ && parentMayBeLocked && ::geteuid() != 0)
            lockedParent_ = ::chmod(file.parent_path().c_str(), 0500) == 0;
    }
    ~Pinned() {
        if (immutable_) {
            const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        }
        if (lockedParent_) ::chmod(file_.parent_path().c_str(), 0700);
    }
    bool active() const { return immutable_ || lockedParent_; }

private:
    fs::path file_;
    bool immutable_ = false;
    bool lockedParent_ = false;
};

// A state folder with everything the wipe removes and everything it keeps.
class WipeTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home = fs::canonical(dir.path());
    AgentPaths paths{home.string()};
    fs::path state = paths.base();
    fs::path outside = home / "Documents";
    MemorySecretStore secrets;

    void populate() {
        {
            CollectorStore store(paths.queueDatabase());
            StoreTestAccess::setMeta(store, "limits", std::string("{}"));
            store.close();
        }
        for (const char* suffix : {"-wal", "-shm", "-journal"}) writeFile(paths.queueDatabase() + suffix, "q");
        fs::create_directories(fs::path(paths.stagingDirectory()) / "mail" / "deep");
        writeFile(fs::path(paths.stagingDirectory()) / "mail" / "deep" / "1.eml", "m");
        writeFile(fs::path(paths.stagingDirectory()) / "snapshot.db", "s");
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) writeFile(paths.indexDatabase() + suffix, "i");
        writeFile(paths.queryLog(), "{\"event\":\"received\"}\n{\"event\":\"answered\"}\n");
        writeFile(state / "agent.json", "{\"server\":\"https://x\",\"sources\":[]}");
        fs::create_directories(state / "Drop" / "WhatsApp");
        writeFile(state / "Drop" / "WhatsApp" / "chat.zip", "z");
        for (const char* name :
             {"device-key", "device-key-next", "device-key-rotation", "device-credential", "unrelated"})
            secrets.write(name, bytes(name));
    }

    void expectKept() {
        EXPECT_EQ(readFile(paths.queryLog()), "{\"event\":\"received\"}\n{\"event\":\"answered\"}\n");
        EXPECT_EQ(readFile(state / "agent.json"), "{\"server\":\"https://x\",\"sources\":[]}");
        EXPECT_EQ(readFile(state / "Drop" / "WhatsApp" / "chat.zip"), "z");
    }
};

TEST_F(WipeTest, FullWipeRemovesEverythingOfTheCollectorAndKeepsTheQueryLog) {
    populate();
    const Report report = RevokeWipe::run(state.string(), secrets);
    EXPECT_EQ(report, (Report{allFive, {}, true}));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(present(paths.queueDatabase() + suffix)) << suffix;
        EXPECT_FALSE(present(paths.indexDatabase() + suffix)) << suffix;
    }
    EXPECT_FALSE(present(paths.stagingDirectory()));
    EXPECT_EQ(secrets.names(), std::vector<std::string>{"unrelated"});
    expectKept();

    // Twice in a row: the second run finds nothing to remove and still succeeds.
    EXPECT_EQ(RevokeWipe::run(state.string(), secrets), (Report{allFive, {}, true}));
    expectKept();
}

// The file secret store's folder and the signal sockets' folder go once
// empty; one that still holds something (a live listener's socket) stays.
TEST_F(WipeTest, EmptySecretAndSignalFoldersGoWithTheWipe) {
    populate();
    fs::create_directories(state / "secrets");
    fs::create_directories(state / "signals");
    EXPECT_EQ(RevokeWipe::run(state.string(), secrets), (Report{allFive, {}, true}));
    EXPECT_FALSE(present((state / "secrets").string()));
    EXPECT_FALSE(present((state / "signals").string()));
    expectKept();

    fs::create_directories(state / "signals");
    writeFile(state / "signals" / "com.quintar.collector.state-changed@00", "");
    EXPECT_EQ(RevokeWipe::run(state.string(), secrets), (Report{allFive, {}, true}));
    EXPECT_TRUE(present((state / "signals" / "com.quintar.collector.state-changed@00").string()));
}

TEST_F(WipeTest, NothingToRemoveIsNoFailure) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"empty state folder", [&] { fs::create_directories(state); }},
        {"no state folder", [] {}},
        // A database with a write-ahead log but no shared-memory file.
        {"wal without shm",
         [&] {
             fs::create_directories(state);
             writeFile(paths.queueDatabase(), "q");
             writeFile(paths.queueDatabase() + "-wal", "w");
         }},
        // A key but no rotation key left over.
        {"no next key", [&] { secrets.write("device-key", bytes("k")); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(state);
        c.prepare();
        EXPECT_EQ(RevokeWipe::run(state.string(), secrets), (Report{allFive, {}, false})) << c.name;
        EXPECT_FALSE(present(paths.queueDatabase())) << c.name;
        EXPECT_FALSE(present(paths.queueDatabase() + "-wal")) << c.name;
        EXPECT_TRUE(secrets.names().empty()) << c.name;
    }
}

TEST_F(WipeTest, AFailedStepIsReportedAndEveryOtherStepStillRuns) {
    populate();
    const fs::path locked = fs::path(paths.stagingDirectory()) / "locked";
    fs::create_directories(locked);
    writeFile(locked / "held.eml", "h");
    const Pinned pin(locked / "held.eml", true);
    if (!pin.active()) GTEST_SKIP() << "no way here to make a file that cannot be removed";

    const Report report = RevokeWipe::run(state.string(), secrets);
    EXPECT_EQ(report, (Report{{Step::transferQueue, Step::localIndex, Step::credential, Step::privateKey},
                              {Step::staging},
                              true,
                              false}));
    // The staging step removed what it could.
    EXPECT_FALSE(present(fs::path(paths.stagingDirectory()) / "mail"));
    EXPECT_TRUE(present(locked / "held.eml"));
    EXPECT_FALSE(present(paths.indexDatabase()));
    EXPECT_EQ(secrets.names(), std::vector<std::string>{"unrelated"});
    expectKept();
}

TEST_F(WipeTest, ACompanionThatCannotBeRemovedEndsItsStepThere) {
    populate();
    const Pinned pin(paths.queueDatabase() + "-wal", false);
    if (!pin.active()) GTEST_SKIP() << "setting the immutable attribute needs root on a file system that has it";

    const Report report = RevokeWipe::run(state.string(), secrets);
    EXPECT_EQ(report.failed, std::vector<Step>{Step::transferQueue});
    EXPECT_EQ(report.completed, (std::vector<Step>{Step::staging, Step::localIndex, Step::credential, Step::privateKey}));
    EXPECT_FALSE(present(paths.queueDatabase()));
    // The companions after the failed one are left.
    EXPECT_TRUE(present(paths.queueDatabase() + "-shm"));
    EXPECT_TRUE(present(paths.queueDatabase() + "-journal"));
    EXPECT_FALSE(present(paths.indexDatabase() + "-journal"));
}

TEST_F(WipeTest, SecretStoreFailuresFailTheirStepOnly) {
    struct Case {
        std::set<std::string> failing;
        std::vector<Step> failed;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {{"device-credential"}, {Step::credential}, {"device-credential"}},
        // The device key is deleted only after the rotation key went.
        {{"device-key-next"}, {Step::privateKey}, {"device-key", "device-key-next"}},
        {{"device-key"}, {Step::privateKey}, {"device-key"}},
        {{"device-credential", "device-key"}, {Step::credential, Step::privateKey}, {"device-credential", "device-key"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(state);
        populate();
        FailingSecretStore store(c.failing);
        for (const char* name : {"device-key", "device-key-next", "device-credential"}) store.write(name, bytes(name));
        const Report report = RevokeWipe::run(state.string(), store);
        std::vector<Step> completed;
        for (Step s : allFive)
            if (std::find(c.failed.begin(), c.failed.end(), s) == c.failed.end()) completed.push_back(s);
        // No revocation record here to take what is left: said in the report.
        EXPECT_EQ(report, (Report{completed, c.failed, true, false})) << *c.failing.begin();
        EXPECT_EQ(store.inner.names(), c.left) << *c.failing.begin();
        EXPECT_FALSE(present(paths.stagingDirectory()));
        expectKept();
    }
}

// The secrets a wipe could not delete (a keyring that did not answer) are
// written into the revocation record with the place that keeps them; the
// next start that can reach them deletes them and the record then says
// nothing is left. A computer enrolled again since keeps its new identity.
TEST_F(WipeTest, WhatAWipeLeftIsFinishedByTheNextStartThatCan) {
    const auto credentialOf = [](const std::string& device) {
        return DeviceCredential{device, SecretText("cred"), "key-1", "2026-01-01T00:00:00Z"}.encode();
    };
    struct Case {
        const char* name;
        std::optional<std::string> enrolled;  // the queue's device at the next start
        const char* storedDevice;             // whose credential the store holds then
        bool finished;
    };
    const Case cases[] = {
        {"no queue", std::nullopt, "dev-1", true},
        {"the revoked device's queue", "dev-1", "dev-1", true},
        {"enrolled again since", "dev-2", "dev-1", false},
        {"a new credential in the store", std::nullopt, "dev-2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state);
        populate();
        RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}.save(state.string());
        FailingSecretStore store({"device-credential", "device-key"});
        store.kept = SecretPlace::keyring;
        store.write("device-credential", credentialOf("dev-1"));
        store.write("device-key", bytes("key"));
        const Report wiped = RevokeWipe::run(state.string(), store);
        EXPECT_EQ(wiped.failed, (std::vector<Step>{Step::credential, Step::privateKey}));
        const auto record = RevocationRecord::load(state.string());
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->left, (std::vector<std::string>{"credential", "private_key"}));
        EXPECT_EQ(record->secretPlace, "keyring");
        EXPECT_EQ(record->revokedAt, "2026-01-02T03:04:05Z");

        // Still unreachable at the next start: nothing changes.
        FailingSecretStore later({"device-credential", "device-key"});
        later.inner.write("device-credential", credentialOf(c.storedDevice));
        later.inner.write("device-key", bytes("key"));
        EXPECT_EQ(RevokeWipe::finish(state.string(), later, c.enrolled).completed, std::vector<Step>{});
        EXPECT_EQ(RevocationRecord::load(state.string())->left, record->left);
        // Reachable: finished, in the place the record named.
        later.failing_.clear();
        const Report finished = RevokeWipe::finish(state.string(), later, c.enrolled);
        if (!c.finished) {
            EXPECT_EQ(finished, Report{});
            EXPECT_EQ(later.inner.names(), (std::vector<std::string>{"device-credential", "device-key"}));
            continue;
        }
        EXPECT_EQ(later.kept, SecretPlace::keyring);
        EXPECT_EQ(finished.completed, (std::vector<Step>{Step::credential, Step::privateKey}));
        EXPECT_EQ(finished.failed, std::vector<Step>{});
        EXPECT_EQ(later.inner.names(), std::vector<std::string>{});
        EXPECT_EQ(RevocationRecord::load(state.string()),
                  (RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}));
        // Once done, a later start has nothing to do.
        EXPECT_EQ(RevokeWipe::finish(state.string(), later, c.enrolled), Report{});
        expectKept();
    }
}

// The items of a keyring by the mark that keys them ("" for none: an earlier
// release's).
using MarkedItems = std::map<std::string, std::map<std::string, SecretBytes>>;

// A keyring whose items are keyed by their folder's mark (one store of items
// per mark; "" for a store told none), as the system's keyring is. Stores of
// two processes share one keyring. Older items proved to be the folder's are
// moved under its mark when it is told them.
class MarkedSecretStore final : public SecretStore {
public:
    MarkedSecretStore() = default;
    explicit MarkedSecretStore(MarkedItems& keyring) : byMark(keyring) {}
    MarkedItems own;
    MarkedItems& byMark = own;
    std::optional<std::string> mark;
    // Runs when the store is told where to keep to (once).
    std::function<void()> onKeep;
    std::string proofName;
    std::function<bool(const SecretBytes&)> proof;
    bool answering = true;

    std::optional<SecretBytes> read(const std::string& name) override {
        answer();
        const auto& items = byMark[mark.value_or("")];
        const auto found = items.find(name);
        return found == items.end() ? std::nullopt : std::optional(found->second);
    }
    void write(const std::string& name, const SecretBytes& value) override {
        answer();
        byMark[mark.value_or("")].insert_or_assign(name, value);
    }
    void delete_(const std::string& name) override {
        answer();
        byMark[mark.value_or("")].erase(name);
    }
    std::optional<SecretPlace> place() const override { return SecretPlace::keyring; }
    void keepIn(SecretPlace) override {
        if (onKeep) std::exchange(onKeep, nullptr)();
    }
    void keyItemsBy(const std::string& m) override { mark = m; }
    std::optional<std::string> itemsMark() const override { return mark; }
    bool deleteUnderMark(const std::string& m, const std::string& name) override {
        answer();
        byMark[m].erase(name);
        return true;
    }
    void takeOverOlderItems(const std::string& n, std::function<bool(const SecretBytes&)> ours) override {
        proofName = n;
        proof = std::move(ours);
        auto& older = byMark[""];
        const auto found = older.find(proofName);
        if (!mark || found == older.end() || !proof(found->second)) return;
        for (auto& [name, value] : older) byMark[*mark].try_emplace(name, value);
        older.clear();
    }

private:
    void answer() const {
        if (!answering) throw SecretStoreError(SecretStoreError::notAvailable);
    }
};

// The queue that kept the folder's mark goes with the wipe: the record names
// the mark with what is owed, so that a later start finds the items it must
// delete under it (and an earlier release's items by the revoked device's
// credential). A record that names no mark (an earlier release's) gets one
// before any item is moved under it. Deleting under no mark is never taken
// for deleting the folder's items.
TEST_F(WipeTest, TheKeyringItemsOwedAreFoundUnderTheFoldersMarkAfterTheQueueIsGone) {
    const auto credentialOf = [](const std::string& device) {
        return DeviceCredential{device, SecretText("cred"), "key-1", "2026-01-01T00:00:00Z"}.encode();
    };
    for (const bool recordOfAnEarlierRelease : {false, true}) {
        SCOPED_TRACE(recordOfAnEarlierRelease ? "a record that names no mark" : "a record of this release");
        fs::remove_all(state);
        populate();
        RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}.save(state.string());
        MarkedSecretStore keyring;
        keyring.keyItemsBy("mark-1");
        keyring.write("device-credential", credentialOf("dev-1"));
        keyring.write("device-key", bytes("key"));
        keyring.answering = false;
        const Report wiped = RevokeWipe::run(state.string(), keyring);
        EXPECT_EQ(wiped.failed, (std::vector<Step>{Step::credential, Step::privateKey}));
        std::optional<RevocationRecord> record = RevocationRecord::load(state.string());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->folderMark, "mark-1");
        EXPECT_EQ(record->left, (std::vector<std::string>{"credential", "private_key"}));
        if (recordOfAnEarlierRelease) {
            record->folderMark.reset();
            fs::remove(state / RevocationRecord::fileName);
            record->save(state.string());
            RevocationRecord::recordLeft(state.string(), record->left, record->secretPlace);
            ASSERT_EQ(RevocationRecord::load(state.string())->folderMark, std::nullopt);
        }

        // The next start's store, told no mark: the queue is gone.
        keyring.mark.reset();
        keyring.answering = true;
        const Report finished = RevokeWipe::finish(state.string(), keyring, std::nullopt);
        ASSERT_TRUE(keyring.mark);
        EXPECT_EQ(keyring.proofName, "device-credential");
        ASSERT_TRUE(keyring.proof);
        EXPECT_TRUE(keyring.proof(credentialOf("dev-1")));
        EXPECT_FALSE(keyring.proof(credentialOf("dev-2")));
        if (recordOfAnEarlierRelease) {
            // Its items are found by the proof; the new mark is recorded first.
            EXPECT_NE(keyring.mark, "mark-1");
            continue;
        }
        EXPECT_EQ(keyring.mark, "mark-1");
        EXPECT_EQ(finished.completed, (std::vector<Step>{Step::credential, Step::privateKey}));
        EXPECT_TRUE(keyring.byMark["mark-1"].empty());
        EXPECT_EQ(RevocationRecord::load(state.string()), (RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}));
    }
}

// This computer enrolled again while a revoked enrollment's keyring items
// were owed: those under the revoked queue's mark go at the next start that
// reaches the keyring, and nothing of the new enrollment's (its items under
// its queue's mark, its queue and staging); a record whose mark is the
// queue's own cannot tell the two apart and is left as it is.
TEST_F(WipeTest, ItemsOwedUnderARevokedQueuesMarkGoAfterTheFolderEnrolledAgain) {
    const auto credentialOf = [](const std::string& device) {
        return DeviceCredential{device, SecretText("cred"), "key-1", "2026-01-01T00:00:00Z"}.encode();
    };
    for (const std::string queueMarkNow : {"mark-new", "mark-old"}) {
        SCOPED_TRACE(queueMarkNow);
        fs::remove_all(state);
        populate();
        RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}.save(state.string());
        RevocationRecord::recordLeft(state.string(), {"staging", "credential", "private_key"}, "keyring", "mark-old");
        {
            CollectorStore store(paths.queueDatabase());
            StoreTestAccess::setMeta(store, "enrolled_device", std::string("dev-2"));
            StoreTestAccess::setMeta(store, "folder_mark", queueMarkNow);
            store.close();
        }
        MarkedSecretStore keyring;
        keyring.byMark["mark-old"] = {{"device-credential", credentialOf("dev-1")}, {"device-key", bytes("old key")},
                                      {"device-key-next", bytes("old next")}};
        keyring.byMark["mark-new"] = {{"device-credential", credentialOf("dev-2")}, {"device-key", bytes("new key")}};
        const MarkedItems before = keyring.byMark;

        keyring.answering = false;
        EXPECT_EQ(RevokeWipe::finish(state.string(), keyring, "dev-2").completed, std::vector<Step>{});
        EXPECT_EQ(RevocationRecord::load(state.string())->left,
                  (std::vector<std::string>{"staging", "credential", "private_key"}));
        keyring.answering = true;
        const Report finished = RevokeWipe::finish(state.string(), keyring, "dev-2");
        EXPECT_TRUE(present(paths.queueDatabase()));
        EXPECT_TRUE(present(paths.stagingDirectory()));
        if (queueMarkNow == "mark-old") {
            EXPECT_EQ(finished, Report{});
            EXPECT_EQ(keyring.byMark, before);
            continue;
        }
        EXPECT_EQ(finished.completed, (std::vector<Step>{Step::credential, Step::privateKey}));
        EXPECT_EQ(finished.failed, std::vector<Step>{});
        EXPECT_TRUE(keyring.byMark["mark-old"].empty());
        EXPECT_EQ(keyring.byMark["mark-new"], before.at("mark-new"));
        const auto record = RevocationRecord::load(state.string());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->left, std::vector<std::string>{"staging"});
        EXPECT_EQ(record->folderMark, "mark-old");
        // Nothing more to do at the start after.
        EXPECT_EQ(RevokeWipe::finish(state.string(), keyring, "dev-2"), Report{});
    }
}

// An earlier release's record names no mark, but its queue, still there
// (the wipe was cut short), may have been given one since, and the items
// taken over under it (by the application, which reads the identity first):
// the wipe looks for them under that mark, not a new one.
TEST_F(WipeTest, AnEarlierReleasesWipeLooksForItsItemsUnderTheMarkItsQueueWasGiven) {
    const auto credentialOf = [](const std::string& device) {
        return DeviceCredential{device, SecretText("cred"), "key-1", "2026-01-01T00:00:00Z"}.encode();
    };
    populate();
    {
        CollectorStore store(paths.queueDatabase());
        StoreTestAccess::setMeta(store, "enrolled_device", std::string("dev-1"));
        StoreTestAccess::setMeta(store, "folder_mark", std::string("queue-mark"));
        store.close();
    }
    RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}.save(state.string());
    RevocationRecord::recordLeft(state.string(), {"transfer_queue", "credential", "private_key"}, "keyring");
    MarkedSecretStore keyring;
    keyring.byMark["queue-mark"] = {{"device-credential", credentialOf("dev-1")}, {"device-key", bytes("key")}};

    const Report finished = RevokeWipe::finish(state.string(), keyring, "dev-1");
    EXPECT_EQ(keyring.mark, "queue-mark");
    EXPECT_EQ(finished, (Report{{Step::transferQueue, Step::credential, Step::privateKey}, {}, true}));
    for (const auto& [mark, items] : keyring.byMark) EXPECT_TRUE(items.empty()) << mark;
    EXPECT_FALSE(present(paths.queueDatabase()));
    EXPECT_EQ(RevocationRecord::load(state.string()), (RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}));
}

// Two processes finishing the same wipe of an earlier release's record (the
// agent and a run from the terminal) key the items it owes by one mark: the
// first written. The other runs here between reading the record and marking
// it, and either leaves the items (its keyring stopped answering after it
// took them over) or deletes them.
TEST_F(WipeTest, TwoProcessesFinishingOneWipeKeyItsItemsByTheFirstMarkWritten) {
    const auto credentialOf = [](const std::string& device) {
        return DeviceCredential{device, SecretText("cred"), "key-1", "2026-01-01T00:00:00Z"}.encode();
    };
    for (const bool otherFinishes : {false, true}) {
        SCOPED_TRACE(otherFinishes ? "the other deletes them" : "the other leaves them");
        fs::remove_all(state);
        fs::create_directories(state);
        RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}.save(state.string());
        RevocationRecord::recordLeft(state.string(), {"credential", "private_key"}, "keyring");
        ASSERT_EQ(RevocationRecord::load(state.string())->folderMark, std::nullopt);
        MarkedItems keyring;
        keyring[""] = {{"device-credential", credentialOf("dev-1")}, {"device-key", bytes("key")}};

        MarkedSecretStore first(keyring), other(keyring);
        Report otherReport;
        first.onKeep = [&] {
            other.onKeep = [&] { other.answering = otherFinishes; };
            otherReport = RevokeWipe::finish(state.string(), other, std::nullopt);
        };
        const Report report = RevokeWipe::finish(state.string(), first, std::nullopt);

        ASSERT_TRUE(other.mark);
        // Once the other finished, nothing is owed and nothing looked for.
        EXPECT_EQ(first.mark, otherFinishes ? std::nullopt : other.mark);
        // Nothing left in the keyring, and the record says so.
        for (const auto& [mark, items] : keyring) EXPECT_TRUE(items.empty()) << mark;
        EXPECT_EQ(RevocationRecord::load(state.string()), (RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}));
        const std::vector<Step> both = {Step::credential, Step::privateKey};
        EXPECT_EQ(otherReport, (otherFinishes ? Report{both, {}} : Report{{}, both}));
        EXPECT_EQ(report, (otherFinishes ? Report{} : Report{both, {}}));
    }
}

// The record is told every step is left before the first runs: a wipe whose
// last record of what it left cannot be written is logged and said, and the
// record still names what a later start must finish (here the credential the
// keyring would not delete, the queue long gone).
TEST_F(WipeTest, AWipeWhoseLeftoverRecordCannotBeWrittenIsFinishedLater) {
    populate();
    RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}.save(state.string());
    const fs::path record = state / RevocationRecord::fileName;
    const fs::path aside = home / "record-aside";
    // While the secrets are deleted, the record's name is taken by a folder:
    // it can be neither read nor replaced until the wipe ends.
    struct Blocking final : public SecretStore {
        FailingSecretStore inner{{"device-credential"}};
        std::function<void()> onDelete;
        std::optional<SecretBytes> read(const std::string& name) override { return inner.read(name); }
        void write(const std::string& name, const SecretBytes& value) override { inner.write(name, value); }
        void delete_(const std::string& name) override {
            if (onDelete) std::exchange(onDelete, nullptr)();
            inner.delete_(name);
        }
        std::optional<SecretPlace> place() const override { return inner.place(); }
        void keepIn(SecretPlace p) override { inner.keepIn(p); }
    } store;
    store.inner.kept = SecretPlace::keyring;
    store.write("device-credential", bytes("cred"));
    store.onDelete = [&] {
        fs::rename(record, aside);
        fs::create_directories(record / "taken");
    };
    CapturingLogSink lines;
    const Report wiped = RevokeWipe::run(state.string(), store, CollectorLog(lines.sink()));
    EXPECT_EQ(wiped.failed, std::vector<Step>{Step::credential});
    EXPECT_FALSE(wiped.leftRecorded);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"revoke.left_unrecorded steps=1 failure=no_record"});
    // What was on disk when the write failed is the record the next start reads.
    fs::remove_all(record);
    fs::rename(aside, record);
    const auto kept = RevocationRecord::load(state.string());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->left.size(), allFive.size());
    EXPECT_EQ(kept->secretPlace, "keyring");

    store.inner.failing_.clear();
    const Report finished = RevokeWipe::finish(state.string(), store, std::nullopt, CollectorLog(lines.sink()));
    EXPECT_EQ(finished.failed, std::vector<Step>{});
    EXPECT_TRUE(finished.leftRecorded);
    EXPECT_EQ(store.inner.inner.names(), std::vector<std::string>{});
    EXPECT_EQ(RevocationRecord::load(state.string()), (RevocationRecord{"dev-1", "2026-01-02T03:04:05Z"}));
    expectKept();
}

TEST_F(WipeTest, LinksAreRemovedAsLinksAndNeverFollowedOut) {
    fs::create_directories(state);
    fs::create_directories(outside / "Projects");
    writeFile(outside / "Projects" / "plan.txt", "own");
    writeFile(outside / "notes.txt", "own");
    writeFile(outside / "queue-elsewhere", "own");

    // The staging folder is a link out; then a real staging folder holding links out.
    for (int round = 0; round < 2; ++round) {
        if (round == 0) {
            fs::create_directory_symlink(outside, paths.stagingDirectory());
        } else {
            fs::create_directories(fs::path(paths.stagingDirectory()) / "sub");
            fs::create_directory_symlink(outside / "Projects", fs::path(paths.stagingDirectory()) / "sub" / "projects");
            fs::create_symlink(outside / "notes.txt", fs::path(paths.stagingDirectory()) / "notes");
        }
        fs::create_symlink(outside / "queue-elsewhere", paths.queueDatabase() + "-wal");
        writeFile(paths.queryLog(), "log");

        EXPECT_EQ(RevokeWipe::run(state.string(), secrets), (Report{allFive, {}, true})) << round;
        EXPECT_FALSE(present(paths.stagingDirectory())) << round;
        EXPECT_FALSE(present(paths.queueDatabase() + "-wal")) << round;
        EXPECT_EQ(readFile(outside / "Projects" / "plan.txt"), "own");
        EXPECT_EQ(readFile(outside / "notes.txt"), "own");
        EXPECT_EQ(readFile(outside / "queue-elsewhere"), "own");
    }
}

TEST_F(WipeTest, AFolderSwappedForALinkDuringTheWipeDeletesNothingOutside) {
    const std::vector<std::string> names = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"};
    auto fill = [&](const fs::path& folder) {
        std::error_code ec;
        fs::create_directories(folder / "nested", ec);
        for (const auto& n : names)
            for (const auto& p : {folder / n, folder / "nested" / n}) std::ofstream(p) << "x";
    };
    fill(outside);
    const fs::path staging = paths.stagingDirectory();
    const fs::path sub = staging / "sub", alt = staging / "alt";
    long swaps = 0;
    for (int round = 0; round < 150; ++round) {
        fs::remove_all(staging);
        fill(sub);
        fs::create_directory_symlink(outside, alt);
        // Exchanges the real folder and the link to the outside folder until stopped.
        std::atomic<bool> stop{false};
        std::atomic<long> roundSwaps{0};
        std::thread swapper([&] {
            while (!stop)
                if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0) ++roundSwaps;
        });
        // Start at different points.
        EXPECT_TRUE(test::eventually([&] { return roundSwaps >= round % 7; }, std::chrono::seconds(60),
                                     std::chrono::milliseconds(0)));
        const Report report = RevokeWipe::run(state.string(), secrets);
        stop = true;
        swapper.join();
        swaps += roundSwaps;
        // Under a hostile swapper the staging step may fail; it must never reach out.
        EXPECT_TRUE(report.failed.empty() || report.failed == std::vector<Step>{Step::staging}) << round;
    }
    EXPECT_GT(swaps, 0);
    for (const auto& n : names) {
        EXPECT_TRUE(present(outside / n)) << n;
        EXPECT_TRUE(present(outside / "nested" / n)) << n;
    }
}

TEST(RevokeWipeStep, RawValuesRoundTripInStepOrder) {
    const std::vector<std::string> raw = {"transfer_queue", "staging", "local_index", "credential", "private_key"};
    ASSERT_EQ(RevokeWipe::allSteps(), allFive);
    for (std::size_t i = 0; i < allFive.size(); ++i) {
        EXPECT_EQ(RevokeWipe::rawValue(allFive[i]), raw[i]);
        EXPECT_EQ(RevokeWipe::stepFromRaw(raw[i]), allFive[i]);
    }
    for (const char* other : {"", "Staging", "transferQueue", "query_log"})
        EXPECT_EQ(RevokeWipe::stepFromRaw(other), std::nullopt) << other;
}

}  // namespace
}  // namespace orvo
