/*
 * Exercises the live actions built over a queue store, a provider set, search roots, an exclusion
 * matcher and a wake callback: whether pause flags in the store's meta table read as paused,
 * whether a live index hit is in scope, and what prioritising a hit records, returns and wakes.
 * Each test builds fresh actions from the fixture, so every check sees the store as it stands at
 * that moment.
 */
#include "OrvoCollectorAgent/Index/CollectorLiveActions.h"

#include <gtest/gtest.h>

#include <atomic>

#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

LiveIndexHit fileHit(std::string key, std::optional<std::string> entryID = std::nullopt) {
    // Provider "fs" with an optional entry id; the other fields stay fixed because these tests
    // never vary them.
    return LiveIndexHit{"h1", std::move(key), std::move(entryID), "file", "fs", std::nullopt, 10, std::nullopt};
}

struct LiveActionsFixture : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<CollectorStore> store = std::make_shared<CollectorStore>((dir / "queue.sqlite").string());
    // Counts calls of the wake callback, which prioritise makes.
    std::atomic<int> wakes{0};

    CollectorLiveActions actions(std::vector<std::string> roots = {"/Users/a/Documents"},
                                 std::set<std::string> providers = {"fs", "apple_mail"}) {
        return CollectorLiveActions(store, std::move(providers), std::move(roots),
                                    ExclusionMatcher("/Users/a", "501", HardExclusions::rules()), [this] { ++wakes; });
    }
};

// Each of the four flags set to "1" on its own makes actions paused; once cleared, it no longer
// does.
TEST_F(LiveActionsFixture, EveryHoldAndAnUnreadableStateCountAsPaused) {
    const std::vector<std::pair<const char*, const char*>> holds{{PauseFlags::custodianPausedKey, "1"},
                                                                 {PauseFlags::firmPausedKey, "1"},
                                                                 {PauseFlags::portalPausedKey, "1"},
                                                                 {PauseFlags::revokedKey, "1"}};
    EXPECT_FALSE(actions().isPaused());
    for (const auto& [key, value] : holds) {
        test::setMetaRow(store->path(), key, std::string(value));
        EXPECT_TRUE(actions().isPaused()) << key;
        test::setMetaRow(store->path(), key, std::nullopt);
    }
    EXPECT_FALSE(actions().isPaused());
    // With the store closed the flags cannot be read, and isPaused answers paused rather than
    // throwing.
    store->close();
    EXPECT_TRUE(actions().isPaused());
}

TEST_F(LiveActionsFixture, ScopeOfAHit) {
    const struct {
        std::string key;
        std::string provider;
        std::vector<std::string> roots;
        bool inScope;
    } cases[]{
        {"/Users/a/Documents/x.pdf", "fs", {"/Users/a/Documents"}, true},
        {"/Users/a/Documents", "fs", {"/Users/a/Documents"}, true},
        {"/Users/a/Documents/x.pdf", "fs", {"/Users/a/Doc"}, false},
        {"/Users/a/Documents/x.pdf", "fs", {"/"}, true},
        {"/Users/a/.ssh/id_ed25519", "fs", {"/Users/a"}, false},
        {"Documents/x.pdf", "fs", {"/"}, false},
        {"message:17", "apple_mail", {}, true},
        {"whatever", "photokit", {"/"}, false},
    };
    for (const auto& c : cases) {
        LiveIndexHit hit = fileHit(c.key);
        hit.provider = c.provider;
        EXPECT_EQ(actions(c.roots).inScope(hit), c.inScope) << c.key << " " << c.provider;
    }
    LiveIndexHit mail = fileHit("message:17");
    mail.provider = "apple_mail";
    // apple_mail hits need no root, but are out as soon as the provider set drops them.
    EXPECT_FALSE(actions({"/"}, {"fs"}).inScope(mail));
}

TEST_F(LiveActionsFixture, PrioritisingRecordsTheKeyWakesAndNamesOnlyDeclaredEntries) {
    store->beginWalk("w-1", "full", std::nullopt, "2025-01-01T00:00:00Z");
    SourceOutput output;
    output.entries = {test::storeEntry("e-1"), test::storeEntry("e-2")};
    store->recordSource("w-1", "files", output, "2025-01-01T00:00:01Z");
    store->transition("e-2", EntryState::declared, std::nullopt, "m-1", 1, "2025-01-01T00:00:02Z");
    // e-1 stays hashed, while e-2 passes through declared into verified.
    store->transition("e-2", EntryState::verified, std::nullopt, std::nullopt, std::nullopt, "2025-01-01T00:00:03Z");

    CollectorLiveActions live = actions();
    // A hit without an entry id still records its key and wakes, but names nothing.
    EXPECT_EQ(live.prioritise(fileHit("/Users/a/Documents/none.txt")), std::nullopt);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(test::sqliteTool(dir / "queue.sqlite", "SELECT value FROM meta WHERE key = 'live.prioritised';"),
              "/Users/a/Documents/none.txt\n");
    EXPECT_EQ(live.prioritise(fileHit("/Users/a/Documents/e-1", "e-1")), std::nullopt);  // still hashed
    EXPECT_EQ(live.prioritise(fileHit("/Users/a/Documents/e-2", "e-2")), "e-2");
    EXPECT_EQ(live.prioritise(fileHit("/Users/a/Documents/e-9", "e-9")), std::nullopt);  // no queue row
    // Every call woke once, whether or not it returned an id; the meta row holds only the last
    // key.
    EXPECT_EQ(wakes, 4);
    EXPECT_EQ(test::metaRow(store->path(), CollectorLiveActions::prioritisedKey), "/Users/a/Documents/e-9");

    store->close();
    EXPECT_THROW(live.prioritise(fileHit("/x", "e-2")), SQLiteError);
    // On a closed store prioritise throws before recording or waking.
    EXPECT_EQ(wakes, 4);  // nothing written, nobody woken
}

}  // namespace
}  // namespace orvo
