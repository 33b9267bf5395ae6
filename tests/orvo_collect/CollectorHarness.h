#pragma once
// Runs the collector in-process against the reference server on loopback
// (plain http), with one fixture home and one in-memory secret store shared
// by every run, so that a second run finds what the first one saved.
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Linux/LinuxPlatform.h"
#include "OrvoCollectorAgent/Runtime/MemorySecretStore.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "orvo_collect/CollectorProgram.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"

namespace orvo::collect::test {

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

    // Enrolls with the first token and accepts the scope by its digest.
    void enrollAndAccept() {
        const Outcome o = run({"--enroll", linkFor(firstToken), "--ack-scope-digest", digestOf(scopeDocumentText)});
        ASSERT_EQ(o.code, 0) << o.err;
    }

    std::optional<std::string> meta(const std::string& key) const {
        CollectorStore store(queuePath());
        return store.metaValue(key);
    }
    void setMeta(const std::string& key, const std::optional<std::string>& value) const {
        CollectorStore store(queuePath());
        store.setMeta(key, value);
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

}  // namespace orvo::collect::test
