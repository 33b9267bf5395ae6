// Draining the queue: tiers that wait, rows that are skipped, counts, and
// staged copies released as entries leave the queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "OrvoCollectorAgent/Runtime/QueueDrain.h"
#include "OrvoCollectorKit/Client/Cancellation.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "tests/OrvoCollectorAgent/Runtime/TransferFixture.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace test;
using S = EntryState;
using Result = QueueDrain::Result;


class QueueDrainTest : public TransferFixture {
protected:
    QueueDrain drain{store, transfer, StagingJanitor(staging.string()), {}};

    // A staged copy of `content` and the entry whose content it is.
    ManifestEntry stagedEntry(const std::string& id, const std::string& content, Tier tier,
                              std::map<std::string, std::string>& refs) {
        const fs::path copy = staging / (id + ".bin");
        writeFile(copy, content);
        refs[id] = copy.string();
        return storeEntry(id, EntrySpec()
                                  .locator("contacts:" + id)
                                  .size(static_cast<std::int64_t>(content.size()))
                                  .sha256(StreamingHasher::oneShot(content))
                                  .tier(tier));
    }
};

TEST_F(QueueDrainTest, SendsAllowedTiersInQueueOrderAndCountsEveryOutcome) {
    std::map<std::string, std::string> refs;
    const auto t1 = fileEntry("a-t1", "first file");
    const auto t2 = fileEntry("b-t2", "second file", Tier::T2);
    const auto staged = stagedEntry("c-staged", "staged vcard", Tier::T1, refs);
    const auto empty = fileEntry("d-empty", "");
    const auto edited = fileEntry("e-edited", "will change");
    const auto t3 = fileEntry("f-t3", "third", Tier::T3);
    const auto transient = fileEntry("g-transient", "comes back later");
    declare({t1, t2, staged, empty, edited, t3, transient}, refs);
    writeFile(home / "e-edited", "has changed");

    channel->script = {
        {true, {}, {}, answers(verifiedAnswer(t1.sha256))},
        {true, {}, {}, answers(verifiedAnswer(staged.sha256))},
        {true, {}, {}, [] () -> CompleteResponse { throw CollectorClientError::server(503, std::nullopt); }},
    };
    const Result result = drain.run({Tier::T1}, 100);

    EXPECT_EQ(result, (Result{.sent = 5, .verified = 3, .withheld = 1, .waiting = 2, .released = 1}));
    std::vector<std::string> sentIDs;
    for (const auto& call : channel->calls) sentIDs.push_back(std::to_string(call.ordinal));
    EXPECT_EQ(sentIDs, (std::vector<std::string>{"0", "2", "6"}));
    EXPECT_EQ(row("a-t1").state, S::verified);
    EXPECT_EQ(row("b-t2").state, S::declared);  // waiting, untouched
    EXPECT_EQ(row("c-staged").state, S::verified);
    EXPECT_FALSE(fs::exists(refs["c-staged"]));  // released
    EXPECT_EQ(row("d-empty").state, S::verified);
    EXPECT_EQ(row("e-edited").reason, NotFrozenReason::sourceChangedBeforeTransfer);
    EXPECT_EQ(row("f-t3").state, S::declared);
    EXPECT_EQ(row("g-transient").state, S::uploaded);  // still queued for the next drain
    // The custodian's own files are never released.
    EXPECT_TRUE(fs::exists(home / "a-t1"));

    // The next drain with every tier allowed finishes the rest, tier by tier:
    // the T1 entry left queued goes before the T2 and T3 entries declared
    // before it.
    channel->calls.clear();
    channel->script = {
        {true, {}, {}, answers(verifiedAnswer(transient.sha256))},
        {true, {}, {}, answers(verifiedAnswer(t2.sha256))},
        {true, {}, {}, answers(verifiedAnswer(t3.sha256))},
    };
    EXPECT_EQ(drain.run({Tier::T1, Tier::T2, Tier::T3}, 100),
              (Result{.sent = 3, .verified = 3, .withheld = 0, .waiting = 0, .released = 0}));
    std::vector<std::int64_t> ordinals;
    for (const auto& call : channel->calls) ordinals.push_back(call.ordinal);
    EXPECT_EQ(ordinals, (std::vector<std::int64_t>{6, 1, 5}));
    EXPECT_TRUE(store->queue({Tier::T1, Tier::T2, Tier::T3}, {S::declared, S::uploaded}, -1).empty());
}

// A revocation or a stop that comes during a drain ends it before the next
// entry: what was not sent stays queued.
TEST_F(QueueDrainTest, AStopAskedForDuringTheDrainEndsItBeforeTheNextEntry) {
    const auto first = fileEntry("a-first", "first file");
    const auto second = fileEntry("b-second", "second file");
    declare({first, second}, {});
    channel->script = {{true, {}, {}, answers(verifiedAnswer(first.sha256))}};
    drain.shouldStop = [this] { return !channel->calls.empty(); };

    EXPECT_EQ(drain.run({Tier::T1}, 100), (Result{.sent = 1, .verified = 1}));
    EXPECT_EQ(channel->calls.size(), 1u);
    EXPECT_EQ(row("a-first").state, S::verified);
    EXPECT_EQ(row("b-second").state, S::declared);
}

// An outcome the store does not take ends the drain there, named in its
// result, as a part whose acceptance cannot be recorded ends a pass: the
// entry and every entry after it stay queued.
TEST_F(QueueDrainTest, AnOutcomeTheStoreDoesNotTakeEndsTheDrainAndNamesTheEntry) {
    const auto first = fileEntry("a-first", "first file");
    const auto second = fileEntry("b-second", "second file");
    declare({first, second}, {});
    channel->script = {{true, {}, {}, answers(verifiedAnswer(first.sha256))}};
    sqliteTool(store->path(), "CREATE TRIGGER refuse BEFORE UPDATE OF state ON entries "
                              "WHEN NEW.state = 'verified' BEGIN SELECT RAISE(ABORT, 'disk full'); END;");

    EXPECT_EQ(drain.run({Tier::T1}, 100), (Result{.sent = 1, .notRecorded = "a-first"}));
    EXPECT_EQ(channel->calls.size(), 1u);
    EXPECT_EQ(row("a-first").state, S::uploaded);
    EXPECT_EQ(row("b-second").state, S::declared);
}

TEST_F(QueueDrainTest, WaitingSkippingLimitsAndUnreadableQueues) {
    const auto a = fileEntry("a", "aaa", Tier::T2);
    const auto b = fileEntry("b", "bbb", Tier::T1);
    const auto c = fileEntry("c", "ccc", Tier::T3);
    declare({a, b, c});
    // A declared row without a manifest id or ordinal is neither sent nor counted.
    const auto bare = fileEntry("bare", "bare");
    declare({bare}, {}, false);
    store->transition("bare", S::declared, std::nullopt, std::nullopt, std::nullopt, "t");

    struct Case {
        const char* name;
        std::set<Tier> allowed;
        std::int64_t limit;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"nothing allowed", {}, 100, {.waiting = 4}},
        {"limit reads two rows", {}, 2, {.waiting = 2}},
        {"only T3 allowed", {Tier::T3}, 100, {.sent = 1, .waiting = 3}},
        {"T1 and T2 allowed, bare row skipped", {Tier::T1, Tier::T2}, 100, {.sent = 2, .waiting = 1}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        channel->calls.clear();
        channel->script.clear();
        // Sent entries fail transiently, so every case finds the same queue.
        for (int i = 0; i < 3; ++i)
            channel->script.push_back(
                {false, {}, {}, [] () -> CompleteResponse {
                     throw HTTPTransportError(HTTPTransportError::Kind::couldNotConnect, "down");
                 }});
        const Result& expected = testCase.expected;
        EXPECT_EQ(drain.run(testCase.allowed, testCase.limit), expected);
        EXPECT_EQ(channel->calls.size(), static_cast<std::size_t>(expected.sent));
    }
    EXPECT_EQ(row("bare").state, S::declared);

    store->close();
    EXPECT_EQ(drain.run({Tier::T1, Tier::T2, Tier::T3}, 100), Result{});
}

// Answers every upload by its ordinal, from several threads at once, and notes
// when each began and ended. The first uploads wait until `holdUntil` are in
// flight together; with `stopWhenHeld` the drain is then told to stop.
class ConcurrentChannel final : public TransferChannel {
public:
    std::function<CompleteResponse(std::int64_t ordinal)> answer;
    std::size_t holdUntil = 1;
    std::atomic<bool> stopWhenHeld{false};
    std::atomic<bool> stop{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<char, std::int64_t>> events;  // 'b' began, 'e' ended; guarded by mutex
    std::map<std::int64_t, int> calls;                   // guarded by mutex
    std::size_t now = 0, most = 0;                       // guarded by mutex
    bool reached = false;                                // guarded by mutex

    CompleteResponse transfer(const std::string&, std::int64_t ordinal, const ChunkSource& content,
                              const std::function<void()>& started, const TransferResume&) override {
        {
            std::unique_lock held(mutex);
            events.emplace_back('b', ordinal);
            ++calls[ordinal];
            most = std::max(most, ++now);
            if (now >= holdUntil && !reached) {
                reached = true;
                if (stopWhenHeld) stop = true;
            }
            changed.notify_all();
            changed.wait_for(held, std::chrono::seconds(60), [this] { return reached; });
        }
        struct Leave {
            ConcurrentChannel& channel;
            std::int64_t ordinal;
            ~Leave() {
                const std::lock_guard held(channel.mutex);
                channel.events.emplace_back('e', ordinal);
                --channel.now;
            }
        } const leave{*this, ordinal};
        started();
        content.verifyUnchanged();
        return answer(ordinal);
    }
};

class ConcurrentDrainTest : public TransferFixture {
protected:
    std::shared_ptr<ConcurrentChannel> concurrent = std::make_shared<ConcurrentChannel>();
    EntryTransfer concurrentTransfer{store, concurrent, nullptr, [] { return std::string("2026-01-01T00:00:00Z"); },
                                     nullptr};
    QueueDrain drain{store, concurrentTransfer, StagingJanitor(staging.string()), {}, 4};
    std::vector<ManifestEntry> entries;

    // `count` files declared in one walk, their tiers mixed in queue order
    // (T1, T2, T3, T1, ...), so the drain has to reorder them.
    void declareMixed(int count) {
        const Tier tiers[] = {Tier::T1, Tier::T2, Tier::T3};
        for (int i = 0; i < count; ++i)
            entries.push_back(fileEntry("item-" + std::to_string(100 + i), "content of item " + std::to_string(i),
                                        tiers[i % 3]));
        declare(entries);
    }
    const ManifestEntry& at(std::int64_t ordinal) const { return entries.at(static_cast<std::size_t>(ordinal)); }
    void stopDuringSeveralUploads(bool cutShort);
};

// Four at once, tier by tier: every entry is sent exactly once and settles by
// its answer (a passing failure stays queued, "already held" and a verified
// upload count as verified, a refusal withholds); no upload of a later tier
// begins before every upload of the earlier tiers has ended.
TEST_F(ConcurrentDrainTest, SeveralUploadsAtOnceSettleEveryEntryOnceTierByTier) {
    declareMixed(30);
    concurrent->holdUntil = 4;
    concurrent->answer = [this](std::int64_t ordinal) -> CompleteResponse {
        switch (ordinal % 5) {
        case 1: throw CollectorClientError::server(503, std::nullopt);
        case 2: throw CollectorClientError::server(409, std::string("upload_not_needed"));
        case 3: throw CollectorClientError::server(400, std::string("bad_request"));
        default: return verifiedAnswer(at(ordinal).sha256);
        }
    };
    const Result result = drain.run({Tier::T1, Tier::T2, Tier::T3}, 100);

    EXPECT_EQ(result, (Result{.sent = 30, .verified = 18, .withheld = 6, .waiting = 0, .released = 0}));
    const std::lock_guard held(concurrent->mutex);
    EXPECT_EQ(concurrent->calls.size(), 30u);
    for (const auto& [ordinal, times] : concurrent->calls) EXPECT_EQ(times, 1) << ordinal;
    EXPECT_EQ(concurrent->most, 4u);
    EXPECT_EQ(concurrent->now, 0u);  // nothing left in flight when the drain returned
    // Every begin of a tier comes after every end of the tiers before it.
    for (std::size_t i = 0; i < concurrent->events.size(); ++i) {
        const auto& [kind, ordinal] = concurrent->events[i];
        if (kind != 'b') continue;
        for (std::size_t j = i + 1; j < concurrent->events.size(); ++j)
            EXPECT_FALSE(concurrent->events[j].first == 'e' && at(concurrent->events[j].second).tier < at(ordinal).tier)
                << "ordinal " << concurrent->events[j].second << " ended after ordinal " << ordinal << " began";
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto ordinal = static_cast<std::int64_t>(i);
        SCOPED_TRACE(ordinal);
        const auto r = row(entries[i].entryId);
        switch (ordinal % 5) {
        case 1: EXPECT_EQ(r.state, S::uploaded); break;  // stays queued
        case 3:
            EXPECT_EQ(r.state, S::notFrozen);
            EXPECT_EQ(r.reason, NotFrozenReason::transferFailed);
            break;
        default: EXPECT_EQ(r.state, S::verified); break;
        }
    }
}

// A stop asked for while uploads are in flight takes no further entry; the
// uploads in flight run to their end and are settled in the store before the
// drain returns (verified, or still queued when the stop cut them short).
void ConcurrentDrainTest::stopDuringSeveralUploads(bool cutShort) {
    ConcurrentDrainTest& test = *this;
    for (int i = 0; i < 12; ++i)
        test.entries.push_back(test.fileEntry("stop-" + std::to_string(100 + i), "stopped " + std::to_string(i)));
    test.declare(test.entries);
    auto& held = *test.concurrent;
    test.drain.shouldStop = [&held] { return held.stop.load(); };
    held.holdUntil = 4;
    held.stopWhenHeld = true;
    held.answer = [&test, cutShort](std::int64_t ordinal) -> CompleteResponse {
        if (cutShort) throw CancelledError();
        return verifiedAnswer(test.at(ordinal).sha256);
    };
    const Result result = test.drain.run({Tier::T1}, 100);

    EXPECT_EQ(result.sent, 4);
    EXPECT_EQ(result.verified, cutShort ? 0 : 4);
    const std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.calls.size(), 4u);
    EXPECT_EQ(held.now, 0u);
    for (std::size_t i = 0; i < test.entries.size(); ++i) {
        const bool sent = held.calls.count(static_cast<std::int64_t>(i)) > 0;
        EXPECT_EQ(test.row(test.entries[i].entryId).state, !sent ? S::declared : cutShort ? S::uploaded : S::verified)
            << i;
    }
}

TEST_F(ConcurrentDrainTest, AStopDuringSeveralUploadsLetsThoseInFlightEndAndStartsNoMore) {
    stopDuringSeveralUploads(false);
}

TEST_F(ConcurrentDrainTest, AStopThatCancelsTheUploadsInFlightLeavesThemQueued) {
    stopDuringSeveralUploads(true);
}

}  // namespace
}  // namespace orvo
