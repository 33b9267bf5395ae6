// One enrollment commit for both programs: its order, what each failure
// leaves, and the rule by which the next start reads back what an
// interruption left.
#include "OrvoCollectorAgent/Runtime/EnrollmentCommit.h"

#include <gtest/gtest.h>

#include "OrvoCollectorAgent/Runtime/EnrollmentRecord.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "tests/support/TestSupport.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo {
namespace {

using test::TempDir;

// Stands for the process ending at that point: it is no std::exception, so
// no handler of the commit runs after it and nothing is undone.
struct ProcessEnded {};

// A secret store over memory that ends the commit at one write, before or
// after it, or refuses that write as a failing keyring does.
class StoppingSecretStore final : public SecretStore {
public:
    enum class At { beforeWriting, afterWriting, refusingWrite };
    std::shared_ptr<MemorySecretStore> inner = std::make_shared<MemorySecretStore>();
    std::string name;
    At at = At::beforeWriting;

    std::optional<SecretBytes> read(const std::string& n) override { return inner->read(n); }
    void write(const std::string& n, const SecretBytes& value) override {
        if (n == name && at == At::refusingWrite) throw SecretStoreError(-1);
        if (n == name && at == At::beforeWriting) throw ProcessEnded{};
        inner->write(n, value);
        if (n == name && at == At::afterWriting) throw ProcessEnded{};
    }
    void delete_(const std::string& n) override { inner->delete_(n); }
    std::optional<SecretPlace> place() const override { return kept; }
    void keepIn(SecretPlace p) override { kept = p; }
    void keepInEither() override { either = true; }
    void keyItemsBy(const std::string& m) override { mark = m; }
    void takeOverOlderItems(const std::string& proof_, std::function<bool(const SecretBytes&)> ours) override {
        proofName = proof_;
        proof = std::move(ours);
    }
    bool either = false;
    std::optional<std::string> mark;
    std::string proofName;
    std::function<bool(const SecretBytes&)> proof;
    std::optional<SecretPlace> placeHolding(const std::string& n) override {
        return inner->read(n) ? heldIn : std::nullopt;
    }
    std::optional<SecretPlace> kept;
    std::optional<SecretPlace> heldIn;  // where the store finds what it holds
};

EnrollResponse answerFor(const CollectorSigner& key, const std::string& device) {
    EnrollResponse answer;
    answer.deviceId = device;
    answer.credential = SecretText("cred-" + device);
    answer.keyId = key.keyID();
    answer.holding = Holding{"legal_hold", "case-1", "cust-1", std::nullopt};
    answer.limits = CollectorLimits{1000, 1 << 20, 1 << 30, 1 << 20, 1 << 25};
    return answer;
}

struct Computer {
    TempDir dir;
    std::shared_ptr<StoppingSecretStore> secrets = std::make_shared<StoppingSecretStore>();
    DeviceIdentityStore identities{secrets, false, nullptr};
    CollectorStore store{(dir.path() / "queue.sqlite").string()};

    void enroll(const std::string& device) {
        const auto key = identities.makeKey();
        EnrollmentCommit::commit(store, identities, answerFor(*key, device), *key, std::chrono::system_clock::now(),
                                 "https://firm.example/collector/v1");
    }
    // What a starting program makes of it: an identity that cannot be read
    // (a key that is not its credential's) counts as none.
    EnrollmentState stateOnStart() {
        std::optional<DeviceIdentity> identity;
        try {
            identity = identities.loadIdentity();
        } catch (const DeviceIdentityError&) {
        }
        return EnrollmentCommit::state(identity, &store);
    }
    std::optional<std::string> device() {
        const auto identity = identities.loadIdentity();
        return identity ? std::optional(identity->credential.deviceId) : std::nullopt;
    }
};

// Ended after each step, on a new computer and on one whose earlier identity
// lost its record: the next start finds no identity, an identity that needs
// a new link, or a complete enrollment, and a new link always completes it.
TEST(EnrollmentCommit, EndedAtAnyStepTheNextStartHasAWayOn) {
    using At = StoppingSecretStore::At;
    struct Row {
        const char* name;
        const char* secret;
        At at;
        EnrollmentState fresh;       // on a computer never enrolled
        EnrollmentState overEarlier;  // over an identity whose record was lost
    };
    const Row rows[] = {
        {"record stored, no key", "device-key", At::beforeWriting, EnrollmentState::notEnrolled,
         EnrollmentState::needsNewLink},
        {"key saved, no credential", "device-credential", At::beforeWriting, EnrollmentState::notEnrolled,
         EnrollmentState::notEnrolled},
        {"credential saved", "device-credential", At::afterWriting, EnrollmentState::enrolled,
         EnrollmentState::enrolled},
    };
    for (const Row& row : rows) {
        for (const bool overEarlier : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (overEarlier ? ", over an earlier identity" : ""));
            Computer c;
            if (overEarlier) {
                c.enroll("dev-old");
                StoreTestAccess::setMeta(c.store, "holding", std::nullopt);
                ASSERT_EQ(c.stateOnStart(), EnrollmentState::needsNewLink);
            }
            c.secrets->name = row.secret;
            c.secrets->at = row.at;
            EXPECT_THROW(c.enroll("dev-new"), ProcessEnded);
            c.secrets->name.clear();
            const EnrollmentState found = c.stateOnStart();
            EXPECT_EQ(found, overEarlier ? row.overEarlier : row.fresh);
            if (found == EnrollmentState::enrolled) {
                EXPECT_EQ(c.device(), "dev-new");
                continue;
            }
            c.enroll("dev-next");
            EXPECT_EQ(c.stateOnStart(), EnrollmentState::enrolled);
            EXPECT_EQ(c.device(), "dev-next");
            EXPECT_EQ(c.store.enrolledDevice(), "dev-next");
        }
    }
}

// A failure says which step failed, and nothing of a later step is written.
TEST(EnrollmentCommit, AFailedStepIsNamedAndLeavesNoIdentity) {
    struct Row {
        const char* name;
        std::function<void(Computer&)> arrange;
        bool otherKey;
        EnrollmentCommitError::Step step;
        bool recordStored;
        const char* logged;  // the log line's beginning
    };
    const Row rows[] = {
        {"the queue refuses the record",
         [](Computer& c) {
             StoreTestAccess::db(c.store).exec("CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key = 'holding' "
                               "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
         },
         false, EnrollmentCommitError::Step::record, false, "enroll.commit_failed step=record"},
        {"the answer names another key", [](Computer&) {}, true, EnrollmentCommitError::Step::identity, false, ""},
        {"the keyring refuses the key",
         [](Computer& c) {
             c.secrets->name = "device-key";
             c.secrets->at = StoppingSecretStore::At::refusingWrite;
         },
         false, EnrollmentCommitError::Step::identity, true, "enroll.commit_failed step=identity"},
        {"the keyring refuses the credential",
         [](Computer& c) {
             c.secrets->name = "device-credential";
             c.secrets->at = StoppingSecretStore::At::refusingWrite;
         },
         false, EnrollmentCommitError::Step::identity, true, "enroll.commit_failed step=identity"},
        // The last step: the credential written is taken back, so nothing
        // reads as enrolled, and the log says which step failed.
        {"the queue refuses the saved-identity mark",
         [](Computer& c) {
             StoreTestAccess::db(c.store).exec("CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key = "
                                               "'identity_saved' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
         },
         false, EnrollmentCommitError::Step::mark, true, "enroll.commit_failed step=identity_saved"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Computer c;
        row.arrange(c);
        const auto key = c.identities.makeKey();
        const auto other = c.identities.makeKey();
        CapturingLogSink sink;
        try {
            EnrollmentCommit::commit(c.store, c.identities, answerFor(row.otherKey ? *other : *key, "dev-1"), *key,
                                     std::chrono::system_clock::now(), "https://firm.example/collector/v1",
                                     CollectorLog(sink.sink()));
            ADD_FAILURE() << "the commit did not fail";
        } catch (const EnrollmentCommitError& error) {
            EXPECT_EQ(error.step(), row.step);
        }
        const std::vector<std::string> lines = sink.lines();
        EXPECT_EQ(lines.size(), *row.logged ? 1u : 0u);
        if (!lines.empty()) {
            EXPECT_TRUE(lines.front().starts_with(row.logged)) << lines.front();
        }
        EXPECT_FALSE(c.store.identitySavedForEnrolledDevice());
        EXPECT_FALSE(c.secrets->inner->read("device-credential"));
        EXPECT_EQ(c.store.enrolledDevice().has_value(), row.recordStored);
        EXPECT_EQ(c.stateOnStart(), EnrollmentState::notEnrolled);
    }
}

// The mark names the place that keeps the credential, for the store of that
// device only: a later enrollment's record drops it until its own mark.
TEST(EnrollmentCommit, TheMarkRecordsThePlaceThatKeepsTheCredential) {
    for (const std::optional<SecretPlace> place :
         {std::optional<SecretPlace>(SecretPlace::keyring), std::optional<SecretPlace>(SecretPlace::file),
          std::optional<SecretPlace>()}) {
        Computer c;
        c.secrets->kept = place;
        c.enroll("dev-1");
        EXPECT_TRUE(c.store.identitySavedForEnrolledDevice());
        EXPECT_EQ(c.store.identityPlace(), place ? std::optional<std::string>(text(*place)) : std::nullopt);
        if (place) {
            EXPECT_EQ(secretPlace(*c.store.identityPlace()), place);
        }
        EnrollmentRecord::save(c.store, answerFor(*c.identities.makeKey(), "dev-2"), "2026-01-01T00:00:00Z",
                               "https://firm.example/collector/v1");
        EXPECT_EQ(c.store.identityPlace(), std::nullopt);
        EXPECT_FALSE(c.store.identitySavedForEnrolledDevice());
    }
}

// An enrollment recorded before marks named a place gets the place where its
// credential is found, once, and the store keeps to it from then on.
TEST(EnrollmentCommit, AnEarlierEnrollmentGetsThePlaceItsCredentialIsFoundIn) {
    Computer c;
    c.enroll("dev-1");
    StoreTestAccess::setMeta(c.store, "identity_saved", std::nullopt);
    ASSERT_EQ(c.store.identityPlace(), std::nullopt);
    c.secrets->heldIn = SecretPlace::file;
    EnrollmentCommit::recordPlace(c.store, *c.secrets, "dev-1", {});
    EXPECT_EQ(c.store.identityPlace(), "file");
    EXPECT_TRUE(c.store.identitySavedForEnrolledDevice());
    EXPECT_EQ(c.secrets->kept, SecretPlace::file);
    // Recorded once: a later finding changes nothing.
    c.secrets->heldIn = SecretPlace::keyring;
    EnrollmentCommit::recordPlace(c.store, *c.secrets, "dev-1", {});
    EXPECT_EQ(c.store.identityPlace(), "file");
}

// The place goes with the record, before the credential is saved: a process
// ended between the credential and the mark leaves a queue that still names
// the store to keep to, and the next start that reads the identity there
// completes the mark.
TEST(EnrollmentCommit, AProcessEndedBeforeTheMarkStillKeepsToThePlaceTheRecordNamed) {
    using At = StoppingSecretStore::At;
    for (const SecretPlace place : {SecretPlace::keyring, SecretPlace::file}) {
        for (const At at : {At::beforeWriting, At::afterWriting}) {
            SCOPED_TRACE(std::string(text(place)) + (at == At::afterWriting ? ", credential saved" : ", no credential"));
            Computer c;
            c.secrets->kept = place;
            c.secrets->name = "device-credential";
            c.secrets->at = at;
            EXPECT_THROW(c.enroll("dev-1"), ProcessEnded);
            c.secrets->name.clear();
            EXPECT_FALSE(c.store.identitySavedForEnrolledDevice());
            EXPECT_EQ(c.store.identityPlace(), text(place));
            // The next start keeps to it.
            c.secrets->kept.reset();
            EnrollmentCommit::keepToRecordedPlace(c.store, *c.secrets);
            EXPECT_EQ(c.secrets->kept, place);
            EXPECT_FALSE(c.secrets->either);
            if (at == At::beforeWriting) {
                EXPECT_EQ(c.stateOnStart(), EnrollmentState::notEnrolled);
                continue;
            }
            EXPECT_EQ(c.stateOnStart(), EnrollmentState::enrolled);
            c.secrets->heldIn = place;
            EnrollmentCommit::recordPlace(c.store, *c.secrets, "dev-1", {});
            EXPECT_TRUE(c.store.identitySavedForEnrolledDevice());
            EXPECT_EQ(c.store.identityPlace(), text(place));
        }
    }
}

// A queue whose enrollment recorded no place (an earlier release's, with or
// without its mark) keeps the store to either place, so that only both
// stores answering can say the credential is gone; a queue without an
// enrollment leaves the store as it is.
TEST(EnrollmentCommit, AnEnrollmentThatRecordedNoPlaceAsksEitherStore) {
    struct Row {
        const char* name;
        std::vector<const char*> removed;  // meta rows an earlier release did not write
        bool either;
    };
    const Row rows[] = {
        {"no mark and no place", {"identity_saved", "identity_place"}, true},
        {"a mark without a place", {"identity_place"}, true},
        {"nothing enrolled", {"identity_saved", "identity_place", "enrolled_device", "limits", "holding"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Computer c;
        c.secrets->kept = SecretPlace::keyring;
        c.enroll("dev-1");
        for (const char* key : row.removed) StoreTestAccess::setMeta(c.store, key, std::nullopt);
        c.secrets->kept.reset();
        EnrollmentCommit::keepToRecordedPlace(c.store, *c.secrets);
        EXPECT_EQ(c.secrets->kept, std::nullopt);
        EXPECT_EQ(c.secrets->either, row.either);
    }
}

// The folder's items are keyed by its own mark, recorded once in its queue
// (by the enrollment, or at first need for an earlier release's queue), so
// they follow the folder wherever it lies. Items an earlier release kept under
// an older key are taken over only when their credential names the queue's
// device: another folder's, or anything else, never.
TEST(EnrollmentCommit, TheFolderMarkKeysItsItemsAndOnlyItsDevicesOlderItemsAreTakenOver) {
    struct Row {
        const char* name;
        std::vector<const char*> removed;  // meta rows an earlier release did not write
        bool marked;
        // The previous release keyed its items by the folder's path and said
        // so in the queue ("identity_by_folder"), which nothing reads now.
        bool byPath = false;
    };
    const Row rows[] = {
        {"enrolled now", {}, true},
        {"the previous release's", {"folder_mark"}, true, true},
        {"an earlier release's, its place recorded", {"folder_mark"}, true},
        {"an earlier release's, no place", {"identity_saved", "identity_place", "folder_mark"}, true},
        {"nothing enrolled", {"identity_saved", "identity_place", "enrolled_device", "limits", "holding", "folder_mark"},
         false},
    };
    const auto credential = [](const std::string& device) {
        return DeviceCredential{device, SecretText("cred"), "key-1", "2026-01-01T00:00:00Z"}.encode();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Computer c;
        c.secrets->kept = SecretPlace::keyring;
        c.enroll("dev-1");
        const std::optional<std::string> enrolledMark = c.secrets->mark;
        ASSERT_TRUE(enrolledMark);
        EXPECT_EQ(StoreTestAccess::metaValue(c.store, "folder_mark"), enrolledMark);
        EXPECT_EQ(StoreTestAccess::metaValue(c.store, "identity_by_folder"), std::nullopt);
        for (const char* key : row.removed) StoreTestAccess::setMeta(c.store, key, std::nullopt);
        if (row.byPath) StoreTestAccess::setMeta(c.store, "identity_by_folder", std::string("1"));
        c.secrets->mark.reset();
        EnrollmentCommit::keepToRecordedPlace(c.store, *c.secrets);
        if (!row.marked) {
            EXPECT_EQ(c.secrets->mark, std::nullopt);
            EXPECT_EQ(StoreTestAccess::metaValue(c.store, "folder_mark"), std::nullopt);
            continue;
        }
        ASSERT_TRUE(c.secrets->mark);
        EXPECT_EQ(StoreTestAccess::metaValue(c.store, "folder_mark"), c.secrets->mark);
        if (row.removed.empty()) EXPECT_EQ(c.secrets->mark, enrolledMark);
        else EXPECT_NE(c.secrets->mark, enrolledMark);
        // Written once: a later start keys by the same mark.
        const std::optional<std::string> first = c.secrets->mark;
        EnrollmentCommit::keepToRecordedPlace(c.store, *c.secrets);
        EXPECT_EQ(c.secrets->mark, first);
        EXPECT_EQ(c.secrets->proofName, "device-credential");
        ASSERT_TRUE(c.secrets->proof);
        EXPECT_TRUE(c.secrets->proof(credential("dev-1")));
        EXPECT_FALSE(c.secrets->proof(credential("dev-2")));
        EXPECT_FALSE(c.secrets->proof(SecretBytes(Bytes{'{', 'x'})));
    }
}

TEST(EnrollmentCommit, TheStateNeedsIdentityAndRecordOfOneDevice) {
    Computer c;
    EXPECT_EQ(EnrollmentCommit::state(std::nullopt, &c.store), EnrollmentState::notEnrolled);
    c.enroll("dev-1");
    const auto identity = c.identities.loadIdentity();
    EXPECT_EQ(EnrollmentCommit::state(identity, &c.store), EnrollmentState::enrolled);
    // No queue at all: nothing was ever recorded for it.
    EXPECT_EQ(EnrollmentCommit::state(identity, nullptr), EnrollmentState::needsNewLink);
    StoreTestAccess::setMeta(c.store, "enrolled_device", "dev-2");
    EXPECT_EQ(EnrollmentCommit::state(identity, &c.store), EnrollmentState::needsNewLink);
    // A queue that cannot be read is the caller's to judge.
    c.store.close();
    EXPECT_THROW(EnrollmentCommit::state(identity, &c.store), std::exception);
}

}  // namespace
}  // namespace orvo
