#pragma once
// Fakes of what the menu-bar model talks to: the collector API client, the agent
// service, the permission probe and the notification center; and a fixture
// that builds a model over them in a temporary home.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ORVO_Collector/CollectorModel.h"
#include "OrvoCollectorAgent/Runtime/AgentConfig.h"
#include "OrvoCollectorAgent/Runtime/AgentSignal.h"
#include "OrvoCollectorAgent/Runtime/EnrollmentCommit.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/SoftwareP256Signer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::test {

// Every call the model made, in order, as short texts ("enroll", "fetchScope",
// "acknowledgeScope", "agent.state", "agent.register", "probe",
// "post:<name>"), so tests can check the order of a refresh or an operation.
struct CallLog {
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
    long count(const std::string& call) const {
        long n = 0;
        for (const auto& c : calls) n += c == call;
        return n;
    }
};

struct FakeServer {
    std::shared_ptr<CallLog> log;
    // Scripted answers: each call takes the front, or the default when empty.
    std::function<EnrollResponse(const SecretText&, const CollectorSigner&)> enroll;
    std::function<ScopeStateResponse()> fetchScope;
    std::function<void(const ScopeBlock&)> acknowledgeScope;
    std::vector<std::string> baseURLs;
    std::vector<bool> hadCredential;
    std::vector<std::string> linksSeen;
    std::vector<CollectorModelClient::Device> devices;
};

class FakeModelClient final : public CollectorModelClient {
public:
    explicit FakeModelClient(std::shared_ptr<FakeServer> server) : server_(std::move(server)) {}
    EnrollResponse enroll(const SecretText& link, const CollectorSigner& key, const Device& device) override {
        server_->log->add("enroll");
        server_->linksSeen.emplace_back(link.reveal());
        server_->devices.push_back(device);
        return server_->enroll(link, key);
    }
    ScopeStateResponse fetchScope() override {
        server_->log->add("fetchScope");
        return server_->fetchScope();
    }
    void acknowledgeScope(const std::string&, const ScopeBlock& block, const CollectorSigner&) override {
        server_->log->add("acknowledgeScope");
        if (server_->acknowledgeScope) server_->acknowledgeScope(block);
    }

private:
    std::shared_ptr<FakeServer> server_;
};

class FakeAgentService final : public AgentService {
public:
    explicit FakeAgentService(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    State state() override {
        log_->add("agent.state");
        return current;
    }
    void register_() override {
        log_->add("agent.register");
        ++registrations;
        if (failRegister) throw AgentServiceError("refused");
        // An agent that ends at once leaves the registration but runs not.
        current = startFails ? State::stopped : State::running;
    }
    // Called on the runner's side: it reads only what the test set before.
    std::optional<std::string> startFailure() override { return startFails; }
    std::optional<std::int64_t> passInterval() override { return interval; }
    void openLoginItems() override { log_->add("agent.openLoginItems"); }

    State current = State::notRegistered;
    std::optional<std::int64_t> interval = 900;
    bool failRegister = false;
    // Why the registered agent does not run (it ended at once); none: it runs.
    std::optional<std::string> startFails;
    int registrations = 0;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeProbe final : public PermissionProbe {
public:
    explicit FakeProbe(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    PermissionMap current(const PermissionSubjects&) const override {
        log_->add("probe");
        return values;
    }
    PermissionMap values{{"full_disk", PermissionStatus::denied},      {"photos", PermissionStatus::notApplicable},
                         {"contacts", PermissionStatus::notApplicable}, {"calendar", PermissionStatus::notApplicable},
                         {"automation", PermissionStatus::notApplicable}};

private:
    std::shared_ptr<CallLog> log_;
};

class FakeNotificationCenter final : public NotificationCenter {
public:
    explicit FakeNotificationCenter(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void post(std::string_view name) noexcept override { log_->add("post:" + std::string(name)); }
    std::optional<Token> observe(std::string_view, Handler) override { return std::nullopt; }

private:
    std::shared_ptr<CallLog> log_;
};

// The keyring as the platform gives it, which can be locked after enrollment.
class LockableSecretStore final : public SecretStore {
public:
    explicit LockableSecretStore(std::shared_ptr<SecretStore> kept) : kept_(std::move(kept)) {}
    std::optional<SecretBytes> read(const std::string& name) override {
        if (locked) throw SecretStoreError(SecretStoreError::interactionNotAllowed);
        return kept_->read(name);
    }
    void write(const std::string& name, const SecretBytes& value) override { kept_->write(name, value); }
    void delete_(const std::string& name) override { kept_->delete_(name); }
    bool locked = false;

private:
    std::shared_ptr<SecretStore> kept_;
};

// A keyring daemon that keeps its bus name and answers nothing: every call
// from another thread waits until the test lets it through. A call from the
// window's thread (the one that made it) would hang the panel: it is counted
// and let through at once, so that the test fails instead of hanging.
class SilentUntilReleasedSecretStore final : public SecretStore {
public:
    explicit SilentUntilReleasedSecretStore(std::shared_ptr<SecretStore> kept) : kept_(std::move(kept)) {}
    std::optional<SecretBytes> read(const std::string& name) override {
        wait();
        return kept_->read(name);
    }
    void write(const std::string& name, const SecretBytes& value) override {
        wait();
        kept_->write(name, value);
    }
    void delete_(const std::string& name) override {
        wait();
        kept_->delete_(name);
    }
    void release() {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Calls made from the window's thread.
    int windowCalls() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return windowCalls_;
    }
    void waitForWaiting(int count) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return waiting_ >= count || released_; });
    }

private:
    void wait() {
        std::unique_lock<std::mutex> hold(mutex_);
        if (std::this_thread::get_id() == window_) {
            ++windowCalls_;
            return;
        }
        ++waiting_;
        changed_.notify_all();
        changed_.wait(hold, [&] { return released_; });
        --waiting_;
    }
    std::shared_ptr<SecretStore> kept_;
    const std::thread::id window_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int waiting_ = 0;
    int windowCalls_ = 0;
};

// A runner as the application's: each work on a thread of its own, its
// continuation handed back to the window's thread, which runs it when the
// test says (as the event loop would).
class ThreadRunner {
public:
    ~ThreadRunner() { join(); }
    CollectorModel::Runner runner() {
        return [this](std::function<void()> work, std::function<void()> then) {
            std::lock_guard<std::mutex> hold(mutex_);
            threads_.emplace_back([this, work = std::move(work), then = std::move(then)]() mutable {
                work();
                std::lock_guard<std::mutex> done(mutex_);
                continuations_.push_back(std::move(then));
            });
        };
    }
    // Waits for every work handed over so far (and those their
    // continuations hand over), running the continuations in order.
    void finish() {
        for (;;) {
            join();
            std::deque<std::function<void()>> next;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                next.swap(continuations_);
            }
            if (next.empty()) return;
            for (auto& then : next) then();
        }
    }

private:
    void join() {
        for (;;) {
            std::vector<std::thread> running;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                running.swap(threads_);
            }
            if (running.empty()) return;
            for (std::thread& thread : running) thread.join();
        }
    }
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> continuations_;
};

inline const std::string stateChangedPost = "post:com.quintar.collector.state-changed";
inline const std::string permissionsChangedPost = "post:com.quintar.collector.permissions-changed";

// A scope block whose digest matches its document.
inline ScopeBlock scopeBlock(std::int64_t version, const std::string& documentJSON) {
    ScopeBlock block;
    block.version = version;
    block.document = ScopeDocument(JCS::parse(documentJSON));
    block.digest = CollectorDigest::jsonDigest(block.document->value);
    return block;
}

inline const char* const sampleScope =
    R"({"version":3,"sources":[{"provider":"fs","roots":["~/Documents","~/Desktop"]},{"provider":"apple_mail"}],)"
    R"("date_range":{"start":"2023-01-01"}})";

// A model over fakes in a fresh home. Nothing runs away from the test's thread:
// without a runner the model performs each request at once.
struct ModelFixture {
    TempDir home;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<FakeAgentService> agent = std::make_shared<FakeAgentService>(log);
    std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>(log);
    std::shared_ptr<FakeNotificationCenter> signals = std::make_shared<FakeNotificationCenter>(log);
    std::string defaultServer = "https://collector.test/collector/v1";
    CapturingLogSink logLines;  // what the model records of the failures it carries on after

    ModelFixture() {
        server->log = log;
        server->enroll = [](const SecretText&, const CollectorSigner& key) { return enrollAnswer(key); };
        server->fetchScope = [] {
            ScopeStateResponse answer;
            answer.effective = scopeBlock(3, sampleScope);
            return answer;
        };
    }

    static EnrollResponse enrollAnswer(const CollectorSigner& key) {
        EnrollResponse answer;
        answer.deviceId = "dev-1";
        answer.credential = SecretText("cred-1");
        answer.keyId = key.keyID();
        answer.holding = Holding{"legal_hold", "case-1", "cust-1", std::nullopt};
        answer.limits = CollectorLimits{1000, 1 << 20, 1 << 30, 1 << 20, 1 << 25};
        return answer;
    }

    // The state folder the model and the agent use for this home.
    std::string base() const { return AgentPaths(home.path().string()).base(); }
    std::string queuePath() const { return base() + "/queue.sqlite"; }

    CollectorModel::Services services() {
        CollectorModel::Services s;
        s.home = home.path().string();
        s.secrets = secrets;
        auto fake = server;
        s.makeClient = [fake](const std::string& baseURL, std::optional<SecretText> credential) {
            fake->baseURLs.push_back(baseURL);
            fake->hadCredential.push_back(credential.has_value());
            return std::unique_ptr<CollectorModelClient>(new FakeModelClient(fake));
        };
        s.agent = agent;
        s.permissions = probe;
        s.signals = signals;
        s.device = {"macos", "14.1.0", CollectorModel::tool, "Test Mac", "", "501"};
        s.defaultServer = defaultServer;
        s.log = CollectorLog(logLines.sink());
        return s;
    }

    std::unique_ptr<CollectorModel> make() { return std::make_unique<CollectorModel>(services()); }

    // An enrolled identity in the secret store with its record in the queue,
    // as a finished enrollment leaves them.
    DeviceIdentity enrollIdentity() {
        DeviceIdentityStore identity;
        identity.secrets = secrets;
        auto key = identity.makeKey();
        CollectorStore store(queuePath());
        EnrollmentCommit::commit(store, identity, enrollAnswer(*key), *key, std::chrono::system_clock::now(),
                                 defaultServer);
        store.close();
        return *identity.loadIdentity();
    }
    // An identity whose record the queue lacks, as an enrollment cut short
    // between the two (by an earlier version, which saved the identity first) leaves it.
    void saveIdentityOnly() {
        DeviceIdentityStore identity;
        identity.secrets = secrets;
        auto key = identity.makeKey();
        identity.saveIdentity(enrollAnswer(*key), *key, std::chrono::system_clock::now());
    }

    void writeAgentConfig() { AgentConfig{defaultServer, {"files"}, std::nullopt}.save(base()); }

    void setMeta(const std::string& key, const std::optional<std::string>& value) {
        CollectorStore store(queuePath());
        StoreTestAccess::setMeta(store, key, value);
        store.close();
    }
    std::optional<std::string> acceptedDigest() {
        CollectorStore store(queuePath());
        auto value = store.acceptedScopeDigest();
        store.close();
        return value;
    }
    void setAcceptedDigest(const std::optional<std::string>& digest) {
        CollectorStore store(queuePath());
        store.setAcceptedScopeDigest(digest);
        store.close();
    }
    std::optional<std::string> meta(const std::string& key) {
        CollectorStore store(queuePath());
        auto value = StoreTestAccess::metaValue(store, key);
        store.close();
        return value;
    }
};

}  // namespace orvo::test
