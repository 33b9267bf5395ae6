// The background agent in-process against the reference collection server:
// its start-up, the handlers of file, power and application events, the
// heartbeat's context, and a whole run from the first heartbeat through the
// server's commands to the revocation wipe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "OrvoCollectorAgent/Runtime/AgentSignal.h"
#include "OrvoCollectorAgent/Runtime/FileEventJournal.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "Platform/Linux/LinuxNotificationCenter.h"
#include "Platform/Linux/LinuxPermissionProbe.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "orvo_collect/Agent.h"
#include "orvo_collect/AgentStartup.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/CollectorProgram.h"
#include "orvo_collect/RunSetup.h"
#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/CollectorSignature.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "tests/OrvoCollectorKit/Live/RelayFakes.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/ThrowawayUser.h"
#include "tests/support/WalkTestSupport.h"

namespace orvo::collect {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::eventuallyPoking;
namespace fs = std::filesystem;

struct FakeDiskPolicy final : DiskIOPolicy {
    std::atomic<int> processPolicy{-1};
    // Every thread has the process's policy once it is set, as on Linux.
    int threadPolicy() override { return processPolicy < 0 ? 0 : processPolicy.load(); }
    int setThreadPolicy(int) override { return 0; }
    int setProcessPolicy(int policy) override {
        processPolicy = policy;
        return 0;
    }
    int throttledPolicy() const override { return 7; }
};

struct FakeStream final : FileEventStream {
    explicit FakeStream(Handler h) : handler(std::move(h)) {}
    bool start(const std::vector<std::string>& p, std::optional<std::uint64_t> s, double l) override {
        ++starts;
        paths = p;
        since = s;
        latency = l;
        return !p.empty();
    }
    void flushSync() override { ++flushes; }
    void stop() override {}

    Handler handler;
    int starts = 0;
    std::atomic<int> flushes{0};
    std::vector<std::string> paths;
    std::optional<std::uint64_t> since;
    double latency = 0;
};

struct FakePower final : PowerEventObserver {
    explicit FakePower(Handler h) : handler(std::move(h)) {}
    bool start() override {
        ++starts;
        return true;
    }
    void stop() override {}

    Handler handler;
    int starts = 0;
};

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ReferenceServerOptions options;
        options.enrollmentTokens = {"xzr_Agent-1"};
        server = std::make_unique<test::ReferenceServer>(options);

        home = (dir / "home").string();
        fs::create_directories(home + "/Documents");
        state = (dir / "state").string();
        fs::create_directories(state);
        ::chmod(state.c_str(), 0700);

        CurlHTTPSession::Settings settings;
        settings.extraCAFile = server->caFile();
        run.httpSession = std::make_shared<CurlHTTPSession>(settings);
        run.env.client = std::make_shared<CollectorClient>(server->baseURL(), std::nullopt, run.httpSession, 1,
                                                       [](std::uint64_t) {}, run.env.cancellation);
        run.secretStore = secrets;
        run.identityStore = std::make_shared<DeviceIdentityStore>(DeviceIdentityStore{secrets, false, nullptr});
        const auto key = run.identityStore->makeKey();
        const auto enrolled = run.env.client->enroll(SecretText("https://firm.example/collect#t=xzr_Agent-1"), *key,
                                                 "linux", "12", toolString, "Custodian", home, std::nullopt);
        run.identityStore->saveIdentity(enrolled, *key, std::chrono::system_clock::now());
        const auto identity = run.identityStore->loadIdentity();
        run.env.identity = std::make_shared<CurrentIdentity>(identity->signer, identity->credential);
        deviceID = identity->credential.deviceId;

        run.env.store = std::make_shared<CollectorStore>(state + "/queue.sqlite");
        // Passes run for real: their manifests carry the enrolled holding and limits.
        run.env.holding = enrolled.holding;
        run.env.limits = enrolled.limits;
        run.terminal = &terminal;
        run.env.log = CollectorLog(log.sink());
        run.options.daemon = true;
        run.options.agent = true;
        run.options.interval = 3600;
        run.root = home;
        run.env.accountHome = home;
        run.env.accountID = "1000";
        run.env.stateFolder = state;
        run.env.stagingFolder = state + "/staging";
        ScopeSetup scope;
        scope.block.version = 1;
        scope.block.digest = std::string(64, 'a');
        scope.plan.limits = enrolled.limits;
        scope.plan.home = home;
        scope.plan.roots = {home + "/Documents"};
        scope.selectedSources = {"files"};
        run.scope = std::make_shared<const ScopeSetup>(std::move(scope));
        run.env.conditions = std::make_shared<FixedConditionsProbe>();
        usePlatform(run, fakes());
    }

    void TearDown() override {
        // Everything the agent sent passed the server's own checks; only a
        // revoked device's credential is refused, on purpose, and a credential
        // that a rotation replaced while a heartbeat carrying it was on its way.
        const JSONValue failed = JCS::parseText(server->failedRequests());
        for (const auto& request : failed.member("requests")->asArray()) {
            for (const auto& verdict : request.member("verdicts")->asArray()) {
                if (*verdict.member("ok") != JSONValue(false)) continue;
                const JSONValue* detail = verdict.member("detail");
                const bool expectedRefusal = verdict.member("check")->asString() == "credential" && detail &&
                                             (*detail == JSONValue("revoked") || *detail == JSONValue("superseded"));
                EXPECT_TRUE(expectedRefusal) << "server check failed: " << JCS::canonicalString(verdict);
            }
        }
    }

    // What the relay needs: the index, the query log and the server's key,
    // which signs the queries the test sends.
    SoftwareP256Signer openRelayStores() {
        run.index = std::make_shared<OnDeviceIndex>(state + "/index.sqlite", home);
        run.env.queryLog = std::make_shared<FileLiveQueryLog>(state + "/query-log.jsonl");
        auto serverKey = SoftwareP256Signer::generate();
        const ServerKey key{serverKey.keyID(), "ES256", Base64URL::encode(serverKey.publicKeyDER()),
                            {"live-query", "prioritise"}, std::nullopt};
        StoreTestAccess::setMeta(*run.env.store, "server_keys", JCS::canonicalString(JSONValue(JSONValue::Array{key.toJSON()})));
        return serverKey;
    }
    // A file of the home in the index, with searchable text.
    void indexFile(const std::string& relative) {
        OnDeviceIndex::Item item;
        item.key = home + "/" + relative;
        item.kind = "file";
        item.provider = "fs";
        item.locator = item.key;
        item.text = "quarterly budget plan";
        run.index->upsert(item, OnDeviceIndex::Clock::now());
    }

    // This machine's file system for the passes; fakes for the agent's own
    // services; no relay unless a test adds one.
    Platform fakes() {
        Platform platform = makeLinuxPlatform();
        platform.makeRelayTransport = nullptr;
        platform.makeOCR = nullptr;
        platform.diskPolicy = disk;
        platform.makePermissionProbe = [this](const std::string&) { return std::shared_ptr<PermissionProbe>(permissions); };
        platform.makeEventStream = [this](FileEventStream::Handler handler, std::vector<std::string>,
                                          const CollectorLog&) {
            auto made = std::make_unique<FakeStream>(std::move(handler));
            stream = made.get();
            return std::unique_ptr<FileEventStream>(std::move(made));
        };
        platform.makePowerObserver = [this](PowerEventObserver::Handler handler, const CollectorLog&) {
            auto made = std::make_unique<FakePower>(std::move(handler));
            power = made.get();
            return std::unique_ptr<PowerEventObserver>(std::move(made));
        };
        platform.makeNotificationCenter = [](const std::string& folder, const CollectorLog&) {
            return std::shared_ptr<NotificationCenter>(std::make_shared<LinuxNotificationCenter>(folder));
        };
        return platform;
    }

    // The scope in use with these sources (replaced whole, as a new scope would be).
    void selectSources(std::vector<std::string> sources) {
        ScopeSetup scope = *run.scope;
        scope.selectedSources = std::move(sources);
        run.scope = std::make_shared<const ScopeSetup>(std::move(scope));
    }

    std::vector<std::string> linesStarting(const std::string& prefix) const {
        std::vector<std::string> matching;
        for (const auto& line : log.lines())
            if (line.rfind(prefix, 0) == 0) matching.push_back(line);
        return matching;
    }

    JSONValue device() const { return *JCS::parseText(server->state()).member("devices")->member(deviceID); }

    // The heartbeats the server answered, with their statuses.
    std::vector<std::int64_t> heartbeatStatuses(long since = 0) const {
        std::vector<std::int64_t> statuses;
        const JSONValue recorded = JCS::parseText(server->recordedRequests("heartbeat", since));
        for (const auto& r : recorded.member("requests")->asArray()) statuses.push_back(r.member("status")->asInt());
        return statuses;
    }

    // The "scope" member of every heartbeat the server recorded, as canonical text.
    std::vector<std::string> heartbeatScopes() const {
        std::vector<std::string> scopes;
        const JSONValue recorded = JCS::parseText(server->recordedRequests("heartbeat"));
        for (const auto& r : recorded.member("requests")->asArray()) {
            const JSONValue body = JCS::parseText(r.member("body_text")->asString());
            if (const JSONValue* scope = body.member("scope")) scopes.push_back(JCS::canonicalString(*scope));
        }
        return scopes;
    }

    bool heartbeatReported(const std::string& scope) const {
        const auto scopes = heartbeatScopes();
        return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
    }

    void post(AgentSignal signal) {
        LinuxNotificationCenter poster(state);
        orvo::post(signal, poster);
    }

    std::unique_ptr<test::ReferenceServer> server;
    test::TempDir dir;
    std::string home, state, deviceID;
    std::istringstream in;
    std::ostringstream out, err;
    Terminal terminal{in, out, err};
    CapturingLogSink log;
    CollectorRun run;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();

    std::shared_ptr<FakeDiskPolicy> disk = std::make_shared<FakeDiskPolicy>();
    std::shared_ptr<FixedPermissionProbe> permissions = std::make_shared<FixedPermissionProbe>(
        PermissionMap{{"full_disk", PermissionStatus::granted}, {"photos", PermissionStatus::notApplicable}});
    FakeStream* stream = nullptr;
    FakePower* power = nullptr;
};

TEST_F(AgentTest, StartUpThrottlesHeartbeatsAtOnceAndWatchesTheScopeRoots) {
    StoreTestAccess::setMeta(*run.env.store, FileEventJournal::lastEventIDKey, std::string("41"));
    Agent agent(run, fakes());
    agent.start();
    EXPECT_EQ(disk->processPolicy, 7);
    EXPECT_EQ((std::vector<std::string>{"relay.unavailable", "fsevents.watch roots=1"}),
              [&] {
                  auto lines = linesStarting("relay.");
                  const auto watch = linesStarting("fsevents.");
                  lines.insert(lines.end(), watch.begin(), watch.end());
                  return lines;
              }());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->starts, 1);
    EXPECT_EQ(stream->paths, std::vector<std::string>{home + "/Documents"});
    EXPECT_EQ(stream->since, 41u);
    EXPECT_EQ(stream->latency, 5.0);
    EXPECT_TRUE(agent.watching());
    ASSERT_NE(power, nullptr);
    EXPECT_EQ(power->starts, 1);

    // The first beat comes at once, with the context the agent provides.
    ASSERT_TRUE(eventually([&] { return heartbeatStatuses().size() == 1 && agent.heartbeat().beats() == 1; }));
    EXPECT_EQ(heartbeatStatuses(), std::vector<std::int64_t>{200});
    const JSONValue beat = JCS::parseText(
        JCS::parseText(server->recordedRequests("heartbeat")).member("requests")->asArray()[0].member("body_text")->asString());
    EXPECT_EQ(beat.member("device_id")->asString(), deviceID);
    EXPECT_EQ(beat.member("tool")->asString(), "orvo-collector-linux/0.2.0");
    EXPECT_EQ(beat.member("activity")->asString(), "idle");
    EXPECT_EQ(JCS::canonicalString(*beat.member("scope")), R"({"pending_version":null,"version":1})");
    EXPECT_EQ(JCS::canonicalString(*beat.member("permissions")),
              R"({"full_disk":"granted","photos":"not_applicable"})");
}

TEST_F(AgentTest, WithoutFilesNothingIsWatched) {
    selectSources({"mail", "contacts"});
    Agent agent(run, fakes());
    agent.start();
    EXPECT_EQ(linesStarting("fsevents."), std::vector<std::string>{"fsevents.watch roots=0"});
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->starts, 0);
    EXPECT_FALSE(agent.watching());
}

TEST_F(AgentTest, TheContextReportsBlockedSourcesAndTheIndexFreshness) {
    selectSources({"files", "photos", "nonsense"});
    permissions = std::make_shared<FixedPermissionProbe>(
        PermissionMap{{"full_disk", PermissionStatus::granted}, {"photos", PermissionStatus::denied}});
    {
        Agent agent(run, fakes());
        const HeartbeatContext context = agent.conditionsSnapshot();
        EXPECT_EQ(context.activity, "blocked");
        EXPECT_EQ(context.indexFreshAsOf, std::nullopt);
        EXPECT_EQ(context.scopeVersion, 1);
        EXPECT_EQ(context.pendingScopeVersion, std::nullopt);
        EXPECT_EQ(context.deviceID, deviceID);
        EXPECT_EQ(context.permissions, permissions->values());
        EXPECT_EQ(JCS::canonicalString(*context.power), R"({"low_power":false,"source":"ac","thermal":"nominal"})");
        EXPECT_EQ(JCS::canonicalString(*context.network), R"({"metered":false})");
    }
    selectSources({"files"});
    run.indexFreshAsOf = [] { return std::optional<std::string>("2026-12-14T10:00:00Z"); };
    // A scope that waits, whichever program met it, is told to the firm.
    run.env.store->recordScopeAwaiting({2, std::string(64, 'b')});
    Agent agent(run, fakes());
    const HeartbeatContext context = agent.conditionsSnapshot();
    EXPECT_EQ(context.activity, "idle");
    EXPECT_EQ(context.indexFreshAsOf, "2026-12-14T10:00:00Z");
    EXPECT_EQ(context.pendingScopeVersion, 2);
}

// The heartbeat's activity and "full_disk" from Linux's own probe, as the
// custodian's ordinary account sees the home (root reads everything): a
// Linux home with no Messages database is no reason to call the agent
// blocked, and a scope folder the account cannot read is told as denied.
TEST_F(AgentTest, OnALinuxHomeTheHeartbeatIsBlockedOnlyByWhatTheAccountCannotRead) {
    std::unique_ptr<test::ThrowawayUser> user;
    if (::geteuid() == 0) {
        if (const auto why = test::ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
        user = std::make_unique<test::ThrowawayUser>(dir.path());
    }
    for (const fs::path& p : {dir.path(), fs::path(home), fs::path(home) / "Documents"})
        fs::permissions(p, fs::perms(0755));
    fs::create_directories(home + "/Maildir/cur");
    test::writeFile(home + "/Documents/a.txt", "a");
    selectSources({"files", "mail", "messages"});
    Platform platform = fakes();
    platform.makePermissionProbe = [](const std::string& h) {
        return std::shared_ptr<PermissionProbe>(std::make_shared<LinuxPermissionProbe>(h));
    };
    Agent agent(run, platform);
    const auto seen = [&] {
        const auto snapshot = [&] {
            const HeartbeatContext context = agent.conditionsSnapshot();
            return context.activity + " " + std::string(text(context.permissions.at("full_disk")));
        };
        if (!user) return snapshot();
        return test::runInChildAs(user->uid(), user->gid(), snapshot);
    };
    EXPECT_EQ(seen(), "idle granted");
    fs::permissions(home + "/Documents", fs::perms::owner_write);
    EXPECT_EQ(seen(), "blocked denied");
}

TEST_F(AgentTest, EventsPokeTheLoopTheHeartbeatOrBoth) {
    Agent agent(run, fakes());
    agent.start();
    HeartbeatLoop& heartbeat = agent.heartbeat();
    const auto beatsDone = [&](std::int64_t n) {
        return eventually([&] { return heartbeat.beats() >= n && heartbeat.sleeping(); });
    };
    ASSERT_TRUE(beatsDone(1));
    // The loop's place: one sleep on the agent's wake object at a time.
    std::future<bool> slept;
    const auto sleeper = [&] {
        slept = std::async(std::launch::async, [&] { return agent.wake().sleep(3600); });
        EXPECT_TRUE(eventually([&] { return agent.wake().sleeping(); }));
    };
    // A failed expectation must not leave a sleeper for an hour.
    struct Waker {
        Agent& agent;
        std::future<bool>& slept;
        ~Waker() {
            while (slept.valid() && slept.wait_for(10ms) != std::future_status::ready) agent.wake().poke();
        }
    } waker{agent, slept};

    // Permissions changed: only the heartbeat beats again.
    sleeper();
    post(AgentSignal::permissionsChanged);
    ASSERT_TRUE(beatsDone(2));
    EXPECT_EQ(slept.wait_for(100ms), std::future_status::timeout);

    // State changed: both.
    post(AgentSignal::stateChanged);
    ASSERT_EQ(slept.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(slept.get());
    ASSERT_TRUE(beatsDone(3));

    // A wake from sleep: recorded, then both.
    sleeper();
    power->handler(PowerTransition::didWake);
    ASSERT_EQ(slept.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(slept.get());
    ASSERT_TRUE(beatsDone(4));
    EXPECT_TRUE(run.env.store->sleepMarks().wokeAt);
    EXPECT_EQ(linesStarting("power."), std::vector<std::string>{"power.did_wake"});

    // Before sleep: the stream is flushed and the sleep recorded; nothing is woken.
    sleeper();
    power->handler(PowerTransition::willSleep);
    EXPECT_EQ(stream->flushes, 1);
    EXPECT_TRUE(run.env.store->sleepMarks().sleptAt);
    EXPECT_EQ(run.env.store->sleepMarks().sleeps, 1);
    EXPECT_EQ(linesStarting("power."), (std::vector<std::string>{"power.did_wake", "power.will_sleep"}));

    // File events wake the loop only when they change the re-walk plan.
    const FileChange change{home + "/Documents/a", FileEventFlags::itemIsDir, 7};
    stream->handler({change});
    ASSERT_EQ(slept.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(slept.get());
    EXPECT_EQ(FileEventJournal(run.env.store, {}).pendingPlan(), (RewalkPlan{false, {home + "/Documents/a"}}));
    sleeper();
    stream->handler({change});
    EXPECT_EQ(slept.wait_for(100ms), std::future_status::timeout);

    // A closed store drops what the handlers would record, without throwing.
    run.env.store->close();
    stream->handler({FileChange{home + "/Documents/b", FileEventFlags::itemIsDir, 8}});
    power->handler(PowerTransition::willSleep);
    agent.wake().poke();
    EXPECT_TRUE(slept.get());
}

// The whole agent as the program runs it: heartbeats, the server's work
// commands, a key rotation taken into use everywhere, and a revocation that
// stops the heartbeat (after its "wiping" acknowledgement) and wipes.
TEST_F(AgentTest, TheRelayRunsOverTheIndexAndLogAndReconnectsWithTheCurrentCredential) {
    const auto serverKey = openRelayStores();
    indexFile("Documents/plan.txt");

    auto transport = std::make_shared<test::FakeRelayTransport>();
    auto timing = std::make_shared<test::ManualRelayTiming>();
    Platform platform = fakes();
    platform.makeRelayTransport = [transport] { return transport; };
    platform.relayTiming = timing;
    Agent agent(run, platform);
    agent.start();
    EXPECT_EQ(linesStarting("relay."), std::vector<std::string>{"relay.started"});
    ASSERT_TRUE(eventually([&] { return transport->sent().size() == 1; }));
    EXPECT_EQ(JCS::parseText(transport->sent()[0]).member("index")->member("items")->asInt(), 1);
    const auto first = transport->connects().at(0);
    EXPECT_EQ(first.first.rfind("wss://", 0), 0u);
    EXPECT_NE(first.first.find("/collector/v1/live/ws"), std::string::npos);
    EXPECT_EQ(first.second, run.env.identity->credential().credential.reveal());

    JSONObject body{{"spec", JSONValue("quintar-collector/1")}, {"kind", JSONValue("live_query")},
                    {"query_id", JSONValue("q-1")},           {"device_id", JSONValue(deviceID)},
                    {"text", JSONValue("budget")},            {"limit", JSONValue(5)}};
    JSONObject query = CollectorSignature::sign(JSONValue(body), SigningPurpose::liveQuery, serverKey)
                           .jsonValue()
                           .asObject();
    query.set("type", JSONValue("query"));
    transport->push(JCS::canonicalString(JSONValue(query)));
    ASSERT_TRUE(eventually([&] { return transport->sent().size() == 2; }));
    const JSONValue result = JCS::parseText(transport->sent()[1]);
    ASSERT_EQ(result.member("type")->asString(), "result");
    EXPECT_TRUE(SignedObject::parse(result)->verify(run.env.identity->signer()->publicKeyDER(), SigningPurpose::liveResult));
    EXPECT_EQ(result.member("body")->member("hits")->asArray().size(), 1u);
    ASSERT_EQ(run.env.queryLog->entries().size(), 2u);
    EXPECT_EQ(run.env.queryLog->hits("q-1")->at(0).key, home + "/Documents/plan.txt");

    // After a rotation the next connection carries the new credential.
    agent.rotateCredential();
    const std::string rotated(run.env.identity->credential().credential.reveal());
    EXPECT_NE(rotated, first.second);
    transport->cut();
    ASSERT_TRUE(eventually([&] { return timing->waitsOtherThan(RelayClient::pingInterval).size() == 1; }));
    timing->advance(1);
    ASSERT_TRUE(eventually([&] { return transport->connectCount() == 2 && transport->sent().size() == 3; }));
    EXPECT_EQ(transport->connects().back().second, rotated);
    // The new key signs the answers.
    transport->push(JCS::canonicalString(JSONValue([&] {
        JSONObject again = body;
        again.set("query_id", JSONValue("q-2"));
        JSONObject q = CollectorSignature::sign(JSONValue(again), SigningPurpose::liveQuery, serverKey)
                           .jsonValue()
                           .asObject();
        q.set("type", JSONValue("query"));
        return q;
    }())));
    ASSERT_TRUE(eventually([&] { return transport->sent().size() == 4; }));
    EXPECT_TRUE(SignedObject::parse(JCS::parseText(transport->sent()[3]))
                    ->verify(run.env.identity->signer()->publicKeyDER(), SigningPurpose::liveResult));

    // Stopping the agent ends the relay and closes its connection.
    agent.stop();
    EXPECT_FALSE(transport->isOpen());
}

// After the agent adopts a new scope, the relay judges a hit by the new
// scope's roots: a prioritise refused as out of scope before is taken after.
TEST_F(AgentTest, TheRelayJudgesHitsByTheScopeInUse) {
    const auto serverKey = openRelayStores();
    fs::create_directories(home + "/Archive");
    indexFile("Archive/plan.txt");

    auto transport = std::make_shared<test::FakeRelayTransport>();
    Platform platform = fakes();
    platform.makeRelayTransport = [transport] { return transport; };
    platform.relayTiming = std::make_shared<test::ManualRelayTiming>();
    Agent agent(run, platform);
    agent.start();
    ASSERT_TRUE(eventually([&] { return transport->sent().size() == 1; }));
    const auto signedFrame = [&](JSONObject body, SigningPurpose purpose, const char* type) {
        JSONObject frame = CollectorSignature::sign(JSONValue(std::move(body)), purpose, serverKey).jsonValue().asObject();
        frame.set("type", JSONValue(type));
        return JCS::canonicalString(JSONValue(frame));
    };
    transport->push(signedFrame({{"spec", JSONValue("quintar-collector/1")}, {"kind", JSONValue("live_query")},
                                 {"query_id", JSONValue("q-1")}, {"device_id", JSONValue(deviceID)},
                                 {"text", JSONValue("budget")}, {"limit", JSONValue(5)}},
                                SigningPurpose::liveQuery, "query"));
    ASSERT_TRUE(eventually([&] { return transport->sent().size() == 2; }));
    const JSONValue result = JCS::parseText(transport->sent()[1]);
    ASSERT_EQ(result.member("body")->member("hits")->asArray().size(), 1u);
    const std::string hitRef = result.member("body")->member("hits")->asArray()[0].member("hit_ref")->asString();
    const auto prioritise = [&] {
        const std::size_t before = transport->sent().size();
        transport->push(signedFrame({{"kind", JSONValue("prioritise")}, {"device_id", JSONValue(deviceID)},
                                     {"query_id", JSONValue("q-1")}, {"hit_ref", JSONValue(hitRef)}},
                                    SigningPurpose::prioritise, "prioritise"));
        EXPECT_TRUE(eventually([&] { return transport->sent().size() == before + 1; }));
        return JCS::parseText(transport->sent().back());
    };

    // Under the first scope (Documents only) the hit is outside.
    const JSONValue refused = prioritise();
    EXPECT_EQ(refused.member("type")->asString(), "prioritise_refused");
    EXPECT_EQ(refused.member("code")->asString(), "out_of_scope");

    run.sourcesInEffect = {"files"};
    ScopeBlock archive;
    archive.version = 2;
    archive.document = ScopeDocument::fromJSON(
        JCS::parseText(R"({"version":2,"sources":[{"provider":"fs","roots":["~/Archive"]}],"excludes":[]})"));
    archive.digest = CollectorDigest::jsonDigest(archive.document->toJSON());
    agent.adoptScope(archive);
    const JSONValue taken = prioritise();
    EXPECT_EQ(taken.member("type")->asString(), "prioritise_ack") << transport->sent().back();
    agent.stop();
}

TEST_F(AgentTest, WithoutServerKeysTheRelayIsUnavailable) {
    run.index = std::make_shared<OnDeviceIndex>(state + "/index.sqlite", home);
    run.env.queryLog = std::make_shared<FileLiveQueryLog>(state + "/query-log.jsonl");
    auto transport = std::make_shared<test::FakeRelayTransport>();
    Platform platform = fakes();
    platform.makeRelayTransport = [transport] { return transport; };
    Agent agent(run, platform);
    agent.start();
    EXPECT_EQ(linesStarting("relay."), std::vector<std::string>{"relay.unavailable"});
    EXPECT_EQ(agent.relay(), nullptr);
    EXPECT_EQ(transport->connectCount(), 0u);
}

// Between turns the agent looks at its program file. A look that fails is
// said once, until the program is seen again, and the agent goes on; the
// program removed stops the loop; the program replaced stops it too, and the
// loop's end asks for the new program (no "agent.stopped": the agent does not
// stop, it goes on as the new program).
TEST_F(AgentTest, BetweenTurnsItsProgramFileDecidesWhetherTheAgentGoesOn) {
    using Seen = ProgramLook::Seen;
    // What the next look finds; set by the test while the loop's thread looks.
    auto next = std::make_shared<std::atomic<ProgramLook>>(ProgramLook{});
    const auto watching = [this, next] {
        Platform platform = fakes();
        platform.watchProgram = [next] { return std::function<ProgramLook()>([next] { return next->load(); }); };
        return platform;
    };
    {
        Agent agent(run, watching());
        const std::vector<std::pair<ProgramLook, bool>> looks{
            {{Seen::unknown, EACCES}, false}, {{Seen::unknown, EACCES}, false}, {{Seen::same}, false},
            {{Seen::unknown, EACCES}, false}, {{Seen::unknown, ELOOP}, false}, {{Seen::unknown, 0}, false},
            {{Seen::same}, false},           {{Seen::removed}, true},
        };
        for (const auto& [look, stops] : looks) {
            next->store(look);
            agent.sleepBetweenTurns(0);
            EXPECT_EQ(agent.wake().stopped(), stops);
        }
        EXPECT_FALSE(agent.programReplaced());
        EXPECT_EQ(linesStarting("agent."),
                  (std::vector<std::string>{"agent.program_lookup_failed reason=EACCES errno=13",
                                            "agent.program_lookup_failed reason=EACCES errno=13",
                                            "agent.program_lookup_failed reason=ELOOP errno=40",
                                            "agent.program_lookup_failed reason=not_a_program errno=0",
                                            "agent.program_removed"}));
    }
    log.clear();

    // Replaced while the loop sleeps: woken, it ends for the new program.
    PauseController(run.env.store).setFirmPause(true, std::nullopt);
    next->store(ProgramLook{Seen::same});
    Agent agent(run, watching());
    std::atomic<int> ended{0};  // 1: for the new program; 2: otherwise
    std::thread loop([&] {
        try {
            agent.start();
            agent.runLoop();
        } catch (const CollectorExit& e) {
            ended = e.replaced() && e.code() == 0 ? 1 : 2;
            return;
        } catch (...) {
        }
        ended = 2;
    });
    struct Ending {
        std::function<void()> end;
        ~Ending() { end(); }
    } ending{[&] {
        agent.wake().stop();
        loop.join();
    }};
    ASSERT_TRUE(eventually([&] { return agent.wake().sleeping(); }));
    next->store(ProgramLook{Seen::replaced});
    ASSERT_TRUE(eventuallyPoking([&] { agent.stateChanged(); }, [&] { return ended != 0; }));
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(agent.programReplaced());
    EXPECT_EQ(linesStarting("agent."), std::vector<std::string>{"agent.program_replaced"});
}

TEST_F(AgentTest, TheAgentObeysTheServerUntilItIsRevoked) {
    // The firm's pause holds every pass, so this run is about the heartbeat,
    // the commands and the wipe.
    PauseController(run.env.store).setFirmPause(true, std::nullopt);
    const std::string oldKey = run.env.identity->signer()->keyID();

    std::atomic<int> exitCode{-1};
    std::thread agent([&] {
        try {
            runAgent(run);
        } catch (const CollectorExit& e) {
            exitCode = e.code();
        } catch (...) {
            exitCode = -2;
        }
    });
    // Whatever happens, the agent ends before the test does.
    struct Ending {
        std::function<void()> end;
        ~Ending() { end(); }
    } ending{[&] {
        if (!agent.joinable()) return;
        try {
            run.env.store->markRevoked();
        } catch (...) {
        }
        for (int i = 0; i < 600 && exitCode == -1; ++i) {
            post(AgentSignal::stateChanged);
            std::this_thread::sleep_for(100ms);
        }
        agent.join();
    }};

    ASSERT_TRUE(eventually([&] { return !heartbeatStatuses().empty(); }));
    ASSERT_TRUE(eventually([&] { return !linesStarting("fsevents.watch").empty(); }));
    EXPECT_EQ(linesStarting("relay."), std::vector<std::string>{"relay.unavailable"});

    server->queueCommands(R"([{"type":"walk","params":{"kind":"delta"},"command_id":"c-walk"},
                              {"type":"rotate","command_id":"c-rotate"},
                              {"type":"scope_refresh","command_id":"c-odd"}])",
                          deviceID);
    post(AgentSignal::stateChanged);
    ASSERT_TRUE(eventually([&] { return !linesStarting("credential.").empty(); }));
    EXPECT_EQ(linesStarting("credential."), std::vector<std::string>{"credential.rotated"});

    // The new key and credential are in use everywhere.
    const std::string newKey = run.env.identity->signer()->keyID();
    EXPECT_NE(newKey, oldKey);
    EXPECT_EQ(device().member("key_id")->asString(), newKey);
    EXPECT_EQ(run.env.client->credential()->reveal(), run.env.identity->credential().credential.reveal());
    EXPECT_EQ(run.identityStore->loadIdentity()->signer->keyID(), newKey);
    // The old credential no longer works, yet the heartbeat goes on: the
    // acknowledgements of all three commands reach the server.
    ASSERT_TRUE(eventually([&] {
        std::set<std::string> acked;
        const JSONValue now = device();
        for (const auto& ack : now.member("acks")->asArray()) acked.insert(ack.member("command_id")->asString());
        return acked.contains("c-walk") && acked.contains("c-rotate") && acked.contains("c-odd");
    }));
    EXPECT_TRUE(eventually([&] { return run.env.store->pendingActions().empty(); }));

    // Revoked by the firm: one more heartbeat carries "wiping", then the wipe
    // and the end with 0. A poke that comes while the loop is busy is not
    // remembered, so the application's signal is repeated until it ends.
    server->queueCommands(R"([{"type":"revoke","command_id":"c-revoke"}])", deviceID);
    for (int i = 0; i < 600 && exitCode == -1; ++i) {
        post(AgentSignal::stateChanged);
        std::this_thread::sleep_for(100ms);
    }
    agent.join();
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(out.str(),
              "This computer's collector was revoked by the firm. Its queue, staging copies, index, credential and key are "
              "deleted; your query log is kept.\n");
    EXPECT_FALSE(fs::exists(state + "/queue.sqlite"));
    EXPECT_TRUE(secrets->names().empty());
    bool wiping = false;
    const JSONValue revoked = device();
    EXPECT_TRUE(revoked.member("revoked")->asBool());
    for (const auto& ack : revoked.member("acks")->asArray())
        wiping = wiping || (ack.member("command_id")->asString() == "c-revoke" &&
                            ack.member("result")->asString() == "wiping");
    EXPECT_TRUE(wiping);
}

// The firm's revocation heard first by a fetch of the scope (a scope command)
// wipes the device once, after the heartbeat has ended: nothing uses the
// store while the wipe closes it, and the agent ends with 0.
TEST_F(AgentTest, ARevocationHeardAtAScopeFetchWipesOnceTheHeartbeatEnded) {
    PauseController(run.env.store).setFirmPause(true, std::nullopt);
    std::atomic<int> exitCode{-1};
    std::thread agent([&] {
        try {
            runAgent(run);
        } catch (const CollectorExit& e) {
            exitCode = e.code();
        } catch (...) {
            exitCode = -2;
        }
    });
    struct Ending {
        std::function<void()> end;
        ~Ending() { end(); }
    } ending{[&] {
        if (!agent.joinable()) return;
        try {
            run.env.store->markRevoked();
        } catch (...) {
        }
        for (int i = 0; i < 600 && exitCode == -1; ++i) {
            post(AgentSignal::stateChanged);
            std::this_thread::sleep_for(100ms);
        }
        agent.join();
    }};
    ASSERT_TRUE(eventually([&] { return !heartbeatStatuses().empty(); }));

    server->injectFault(R"({"route":"scope","status":401,"code":"device_revoked","revoke":true})");
    server->queueCommands(R"([{"type":"scope","command_id":"c-scope"}])", deviceID);
    for (int i = 0; i < 600 && exitCode == -1; ++i) {
        post(AgentSignal::stateChanged);
        std::this_thread::sleep_for(100ms);
    }
    agent.join();
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(out.str(),
              "This computer's collector was revoked by the firm. Its queue, staging copies, index, credential and key are "
              "deleted; your query log is kept.\n");
    EXPECT_EQ(linesStarting("revoke.wiped").size(), 1u);
    EXPECT_FALSE(fs::exists(state + "/queue.sqlite"));
}

// A "scope" command makes the agent fetch the scope again. The new scope
// waits for the custodian (no pass runs meanwhile, and the heartbeat reports
// it pending); once the application records the acceptance, the agent sets
// its run up for it and follows its roots.
TEST_F(AgentTest, ANewScopeIsUsedOnlyOnceTheCustodianAcceptedIt) {
    const ScopeStateResponse inForce = run.env.client->fetchScope();
    ASSERT_TRUE(inForce.effective);
    // Passes run for real, so the scope in force is acknowledged as the gate would.
    run.env.client->acknowledgeScope(deviceID, *inForce.effective, *run.env.signer());
    run.sourcesInEffect = {"files"};
    setUpRun(run, *inForce.effective);
    ASSERT_EQ(run.scope->plan.roots, (std::vector<std::string>{home + "/Documents", home + "/Desktop"}));
    fs::create_directories(home + "/Work");
    server->configure(R"({"pending_scope": {"version": 2, "document":
        {"version": 2, "sources": [{"provider": "fs", "roots": ["~/Work"]}]}}})");

    Agent agent(run, fakes());
    std::atomic<int> exitCode{-1};
    std::thread loop([&] {
        try {
            agent.start();
            agent.runLoop();
        } catch (const CollectorExit& e) {
            exitCode = e.code();
        } catch (...) {
            exitCode = -2;
        }
    });
    struct Ending {
        std::function<void()> end;
        ~Ending() { end(); }
    } ending{[&] {
        if (!loop.joinable()) return;
        try {
            run.env.store->markRevoked();
        } catch (...) {
        }
        for (int i = 0; i < 600 && exitCode == -1; ++i) {
            agent.stateChanged();
            std::this_thread::sleep_for(100ms);
        }
        loop.join();
    }};

    ASSERT_TRUE(eventually([&] { return !heartbeatStatuses().empty(); }));
    server->queueCommands(R"([{"type":"scope","command_id":"c-scope"}])", deviceID);
    agent.stateChanged();
    ASSERT_TRUE(eventuallyPoking([&] { agent.stateChanged(); }, [&] { return !linesStarting("scope.awaiting_ack").empty(); }));
    EXPECT_EQ(linesStarting("scope.awaiting_ack"), std::vector<std::string>{"scope.awaiting_ack version=2"});
    ASSERT_TRUE(eventuallyPoking([&] { agent.stateChanged(); }, [&] { return heartbeatReported(R"({"pending_version":2,"version":1})"); }));
    EXPECT_TRUE(linesStarting("action.deferred").empty());

    // The application acknowledged the scope and recorded the acceptance.
    const ScopeStateResponse offered = run.env.client->fetchScope();
    ASSERT_TRUE(offered.pending);
    run.env.client->acknowledgeScope(deviceID, *offered.pending, *run.env.signer());
    run.env.store->setAcceptedScopeDigest(offered.pending->digest);
    agent.stateChanged();
    ASSERT_TRUE(eventuallyPoking([&] { agent.stateChanged(); }, [&] { return heartbeatReported(R"({"pending_version":null,"version":2})"); }));
    // The loop replaces the scope on its own thread: read it through the agent.
    const std::shared_ptr<const ScopeSetup> adopted = agent.scope();
    EXPECT_EQ(adopted->plan.roots, std::vector<std::string>{home + "/Work"});
    EXPECT_EQ(adopted->manifestBuilder->scope.version, 2);
    // The file events follow the new roots (when the scope's sources include
    // files); the stream is restarted on the loop's thread before it logs.
    ASSERT_TRUE(eventually([&] { return linesStarting("fsevents.watch").size() == 2; }));
    ASSERT_NE(stream, nullptr);
    const bool files = std::find(adopted->selectedSources.begin(), adopted->selectedSources.end(), "files") !=
                       adopted->selectedSources.end();
    EXPECT_EQ(stream->starts, files ? 2 : 0);
    if (files) {
        EXPECT_EQ(stream->paths, std::vector<std::string>{home + "/Work"});
    }
    EXPECT_EQ(linesStarting("fsevents.watch"),
              (std::vector<std::string>{files ? "fsevents.watch roots=2" : "fsevents.watch roots=0",
                                        files ? "fsevents.watch roots=1" : "fsevents.watch roots=0"}));
}

}  // namespace
}  // namespace orvo::collect
