// The program killed (SIGKILL) at points all through a pass, against a
// reference server that answers a share of requests with faults: the entry
// state changes the store groups without waiting for the disk, and whatever
// was in flight, must cost at most a question to the server at the next run,
// never an item. The next run freezes every walk with every file verified.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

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
class CrashHome {
public:
    CrashHome() {
        const passwd* pw = ::getpwuid(::getuid());
        std::string pattern = std::string(pw && pw->pw_dir ? pw->pw_dir : "/tmp") + "/orvo-crash-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp in the home folder failed");
        path = pattern;
        fs::create_directories(path / "root" / "letters");
    }
    ~CrashHome() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    CrashHome(const CrashHome&) = delete;
    CrashHome& operator=(const CrashHome&) = delete;
    fs::path path;
};

struct CrashPoint {
    const char* event;       // the log line's event name
    int occurrence;          // killed at this occurrence of it, counted over the runs it takes
    int afterMicroseconds;   // and this long after the line, so the kill lands inside the next step
};

constexpr int smallFiles = 16;
constexpr int largeFiles = 2;
// Larger than the upload chunk below: uploads of several requests, whose sessions are kept.
constexpr std::size_t largeSize = 150 * 1024 + 11;

class CrashedPass : public ::testing::TestWithParam<CrashPoint> {
protected:
    static void SetUpTestSuite() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1); }

    void SetUp() override {
        ReferenceServerOptions options;
        options.http = true;
        options.keepState = true;
        options.chunkSize = 64 * 1024;
        options.chaos = 0.15;
        options.chaosSeed = 7;
        server = std::make_unique<ReferenceServer>(options);
        // Parts of six entries: several manifest parts, each a durable point.
        server->configure(R"({"limits":{"max_manifest_entries":6,"max_manifest_bytes":4194304,)"
                          R"("max_object_bytes":4294967296,"t1_max_bytes":10485760,"t2_max_bytes":209715200},)"
                          R"("scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/)" +
                          home.path.filename().string() +
                          R"(/root"]}],"excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
        for (int i = 0; i < smallFiles; ++i)
            writeFile(home.path / "root" / "letters" / ("letter" + std::to_string(i) + ".txt"),
                      "letter " + std::to_string(i) + " to the other side\n");
        for (int i = 0; i < largeFiles; ++i) {
            std::string bytes(largeSize, '\0');
            for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 131 + i * 7) % 251);
            writeFile(home.path / "root" / ("recording" + std::to_string(i) + ".bin"), bytes);
        }
    }

    std::vector<std::string> argv(const std::vector<std::string>& extra) const {
        std::vector<std::string> all{binary, "--root", (home.path / "root").string(), "--state-dir",
                                     (home.path / "state").string(), "--server", server->baseURL()};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    std::int64_t countOf(const std::string& name) const {
        const ProcessResult r = runProcess({"/usr/bin/python3", "-c",
                                            "import json,sys; print(int(json.loads(sys.argv[1])[sys.argv[2]]))",
                                            server->counts(), name});
        return r.exitCode == 0 ? std::stoll(r.out) : -1;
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

    CrashHome home;
    std::unique_ptr<ReferenceServer> server;
};

TEST_P(CrashedPass, TheNextRunFreezesEveryWalkWithNoItemLost) {
    const CrashPoint point = GetParam();
    // Faults may end a run before the point is reached: the count goes on in the next run.
    int found = 0;
    std::string seen;
    bool enrolled = false;
    for (int run = 0; run < 4 && found < point.occurrence; ++run) {
        std::vector<std::string> command{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
        for (const auto& a : argv(enrolled ? std::vector<std::string>{}
                                           : std::vector<std::string>{"--enroll", server->mintEnrollmentLink(),
                                                                      "--ack-scope-digest", server->scopeDigest()}))
            command.push_back(a);
        ChildProcess child(command);
        while (const auto line = child.readLine(std::chrono::seconds(60))) {
            seen += *line + "\n";
            if (line->rfind(std::string(point.event) + " ", 0) == 0 || *line == point.event)
                if (++found == point.occurrence) {
                    if (point.afterMicroseconds > 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(point.afterMicroseconds));
                    ::kill(child.pid(), SIGKILL);
                    break;
                }
        }
        int status = 0;
        ASSERT_TRUE(eventually([&] { return ::waitpid(child.pid(), &status, WNOHANG) == child.pid(); }));
        enrolled = true;  // the link is spent; a later run goes on with the stored identity
    }
    ASSERT_EQ(found, point.occurrence) << "the runs never logged " << point.event << "\n" << seen;

    // The next run, without faults (and one more, should it find the server busy), finishes.
    server->configure(R"({"chaos":0})");
    ProcessResult next = runProcess(argv({}));
    if (next.exitCode != 0 || countOf("items_missing") != 0) next = runProcess(argv({}));
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("Freeze requested:"), std::string::npos) << next.out << next.err;

    // No part was sent as two different bodies: the chain never contradicts itself.
    for (const auto& [key, bodies] : partsSent())
        EXPECT_EQ(bodies.size(), 1u) << key.first << " part " << key.second << " was sent as different parts";
    EXPECT_EQ(wireFailures(), "");

    // Every walk is frozen, nothing waits, and every walked file ended verified.
    CollectorStore store((home.path / "state" / "queue.sqlite").string());
    {
        CollectorStore::Lock held(store.lock());
        const auto count = [&](const std::string& sql) { return *store.db().query(sql)[0][0].ifInt(); };
        EXPECT_EQ(count("SELECT COUNT(*) FROM walks WHERE completed_at IS NULL OR walk_id NOT IN "
                        "(SELECT walk_id FROM walk_freezes)"),
                  0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM pending_parts"), 0);
        EXPECT_EQ(count("SELECT COALESCE(SUM(n), 0) FROM entry_tally WHERE state <> 'verified'"), 0);
        EXPECT_GE(count("SELECT COALESCE(SUM(n), 0) FROM entry_tally WHERE state = 'verified'"),
                  smallFiles + largeFiles);
        // No upload session is left behind for an entry that has left the queue.
        EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key LIKE 'upload_session.%' OR key LIKE 'upload.%'"), 0);
    }
    EXPECT_EQ(countOf("items_missing"), 0);
    EXPECT_GE(countOf("items_verified"), smallFiles + largeFiles);
    EXPECT_GE(countOf("freezes_requested"), 1);
}

std::string crashName(const ::testing::TestParamInfo<CrashPoint>& info) {
    std::string name = info.param.event;
    for (char& ch : name)
        if (ch == '.') ch = '_';
    return name + "_" + std::to_string(info.param.occurrence) + "_after_" +
           std::to_string(info.param.afterMicroseconds) + "us";
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, CrashedPass,
    ::testing::Values(CrashPoint{"part.sending", 2, 300}, CrashPoint{"manifest.accepted", 1, 0},
                      CrashPoint{"manifest.accepted", 3, 1500}, CrashPoint{"entry.transfer", 1, 0},
                      CrashPoint{"entry.transfer", 5, 700}, CrashPoint{"entry.transfer", 9, 2500},
                      CrashPoint{"entry.transfer", 14, 100}, CrashPoint{"staging.released", 2, 0},
                      CrashPoint{"freeze.requested", 1, 0}),
    crashName);

}  // namespace
}  // namespace orvo::test
