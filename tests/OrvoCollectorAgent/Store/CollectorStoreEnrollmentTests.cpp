// The enrollment record and the accepted scope as the queue keeps them.
#include <gtest/gtest.h>

#include <functional>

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
    store.recordScopeAwaiting({2, "d2"});

    store.recordEnrollment(enrollmentOf("dev-2"), "2026-01-02T00:00:00Z");
    EXPECT_FALSE(store.acceptedScopeDigest());
    EXPECT_FALSE(store.scopeAwaiting());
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

// A scope waits until the custodian accepts that very scope; accepting an
// older one (fetched before the newer was met) leaves the newer waiting.
TEST_F(CollectorStoreEnrollment, AScopeWaitsUntilItsOwnAcceptance) {
    EXPECT_FALSE(store.scopeAwaiting());
    store.recordScopeAcceptance("d1", {"~/Documents"});
    store.recordScopeAwaiting({2, "d2"});
    EXPECT_EQ(store.scopeAwaiting(), (ScopeAwaiting{2, "d2"}));
    store.recordScopeAwaiting({3, "d3"});
    EXPECT_EQ(store.scopeAwaiting(), (ScopeAwaiting{3, "d3"}));

    store.recordScopeAcceptance("d2", {"~/Documents", "~/Desktop"});
    EXPECT_EQ(store.scopeAwaiting(), (ScopeAwaiting{3, "d3"}));
    store.recordScopeAcceptance("d3", {"~/Desktop"});
    EXPECT_FALSE(store.scopeAwaiting());

    store.recordScopeAwaiting({4, "d4"});
    store.clearScopeAwaiting();
    EXPECT_FALSE(store.scopeAwaiting());
    // The digest alone recorded accepts it likewise.
    store.recordScopeAwaiting({5, "d5"});
    store.setAcceptedScopeDigest("d4");
    EXPECT_EQ(store.scopeAwaiting(), (ScopeAwaiting{5, "d5"}));
    store.setAcceptedScopeDigest("d5");
    EXPECT_FALSE(store.scopeAwaiting());
}

// A decline is kept with the scope it was said of: the same scope recorded
// again keeps it; another one in its place, its acceptance, a clearing or a
// new enrollment ends it; none is kept for a scope that does not wait.
TEST_F(CollectorStoreEnrollment, ADeclineIsKeptWithTheScopeItWasSaidOf) {
    EXPECT_FALSE(store.recordScopeDeclined("d2", "2026-01-01T00:00:00Z"));
    EXPECT_FALSE(store.scopeDeclinedAt());
    store.recordScopeAwaiting({2, "d2"});
    EXPECT_FALSE(store.recordScopeDeclined("d1", "2026-01-01T00:00:00Z"));
    EXPECT_FALSE(store.scopeDeclinedAt());
    EXPECT_TRUE(store.recordScopeDeclined("d2", "2026-01-01T00:00:00Z"));
    EXPECT_EQ(store.scopeDeclinedAt(), "2026-01-01T00:00:00Z");
    store.recordScopeAwaiting({2, "d2"});
    EXPECT_EQ(store.scopeDeclinedAt(), "2026-01-01T00:00:00Z");
    store.recordScopeAwaiting({3, "d3"});
    EXPECT_FALSE(store.scopeDeclinedAt());

    const std::function<void()> endings[] = {
        [&] { store.recordScopeAcceptance("d3", {}); },
        [&] { store.setAcceptedScopeDigest("d3"); },
        [&] { store.clearScopeAwaiting(); },
        [&] { store.recordEnrollment(enrollmentOf("dev-2"), "2026-01-02T00:00:00Z"); },
    };
    for (const auto& end : endings) {
        store.recordScopeAwaiting({3, "d3"});
        ASSERT_TRUE(store.recordScopeDeclined("d3", "2026-01-01T00:00:01Z"));
        end();
        EXPECT_FALSE(store.scopeDeclinedAt());
        // Asked for again later: not declined.
        store.recordScopeAwaiting({3, "d3"});
        EXPECT_FALSE(store.scopeDeclinedAt());
    }
}

// A record another program wrote, damaged or cut short, reads as no scope waiting.
TEST_F(CollectorStoreEnrollment, AWaitingScopeThatDoesNotDecodeReadsAsNone) {
    struct Row {
        const char* name;
        std::optional<std::string> version;
        std::optional<std::string> digest;
        std::optional<ScopeAwaiting> read;
    };
    const Row rows[] = {
        {"as written", "2", "d2", ScopeAwaiting{2, "d2"}},
        {"no version", std::nullopt, "d2", std::nullopt},
        {"no digest", "2", std::nullopt, std::nullopt},
        {"empty digest", "2", "", std::nullopt},
        {"version not a number", "two", "d2", std::nullopt},
        {"version with a tail", "2x", "d2", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoreTestAccess::setMeta(store, MetaKeys::scopeAwaitingVersion, row.version);
        StoreTestAccess::setMeta(store, MetaKeys::scopeAwaitingDigest, row.digest);
        EXPECT_EQ(store.scopeAwaiting(), row.read);
    }
}

}  // namespace
}  // namespace orvo
