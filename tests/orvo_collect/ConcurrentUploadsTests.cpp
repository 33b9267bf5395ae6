// Several uploads in flight against the reference server (with random faults):
// a pass of many items of all three tiers settles every entry once, starts no
// upload of a later tier while one of an earlier tier is open, and ends with
// the walk frozen; the program killed while uploads are in flight leaves a
// state the next run finishes from.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* binary = ORVO_COLLECT_BINARY;

// Reads the server's recording: the tier of every upload request (from the
// manifests that declared the entries), then prints each fault found, one per
// line: a request of a later tier before one of an earlier tier (among
// requests up to seq argv[2]; the recording in the file argv[1]), or an entry whose upload was completed under
// more than one Idempotency-Key (sent and settled twice).
constexpr const char* recordingCheck = R"(
import collections, json, sys
requests = json.load(open(sys.argv[1]))['requests']
first_run_end = int(sys.argv[2])
tiers = {}
for q in requests:
    if q['route'] == 'manifests' and 200 <= q['status'] < 300 and q.get('body_text'):
        body = json.loads(q['body_text'])['body']
        for e in body['entries']:
            tiers[(body['manifest_id'], e['ordinal'])] = e['tier']
order, keys = [], collections.defaultdict(set)
for q in requests:
    if q['route'] not in ('upload_begin', 'upload_complete'):
        continue
    parts = q['path'].split('/')
    i = parts.index('manifests')
    key = (parts[i + 1], int(parts[i + 3]))
    if q['seq'] <= first_run_end:
        order.append((q['seq'], q['route'], tiers[key]))
    if q['route'] == 'upload_complete' and 200 <= q['status'] < 300:
        keys[key].add(dict((k.lower(), v) for k, v in q['headers']).get('idempotency-key'))
last = {}
for seq, route, tier in order:
    last[tier] = max(last.get(tier, 0), seq)
for seq, route, tier in order:
    for earlier, at in last.items():
        if earlier < tier and at > seq:
            print('%s %s at %d before the last %s request at %d' % (tier, route, seq, earlier, at))
for key, seen in keys.items():
    if len(seen) != 1:
        print('entry %s completed %d times' % (key, len(seen)))
print('tiers', ' '.join('%s:%d' % kv for kv in sorted(collections.Counter(t for _, _, t in order).items())))
)";

// A folder in the real user's home (the program walks only there without
// --fixture) with the collection root and the state folder.
class Home {
public:
    Home() {
        const passwd* pw = ::getpwuid(::getuid());
        std::string pattern = std::string(pw && pw->pw_dir ? pw->pw_dir : "/tmp") + "/orvo-uploads-XXXXXX";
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

class ConcurrentUploads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1); }

    void startServer(std::optional<double> chaos) {
        ReferenceServerOptions options;
        options.http = true;
        options.keepState = true;
        options.chaos = chaos;
        options.chaosSeed = 29;
        // Small tier bounds so that plain text files fall into all three tiers.
        server = std::make_unique<ReferenceServer>(options);
        server->configure(R"({"limits":{"max_manifest_entries":1000,"max_manifest_bytes":4194304,)"
                          R"("max_object_bytes":4294967296,"t1_max_bytes":1000,"t2_max_bytes":4000},)"
                          R"("scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/)" +
                          home.path.filename().string() +
                          R"(/root"]}],"excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
        // T1 (up to 1000 bytes), T2 (up to 4000), T3 (beyond), in mixed walk order.
        const std::size_t sizes[] = {200, 2500, 6000};
        for (int i = 0; i < items; ++i)
            writeFile(home.path / "root" / ("item" + std::to_string(100 + i) + ".txt"),
                      std::string(sizes[i % 3], static_cast<char>('a' + i % 26)) + std::to_string(i));
    }

    std::vector<std::string> argv(const std::vector<std::string>& extra) const {
        std::vector<std::string> all{binary, "--root", (home.path / "root").string(), "--state-dir",
                                     (home.path / "state").string(), "--server", server->baseURL(), "--uploads", "4"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    std::vector<std::string> firstArgv() const {
        return argv({"--enroll", server->mintEnrollmentLink(), "--ack-scope-digest", server->scopeDigest()});
    }

    std::int64_t countOf(const std::string& name) const {
        const ProcessResult r = runProcess({"/usr/bin/python3", "-c",
                                            "import json,sys; print(int(json.loads(sys.argv[1])[sys.argv[2]]))",
                                            server->counts(), name});
        return r.exitCode == 0 ? std::stoll(r.out) : -1;
    }
    long lastSeq() const {
        const ProcessResult r = runProcess({"/usr/bin/python3", "-c",
                                            "import json,sys; print(max([q['seq'] for q in "
                                            "json.load(sys.stdin)['requests']] or [0]))"},
                                           server->recordedRequests());
        return r.exitCode == 0 ? std::stol(r.out) : -1;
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

    // Runs again (a few times at most: random faults may leave items queued)
    // until the server holds every item; the last run must succeed.
    void finish() {
        ProcessResult next = runProcess(argv({}));
        for (int again = 0; again < 4 && (next.exitCode != 0 || countOf("items_missing") != 0); ++again)
            next = runProcess(argv({}));
        EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
        EXPECT_NE(next.out.find("Freeze requested:"), std::string::npos) << next.out << next.err;
    }

    // Every walk complete and frozen, nothing queued, the server holding every item.
    void expectEverythingSettled() {
        CollectorStore store((home.path / "state" / "queue.sqlite").string());
        {
            CollectorStore::Lock held(store.lock());
            EXPECT_EQ(*store.db().query("SELECT COUNT(*) FROM walks WHERE completed_at IS NULL OR walk_id NOT IN "
                                        "(SELECT walk_id FROM walk_freezes)",
                                        {})[0][0]
                           .ifInt(),
                      0);
            EXPECT_EQ(*store.db().query("SELECT COUNT(*) FROM entries WHERE state IN ('hashed', 'declared', "
                                        "'uploaded') OR (state = 'not_frozen')",
                                        {})[0][0]
                           .ifInt(),
                      0);
        }
        EXPECT_EQ(countOf("items_missing"), 0);
        EXPECT_GE(countOf("items_uploaded"), items);
        EXPECT_EQ(wireFailures(), "");
    }

    std::string checkRecording(long firstRunEnd) const {
        // A file: the recording is larger than one argument may be.
        const fs::path recording = home.path / "recording.json";
        writeFile(recording, server->recordedRequests());
        const ProcessResult r =
            runProcess({"/usr/bin/python3", "-c", recordingCheck, recording.string(), std::to_string(firstRunEnd)});
        return r.out + r.err;
    }

    static constexpr int items = 48;
    Home home;
    std::unique_ptr<ReferenceServer> server;
};

TEST_F(ConcurrentUploads, ManyItemsSettleOnceTierByTierAndTheWalkIsFrozen) {
    startServer(0.1);
    const ProcessResult first = runProcess(firstArgv());
    const long firstRunEnd = lastSeq();
    EXPECT_NE(first.exitCode, 2) << first.out << first.err;
    if (first.exitCode != 0 || countOf("items_missing") != 0 || first.out.find("Freeze requested:") == std::string::npos)
        finish();
    expectEverythingSettled();
    const std::string faults = checkRecording(firstRunEnd);
    // Only the summary line: no request out of tier order, no entry settled twice.
    EXPECT_EQ(faults.find('\n'), faults.rfind('\n')) << faults;
    EXPECT_NE(faults.find("tiers T1:"), std::string::npos) << faults;
    EXPECT_NE(faults.find(" T3:"), std::string::npos) << faults;
}

struct KillCase {
    int occurrence;  // killed at this "entry.transfer" line
    int signal;
};

class KilledDuringUploads : public ConcurrentUploads, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledDuringUploads, TheNextRunFinishes) {
    const KillCase c = GetParam();
    startServer(std::nullopt);
    std::vector<std::string> first{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    for (const auto& a : firstArgv()) first.push_back(a);
    std::string seen;
    {
        ChildProcess child(first);
        int found = 0;
        while (const auto line = child.readLine(std::chrono::seconds(60))) {
            seen += *line + "\n";
            if (line->rfind("entry.transfer ", 0) == 0 && ++found == c.occurrence) {
                ::kill(child.pid(), c.signal);
                break;
            }
        }
        ASSERT_EQ(found, c.occurrence) << seen;
        int status = 0;
        ASSERT_TRUE(eventually([&] { return ::waitpid(child.pid(), &status, WNOHANG) == child.pid(); }));
        if (c.signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            // A stop: the uploads in flight are settled, then the run ends with 128 + the signal.
            ASSERT_TRUE(WIFEXITED(status)) << seen;
            EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal) << seen;
        }
    }
    finish();
    expectEverythingSettled();
    // Only an upload in flight at the kill (at most four) may have been
    // completed by the server without the store learning it: the next run
    // sends that one again, and no other.
    const std::string faults = checkRecording(0);
    std::size_t again = 0;
    for (std::size_t at = faults.find("completed"); at != std::string::npos; at = faults.find("completed", at + 1))
        ++again;
    EXPECT_LE(again, c.signal == SIGKILL ? 4u : 0u) << faults;
}

INSTANTIATE_TEST_SUITE_P(InFlight, KilledDuringUploads,
                         ::testing::Values(KillCase{2, SIGKILL}, KillCase{9, SIGKILL}, KillCase{21, SIGKILL},
                                           KillCase{5, SIGTERM}, KillCase{13, SIGINT}),
                         [](const ::testing::TestParamInfo<KillCase>& paramInfo) {
                             return std::string(paramInfo.param.signal == SIGKILL   ? "SIGKILL"
                                                : paramInfo.param.signal == SIGTERM ? "SIGTERM"
                                                                               : "SIGINT") +
                                    "_at_" + std::to_string(paramInfo.param.occurrence);
                         });

}  // namespace
}  // namespace orvo::test
