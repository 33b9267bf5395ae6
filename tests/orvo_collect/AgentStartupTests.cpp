// The background agent's start with a keyring that is locked or does not
// answer (an autostart before the desktop unlocks it, an upgrade while the
// session bus is gone): the agent says so, waits and goes on once the keyring
// answers; a one-shot run ends as before.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "OrvoCollectorAgent/Runtime/AgentSignal.h"
#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"
#include "OrvoCollectorAgent/Runtime/SecretStore.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/StopSignals.h"
#include "tests/orvo_collect/CollectorHarness.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo::collect {
namespace {

using namespace std::chrono_literals;

// The keyring seam: while `silent` holds a status, every call fails with it,
// as the Secret Service's does for a locked keyring or a bus that is gone.
class SilentKeyring final : public SecretStore {
public:
    explicit SilentKeyring(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
    std::atomic<std::int32_t> silent{0};

    std::optional<SecretBytes> read(const std::string& name) override {
        fail();
        return inner_->read(name);
    }
    void write(const std::string& name, const SecretBytes& value) override {
        fail();
        inner_->write(name, value);
    }
    void delete_(const std::string& name) override {
        fail();
        inner_->delete_(name);
    }

private:
    void fail() const {
        if (const std::int32_t status = silent.load()) throw SecretStoreError(status);
    }
    std::shared_ptr<SecretStore> inner_;
};

struct SilenceCase {
    const char* name;
    std::int32_t status;
    const char* reason;  // as the log says it
    const char* words;   // the whole sentence said and recorded
};

const SilenceCase silenceCases[] = {
    {"locked", SecretStoreError::interactionNotAllowed, "locked",
     "this computer's credential could not be read (the keyring is locked); the background collector waits and goes "
     "on once the keyring is unlocked"},
    {"no answer", SecretStoreError::notAvailable, "no_answer",
     "this computer's credential could not be read (the keyring did not answer); the background collector waits and "
     "goes on once the keyring answers"},
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(AgentStartup, AKeyringThatIsLockedOrSilentIsWaitedForAndTheAgentGoesOn) {
    for (const SilenceCase& c : silenceCases) {
        SCOPED_TRACE(c.name);
        harness::CollectorHarness h;
        h.enrollAndAccept();
        auto keyring = std::make_shared<SilentKeyring>(std::shared_ptr<SecretStore>(&h.secrets(), [](SecretStore*) {}));
        keyring->silent = c.status;
        auto stop = std::make_shared<StopRequest>();
        std::ostringstream out, err;
        std::istringstream in;
        CollectorEnvironment environment{.userHome = h.home(), .accountID = "501", .secretStore = keyring,
                                         .clientSleep = [](std::uint64_t) {}, .stop = stop,
                                         .platform = makeLinuxPlatform()};
        std::vector<std::string> argv{"orvo-collect", "--root",  h.home(), "--fixture", "--server",
                                      h.server().baseURL(), "--daemon", "--interval", "3600"};
        auto agent = std::async(std::launch::async, [&] { return runCollector(argv, in, out, err, environment); });
        const auto recorded = [&](AgentStateRecord::State state) {
            const auto record = AgentStateRecord::load(h.stateFolder());
            return record && record->state == state;
        };
        // Waiting, and saying what for, rather than ending.
        ASSERT_TRUE(test::eventually(
            [&] { return recorded(AgentStateRecord::State::waiting) || agent.wait_for(0s) == std::future_status::ready; },
            60s));
        ASSERT_NE(agent.wait_for(0s), std::future_status::ready) << "the agent ended with " << agent.get();
        EXPECT_EQ(AgentStateRecord::load(h.stateFolder())->words, c.words);
        // The keyring answers: the agent goes on by itself.
        keyring->silent = 0;
        ASSERT_TRUE(test::eventually([&] { return recorded(AgentStateRecord::State::running); }, 60s));
        stop->request(SIGTERM);
        ASSERT_EQ(agent.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(agent.get(), 0);
        const std::string log = err.str();
        EXPECT_EQ(occurrences(log, std::string("orvo-collect: ") + c.words + "\n"), 1u) << log;
        EXPECT_EQ(occurrences(log, std::string("identity.keyring_waiting reason=") + c.reason), 1u) << log;
        EXPECT_EQ(occurrences(log, "identity.keyring_answered"), 1u) << log;
        EXPECT_EQ(occurrences(log, "identity.loaded"), 1u) << log;
        const auto ended = AgentStateRecord::load(h.stateFolder());
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->state, AgentStateRecord::State::ended);
        EXPECT_EQ(ended->words, "it was told to stop");
        // status tells why no agent runs now.
        const harness::Outcome status = h.runBare({"status", "--root", h.home(), "--fixture"});
        EXPECT_NE(status.out.find("Background agent: not running (it ended: it was told to stop)\n"),
                  std::string::npos)
            << status.out << status.err;
    }
}

// A one-shot run keeps its exit code and its words: it does not wait.
TEST(AgentStartup, AOneShotRunStillEndsForAKeyringThatIsLockedOrSilent) {
    for (const SilenceCase& c : silenceCases) {
        SCOPED_TRACE(c.name);
        harness::CollectorHarness h;
        h.enrollAndAccept();
        auto keyring = std::make_shared<SilentKeyring>(std::shared_ptr<SecretStore>(&h.secrets(), [](SecretStore*) {}));
        keyring->silent = c.status;
        std::ostringstream out, err;
        std::istringstream in;
        CollectorEnvironment environment{.userHome = h.home(), .accountID = "501", .secretStore = keyring,
                                         .clientSleep = [](std::uint64_t) {}, .platform = makeLinuxPlatform()};
        const int code = runCollector({"orvo-collect", "--root", h.home(), "--fixture", "--server",
                                       h.server().baseURL()},
                                      in, out, err, environment);
        EXPECT_EQ(code, 1);
        EXPECT_NE(err.str().find("orvo-collect: This computer's enrollment is stored but its credential could not be "
                                 "read ("),
                  std::string::npos)
            << err.str();
        EXPECT_EQ(occurrences(err.str(), "identity.keyring_waiting"), 0u);
        EXPECT_FALSE(AgentStateRecord::load(h.stateFolder()));
    }
}

// The wait for the keyring is a wake like any other: the program removed,
// the agent ends with 0; replaced, it ends for the new program to be run in
// its place. Either way it collects nothing, whatever the keyring does.
TEST(AgentStartup, AnAgentWaitingForTheKeyringLooksAtItsProgramAtEachWake) {
    struct Case {
        const char* name;
        ProgramLook::Seen seen;
        const char* said;
        bool replaced;
    };
    const Case cases[] = {
        {"removed", ProgramLook::Seen::removed, "agent.program_removed", false},
        {"replaced", ProgramLook::Seen::replaced, "agent.program_replaced", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::CollectorHarness h;
        h.enrollAndAccept();
        auto keyring = std::make_shared<SilentKeyring>(std::shared_ptr<SecretStore>(&h.secrets(), [](SecretStore*) {}));
        keyring->silent = SecretStoreError::interactionNotAllowed;
        auto seen = std::make_shared<std::atomic<ProgramLook::Seen>>(ProgramLook::Seen::same);
        Platform platform = makeLinuxPlatform();
        platform.watchProgram = [seen] { return std::function<ProgramLook()>([seen] { return ProgramLook{seen->load()}; }); };
        auto replaced = std::make_shared<std::atomic<bool>>(false);
        std::ostringstream out, err;
        std::istringstream in;
        CollectorEnvironment environment{.userHome = h.home(), .accountID = "501", .secretStore = keyring,
                                         .clientSleep = [](std::uint64_t) {}, .stop = std::make_shared<StopRequest>(),
                                         .platform = platform, .programReplaced = replaced};
        std::vector<std::string> argv{"orvo-collect", "--root",  h.home(), "--fixture", "--server",
                                      h.server().baseURL(), "--daemon", "--interval", "3600"};
        auto agent = std::async(std::launch::async, [&] { return runCollector(argv, in, out, err, environment); });
        ASSERT_TRUE(test::eventually(
            [&] {
                const auto record = AgentStateRecord::load(h.stateFolder());
                return (record && record->state == AgentStateRecord::State::waiting) ||
                       agent.wait_for(0s) == std::future_status::ready;
            },
            60s));
        // The program changes, then the keyring answers: the program is seen first.
        seen->store(c.seen);
        keyring->silent = 0;
        ASSERT_EQ(agent.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(agent.get(), 0);
        EXPECT_EQ(replaced->load(), c.replaced);
        const std::string log = err.str();
        EXPECT_EQ(occurrences(log, c.said), 1u) << log;
        EXPECT_EQ(occurrences(log, "identity.loaded"), 0u) << log;
        EXPECT_EQ(occurrences(log, "walk."), 0u) << log;
    }
}

// An agent started (at login, by the application) before the custodian
// accepted the firm's scope keeps running, says once what it waits for, and
// collects as soon as the acceptance is recorded; no pass runs before.
TEST(AgentStartup, AnAgentStartedBeforeTheScopeIsAcceptedWaitsAndCollectsOnceItIs) {
    harness::CollectorHarness h;
    // Enrolled at the terminal; the scope shown, nothing typed.
    ASSERT_EQ(h.run({"--enroll", harness::linkFor(harness::firstToken)}).code, 3);
    auto stop = std::make_shared<StopRequest>();
    std::ostringstream out, err;
    std::istringstream in;
    CollectorEnvironment environment{.userHome = h.home(), .accountID = "501",
                                     .secretStore = std::shared_ptr<SecretStore>(&h.secrets(), [](SecretStore*) {}),
                                     .clientSleep = [](std::uint64_t) {}, .stop = stop,
                                     .platform = makeLinuxPlatform()};
    std::vector<std::string> argv{"orvo-collect", "--root", h.home(), "--fixture", "--server",
                                  h.server().baseURL(), "--agent", "--interval", "3600"};
    auto agent = std::async(std::launch::async, [&] { return runCollector(argv, in, out, err, environment); });
    const auto recorded = [&](AgentStateRecord::State state) {
        const auto record = AgentStateRecord::load(h.stateFolder());
        return record && record->state == state;
    };
    ASSERT_TRUE(test::eventually(
        [&] { return recorded(AgentStateRecord::State::waiting) || agent.wait_for(0s) == std::future_status::ready; },
        60s));
    ASSERT_NE(agent.wait_for(0s), std::future_status::ready) << "the agent ended with " << agent.get();
    const std::string words =
        "the firm's scope (version 1) waits for your acceptance in ORVO Collector or at the terminal; the background "
        "collector collects once you accept it";
    EXPECT_EQ(AgentStateRecord::load(h.stateFolder())->words, words);
    EXPECT_EQ(h.requests("manifests"), 0u);

    // Accepted as the application does: the firm holds the acknowledgement,
    // the queue the digest, and the agent is told.
    const std::string digest = harness::digestOf(harness::scopeDocumentText);
    h.server().configure(R"({"answer_overrides":{"scope":{"set":{"effective":{"version":1,"digest":")" + digest +
                         R"(","document":)" + harness::scopeDocumentText + R"(,"requires_ack":false}}}}})");
    h.setAcceptedDigest(digest);
    const auto center = makeLinuxPlatform().makeNotificationCenter(h.stateFolder(), CollectorLog());
    ASSERT_TRUE(center);
    post(AgentSignal::stateChanged, *center);
    ASSERT_TRUE(test::eventually([&] { return h.requests("manifests") > 0; }, 60s));
    EXPECT_TRUE(recorded(AgentStateRecord::State::running));
    stop->request(SIGTERM);
    ASSERT_EQ(agent.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(agent.get(), 0);
    const std::string log = err.str();
    EXPECT_EQ(occurrences(log, "orvo-collect: " + words + "\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, "scope.awaiting_ack version=1\n"), 1u) << log;
    // The wait came first: no walk began before the acceptance.
    EXPECT_LT(log.find("orvo-collect: " + words), log.find("walk.")) << log;
}

// A run that opens the queue while another process moves it to its new
// version waits for the move with a word, however long it takes, and then
// goes on as any run.
TEST(AgentStartup, ARunWaitsForTheQueueBeingMovedAndSaysSo) {
    harness::CollectorHarness h;
    h.enrollAndAccept();
    test::sqliteTool(h.queuePath(),
                     "DROP TRIGGER items_follow_entries; DROP TABLE items; ALTER TABLE entries DROP COLUMN item_key;"
                     "UPDATE meta SET value = '2' WHERE key = 'schema_version';");
    test::MoveHolder holder(h.queuePath());
    ASSERT_TRUE(holder.holding());
    auto run = std::async(std::launch::async, [&] { return h.run({}); });
    // Beyond the busy wait of any write: still waiting.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(2 * SQLiteDatabase::busyTimeoutMs)),
              std::future_status::timeout);
    holder.letGo();
    const harness::Outcome o = run.get();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(occurrences(o.err, "orvo-collect: the queue is being moved to its new version\n"), 1u) << o.err;
    EXPECT_EQ(occurrences(o.err, "could not be opened"), 0u) << o.err;
    EXPECT_EQ(h.meta("schema_version"), "3");
}

}  // namespace
}  // namespace orvo::collect
