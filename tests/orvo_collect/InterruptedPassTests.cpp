// The program stopped by a signal at each logged step of a pass, against the
// reference server with its state kept: the next run finishes the same walk
// (every part once and in order, the walk frozen) and the server's own checks
// of part order, sequence and previous digest find nothing wrong.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* binary = ORVO_COLLECT_BINARY;

// A folder in the real user's home (the program walks only there without
// --fixture) holding the collection root and the state folder.
class Home {
public:
    Home() {
        const passwd* pw = ::getpwuid(::getuid());
        std::string pattern = std::string(pw && pw->pw_dir ? pw->pw_dir : "/tmp") + "/orvo-kill-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp in the home folder failed");
        path = pattern;
        fs::create_directories(path / "root");
    }
    ~Home() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    fs::path path;
};

struct KillCase {
    const char* event;  // the log line's event name
    int occurrence;     // kill at this occurrence of it (1 = the first)
    int signal;
};

std::string signalName(int s) { return s == SIGKILL ? "SIGKILL" : s == SIGTERM ? "SIGTERM" : "SIGINT"; }

class InterruptedPass : public ::testing::TestWithParam<KillCase> {
protected:
    static void SetUpTestSuite() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1); }

    void SetUp() override {
        ReferenceServerOptions options;
        options.http = true;
        options.keepState = true;
        server = std::make_unique<ReferenceServer>(options);
        // Three parts of five entries for the fourteen items below.
        server->configure(R"({"limits":{"max_manifest_entries":5,"max_manifest_bytes":4194304,)"
                          R"("max_object_bytes":4294967296,"t1_max_bytes":10485760,"t2_max_bytes":209715200},)"
                          R"("scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/)" +
                          home.path.filename().string() +
                          R"(/root"]}],"excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
        for (int i = 0; i < 14; ++i)
            writeFile(home.path / "root" / ("note" + std::to_string(i) + ".txt"),
                      "note " + std::to_string(i) + " of the matter\n");
    }

    std::vector<std::string> argv(const std::vector<std::string>& extra) const {
        std::vector<std::string> all{binary, "--root", (home.path / "root").string(), "--state-dir",
                                     (home.path / "state").string(), "--server", server->baseURL()};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // The recorded manifests: (walk id, part) -> the distinct bodies sent for it.
    std::map<std::pair<std::string, std::int64_t>, std::set<std::string>> partsSent() const {
        std::map<std::pair<std::string, std::int64_t>, std::set<std::string>> sent;
        const JSONValue recorded = JCS::parseText(server->recordedRequests("manifests"));
        for (const auto& request : recorded.member("requests")->asArray()) {
            const JSONValue* text = request.member("body_text");
            if (!text || !text->isString() || text->asString().empty()) continue;
            const JSONValue body = *JCS::parseText(text->asString()).member("body");
            const JSONValue& walk = *body.member("walk");
            sent[{walk.member("walk_id")->asString(), walk.member("part")->asInt()}].insert(
                request.member("body_sha256")->asString());
        }
        return sent;
    }

    // Requests the server's own checks failed, leaving out the faults it injected.
    std::string wireFailures() const {
        const ProcessResult r = runProcess(
            {"/usr/bin/python3", "-c",
             "import json,sys\n"
             "for q in json.loads(sys.argv[1])['requests']:\n"
             "    if any(v['check'] == 'fault_injected' for v in q['verdicts']):\n"
             "        continue\n"
             "    print(q['route'], [v for v in q['verdicts'] if not v['ok']])\n",
             server->failedRequests()});
        return r.out + r.err;
    }

    std::int64_t countOf(const std::string& name) const {
        const ProcessResult r = runProcess({"/usr/bin/python3", "-c",
                                            "import json,sys; print(int(json.loads(sys.argv[1])[sys.argv[2]]))",
                                            server->counts(), name});
        return r.exitCode == 0 ? std::stoll(r.out) : -1;
    }

    Home home;
    std::unique_ptr<ReferenceServer> server;
};

TEST_P(InterruptedPass, TheNextRunFinishesTheSameWalk) {
    const KillCase c = GetParam();
    std::vector<std::string> first{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    for (const auto& a : argv({"--enroll", server->mintEnrollmentLink(), "--ack-scope-digest", server->scopeDigest()}))
        first.push_back(a);
    std::string seen;
    {
        ChildProcess child(first);
        int found = 0;
        while (const auto line = child.readLine(std::chrono::seconds(60))) {
            seen += *line + "\n";
            if (line->rfind(std::string(c.event) + " ", 0) == 0 || *line == c.event)
                if (++found == c.occurrence) {
                    ::kill(child.pid(), c.signal);
                    break;
                }
        }
        ASSERT_EQ(found, c.occurrence) << "the run never logged " << c.event << "\n" << seen;
        int status = 0;
        ASSERT_TRUE(eventually([&] { return ::waitpid(child.pid(), &status, WNOHANG) == child.pid(); }));
    }

    // The next run (and at most one more, should the first find the server busy) finishes.
    ProcessResult next = runProcess(argv({}));
    if (next.exitCode != 0 || countOf("items_missing") != 0) next = runProcess(argv({}));
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("Freeze requested:"), std::string::npos) << next.out << next.err;
    EXPECT_EQ(next.err.find("refused"), std::string::npos) << next.err;

    // Every part of every walk went once (a part sent again is the same bytes), in order.
    const auto sent = partsSent();
    std::map<std::string, std::int64_t> partsOf;
    for (const auto& [key, bodies] : sent) {
        EXPECT_EQ(bodies.size(), 1u) << key.first << " part " << key.second << " was sent as different parts";
        partsOf[key.first] = std::max(partsOf[key.first], key.second + 1);
    }
    EXPECT_EQ(partsOf.size(), 2u);  // the interrupted walk and the next run's own
    for (const auto& [walk, parts] : partsOf) EXPECT_EQ(parts, 3) << walk;
    EXPECT_EQ(wireFailures(), "");

    // Both walks are frozen, nothing waits, and the server holds every item.
    CollectorStore store((home.path / "state" / "queue.sqlite").string());
    {
        CollectorStore::Lock held(store.lock());
        EXPECT_EQ(*store.db().query("SELECT COUNT(*) FROM walks WHERE completed_at IS NULL OR walk_id NOT IN "
                                    "(SELECT walk_id FROM walk_freezes)",
                                    {})[0][0]
                       .ifInt(),
                  0);
        EXPECT_EQ(*store.db().query("SELECT COUNT(*) FROM pending_parts", {})[0][0].ifInt(), 0);
        EXPECT_EQ(*store.db().query("SELECT COUNT(*) FROM entries WHERE state IN ('hashed', 'declared', 'uploaded')",
                                    {})[0][0]
                       .ifInt(),
                  0);
    }
    EXPECT_EQ(countOf("items_missing"), 0);
    EXPECT_GE(countOf("freezes_requested"), 2);
}

std::string caseName(const ::testing::TestParamInfo<KillCase>& info) {
    std::string name = info.param.event;
    for (char& ch : name)
        if (ch == '.') ch = '_';
    return name + "_" + std::to_string(info.param.occurrence) + "_" + signalName(info.param.signal);
}

INSTANTIATE_TEST_SUITE_P(
    EachLoggedStep, InterruptedPass,
    ::testing::Values(KillCase{"part.sending", 1, SIGKILL}, KillCase{"part.sending", 2, SIGTERM},
                      KillCase{"manifest.accepted", 1, SIGKILL}, KillCase{"manifest.accepted", 2, SIGKILL},
                      KillCase{"manifest.accepted", 2, SIGINT}, KillCase{"manifest.accepted", 3, SIGTERM},
                      KillCase{"entry.transfer", 3, SIGKILL}, KillCase{"staging.released", 2, SIGKILL},
                      KillCase{"freeze.requested", 1, SIGINT}),
    caseName);

}  // namespace
}  // namespace orvo::test
