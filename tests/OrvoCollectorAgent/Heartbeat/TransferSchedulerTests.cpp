// Which tiers may move now, and which queued entries a decision sends first.
#include <gtest/gtest.h>

#include <memory>

#include "OrvoCollectorAgent/Heartbeat/TransferScheduler.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using namespace test;
using Thermal = DeviceConditions::Thermal;
// Every tier, the expected answer wherever nothing narrows or holds the set.
const std::set<Tier> all{Tier::T1, Tier::T2, Tier::T3};

// allowedTiers takes the policy's tiers and the device conditions and returns their intersection
// with the pause flags applied; any pause flag, low power, or thermal serious or worse leaves
// nothing, while fair thermal restricts nothing.
TEST(TransferSchedulerTest, AllowedTiersCombinePauseFlagsPolicyAndConditions) {
    const CollectorPolicy standard = CollectorPolicy::defaultPolicy();
    CollectorPolicy narrow;
    narrow.allowedTiers = {Tier::T1, Tier::T3};
    CollectorPolicy noBattery;
    noBattery.batteryTiers = {};
    CollectorPolicy generous;
    // Battery and metered sets wider than the default show that on battery only T1 still comes
    // through, whatever the policy allows.
    generous.batteryTiers = all;
    generous.meteredTiers = {Tier::T1, Tier::T2};

    const DeviceConditions mains{};
    const DeviceConditions fair{.thermal = Thermal::fair};
    const DeviceConditions battery{.onBattery = true};
    const DeviceConditions metered{.meteredNetwork = true};
    const DeviceConditions lowPower{.lowPowerMode = true};
    const DeviceConditions serious{.thermal = Thermal::serious};
    const DeviceConditions critical{.thermal = Thermal::critical};

    struct Case {
        const char* name;
        DeviceConditions conditions;
        CollectorPolicy policy;
        PauseFlags flags;
        std::set<Tier> expected;
    };
    const std::vector<Case> cases = {
        {"mains, unmetered, fair", fair, standard, {}, all},
        {"policy narrows", mains, narrow, {}, {Tier::T1, Tier::T3}},
        {"battery, default policy", battery, standard, {}, {Tier::T1}},
        {"metered, default policy", metered, standard, {}, {Tier::T1}},
        {"battery with an empty battery set", battery, noBattery, {}, {}},
        {"battery, policy allows more than the gate", battery, generous, {}, {Tier::T1}},
        {"low power whatever the policy", lowPower, generous, {}, {}},
        {"thermal serious", serious, generous, {}, {}},
        {"thermal critical", critical, generous, {}, {}},
        {"custodian paused", mains, standard, {.custodianPaused = true}, {}},
        {"firm paused", mains, standard, {.firmPaused = true}, {}},
        {"revoked", mains, standard, {.revoked = true}, {}},
        {"portal paused", mains, standard, {.portalPaused = true}, {}},
    };
    for (const auto& c : cases) {
        // Names the failing row, since all rows share one EXPECT.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TransferScheduler::allowedTiers(c.conditions, c.policy, c.flags), c.expected);
    }
}

// The scheduler reads the store and the probe on each decide call, so tests change meta rows or
// probe->conditions between calls and see the effect at once.
class SchedulerDecideTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<CollectorStore> store = std::make_shared<CollectorStore>((dir / "queue.sqlite").string());
    std::shared_ptr<FixedConditionsProbe> probe = std::make_shared<FixedConditionsProbe>();
    TransferScheduler scheduler{store, probe};
    // Numbers the walks so each queue call begins a distinct one (w1, w2, ...).
    int walks = 0;

    // Declared entries of the given tiers, in this order, in a new walk.
    void queue(const std::vector<std::pair<std::string, Tier>>& entries) {
        const std::string walk = "w" + std::to_string(++walks);
        store->beginWalk(walk, "full", std::nullopt, "t0");
        SourceOutput out;
        for (const auto& [id, tier] : entries) out.entries.push_back(storeEntry(id, EntrySpec().tier(tier)));
        store->recordSource(walk, "files", out, "t1");
        // Ordinals follow the list order, 0, 1, 2, and within a tier the decision keeps this
        // order.
        std::int64_t ordinal = 0;
        for (const auto& [id, tier] : entries)
            store->transition(id, EntryState::declared, std::nullopt, "m", ordinal++, "t2");
    }

    // Entry ids in the order the decision sends them.
    static std::vector<std::string> ids(const TransferScheduler::Decision& d) {
        std::vector<std::string> out;
        for (const auto& item : d.items) out.push_back(item.entryID);
        return out;
    }
};

TEST_F(SchedulerDecideTest, LowerTiersGoFirstInQueueOrderUpToTheCap) {
    queue({{"t2-a", Tier::T2}, {"t2-b", Tier::T2}, {"t2-c", Tier::T2}, {"t1-a", Tier::T1}, {"t1-b", Tier::T1}});
    // An uploaded entry counts as queued; final and hashed ones do not.
    queue({{"t3-up", Tier::T3}, {"t1-done", Tier::T1}});
    store->transition("t3-up", EntryState::uploaded, std::nullopt, std::nullopt, std::nullopt, "t3");
    store->transition("t1-done", EntryState::verified, std::nullopt, std::nullopt, std::nullopt, "t3");

    // Five of six queued entries are allowed, T1 first: t1-a and t1-b, then the first two T2 by
    // ordinal, which fills the cap of 4; nothing is held because every tier is allowed.
    auto d = scheduler.decide(4);
    EXPECT_EQ(d.allowed, all);
    EXPECT_EQ(ids(d), (std::vector<std::string>{"t1-a", "t1-b", "t2-a", "t2-b"}));
    EXPECT_EQ(d.held, 0);

    d = scheduler.decide(100);
    // With room to spare all six queued entries come back, T1, then T2, then the uploaded T3; the
    // verified t1-done never does.
    EXPECT_EQ(ids(d), (std::vector<std::string>{"t1-a", "t1-b", "t2-a", "t2-b", "t2-c", "t3-up"}));

    EXPECT_TRUE(scheduler.decide(0).items.empty());

    // The firm's parallelism caps below the caller's limit.
    CollectorPolicy one;
    one.maxParallel = 1;
    // The policy is stored as text in a meta row, and its maxParallel of 1 caps the answer below
    // the 4 asked for.
    test::setMetaRow(store->path(), CollectorPolicy::metaKey, one.canonicalText());
    EXPECT_EQ(ids(scheduler.decide(4)), (std::vector<std::string>{"t1-a"}));

    // On battery only T1 moves; the rest is held.
    test::setMetaRow(store->path(), CollectorPolicy::metaKey, std::nullopt);
    probe->conditions.onBattery = true;
    d = scheduler.decide(10);
    EXPECT_EQ(d.allowed, (std::set<Tier>{Tier::T1}));
    EXPECT_EQ(ids(d), (std::vector<std::string>{"t1-a", "t1-b"}));
    // Held counts the queued entries of tiers not allowed: three T2 and one T3 make 4.
    EXPECT_EQ(d.held, 4);

    // Any pause holds everything.
    probe->conditions.onBattery = false;
    for (const char* key : {PauseFlags::custodianPausedKey, PauseFlags::firmPausedKey, PauseFlags::revokedKey,
                            PauseFlags::portalPausedKey}) {
        SCOPED_TRACE(key);
        test::setMetaRow(store->path(), key, "1");
        d = scheduler.decide(10);
        EXPECT_TRUE(d.allowed.empty());
        EXPECT_TRUE(d.items.empty());
        // With every tier held, all six queued entries count as held.
        EXPECT_EQ(d.held, 6);
        test::setMetaRow(store->path(), key, std::nullopt);
    }
}

TEST_F(SchedulerDecideTest, OnlyTheFirstTenThousandQueuedEntriesAreConsidered) {
    std::vector<std::pair<std::string, Tier>> entries;
    // Adding 100000 gives every id six digits, so string order matches numeric order and all of
    // them sort before "z-t1".
    for (int i = 0; i < 10000; ++i) entries.push_back({"a" + std::to_string(100000 + i), Tier::T2});
    entries.push_back({"z-t1", Tier::T1});
    const std::string walk = "big";
    store->beginWalk(walk, "full", std::nullopt, "t0");
    SourceOutput out;
    for (const auto& [id, tier] : entries) out.entries.push_back(storeEntry(id, EntrySpec().tier(tier)));
    store->recordSource(walk, "files", out, "t1");
    {
        // The raw write runs while the store's lock is held, and sets every entry to declared with
        // the same ordinal 0.
        CollectorStore::Lock held(store->lock());
        sqliteTool(store->path(), "UPDATE entries SET state = 'declared', manifest_id = 'm', ordinal = 0;");
    }

    auto d = scheduler.decide(3);
    EXPECT_EQ(ids(d), (std::vector<std::string>{"a100000", "a100001", "a100002"}));  // the T1 entry is beyond the window

    probe->conditions.meteredNetwork = true;
    d = scheduler.decide(3);
    EXPECT_TRUE(d.items.empty());
    // Metered allows only T1, and the one T1 entry lies beyond the window, so nothing is sent;
    // held counts only the 10000 entries inside the window, not 10001.
    EXPECT_EQ(d.held, 10000);
}

}  // namespace
}  // namespace orvo
