#pragma once
// Runs the collector in-process against the reference server on loopback
// (plain http), with one fixture home and one in-memory secret store shared
// by every run, so that a second run finds what the first one saved.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Linux/LinuxPlatform.h"
#include "OrvoCollectorAgent/Runtime/AgentStateRecord.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "orvo_collect/CollectorProgram.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::collect::harness {

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

inline const std::string firstToken = "xzr_firstToken-1";

inline std::string linkFor(const std::string& token) { return "https://firm.example/collect#t=" + token; }

// The scope document the server is configured with, and its digest.
inline const std::string scopeDocumentText =
    R"({"version":1,"sources":[{"provider":"fs","roots":["~/Documents","~/Desktop"]},{"provider":"contacts"}],)"
    R"("excludes":[],"date_range":{"start":"2021-01-01"}})";

inline std::string digestOf(const std::string& documentText) {
    return CollectorDigest::jsonDigest(JCS::parseText(documentText));
}

inline orvo::test::ReferenceServerOptions harnessServerOptions() {
    orvo::test::ReferenceServerOptions options;
    options.http = true;
    options.enrollmentTokens = {firstToken};
    return options;
}

class CollectorHarness {
public:
    CollectorHarness()
        : server_(harnessServerOptions()),
          secrets_(std::make_shared<MemorySecretStore>()) {
        home_ = (dir_.path() / "home").string();
        std::filesystem::create_directories(home_ + "/Documents");
        orvo::test::writeFile(home_ + "/Documents/note.txt", "a note\n");
        server_.configure(R"({"scope":{"version":1,"document":)" + scopeDocumentText + "}}");
    }

    const orvo::test::ReferenceServer& server() const { return server_; }
    const std::string& home() const { return home_; }
    MemorySecretStore& secrets() { return *secrets_; }
    std::string stateFolder() const { return home_ + "/.local/share/quintar-collector"; }
    std::string queuePath() const { return stateFolder() + "/queue.sqlite"; }

    // The collector with the fixture root, this server and `args`.
    Outcome run(const std::vector<std::string>& args, const std::string& input = {}) {
        std::vector<std::string> all{"--root", home_, "--fixture", "--server", server_.baseURL()};
        all.insert(all.end(), args.begin(), args.end());
        return runBare(all, input);
    }

    // The collector with exactly these arguments (and this home and secret store).
    Outcome runBare(const std::vector<std::string>& args, const std::string& input = {}) {
        std::vector<std::string> argv{"orvo-collect"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::istringstream in(input);
        std::ostringstream out, err;
        CollectorEnvironment environment{.userHome = home_, .accountID = "501", .secretStore = secrets_,
                                         .clientSleep = [](std::uint64_t) {}, .platform = makeLinuxPlatform()};
        const int code = runCollector(argv, in, out, err, environment);
        return {code, out.str(), err.str()};
    }

    // An agent run (`args` as runBare takes them) that is stopped once it
    // waits for something (its state record says so) or ends by itself.
    Outcome runBareUntilWaiting(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"orvo-collect"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::istringstream in;
        std::ostringstream out, err;
        auto stop = std::make_shared<StopRequest>();
        CollectorEnvironment environment{.userHome = home_, .accountID = "501", .secretStore = secrets_,
                                         .clientSleep = [](std::uint64_t) {}, .stop = stop,
                                         .platform = makeLinuxPlatform()};
        auto agent = std::async(std::launch::async, [&] { return runCollector(argv, in, out, err, environment); });
        orvo::test::eventually(
            [&] {
                const auto record = AgentStateRecord::load(stateFolder());
                return (record && record->state == AgentStateRecord::State::waiting) ||
                       agent.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            std::chrono::seconds(60));
        stop->request(SIGTERM);
        const int code = agent.get();
        return {code, out.str(), err.str()};
    }

    // Enrolls with the first token and accepts the scope by its digest.
    void enrollAndAccept() {
        const Outcome o = run({"--enroll", linkFor(firstToken), "--ack-scope-digest", digestOf(scopeDocumentText)});
        ASSERT_EQ(o.code, 0) << o.err;
    }

    std::optional<std::string> meta(const std::string& key) const {
        CollectorStore store(queuePath());
        return StoreTestAccess::metaValue(store, key);
    }
    void setMeta(const std::string& key, const std::optional<std::string>& value) const {
        CollectorStore store(queuePath());
        StoreTestAccess::setMeta(store, key, value);
    }
    // The digest of the scope accepted on this device, as the queue keeps it.
    std::optional<std::string> acceptedDigest() const { return CollectorStore(queuePath()).acceptedScopeDigest(); }
    void setAcceptedDigest(const std::optional<std::string>& digest) const {
        CollectorStore(queuePath()).setAcceptedScopeDigest(digest);
    }

    // The server's scope document.
    void setScope(const std::string& document) const {
        server_.configure(R"({"scope":{"version":1,"document":)" + document + "}}");
    }

    // Beside the home, the personal-data stores of make_mail_stores.py (those
    // named, or every one) and their expected.json (see mailStores()).
    void makeMailStores(const std::vector<std::string>& stores = {}) const {
        std::vector<std::string> command{orvo::test::python3(),
                                         (orvo::test::sourceDir() / "tests/support/make_mail_stores.py").string(),
                                         "make", mailStores().string()};
        command.insert(command.end(), stores.begin(), stores.end());
        const auto made = orvo::test::runProcess(command);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    std::filesystem::path mailStores() const { return std::filesystem::path(home_).parent_path(); }
    // The messages makeMailStores wrote: each one's bytes by its locator.
    std::map<std::string, std::string> expectedMessages() const {
        std::map<std::string, std::string> messages;
        const JSONValue expected = JCS::parseText(orvo::test::readFile(mailStores() / "expected.json"));
        for (const auto& [locator, message] : *expected.member("messages")->ifObject())
            messages[locator] = orvo::test::readFile(message.member("file")->asString());
        return messages;
    }

    // The entries of the manifests the server accepted: by source kind, each
    // one's digest by its locator ("" for an entry without one).
    std::map<std::string, std::map<std::string, std::string>> declaredEntries() const {
        std::map<std::string, std::map<std::string, std::string>> declared;
        const JSONValue recorded = JCS::parseText(server_.recordedRequests("manifests"));
        for (const JSONValue& r : recorded.member("requests")->asArray()) {
            if (r.member("status")->asInt() >= 300) continue;
            const JSONValue body = *JCS::parseText(r.member("body_text")->asString()).member("body");
            for (const JSONValue& entry : body.member("entries")->asArray()) {
                const JSONValue* sha = entry.member("sha256");
                const std::string* digest = sha ? sha->ifString() : nullptr;
                declared[entry.member("source")->member("kind")->asString()][entry.member("locator")->asString()] =
                    digest ? *digest : "";
            }
        }
        return declared;
    }
    // The object the server holds under this digest.
    orvo::test::HTTPReply object(const std::string& digest) const {
        return server_.request("GET", server_.controlURL() + "/objects/" + digest);
    }

    // How many requests of this route the server saw.
    std::size_t requests(const std::string& route) const {
        return readResponseJSON(server_.recordedRequests(route)).member("requests")->asArray().size();
    }

private:
    orvo::test::TempDir dir_;
    orvo::test::ReferenceServer server_;
    std::shared_ptr<MemorySecretStore> secrets_;
    std::string home_;
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line the program ends a refused command with.
inline std::string failure(const std::string& message) { return "orvo-collect: " + message + "\n"; }

}  // namespace orvo::collect::harness
