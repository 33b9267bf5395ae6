// Draining the queue: tiers that wait, rows that are skipped, counts, and
// staged copies released as entries leave the queue.
#include <gtest/gtest.h>

#include <filesystem>

#include "OrvoCollectorAgent/Runtime/QueueDrain.h"
#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/HTTPSession.h"
#include "tests/OrvoCollectorAgent/Runtime/TransferFixture.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using namespace test;
using S = EntryState;
using Result = QueueDrain::Result;

std::function<CompleteResponse()> answers(CompleteResponse r) {
    return [r] { return r; };
}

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

    // The next drain with every tier allowed finishes the rest.
    channel->calls.clear();
    channel->script = {
        {true, {}, {}, answers(verifiedAnswer(t2.sha256))},
        {true, {}, {}, answers(verifiedAnswer(t3.sha256))},
        {true, {}, {}, answers(verifiedAnswer(transient.sha256))},
    };
    EXPECT_EQ(drain.run({Tier::T1, Tier::T2, Tier::T3}, 100),
              (Result{.sent = 3, .verified = 3, .withheld = 0, .waiting = 0, .released = 0}));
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

}  // namespace
}  // namespace orvo
