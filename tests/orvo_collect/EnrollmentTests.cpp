#include "Platform/Linux/LinuxPlatform.h"
#include "orvo_collect/Enrollment.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "OrvoCollectorAgent/Runtime/AgentConfig.h"
#include "OrvoCollectorAgent/Runtime/DeviceIdentityStore.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "Platform/Linux/FileSecretStore.h"
#include "tests/orvo_collect/CollectorHarness.h"
#include "tests/support/KillingSecretStore.h"
#include "tests/support/TestSupport.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::collect {
namespace {

namespace fs = std::filesystem;
using harness::CollectorHarness;
using harness::contains;
using harness::digestOf;
using harness::failure;
using harness::firstToken;
using harness::linkFor;
using harness::Outcome;

// Without an identity or --enroll: what is true, and how to enroll.
const std::string notEnrolledWords =
    "this computer is not enrolled; enroll it with the link from the firm's message: --enroll <link>, or --enroll - "
    "to paste it";
using harness::scopeDocumentText;

// A loopback port that nothing listens on: bound, then closed again.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class Enrollment : public ::testing::Test {
protected:
    bool secretsEmpty() { return h.secrets().names().empty(); }
    CollectorHarness h;
};

TEST_F(Enrollment, EnrollsStoresTheRecordAndLoadsTheIdentityNextTime) {
    const Outcome first =
        h.run({"--enroll", linkFor(firstToken), "--ack-scope-digest", digestOf(scopeDocumentText)});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_TRUE(contains(first.err, "key.ready secure_enclave=0\n")) << first.err;
    EXPECT_TRUE(contains(first.err, "enroll.ok device=")) << first.err;
    EXPECT_FALSE(contains(first.err, "invalid-id"));
    // Neither the link nor its token is ever written anywhere the custodian or a log sees.
    for (const Outcome* o : {&first}) {
        EXPECT_FALSE(contains(o->out + o->err, firstToken));
        EXPECT_FALSE(contains(o->out + o->err, "firm.example"));
    }
    EXPECT_EQ(h.requests("enroll"), 1u);

    // Key and credential saved, the enrollment record in the queue.
    const auto names = h.secrets().names();
    EXPECT_NE(std::find(names.begin(), names.end(), "device-key"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "device-credential"), names.end());
    CollectorStore store(h.queuePath());
    const auto limits = storedLimits(store);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->maxManifestEntries, 1000);
    EXPECT_EQ(limits->t1MaxBytes, 10 * 1024 * 1024);
    const auto holding = storedHolding(store);
    ASSERT_TRUE(holding);
    EXPECT_EQ(holding->kind, "legal_hold");
    EXPECT_EQ(holding->caseId, "case-0001");
    EXPECT_FALSE(holding->subjectId);
    const auto keys = storedServerKeys(store);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].alg, "ES256");
    store.close();

    // The same command again: the saved identity wins, the spent link is not sent.
    const Outcome second =
        h.run({"--enroll", linkFor(firstToken), "--ack-scope-digest", digestOf(scopeDocumentText)});
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_TRUE(contains(second.err, "identity.loaded device=")) << second.err;
    EXPECT_FALSE(contains(second.err, "enroll.ok"));
    EXPECT_EQ(h.requests("enroll"), 1u);
    // The device named in both lines is the same one.
    const auto device = [](const std::string& err, const std::string& event) {
        const auto at = err.find(event + " device=");
        return err.substr(at + event.size() + 8, 36);
    };
    EXPECT_EQ(device(first.err, "enroll.ok"), device(second.err, "identity.loaded"));
}

// The link pasted on the first line, the acceptance typed on the next.
TEST_F(Enrollment, TheLinkCanComeFromStandardInput) {
    const Outcome o = h.run({"--enroll", "-"}, linkFor(firstToken) + "\r\nACCEPT\n");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(contains(o.err, "enroll.ok device="));
    EXPECT_FALSE(contains(o.out + o.err, firstToken));
    // The prompt, then the pass's own report.
    EXPECT_TRUE(contains(o.out, "Type ACCEPT to allow this collection, anything else to stop: Walked ")) << o.out;
    EXPECT_EQ(h.acceptedDigest(), digestOf(scopeDocumentText));
}

// What the server answers, and what the custodian then reads.
TEST_F(Enrollment, RefusalsByTheServer) {
    struct Row {
        std::string name;
        std::string fault;  // injected on the enroll route; empty: none
        std::string token;
        std::string message;
        std::string logged;
    };
    h.server().addEnrollmentToken("xzr_spent");
    const std::vector<Row> rows{
        {"spent link (410)", R"({"route":"enroll","status":410,"code":"enrollment_token_expired"})", "xzr_spent",
         "this enrollment link is spent, expired or canceled; ask the firm for a new one", "enroll.refused status=410\n"},
        {"unknown token (403)", "", "xzr_neverIssued", "enrollment was refused", "enroll.refused status=403\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.fault.empty()) h.server().injectFault(row.fault);
        const Outcome o = h.run({"--enroll", linkFor(row.token)});
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(o.err.ends_with(failure(row.message))) << o.err;
        EXPECT_TRUE(contains(o.err, row.logged)) << o.err;
        EXPECT_FALSE(contains(o.err, row.token));
        EXPECT_TRUE(secretsEmpty());
        EXPECT_FALSE(fs::exists(h.queuePath()));
    }
}

// Problems with the link itself end with 2 before anything is sent.
TEST_F(Enrollment, UnusableLinksSendNothing) {
    struct Row {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const std::string paste = "paste the whole enrollment link from the firm's message (it ends with #t=xzr_...)";
    const std::vector<Row> rows{
        {{}, "", notEnrolledWords},
        {{"--enroll", "-"}, "", paste},
        {{"--enroll", "-"}, "\n", paste},
        {{"--enroll", "https://firm.example/collect"}, "", paste},
        {{"--enroll", "https://firm.example/collect#t="}, "", paste},
        {{"--enroll", "http://firm.example/collect#t=" + firstToken}, "", paste},
        {{"--enroll", firstToken}, "", paste},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.empty() ? "no --enroll" : row.args.back() + " / " + row.input);
        const Outcome o = h.run(row.args, row.input);
        EXPECT_EQ(o.code, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(o.err.ends_with(failure(row.message))) << o.err;
        EXPECT_FALSE(contains(o.err, firstToken));
    }
    EXPECT_EQ(h.requests("enroll"), 0u);
    EXPECT_TRUE(secretsEmpty());
}

TEST_F(Enrollment, AnUnreachableServerLeavesNothingBehind) {
    const std::string port = std::to_string(closedPort());
    const std::string url = "http://127.0.0.1:" + port + "/collector/v1";
    // Tried for as long as --wait says, as every request of a run is.
    const Outcome o = h.runBare(
        {"--root", h.home(), "--fixture", "--server", url, "--wait", "1", "--enroll", linkFor(firstToken)});
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(contains(o.err, "orvo-collect: gave up waiting for the firm's server at 127.0.0.1:" + port +
                                    " after 1 seconds (--wait)"))
        << o.err;
    EXPECT_TRUE(o.err.ends_with(failure("could not reach the server to enroll"))) << o.err;
    EXPECT_FALSE(contains(o.err, "enroll.refused"));
    EXPECT_TRUE(secretsEmpty());
    EXPECT_FALSE(fs::exists(h.queuePath()));
}

TEST_F(Enrollment, AnAnswerForAnotherKeyIsNotSaved) {
    h.server().configure(R"({"answer_overrides":{"enroll":{"set":{"key_id":"kid_of_someone_else"}}}})");
    const Outcome o = h.run({"--enroll", linkFor(firstToken)});
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.ends_with(failure("the device credential could not be saved"))) << o.err;
    EXPECT_TRUE(secretsEmpty());
    EXPECT_FALSE(fs::exists(h.queuePath()));
}

TEST_F(Enrollment, AnAnswerWithoutServerKeysStoresLimitsAndHoldingOnly) {
    h.server().configure(R"({"answer_overrides":{"enroll":{"omit":["server_keys"]}}})");
    const Outcome o = h.run({"--enroll", linkFor(firstToken), "--ack-scope-digest", digestOf(scopeDocumentText)});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(h.meta("limits"));
    EXPECT_TRUE(h.meta("holding"));
    EXPECT_FALSE(h.meta("server_keys"));
}

// A record that lost "limits" or "holding" (an enrollment cut short) stops
// the run before the server is asked for anything.
TEST_F(Enrollment, AnIncompleteRecordStopsBeforeTheScope) {
    h.enrollAndAccept();
    for (const char* key : {"holding", "limits"}) {
        SCOPED_TRACE(key);
        const auto kept = h.meta(key);
        h.setMeta(key, std::nullopt);
        const std::size_t scopes = h.requests("scope");
        const Outcome o = h.run({});
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(o.err.ends_with(
            failure("this device's enrollment record is incomplete; ask the firm for a new enrollment link and run "
                    "again with --enroll and that link")))
            << o.err;
        EXPECT_EQ(h.requests("scope"), scopes);
        // A value that does not decode is as good as none.
        h.setMeta(key, "{\"kind\":");
        EXPECT_EQ(h.run({}).code, 1);
        h.setMeta(key, kept);
    }
    EXPECT_EQ(h.run({}).code, 0);
}

// A secret store that fails to write one name, as an enrollment killed just
// before that write would leave it; everything else is kept in memory.
class FailingSecretStore final : public SecretStore {
public:
    explicit FailingSecretStore(std::shared_ptr<MemorySecretStore> inner) : inner_(std::move(inner)) {}
    std::string failWrite;
    std::optional<SecretBytes> read(const std::string& name) override { return inner_->read(name); }
    void write(const std::string& name, const SecretBytes& value) override {
        if (name == failWrite) throw SecretStoreError(-1);
        inner_->write(name, value);
    }
    void delete_(const std::string& name) override { inner_->delete_(name); }

private:
    std::shared_ptr<MemorySecretStore> inner_;
};

Outcome runWith(CollectorHarness& h, std::shared_ptr<SecretStore> secrets, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"orvo-collect", "--root", h.home(), "--fixture", "--server", h.server().baseURL()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::istringstream in;
    std::ostringstream out, err;
    CollectorEnvironment environment{.userHome = h.home(), .accountID = "501", .secretStore = std::move(secrets),
                                     .clientSleep = [](std::uint64_t) {}, .platform = makeLinuxPlatform()};
    const int code = runCollector(argv, in, out, err, environment);
    return {code, out.str(), err.str()};
}

// The signed bodies of the manifests the server accepted, in order.
std::vector<JSONValue> manifestBodies(const CollectorHarness& h) {
    std::vector<JSONValue> bodies;
    const JSONValue recorded = JCS::parseText(h.server().recordedRequests("manifests"));
    for (const JSONValue& r : recorded.member("requests")->asArray())
        if (r.member("status")->asInt() < 300)
            bodies.push_back(*JCS::parseText(r.member("body_text")->asString()).member("body"));
    return bodies;
}

// No request failed the server's checks, but for a spent link sent again.
bool noFailures(const CollectorHarness& h) {
    const JSONValue failed = JCS::parseText(h.server().failedRequests());
    for (const JSONValue& r : failed.member("requests")->asArray()) {
        const JSONValue* code = r.member("error_code");
        if (!code || !code->isString() || code->asString() != "enrollment_token_used") return false;
    }
    return true;
}

std::string loggedDevice(const std::string& err, const std::string& event) {
    const auto at = err.find(event + " device=");
    return at == std::string::npos ? std::string() : err.substr(at + event.size() + 8, 36);
}

// An enrollment cut short at any step leaves no identity, or a complete one:
// the custodian is told what to do, and a new link completes it and collects.
TEST_F(Enrollment, AnEnrollmentCutShortIsCompletedWithANewLink) {
    struct Row {
        std::string name;
        std::string failWrite;  // the secret whose write fails; empty: the queue refuses the record
        std::string message;
    };
    const std::string spent = "; this link is now spent, ask the firm for a new one";
    const std::vector<Row> rows{
        {"record not stored", "", "the enrollment record could not be stored in the local queue" + spent},
        {"key not saved", "device-key", "the device credential could not be saved" + spent},
        {"credential not saved", "device-credential", "the device credential could not be saved" + spent},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CollectorHarness harness;
        auto memory = std::make_shared<MemorySecretStore>();
        auto secrets = std::make_shared<FailingSecretStore>(memory);
        secrets->failWrite = row.failWrite;
        if (row.failWrite.empty()) {
            // The queue exists and refuses the record the way a full or failing disk would.
            CollectorStore store(harness.queuePath());
            StoreTestAccess::db(store).exec("CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key = 'holding' "
                            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        }
        const std::string link = harness.server().mintEnrollmentLink();
        const Outcome cut =
            runWith(harness, secrets, {"--enroll", link, "--ack-scope-digest", digestOf(scopeDocumentText)});
        EXPECT_EQ(cut.code, 1);
        EXPECT_TRUE(cut.err.ends_with(failure(row.message))) << cut.err;
        EXPECT_FALSE(contains(cut.err, "enroll.ok"));
        if (row.failWrite.empty()) {
            // Nothing of the record stays; the queue works again.
            EXPECT_FALSE(harness.meta("limits"));
            CollectorStore store(harness.queuePath());
            StoreTestAccess::db(store).exec("DROP TRIGGER refuse");
        }
        secrets->failWrite.clear();

        // No usable identity was kept: without a link the custodian is told to give one...
        const Outcome none = runWith(harness, secrets, {});
        EXPECT_EQ(none.code, 2);
        EXPECT_TRUE(none.err.ends_with(failure(notEnrolledWords)))
            << none.err;
        // The link already sent is spent, and the custodian is told so...
        const Outcome same = runWith(harness, secrets, {"--enroll", link});
        EXPECT_EQ(same.code, 1);
        EXPECT_TRUE(same.err.ends_with(
            failure("this enrollment link is spent, expired or canceled; ask the firm for a new one")))
            << same.err;
        // ...and a new link enrolls this computer and collects.
        const Outcome fresh = runWith(
            harness, secrets,
            {"--enroll", harness.server().mintEnrollmentLink(), "--ack-scope-digest", digestOf(scopeDocumentText)});
        ASSERT_EQ(fresh.code, 0) << fresh.err;
        EXPECT_TRUE(contains(fresh.err, "enroll.ok device=")) << fresh.err;
        EXPECT_TRUE(contains(fresh.out, "Walked ")) << fresh.out;
        EXPECT_TRUE(noFailures(harness)) << harness.server().failedRequests();
        // The next run finds a complete identity.
        const Outcome next = runWith(harness, secrets, {});
        EXPECT_EQ(next.code, 0) << next.err;
        EXPECT_EQ(loggedDevice(next.err, "identity.loaded"), loggedDevice(fresh.err, "enroll.ok"));
    }
}

// An enrollment killed (SIGKILL) at each write of what the server's answer
// leaves, the identity kept in files as a keyring would keep it: the next run
// asks for a link (a new one completes it) or finds the enrollment complete
// and collects; never a dead end.
TEST_F(Enrollment, AnEnrollmentKilledAtEachStepOfItsCommitIsNoDeadEnd) {
    using test::KillingSecretStore;
    using When = KillingSecretStore::When;
    struct Row {
        const char* name;
        const char* secret;
        When when;
        bool complete;  // whether the next run finds a complete enrollment
    };
    const Row rows[] = {
        {"record stored, no key", "device-key", When::beforeWriting, false},
        {"key saved, no credential", "device-credential", When::beforeWriting, false},
        {"credential saved", "device-credential", When::afterWriting, true},
    };
    const std::string digest = digestOf(scopeDocumentText);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CollectorHarness harness;
        const auto files = std::make_shared<FileSecretStore>(harness.home() + "/kept", "collector");
        const std::string link = harness.server().mintEnrollmentLink();
        ASSERT_TRUE(test::killedInChild([&] {
            runWith(harness, std::make_shared<KillingSecretStore>(files, row.secret, row.when),
                    {"--enroll", link, "--ack-scope-digest", digest});
        }));
        const Outcome next = runWith(harness, files, {"--ack-scope-digest", digest});
        if (row.complete) {
            EXPECT_EQ(next.code, 0) << next.err;
            EXPECT_TRUE(contains(next.err, "identity.loaded device=")) << next.err;
        } else {
            EXPECT_EQ(next.code, 2) << next.err;
            EXPECT_TRUE(next.err.ends_with(failure(notEnrolledWords)))
                << next.err;
            const Outcome fresh =
                runWith(harness, files, {"--enroll", harness.server().mintEnrollmentLink(), "--ack-scope-digest", digest});
            ASSERT_EQ(fresh.code, 0) << fresh.err;
            EXPECT_TRUE(contains(fresh.out, "Walked ")) << fresh.out;
        }
        EXPECT_TRUE(noFailures(harness)) << harness.server().failedRequests();
    }
}

// An identity whose record never reached the queue (as an earlier version
// could leave it) is no dead end: a new link enrolls this computer over it.
TEST_F(Enrollment, AnIdentityWithoutItsRecordIsEnrolledAgainWithANewLink) {
    h.enrollAndAccept();
    const Outcome first = h.run({});
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string oldDevice = loggedDevice(first.err, "identity.loaded");
    h.setMeta("holding", std::nullopt);

    const Outcome fresh = h.run({"--enroll", h.server().mintEnrollmentLink(), "--ack-scope-digest",
                                 digestOf(scopeDocumentText)});
    ASSERT_EQ(fresh.code, 0) << fresh.err;
    EXPECT_TRUE(contains(fresh.err, "identity.incomplete device=" + oldDevice)) << fresh.err;
    const std::string newDevice = loggedDevice(fresh.err, "enroll.ok");
    EXPECT_FALSE(newDevice.empty());
    EXPECT_NE(newDevice, oldDevice);
    EXPECT_TRUE(contains(fresh.out, "Walked ")) << fresh.out;
    EXPECT_TRUE(noFailures(h)) << h.server().failedRequests();
    EXPECT_EQ(loggedDevice(h.run({}).err, "identity.loaded"), newDevice);
}

// Enrolling again over a queue that survived the identity (a lost secret
// store, or every --fixture run): the new device accepts the scope itself,
// begins its own chain, and never sends the old device's walks.
TEST_F(Enrollment, EnrollingAgainOverASurvivingQueueStartsANewDevice) {
    h.enrollAndAccept();
    // A second walk whose manifest the server refused for now: left unsent.
    h.server().injectFault(R"({"route":"manifests","status":422,"code":"try_later"})");
    const Outcome refused = h.run({});
    const std::string oldDevice = loggedDevice(refused.err, "identity.loaded");
    const std::size_t before = manifestBodies(h).size();
    ASSERT_GE(before, 1u);
    // The refused manifest's walk, as the store keeps it.
    std::string unsentWalk;
    {
        CollectorStore store(h.queuePath());
        CollectorStore::Lock held(store.lock());
        const auto rows = StoreTestAccess::db(store).query("SELECT walk_id FROM walks ORDER BY started_at DESC LIMIT 1");
        ASSERT_EQ(rows.size(), 1u);
        unsentWalk = *rows[0][0].ifText();
    }

    for (const std::string& name : h.secrets().names()) h.secrets().delete_(name);
    // The old device's acceptance does not count for the new one.
    const Outcome unaccepted = h.run({"--enroll", h.server().mintEnrollmentLink()});
    EXPECT_EQ(unaccepted.code, 3) << unaccepted.err;
    EXPECT_TRUE(unaccepted.err.ends_with(failure("scope not accepted; nothing was walked"))) << unaccepted.err;

    for (const std::string& name : h.secrets().names()) h.secrets().delete_(name);
    const std::size_t acks = h.requests("scope_ack");
    const Outcome again = h.run({"--enroll", h.server().mintEnrollmentLink(), "--ack-scope-digest",
                                 digestOf(scopeDocumentText)});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "Walked ")) << again.out;
    const std::string newDevice = loggedDevice(again.err, "enroll.ok");
    ASSERT_FALSE(newDevice.empty());
    EXPECT_NE(newDevice, oldDevice);
    EXPECT_EQ(h.requests("scope_ack"), acks + 1);

    const std::vector<JSONValue> bodies = manifestBodies(h);
    ASSERT_GT(bodies.size(), before);
    const JSONValue& first = bodies[before];
    EXPECT_EQ(*first.member("device_id")->ifString(), newDevice);
    EXPECT_EQ(*first.member("sequence")->ifInt(), 1);
    EXPECT_TRUE(first.member("previous_digest")->isNull());
    for (std::size_t i = before; i < bodies.size(); ++i) {
        EXPECT_EQ(*bodies[i].member("device_id")->ifString(), newDevice);
        EXPECT_NE(*bodies[i].member("walk")->member("walk_id")->ifString(), unsentWalk);
    }
    // Only the fault injected above failed at the server.
    const JSONValue failed = JCS::parseText(h.server().failedRequests());
    for (const JSONValue& r : failed.member("requests")->asArray())
        EXPECT_EQ(*r.member("error_code")->ifString(), "try_later") << h.server().failedRequests();
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A run refused for a usage error leaves nothing behind: no state folder,
// no index, no query log.
TEST_F(Enrollment, AUsageErrorCreatesNothing) {
    const std::vector<std::vector<std::string>> rows{
        {"--root", h.home(), "--fixture", "--server", "http://example.com/collector/v1"},
        {"--root", h.home(), "--fixture", "--server", h.server().baseURL()},  // no --enroll, no identity
        {"--root", h.home(), "--fixture", "--server", h.server().baseURL(), "--enroll", "https://firm.example/x"},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args.back());
        const Outcome o = h.runBare(args);
        EXPECT_EQ(o.code, 2) << o.err;
        EXPECT_FALSE(fs::exists(h.stateFolder()));
    }
}

// The state folder is this user's alone: an existing one is tightened, and
// files in it that others could have written are refused, not read.
TEST_F(Enrollment, TheStateFolderAndItsFilesArePrivate) {
    fs::create_directories(h.stateFolder());
    fs::permissions(h.stateFolder(), fs::perms(0755));
    h.enrollAndAccept();
    EXPECT_EQ(modeOf(h.stateFolder()), 0700u);

    for (const char* name : {"queue.sqlite", "index.sqlite"}) {
        SCOPED_TRACE(name);
        const std::string file = h.stateFolder() + "/" + name;
        ASSERT_TRUE(fs::exists(file));
        fs::permissions(file, fs::perms(0666));
        const Outcome o = h.run({});
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, failure(std::string(name) +
                                 " in the state folder is not private (owner or mode); fix or remove it"));
        fs::permissions(file, fs::perms(0600));
    }
    fs::permissions(h.stateFolder(), fs::perms(0750));
    EXPECT_EQ(h.run({}).code, 0);
    EXPECT_EQ(modeOf(h.stateFolder()), 0700u);

    if (::geteuid() == 0) {
        // Someone else's folder is refused as it is.
        ASSERT_EQ(::chown(h.stateFolder().c_str(), 65534, 65534), 0);
        const Outcome o = h.run({});
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, failure("the state folder " + h.stateFolder() +
                                 " is not private (owner or mode); fix or remove it"));
        ASSERT_EQ(::chown(h.stateFolder().c_str(), 0, 0), 0);
    }
}

// Whatever is planted in the state folder in place of a folder or file the
// collector keeps there (a link to the custodian's own folder or file, a
// FIFO, another account's entry, one others may write) stops the run with
// the entry's name before anything is read from it or deleted through it;
// this user's entries that are merely too open are tightened.
TEST_F(Enrollment, EveryEntryOfTheStateFolderIsRefusedOrTightenedWhenPlanted) {
    h.enrollAndAccept();
    const fs::path state = h.stateFolder();
    const fs::path victim = fs::path(h.home()).parent_path() / "victim";
    fs::create_directories(victim / "sub");
    test::writeFile(victim / "letter.txt", "the custodian's letter");
    test::writeFile(victim / "sub" / "notes.txt", "notes");
    test::writeFile(state / "query-log.1.jsonl", "");
    ::chmod((state / "query-log.1.jsonl").c_str(), 0600);
    const auto victimWhole = [&] {
        EXPECT_EQ(test::readFile(victim / "letter.txt"), "the custodian's letter");
        EXPECT_EQ(test::readFile(victim / "sub" / "notes.txt"), "notes");
        EXPECT_EQ(modeOf(victim), 0755u);
    };
    fs::permissions(victim, fs::perms(0755));
    const std::vector<std::string> folders{"index-pending", "staging", "secrets", "signals"};
    const std::vector<std::string> files{"queue.sqlite", "queue.sqlite-wal", "index.sqlite", "index.sqlite-shm",
                                         "query-log.jsonl", "query-log.1.jsonl", "agent.json", "revocation.json"};
    enum class Plant { link, fifo, stranger, writable };
    const bool root = ::geteuid() == 0;
    for (const bool folder : {true, false}) {
        for (const std::string& name : folder ? folders : files) {
            for (const Plant plant : {Plant::link, Plant::fifo, Plant::stranger, Plant::writable}) {
                if (plant == Plant::stranger && !root) continue;
                if (plant == Plant::writable && folder) continue;  // this user's folder: tightened, below
                const fs::path at = state / name;
                SCOPED_TRACE(name + " plant " + std::to_string(static_cast<int>(plant)));
                const fs::path saved = state / (name + ".saved");
                const bool had = fs::exists(fs::symlink_status(at));
                const bool onTheEntry = had && (plant == Plant::stranger || plant == Plant::writable);
                if (had && !onTheEntry) fs::rename(at, saved);
                switch (plant) {
                    case Plant::link:
                        if (folder) fs::create_directory_symlink(victim, at);
                        else fs::create_symlink(victim / "letter.txt", at);
                        break;
                    case Plant::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
                    case Plant::stranger:
                    case Plant::writable:
                        if (!had) {
                            if (folder) fs::create_directory(at);
                            else test::writeFile(at, "{}");
                        }
                        if (plant == Plant::stranger) {
                            ASSERT_EQ(::chown(at.c_str(), 54321, 54321), 0);
                        }
                        // Others may write a file: refused. A folder of this user's is tightened below.
                        if (plant == Plant::writable && !folder) ::chmod(at.c_str(), 0666);
                        break;
                }
                {
                    // A link is said as one; the rest as not private.
                    const std::string said =
                        plant == Plant::link ? failure(name + " in the state folder is a symbolic link, which the "
                                                              "collector never follows; put what it leads to in its "
                                                              "place, or remove it")
                                             : failure(name + " in the state folder is not private (owner or mode); "
                                                              "fix or remove it");
                    // A link leaves the folder unusable as placed: 2, as --help says.
                    const Outcome o = h.run({});
                    EXPECT_EQ(o.code, plant == Plant::link ? 2 : 1) << o.err;
                    EXPECT_EQ(o.err, said);
                    if (plant == Plant::link) {
                        const Outcome agent = h.run({"--agent"});
                        EXPECT_EQ(agent.code, 2) << agent.err;
                        EXPECT_EQ(agent.err, said);
                        EXPECT_TRUE(fs::is_symlink(at));
                    }
                    victimWhole();
                }
                if (onTheEntry) {
                    ::chown(at.c_str(), ::geteuid(), ::getegid());
                    ::chmod(at.c_str(), folder ? 0700 : 0600);
                } else {
                    fs::remove(at);
                    if (had) fs::rename(saved, at);
                }
            }
        }
    }
    // This user's entries that are only too open: tightened, and the run goes on.
    for (const std::string& name : folders) ::chmod((state / name).c_str(), 0755);
    for (const char* name : {"queue.sqlite", "index.sqlite", "query-log.jsonl", "query-log.1.jsonl"})
        ::chmod((state / name).c_str(), 0644);
    ::chmod((state / "index-pending").c_str(), 0777);
    const Outcome o = h.run({});
    EXPECT_EQ(o.code, 0) << o.err;
    for (const std::string& name : folders)
        if (fs::exists(state / name)) {
            EXPECT_EQ(modeOf(state / name), 0700u) << name;
        }
    for (const char* name : {"queue.sqlite", "index.sqlite", "query-log.jsonl", "query-log.1.jsonl"})
        EXPECT_EQ(modeOf(state / name), 0600u) << name;
    victimWhole();
    if (!root) GTEST_SKIP() << "the entries of another account need root to make";
}

// The state folder is checked, and the local queue opened, before the
// enrollment link is spent: a refusal leaves the link usable.
TEST_F(Enrollment, ARefusedStateFolderSpendsNoEnrollmentLink) {
    const fs::path state = h.stateFolder();
    const fs::path documents = fs::path(h.home()) / "Documents";
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all);
    fs::create_directory_symlink(documents, state / "index-pending");
    const std::vector<std::string> enroll{"--enroll", linkFor(firstToken), "--ack-scope-digest",
                                          digestOf(scopeDocumentText)};
    Outcome o = h.run(enroll);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, failure("index-pending in the state folder is a symbolic link, which the collector never "
                             "follows; put what it leads to in its place, or remove it"));
    EXPECT_EQ(test::readFile(documents / "note.txt"), "a note\n");
    fs::remove(state / "index-pending");

    // A queue that cannot be opened is found before the server is asked.
    test::writeFile(state / "queue.sqlite", std::string(4096, 'x'));
    ::chmod((state / "queue.sqlite").c_str(), 0600);
    o = h.run(enroll);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(contains(o.err, "the local queue could not be opened")) << o.err;
    EXPECT_EQ(h.requests("enroll"), 0u);
    fs::remove(state / "queue.sqlite");

    // The same link enrolls once the folder is mended.
    h.enrollAndAccept();
    EXPECT_EQ(h.requests("enroll"), 1u);
}

// ~/.local/share may be a link (a home whose data lives on another disk):
// the state folder below it is used, a pass collects and asks for a freeze.
TEST_F(Enrollment, AHomeUnderALinkedDataFolderCollectsAndFreezes) {
    const fs::path elsewhere = fs::path(h.home()).parent_path() / "data-disk" / "share";
    fs::create_directories(elsewhere);
    fs::create_directories(fs::path(h.home()) / ".local");
    fs::create_directory_symlink(elsewhere, fs::path(h.home()) / ".local" / "share");
    h.enrollAndAccept();
    EXPECT_TRUE(fs::exists(elsewhere / "quintar-collector" / "queue.sqlite"));
    EXPECT_GE(h.requests("snapshots"), 1u);
    const Outcome again = h.run({});
    EXPECT_EQ(again.code, 0) << again.err;
}

// A link at the state folder's own path is refused, not followed: nothing is
// made or read at its target, and the server is never asked.
TEST_F(Enrollment, AStateFolderThatIsALinkIsRefused) {
    const std::string target = h.home() + "/elsewhere";
    fs::create_directories(target);
    fs::permissions(target, fs::perms(0755));
    fs::create_directories(fs::path(h.stateFolder()).parent_path());
    fs::create_directory_symlink(target, h.stateFolder());
    const Outcome o = h.run({});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, failure("the state folder " + h.stateFolder() +
                             " is a symbolic link, which the collector never follows; give the folder itself or "
                             "choose another state folder with --state-dir"));
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(modeOf(target), 0755u);
    EXPECT_EQ(h.requests("enroll"), 0u);
}

// Which server addresses are taken; none of the refused ones is ever contacted.
TEST_F(Enrollment, ServerAddresses) {
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const std::string serverMessage = "--server must be the https base URL of /collector/v1";
    const std::string fixtureMessage = "--fixture sends only to a server on this machine (localhost, 127.0.0.1 or ::1)";
    const std::string home = h.home();
    const std::vector<Row> rows{
        {{"--root", home, "--fixture"}, 2, serverMessage},
        {{"--root", home, "--fixture", "--server", "http://example.com/collector/v1"}, 2, serverMessage},
        {{"--root", home, "--fixture", "--server", "ftp://127.0.0.1/collector/v1"}, 2, serverMessage},
        {{"--root", home, "--fixture", "--server", "collector/v1"}, 2, serverMessage},
        {{"--root", home, "--fixture", "--server", "https://example.com/collector/v1"}, 2, fixtureMessage},
        {{"--root", home, "--server", "http://10.0.0.1/collector/v1"}, 2, serverMessage},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.size() > 4 ? row.args.back() : "no server");
        const Outcome o = h.runBare(row.args);
        EXPECT_EQ(o.code, row.code);
        EXPECT_EQ(o.err, failure(row.message));
    }
    // http to a loopback host by name, without --fixture: the server is reached.
    const std::string byName = "http://localhost:" + std::to_string(h.server().port()) + "/collector/v1";
    const Outcome o = h.runBare({"--root", home, "--server", byName, "--enroll", linkFor(firstToken),
                                 "--ack-scope-digest", digestOf(scopeDocumentText)});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(h.requests("enroll"), 1u);
}

// Under --agent the server of agent.json is used when --server is absent.
TEST_F(Enrollment, TheAgentTakesItsServerFromItsConfiguration) {
    const Outcome without = h.runBare({"--agent", "--root", h.home(), "--fixture"});
    EXPECT_EQ(without.code, 2);
    EXPECT_EQ(without.err, failure("--server must be the https base URL of /collector/v1"));
    AgentConfig{h.server().baseURL(), {"files", "no-such-source"}, "ignored label"}.save(h.stateFolder());
    // The agent asks nobody: the enrollment goes through, the scope then waits.
    const Outcome with =
        h.runBareUntilWaiting({"--agent", "--root", h.home(), "--fixture", "--enroll", linkFor(firstToken)});
    EXPECT_EQ(with.code, 0) << with.err;
    EXPECT_EQ(with.out, "");
    EXPECT_TRUE(contains(with.err, "enroll.ok device="));
    EXPECT_TRUE(contains(with.err, "scope.awaiting_ack version=1\n")) << with.err;
}

// The terminal's enrollment and acceptance leave what `--agent` needs to
// carry on; settings the application wrote for the same server stay its own.
TEST_F(Enrollment, TheTerminalLeavesTheAgentItsSettings) {
    h.enrollAndAccept();
    EXPECT_EQ(AgentConfig::load(h.stateFolder()), (AgentConfig{h.server().baseURL(), {"files"}, std::nullopt}));
    const AgentConfig application{h.server().baseURL(), {"files", "mail"}, "Office laptop"};
    application.save(h.stateFolder());
    EXPECT_EQ(h.run({"--sources", "files,contacts"}).code, 0);
    EXPECT_EQ(AgentConfig::load(h.stateFolder()), application);
    // Settings of another server, or none that read, give way to this run's.
    AgentConfig{"https://old.example/collector/v1", {"mail"}, "Office laptop"}.save(h.stateFolder());
    EXPECT_EQ(h.run({"--sources", "files,contacts", "--device-label", "Desk"}).code, 0);
    EXPECT_EQ(AgentConfig::load(h.stateFolder()),
              (AgentConfig{h.server().baseURL(), {"contacts", "files"}, "Desk"}));
}

}  // namespace
}  // namespace orvo::collect

namespace orvo::collect {
namespace {

// The built program: the link and the acceptance on standard input. Under
// --fixture the identity lives only as long as the process, so a second
// process enrolls again and the spent link is refused.
TEST(EnrollmentProcess, EnrollsAcceptsAndForgetsItsFixtureIdentity) {
    CollectorHarness h;
    const std::vector<std::string> argv{ORVO_COLLECT_BINARY, "--root", h.home(), "--fixture",
                                        "--server", h.server().baseURL(), "--enroll", "-"};
    const orvo::test::ProcessResult first = orvo::test::runProcess(argv, linkFor(firstToken) + "\nACCEPT\n");
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(first.out.starts_with("The firm asks to collect, under scope version 1:\n")) << first.out;
    EXPECT_TRUE(contains(first.err, "enroll.ok device=")) << first.err;
    EXPECT_FALSE(contains(first.out + first.err, firstToken));

    const orvo::test::ProcessResult second = orvo::test::runProcess(argv, linkFor(firstToken) + "\nACCEPT\n");
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(contains(second.err, "enroll.refused status=409\n")) << second.err;
    EXPECT_TRUE(second.err.ends_with(
        "orvo-collect: this enrollment link is spent, expired or canceled; ask the firm for a new one\n"))
        << second.err;
    EXPECT_EQ(h.requests("enroll"), 2u);
}

}  // namespace
}  // namespace orvo::collect
