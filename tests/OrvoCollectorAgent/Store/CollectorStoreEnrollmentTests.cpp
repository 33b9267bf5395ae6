// The enrollment record and the accepted scope as the queue keeps them.
#include <gtest/gtest.h>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "tests/support/TestSupport.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo {
namespace {

using test::TempDir;

CollectorStore::Enrollment enrollmentOf(const std::string& device) {
    CollectorStore::Enrollment e;
    e.deviceID = device;
    e.serverURL = "https://firm.example/collector/v1";
    e.limits = CollectorLimits{1000, 1 << 20, 1 << 30, 1 << 20, 1 << 25};
    e.holding = Holding{"legal_hold", "case-1", "cust-1", std::nullopt};
    e.serverKeys = std::vector<ServerKey>{ServerKey{"k1", "ES256", "AAAA", {"live-query"}, std::nullopt}};
    return e;
}

class CollectorStoreEnrollment : public ::testing::Test {
protected:
    TempDir dir;
    CollectorStore store{(dir.path() / "queue.sqlite").string()};
};

TEST_F(CollectorStoreEnrollment, TheRecordReadsBackAsStored) {
    EXPECT_FALSE(store.enrolledLimits());
    EXPECT_FALSE(store.enrollmentComplete("dev-1"));
    const auto e = enrollmentOf("dev-1");
    store.recordEnrollment(e, "2026-01-01T00:00:00Z");
    EXPECT_EQ(store.enrolledLimits(), e.limits);
    EXPECT_EQ(store.enrolledHolding(), e.holding);
    EXPECT_EQ(store.enrolledServerKeys(), e.serverKeys);
    EXPECT_EQ(store.enrolledDevice(), "dev-1");
    EXPECT_EQ(store.enrolledServer(), e.serverURL);
    EXPECT_TRUE(store.enrollmentComplete("dev-1"));
    EXPECT_FALSE(store.enrollmentComplete("dev-2"));

    // An answer without server keys removes those of the record before.
    auto without = enrollmentOf("dev-2");
    without.serverKeys.reset();
    store.recordEnrollment(without, "2026-01-02T00:00:00Z");
    EXPECT_FALSE(store.enrolledServerKeys());
    EXPECT_TRUE(store.enrollmentComplete("dev-2"));
}

// A record is complete only when limits and holding decode and it names the
// device (or, written before devices were named, names none).
TEST_F(CollectorStoreEnrollment, ARecordIsCompleteOnlyWhenItsPartsDecodeForThisDevice) {
    struct Row {
        const char* name;
        const char* key;
        std::optional<std::string> value;
        bool complete;
    };
    const Row rows[] = {
        {"as stored", "schema_version", "1", true},
        {"limits gone", "limits", std::nullopt, false},
        {"holding gone", "holding", std::nullopt, false},
        {"holding cut short", "holding", "{\"kind\":", false},
        {"limits of another shape", "limits", "[1,2]", false},
        {"another device", "enrolled_device", "dev-2", false},
        {"no device named", "enrolled_device", std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        store.recordEnrollment(enrollmentOf("dev-1"), "2026-01-01T00:00:00Z");
        StoreTestAccess::setMeta(store, row.key, row.value);
        EXPECT_EQ(store.enrollmentComplete("dev-1"), row.complete);
    }
    StoreTestAccess::setMeta(store, "server_keys", "{\"not\":\"a list\"}");
    EXPECT_FALSE(store.enrolledServerKeys());
}

// A new device begins afresh: the old acceptance, flags and upload sessions go; the custodian's own values stay.
TEST_F(CollectorStoreEnrollment, ANewDeviceForgetsTheOldDevicesAcceptanceAndState) {
    store.recordEnrollment(enrollmentOf("dev-1"), "2026-01-01T00:00:00Z");
    store.recordScopeAcceptance("d1", {"~/Documents", "/srv/share"});
    store.setPauseFlag(CollectorStore::PauseFlag::firmPaused, true);
    store.setPauseFlag(CollectorStore::PauseFlag::custodianPaused, true);
    CollectorStore::UploadSessionRow session;
    session.entryID = "e1";
    session.manifestID = "m1";
    session.ordinal = 1;
    session.session = "{}";
    store.keepUploadSession(session);
    store.beginWalk("w1", "full", std::nullopt, "2026-01-01T00:00:00Z");

    store.recordEnrollment(enrollmentOf("dev-2"), "2026-01-02T00:00:00Z");
    EXPECT_FALSE(store.acceptedScopeDigest());
    EXPECT_TRUE(store.acceptedScopeRoots().empty());
    EXPECT_FALSE(store.pauseFlag(CollectorStore::PauseFlag::firmPaused));
    EXPECT_FALSE(store.uploadSession("e1"));
    EXPECT_TRUE(store.pauseFlag(CollectorStore::PauseFlag::custodianPaused));
    EXPECT_FALSE(store.openWalk());
    EXPECT_EQ(store.enrolledDevice(), "dev-2");
}

// A record the queue refuses leaves nothing of itself, nor takes anything of the old one.
TEST_F(CollectorStoreEnrollment, ARefusedRecordChangesNothing) {
    store.recordEnrollment(enrollmentOf("dev-1"), "2026-01-01T00:00:00Z");
    store.recordScopeAcceptance("d1", {"~/Documents"});
    StoreTestAccess::db(store).exec("CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key = 'enrolled_device' "
                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_THROW(store.recordEnrollment(enrollmentOf("dev-2"), "2026-01-02T00:00:00Z"), std::exception);
    EXPECT_EQ(store.enrolledDevice(), "dev-1");
    EXPECT_EQ(store.acceptedScopeDigest(), "d1");
    EXPECT_TRUE(store.enrollmentComplete("dev-1"));
}

TEST_F(CollectorStoreEnrollment, AnAcceptanceKeepsItsDigestAndFolders) {
    EXPECT_FALSE(store.acceptedScopeDigest());
    store.recordScopeAcceptance("d1", {"~/Documents", "/srv/a folder"});
    EXPECT_EQ(store.acceptedScopeDigest(), "d1");
    EXPECT_EQ(store.acceptedScopeRoots(), (std::vector<std::string>{"~/Documents", "/srv/a folder"}));
    // The digest alone replaced keeps the folders; forgetting it forgets both.
    store.setAcceptedScopeDigest("d2");
    EXPECT_EQ(store.acceptedScopeDigest(), "d2");
    EXPECT_EQ(store.acceptedScopeRoots().size(), 2u);
    store.setAcceptedScopeDigest(std::nullopt);
    EXPECT_FALSE(store.acceptedScopeDigest());
    EXPECT_TRUE(store.acceptedScopeRoots().empty());
}

}  // namespace
}  // namespace orvo
