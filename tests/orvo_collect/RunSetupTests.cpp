/*
 * Tests confineRoots, which holds a scope's roots to the collection root, and then setUpRun and
 * wipeAfterRevoke over a CollectorRun filled by the RunValues fixture. The confinement tables
 * trace roots written with "~", ".", "..", doubled slashes, outside paths and nested or repeated
 * entries to the absolute roots that are kept. The fixture gives the run a temporary state folder
 * under the home, a memory secret store, the Linux platform, a queue store, a freshly generated
 * signing identity, limits, a holding and an accepted scope block. setUpRun is checked for the
 * plan, manifest builder, transfer and drain it builds, and for how it follows a newer block.
 * wipeAfterRevoke is checked for what it deletes and keeps, what it prints and logs, and its exit
 * by throwing CollectorExit with code 0.
 */
#include "orvo_collect/RunSetup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/CollectorProgram.h"
#include "tests/support/TestSupport.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::collect {
namespace {

namespace fs = std::filesystem;

// Only home and roots are set on the plan, so confineRoots sees defaults for everything else. The
// home defaults to /Users/a.
std::vector<std::string> confined(const std::vector<std::string>& roots, const std::string& collectionRoot,
                                  const std::string& home = "/Users/a") {
    WalkPlan plan;
    plan.home = home;
    plan.roots = roots;
    return confineRoots(plan, collectionRoot);
}

// Each scope root against the collection root /Users/a (the home), and
// against a collection root below the home.
TEST(ConfineRoots, HoldsEveryRootToTheCollectionRoot) {
    struct Row {
        std::vector<std::string> roots;
        std::string collectionRoot;
        std::vector<std::string> expected;
    };
    // A root above the collection root is clamped down to it, so "/" and "/Users/" both become
    // "/Users/a". Roots outside it, relative roots and "~b" vanish. So do roots whose ".." climbs
    // past "/", or past the home, as in "~/Documents/../../b" being dropped rather than clamped.
    // "~/Documents//Work/.." normalises to "/Users/a/Documents".
    const std::vector<Row> rows{
        {{"~/Documents"}, "/Users/a", {"/Users/a/Documents"}},
        {{"/"}, "/Users/a", {"/Users/a"}},
        {{"/Users"}, "/Users/a", {"/Users/a"}},
        {{"/Users/"}, "/Users/a", {"/Users/a"}},
        {{"~"}, "/Users/a", {"/Users/a"}},
        {{"/Volumes/Data"}, "/Users/a", {}},
        {{"/Users/ab"}, "/Users/a", {}},
        {{"Documents"}, "/Users/a", {}},
        {{"~b/Documents"}, "/Users/a", {}},
        {{"/../.."}, "/Users/a", {}},
        {{"~/Documents/../../b"}, "/Users/a", {}},
        {{"~/./Desktop/", "~/Documents//Work/.."}, "/Users/a", {"/Users/a/Desktop", "/Users/a/Documents"}},
        {{"~/Desktop", "/Volumes/Data", "~/Documents"}, "/Users/a", {"/Users/a/Desktop", "/Users/a/Documents"}},
        // Below the home: only what lies inside the collection root is walked.
        {{"~"}, "/Users/a/Work", {"/Users/a/Work"}},
        {{"~/Documents", "~/Work/Case"}, "/Users/a/Work", {"/Users/a/Work/Case"}},
        // "/" as the collection root holds everything absolute.
        {{"/Volumes/Data", "~/Documents"}, "/", {"/Volumes/Data", "/Users/a/Documents"}},
    };
    // The trace names the row's roots and collection root, so a failing row can be told apart in
    // the output.
    for (const Row& row : rows) {
        std::string trace;
        for (const auto& r : row.roots) trace += r + " ";
        SCOPED_TRACE(trace + "in " + row.collectionRoot);
        EXPECT_EQ(confined(row.roots, row.collectionRoot), row.expected);
    }
}

// No item is listed twice in one walk: a root that another kept root
// contains, or a root named twice, goes; the first outermost one stays.
TEST(ConfineRoots, NestedAndRepeatedRootsAreKeptOnce) {
    struct Row {
        std::vector<std::string> roots;
        std::vector<std::string> expected;
    };
    // A root contained in another kept root goes whatever the order, so ("~/Documents", "~")
    // leaves "/Users/a". A trailing-slash duplicate collapses into its twin. "~/Doc" and
    // "~/Documents" both stay because containment is by component. In the fourth row the outer
    // "~/Documents" is kept at its own later place, after "~/Desktop".
    const std::vector<Row> rows{
        {{"~/Documents", "~"}, {"/Users/a"}},
        {{"~", "~/Documents"}, {"/Users/a"}},
        {{"~/Documents", "~/Documents/Case"}, {"/Users/a/Documents"}},
        {{"~/Documents/Case", "~/Desktop", "~/Documents"}, {"/Users/a/Desktop", "/Users/a/Documents"}},
        {{"~/Documents", "/Users/a/Documents/"}, {"/Users/a/Documents"}},
        {{"/", "~/Desktop", "/Users"}, {"/Users/a"}},
        {{"~/Doc", "~/Documents"}, {"/Users/a/Doc", "/Users/a/Documents"}},
    };
    for (const Row& row : rows) {
        std::string trace;
        for (const auto& r : row.roots) trace += r + " ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(confined(row.roots, "/Users/a"), row.expected);
    }
}

// A run as the start-up leaves it after the gate, over a temporary state folder.
class RunValues : public ::testing::Test {
protected:
    // The state folder sits under the home, as the self-folder check below needs, and the staging
    // folder and queue store sit inside the state folder.
    void SetUp() override {
        home_ = (dir_.path() / "home").string();
        run_.terminal = &terminal_;
        run_.env.log = CollectorLog([this](std::string_view line) { log_ << line << '\n'; });
        run_.root = home_;
        run_.env.accountHome = home_;
        run_.env.accountID = "501";
        run_.env.stateFolder = home_ + "/.local/share/quintar-collector";
        run_.env.stagingFolder = run_.env.stateFolder + "/staging";
        run_.sourcesInEffect = {"files"};
        run_.secretStore = secrets_;
        usePlatform(run_, makeLinuxPlatform());
        run_.httpSession = run_.platform.makeHTTPSession();
        run_.env.store = std::make_shared<CollectorStore>(run_.env.stateFolder + "/queue.sqlite");
        const auto signer = std::make_shared<SoftwareP256Signer>(SoftwareP256Signer::generate());
        // The credential's key ID comes from the generated signer, so the identity's signer and
        // credential agree.
        run_.env.identity = std::make_shared<CurrentIdentity>(
            signer, DeviceCredential{"01234567-89ab-7def-8123-456789abcdef", SecretText(std::string("dc_x")), signer->keyID(), "2026-01-01T00:00:00Z"});
        run_.env.limits = CollectorLimits{1000, 4194304, 1 << 30, 10485760, 209715200};
        run_.env.holding = Holding{"legal_hold", "case-1", std::nullopt, std::nullopt};
        block_.version = 4;
        block_.digest = std::string(64, 'c');
        // Three fs roots, one attorney exclude and a date range. Collapsed to the home, these
        // roots give the single-root plan checked below.
        block_.document = ScopeDocument(JCS::parseText(
            R"({"sources":[{"provider":"fs","roots":["~/Documents","~","/Volumes/Data"]}],)"
            R"("excludes":[{"provider":"fs","roots":["~/Documents/Private"]}],)"
            R"("date_range":{"start":"2021-01-01","end":"2021-12-31"}})"));
    }

    test::TempDir dir_;
    std::string home_;
    std::istringstream in_;
    std::ostringstream out_, err_, log_;
    Terminal terminal_{in_, out_, err_};
    std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
    CollectorRun run_;
    // Tests change this block and call setUpRun again to act as a newly accepted scope.
    ScopeBlock block_;  // the accepted block
};

TEST_F(RunValues, SetUpMakesThePlanBuilderAndTransferOfTheAcceptedScope) {
    setUpRun(run_, block_);
    const WalkPlan& plan = run_.scope->plan;
    EXPECT_EQ(plan.home, home_);
    EXPECT_EQ(plan.accountID, "501");
    // "~" covers "~/Documents", and "/Volumes/Data" lies outside the root, so only the home
    // remains.
    EXPECT_EQ(plan.roots, std::vector<std::string>{home_});
    // Excludes are kept as written, with "~" not expanded.
    EXPECT_EQ(plan.attorneyExcludes, std::vector<std::string>{"~/Documents/Private"});
    EXPECT_EQ(plan.dateStart, "2021-01-01");
    EXPECT_EQ(plan.dateEnd, "2021-12-31");
    EXPECT_EQ(plan.limits, run_.env.limits);
    // The state folder lies under the root here; the walk must never collect it.
    ASSERT_FALSE(plan.selfFolders.empty());
    EXPECT_EQ(plan.selfFolders[0], run_.env.stateFolder);

    ASSERT_TRUE(run_.scope->manifestBuilder);
    const ManifestBuilder& builder = *run_.scope->manifestBuilder;
    EXPECT_EQ(builder.deviceID, "01234567-89ab-7def-8123-456789abcdef");
    EXPECT_EQ(builder.kind, "full");
    // The builder's scope reference carries the block's version and digest, here 4 and 64 'c's.
    EXPECT_EQ(builder.scope, (ScopeRef{4, std::string(64, 'c')}));
    EXPECT_EQ(builder.holding, run_.env.holding);
    EXPECT_EQ(builder.limits, run_.env.limits);
    EXPECT_EQ(builder.collector.tool, "orvo-collector-linux/0.2.0");
    EXPECT_EQ(builder.collector.platform, "linux");
    EXPECT_FALSE(builder.collector.osVersion.empty());
    EXPECT_EQ(builder.collector.home, home_);
    EXPECT_EQ(builder.collector.accountId, "501");

    ASSERT_TRUE(run_.env.conditions);
    ASSERT_TRUE(run_.scope->entryTransfer);
    EXPECT_EQ(run_.scope->entryTransfer->store, run_.env.store);
    ASSERT_TRUE(run_.scope->entryTransfer->channel);
    ASSERT_TRUE(run_.scope->entryTransfer->now);
    // The platform's clock, as RFC 3339 text.
    run_.platform.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); };
    usePlatform(run_, run_.platform);
    setUpRun(run_, block_);
    EXPECT_TRUE(run_.scope->entryTransfer->now().starts_with("2026-01-01T00:00:00")) << run_.scope->entryTransfer->now();
    ASSERT_TRUE(run_.scope->queueDrain);
    EXPECT_EQ(run_.scope->queueDrain->store, run_.env.store);
    // The drain's janitor works on the staging folder, where the wipe test later places a copy.
    EXPECT_EQ(run_.scope->queueDrain->janitor.root(), run_.env.stagingFolder);

    // Called again for a newly accepted scope, it follows the new document.
    const auto probe = run_.env.conditions;
    block_.version = 5;
    block_.document = ScopeDocument(JCS::parseText(R"({"sources":[{"provider":"fs","roots":["~/Desktop"]}]})"));
    setUpRun(run_, block_);
    // The new document has only "~/Desktop", so the plan's roots become that one path under the
    // home.
    EXPECT_EQ(run_.scope->plan.roots, std::vector<std::string>{home_ + "/Desktop"});
    EXPECT_EQ(run_.scope->manifestBuilder->scope.version, 5);
    EXPECT_EQ(run_.env.conditions, probe);
}

// After the firm revoked the device: everything of the collector goes but
// the custodian's query log, and the program ends with 0 after the notice.
TEST_F(RunValues, TheRevocationWipeKeepsTheQueryLog) {
    // Every kind of thing the wipe removes is given something to remove: a staged copy, both
    // secrets and a store meta row. A query log is added, which must survive.
    fs::create_directories(run_.env.stagingFolder);
    test::writeFile(run_.env.stagingFolder + "/copy", "staged");
    test::writeFile(run_.env.stateFolder + "/query-log.jsonl", "{\"event\":\"received\"}\n");
    secrets_->write("device-key", SecretBytes(Bytes{1, 2, 3}));
    secrets_->write("device-credential", SecretBytes(Bytes{4, 5}));
    StoreTestAccess::setMeta(*run_.env.store, "limits", "{}");

    // The wipe never returns normally; it ends the program by throwing CollectorExit, so reaching
    // FAIL means it returned.
    try {
        wipeAfterRevoke(run_);
        FAIL() << "the wipe returned";
    } catch (const CollectorExit& exit) {
        EXPECT_EQ(exit.code(), 0);
    }
    EXPECT_EQ(out_.str(),
              "This computer's collector was revoked by the firm. Its queue, staging copies, index, credential and key are "
              "deleted; your query log is kept.\n");
    EXPECT_EQ(err_.str(), "");
    // Five steps, none failed, matching the five things named in the notice: queue, staging
    // copies, index, credential and key.
    EXPECT_EQ(log_.str(), "revoke.wiped steps=5 failed=0\n");
    EXPECT_EQ(test::readFile(run_.env.stateFolder + "/query-log.jsonl"), "{\"event\":\"received\"}\n");
    EXPECT_FALSE(fs::exists(run_.env.stateFolder + "/queue.sqlite"));
    EXPECT_FALSE(fs::exists(run_.env.stagingFolder + "/copy"));
    EXPECT_TRUE(secrets_->names().empty());
}

// A revocation record that cannot be written (a folder holds its name) is
// logged, and what the wipe left is said, since status cannot tell it.
TEST_F(RunValues, AWipeWhoseRecordCannotBeWrittenSaysWhatItLeft) {
    // Wraps a memory store and refuses only the deletion of device-credential, with
    // interactionNotAllowed; every other call passes straight to the inner store.
    struct Refusing final : public SecretStore {
        MemorySecretStore inner;
        std::optional<SecretBytes> read(const std::string& name) override { return inner.read(name); }
        void write(const std::string& name, const SecretBytes& value) override { inner.write(name, value); }
        void delete_(const std::string& name) override {
            if (name == "device-credential") throw SecretStoreError(SecretStoreError::interactionNotAllowed);
            inner.delete_(name);
        }
        std::optional<SecretPlace> place() const override { return SecretPlace::keyring; }
        void keepIn(SecretPlace) override {}
    };
    const auto refusing = std::make_shared<Refusing>();
    refusing->write("device-credential", SecretBytes(Bytes{4, 5}));
    run_.secretStore = refusing;
    // A non-empty folder at the record's name makes writing revocation.json fail.
    fs::create_directories(run_.env.stateFolder + "/revocation.json/taken");

    try {
        wipeAfterRevoke(run_);
        FAIL() << "the wipe returned";
    } catch (const CollectorExit& exit) {
        EXPECT_EQ(exit.code(), 0);
    }
    EXPECT_TRUE(out_.str().ends_with("\nNot deleted yet: the credential; the collector could not record this in its "
                                     "folder, so status may not say it.\n"))
        << out_.str();
    EXPECT_TRUE(log_.str().starts_with("revoke.record_failed failure=")) << log_.str();
    // The log ends with the one step left unrecorded and a wipe of 4 steps with 1 failed, out of
    // the 5 in a full wipe.
    EXPECT_TRUE(log_.str().ends_with("\nrevoke.left_unrecorded steps=1 failure=no_record\nrevoke.wiped steps=4 "
                                     "failed=1\n"))
        << log_.str();
    // Only the refused credential remains in the inner store.
    EXPECT_EQ(refusing->inner.names(), std::vector<std::string>{"device-credential"});
}

// A wipe that could not delete everything says what it deleted and what
// waits for the next start, never that all of it is deleted.
TEST_F(RunValues, TheRevocationNoticeNamesWhatWasDeletedAndWhatWaits) {
    struct Refusing final : public SecretStore {
        MemorySecretStore inner;
        std::optional<SecretBytes> read(const std::string& name) override { return inner.read(name); }
        void write(const std::string& name, const SecretBytes& value) override { inner.write(name, value); }
        void delete_(const std::string& name) override {
            // This time the refusal is notAvailable and no folder blocks the record, so the record
            // is written and lists what was left.
            if (name == "device-credential") throw SecretStoreError(SecretStoreError::notAvailable);
            inner.delete_(name);
        }
        std::optional<SecretPlace> place() const override { return SecretPlace::keyring; }
        void keepIn(SecretPlace) override {}
    };
    const auto refusing = std::make_shared<Refusing>();
    refusing->write("device-credential", SecretBytes(Bytes{4, 5}));
    // The key is written too, so the notice can name it among the deleted.
    refusing->write("device-key", SecretBytes(Bytes{1, 2, 3}));
    run_.secretStore = refusing;

    try {
        wipeAfterRevoke(run_);
        FAIL() << "the wipe returned";
    } catch (const CollectorExit& exit) {
        EXPECT_EQ(exit.code(), 0);
    }
    EXPECT_EQ(out_.str(),
              "This computer's collector was revoked by the firm. Deleted: the queue, the staging copies, the index, "
              "the device key. Not yet deleted: the credential; the collector deletes what is left at its next start "
              "that can. Your query log is kept.\n");
    EXPECT_TRUE(log_.str().ends_with("revoke.wiped steps=4 failed=1\n")) << log_.str();
    // The record loaded from the state folder lists the credential as left, for the next start to
    // delete.
    const auto record = RevocationRecord::load(run_.env.stateFolder);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->left, std::vector<std::string>{"credential"});
}

}  // namespace
}  // namespace orvo::collect
