// Several uploads in flight against the reference server (with random faults):
// a pass of many items of all three tiers settles every entry once, starts no
// upload of a later tier while one of an earlier tier is open, and ends with
// the walk frozen; the program killed while uploads are in flight leaves a
// state the next run finishes from.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/orvo_collect/KillHarness.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

// Reads the server's recording: the tier of every upload request (from the
// manifests that declared the entries), then prints each fault found, one per
// line: a request of a later tier before one of an earlier tier (among
// requests up to seq argv[2]; the recording in the file argv[1]), or an entry whose upload was completed under
// more than one Idempotency-Key (sent and settled twice).
constexpr const char* uploadsRecordingCheck = R"(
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

class ConcurrentUploads : public ::testing::Test {
protected:
    void startServer(std::optional<double> chaos) {
        ReferenceServerOptions options;
        options.chaos = chaos;
        options.chaosSeed = 29;
        // Small tier bounds so that plain text files fall into all three tiers.
        h.startServer(options, killHarnessLimits(1000, 1000, 4000));
        // T1 (up to 1000 bytes), T2 (up to 4000), T3 (beyond), in mixed walk order.
        const std::size_t sizes[] = {200, 2500, 6000};
        for (int i = 0; i < items; ++i)
            writeFile(h.root() / ("item" + std::to_string(100 + i) + ".txt"),
                      std::string(sizes[i % 3], static_cast<char>('a' + i % 26)) + std::to_string(i));
    }

    long lastSeq() const {
        const ProcessResult r = runProcess({"/usr/bin/python3", "-c",
                                            "import json,sys; print(max([q['seq'] for q in "
                                            "json.load(sys.stdin)['requests']] or [0]))"},
                                           h.server->recordedRequests());
        return r.exitCode == 0 ? std::stol(r.out) : -1;
    }

    // Runs again (a few times at most: random faults may leave items queued)
    // until the server holds every item; the last run must succeed.
    void finish() {
        const ProcessResult next = h.runToEnd(5);
        EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
        EXPECT_NE(next.out.find("Freeze requested:"), std::string::npos) << next.out << next.err;
    }

    // Every walk complete and frozen, nothing queued, the server holding every item.
    void expectEverythingSettled() {
        EXPECT_EQ(h.walksNotFrozen(), 0);
        EXPECT_EQ(h.queueCount("SELECT COUNT(*) FROM entries WHERE state IN ('hashed', 'declared', "
                               "'uploaded') OR (state = 'not_frozen')"),
                  0);
        EXPECT_EQ(h.countOf("items_missing"), 0);
        EXPECT_GE(h.countOf("items_uploaded"), items);
        EXPECT_EQ(h.wireFailures(), "");
    }

    std::string checkRecording(long firstRunEnd) const {
        // A file: the recording is larger than one argument may be.
        const fs::path recording = h.home.path / "recording.json";
        writeFile(recording, h.server->recordedRequests());
        const ProcessResult r = runProcess(
            {"/usr/bin/python3", "-c", uploadsRecordingCheck, recording.string(), std::to_string(firstRunEnd)});
        return r.out + r.err;
    }

    static constexpr int items = 48;
    KillHarness h{"orvo-uploads", {"--uploads", "4"}};
};

TEST_F(ConcurrentUploads, ManyItemsSettleOnceTierByTierAndTheWalkIsFrozen) {
    startServer(0.1);
    const ProcessResult first = runProcess(h.enrollingArgv());
    const long firstRunEnd = lastSeq();
    EXPECT_NE(first.exitCode, 2) << first.out << first.err;
    if (first.exitCode != 0 || h.countOf("items_missing") != 0 ||
        first.out.find("Freeze requested:") == std::string::npos)
        finish();
    expectEverythingSettled();
    const std::string faults = checkRecording(firstRunEnd);
    // Only the summary line: no request out of tier order, no entry settled twice.
    EXPECT_EQ(faults.find('\n'), faults.rfind('\n')) << faults;
    EXPECT_NE(faults.find("tiers T1:"), std::string::npos) << faults;
    EXPECT_NE(faults.find(" T3:"), std::string::npos) << faults;
}

class KilledDuringUploads : public ConcurrentUploads, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledDuringUploads, TheNextRunFinishes) {
    const KillPoint point = GetParam();
    startServer(std::nullopt);
    const KilledRun killed = h.runUntil(h.enrollingArgv(), point);
    ASSERT_EQ(killed.found, point.occurrence) << killed.output;
    ASSERT_TRUE(killed.ended) << killed.output;
    if (point.signal == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(killed.status));
    } else {
        // A stop: the uploads in flight are settled, then the run ends with 128 + the signal.
        ASSERT_TRUE(WIFEXITED(killed.status)) << killed.output;
        EXPECT_EQ(WEXITSTATUS(killed.status), 128 + point.signal) << killed.output;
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
    EXPECT_LE(again, point.signal == SIGKILL ? 4u : 0u) << faults;
}

INSTANTIATE_TEST_SUITE_P(InFlight, KilledDuringUploads,
                         ::testing::Values(KillPoint{"entry.transfer", 2, SIGKILL}, KillPoint{"entry.transfer", 9, SIGKILL},
                                           KillPoint{"entry.transfer", 21, SIGKILL},
                                           KillPoint{"entry.transfer", 5, SIGTERM},
                                           KillPoint{"entry.transfer", 13, SIGINT}),
                         [](const ::testing::TestParamInfo<KillPoint>& paramInfo) {
                             return killSignalName(paramInfo.param.signal) + "_at_" +
                                    std::to_string(paramInfo.param.occurrence);
                         });

}  // namespace
}  // namespace orvo::test
