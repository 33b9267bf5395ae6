/*
 * Tests LiveQueryFreeze, which freezes a live query's hits into a manifest. liveQueryID reads the
 * command parameters, and primaryTime and matches decide whether a walked ManifestEntry still
 * agrees with a hit. select picks the entries the hits name, plus everything derived from them.
 * body wraps the chosen entries in a renumbered, digested ManifestBody. The helpers fix size, hash
 * and ordinal, so each test varies only the field it checks.
 */
#include "OrvoCollectorAgent/Index/LiveQueryFreeze.h"

#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"

namespace orvo {
namespace {

// Every entry has ordinal 7, size 10 and a sha256 of 64 'a'. A hit can copy these values, and
// body's renumbering away from 7 shows. Times are attached under the "provider" label only when
// the map is non-empty.
ManifestEntry freezeEntry(std::string id, std::string kind, std::string provider, std::string locator,
                    std::map<std::string, std::string> times = {}, std::optional<std::string> parent = std::nullopt,
                    std::vector<EntryFlag> flags = {}, std::string observation = "present") {
    std::optional<EntryTimes> t;
    if (!times.empty()) t = EntryTimes{"provider", std::move(times)};
    return ManifestEntry({.ordinal = 7,
                          .entryId = std::move(id),
                          .observation = std::move(observation),
                          .source = {std::move(kind), std::move(provider)},
                          .locator = std::move(locator),
                          .size = 10,
                          .sha256 = std::string(64, 'a'),
                          .tier = Tier::T1,
                          .times = std::move(t),
                          .parentEntryId = std::move(parent),
                          .flags = std::move(flags)});
}

// A hit built here carries no size, hash or time, so matches compares only its kind and provider
// until a test sets more.
LiveIndexHit freezeHit(std::string ref, std::string key, std::string kind = "file", std::string provider = "fs") {
    return LiveIndexHit{std::move(ref), std::move(key), std::nullopt, std::move(kind), std::move(provider),
                        std::nullopt, std::nullopt, std::nullopt};
}

std::vector<std::string> ids(const std::vector<ManifestEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.entryId);
    return out;
}

// liveQueryID gives the id only when the parameters are an object whose kind is
// "live_query_freeze" and whose live_query_id is a string. A number id, another kind, absent
// parameters or a bare string each give nullopt.
TEST(LiveQueryFreeze, CommandParameters) {
    const auto params = [](JSONValue id, std::string kind = "live_query_freeze") {
        return std::optional<JSONValue>(JSONValue(JSONObject{{"kind", JSONValue(kind)}, {"live_query_id", id}}));
    };
    EXPECT_EQ(LiveQueryFreeze::liveQueryID(params(JSONValue("q-1"))), "q-1");
    EXPECT_EQ(LiveQueryFreeze::liveQueryID(params(JSONValue(7))), std::nullopt);
    EXPECT_EQ(LiveQueryFreeze::liveQueryID(params(JSONValue("q-1"), "full")), std::nullopt);
    EXPECT_EQ(LiveQueryFreeze::liveQueryID(std::nullopt), std::nullopt);
    EXPECT_EQ(LiveQueryFreeze::liveQueryID(JSONValue("q-1")), std::nullopt);
}

// The time read depends on the kind. Mail reads "received". Photo passes over a "captured" of
// "unavailable" and reads "birthtime". File reads "mtime". A calendar_event with only "mtime", and
// an entry with no times, give nullopt.
TEST(LiveQueryFreeze, PrimaryTimeByKind) {
    EXPECT_EQ(LiveQueryFreeze::primaryTime(freezeEntry("m", "mail", "apple_mail", "x", {{"received", "2024-01-02T03:04:05Z"}})),
              "2024-01-02T03:04:05Z");
    EXPECT_EQ(LiveQueryFreeze::primaryTime(freezeEntry("p", "photo", "photokit", "x",
                                                 {{"captured", "unavailable"}, {"birthtime", "2024-01-02T03:04:05.5Z"}})),
              "2024-01-02T03:04:05.5Z");
    EXPECT_EQ(LiveQueryFreeze::primaryTime(
                  freezeEntry("c", "calendar_event", "eventkit", "x", {{"mtime", "2024-01-02T03:04:05Z"}})),
              std::nullopt);
    EXPECT_EQ(LiveQueryFreeze::primaryTime(freezeEntry("f", "file", "fs", "x", {{"mtime", "2024-01-02T03:04:05Z"}})),
              "2024-01-02T03:04:05Z");
    EXPECT_EQ(LiveQueryFreeze::primaryTime(freezeEntry("f", "file", "fs", "x")), std::nullopt);
}

TEST(LiveQueryFreeze, MatchingComparesWhatTheHitCarries) {
    const ManifestEntry e = freezeEntry("f", "file", "fs", "/a", {{"mtime", "2024-01-02T03:04:05.000Z"}});
    LiveIndexHit bare = freezeHit("h", "/other");
    EXPECT_TRUE(LiveQueryFreeze::matches(e, bare));  // the locator is select's business
    LiveIndexHit h = bare;
    // Times compare as instants, so the entry's ".000Z" equals the hit's "Z".
    h.primaryTime = "2024-01-02T03:04:05Z";
    h.size = 10;
    h.sha256 = std::string(64, 'a');
    EXPECT_TRUE(LiveQueryFreeze::matches(e, h));
    // Each change breaks one field the hit carries, and the index in the failure message names
    // which one. "yesterday" shows that an unreadable time fails the match rather than being
    // skipped.
    const std::vector<std::function<void(LiveIndexHit&)>> breaks{
        [](LiveIndexHit& x) { x.size = 11; },
        [](LiveIndexHit& x) { x.sha256 = std::string(64, 'b'); },
        [](LiveIndexHit& x) { x.primaryTime = "2024-01-02T03:04:06Z"; },
        [](LiveIndexHit& x) { x.primaryTime = "yesterday"; },
        [](LiveIndexHit& x) { x.kind = "mail"; },
        [](LiveIndexHit& x) { x.provider = "apple_mail"; },
    };
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        LiveIndexHit broken = h;
        breaks[i](broken);
        EXPECT_FALSE(LiveQueryFreeze::matches(e, broken)) << i;
    }
    // An entry observed as "removed" never matches, even a hit that carries nothing to compare.
    EXPECT_FALSE(LiveQueryFreeze::matches(freezeEntry("f", "file", "fs", "/a", {}, std::nullopt, {}, "removed"), bare));
}

// select takes, for each hit, one matching entry not yet taken. It lists these in walk order, then
// appends the entries whose parentEntryId leads back to them.
TEST(LiveQueryFreeze, SelectionTakesEachHitOnceThenEverythingDerivedFromIt) {
    const std::vector<ManifestEntry> walk{
        freezeEntry("child", "message", "imessage", "row:1", {}, "parent", {EntryFlag::derived}),
        freezeEntry("grandchild", "file", "imessage", "att:1", {}, "child"),
        freezeEntry("parent", "message", "imessage", "chat:1"),
        freezeEntry("dup-1", "file", "fs", "/d"),
        freezeEntry("dup-2", "file", "fs", "/d"),
        freezeEntry("attachment", "file", "apple_mail", "/mail/att.pdf", {}, "mail-1"),
        freezeEntry("mail-1", "mail", "apple_mail", "mail:1"),
        freezeEntry("other", "file", "fs", "/o"),
    };
    // The parent pulls in its descendants, even those listed before it.
    EXPECT_EQ(ids(LiveQueryFreeze::select({freezeHit("h1", "chat:1", "message", "imessage")}, walk)),
              (std::vector<std::string>{"parent", "child", "grandchild"}));
    // One hit selects one entry; two hits of the same key and content select two.
    EXPECT_EQ(ids(LiveQueryFreeze::select({freezeHit("h1", "/d")}, walk)), (std::vector<std::string>{"dup-1"}));
    // The second "/d" hit finds dup-1 already taken by the first hit, so it takes dup-2.
    EXPECT_EQ(ids(LiveQueryFreeze::select({freezeHit("h1", "/d"), freezeHit("h2", "/d")}, walk)),
              (std::vector<std::string>{"dup-1", "dup-2"}));
    // A hit on an attachment selects it although its parent is walked too.
    EXPECT_EQ(ids(LiveQueryFreeze::select({freezeHit("h1", "/mail/att.pdf", "file", "apple_mail")}, walk)),
              (std::vector<std::string>{"attachment"}));
    // Directly hit entries come in walk order, not hit order. The attachment, already selected, is
    // not added again as a descendant of mail-1.
    EXPECT_EQ(ids(LiveQueryFreeze::select({freezeHit("h1", "mail:1", "mail", "apple_mail"),
                                           freezeHit("h2", "/mail/att.pdf", "file", "apple_mail")},
                                          walk)),
              (std::vector<std::string>{"attachment", "mail-1"}));
    EXPECT_TRUE(LiveQueryFreeze::select({freezeHit("h1", "/nowhere")}, walk).empty());
}

TEST(LiveQueryFreeze, DescendantsFollowInWalkOrderPassByPass) {
    // Two selected parents: their descendants come in the order of the walk,
    // a pass taking a grandchild whose parent it took earlier in that pass.
    const std::vector<ManifestEntry> walk{
        freezeEntry("b-child", "message", "imessage", "row:b", {}, "b", {EntryFlag::derived}),
        freezeEntry("a-child", "message", "imessage", "row:a", {}, "a", {EntryFlag::derived}),
        freezeEntry("a-grandchild", "file", "imessage", "att:a", {}, "a-child"),
        freezeEntry("b-grandchild-first", "file", "imessage", "att:b0", {}, "b-child"),
        freezeEntry("a", "message", "imessage", "chat:a"),
        freezeEntry("b", "message", "imessage", "chat:b"),
        freezeEntry("deep", "file", "imessage", "att:deep", {}, "late-child"),
        freezeEntry("late-child", "file", "imessage", "att:late", {}, "b"),
    };
    // Hits b then a give a then b, which is walk order. The first pass over the walk takes
    // b-child, a-child, a-grandchild and b-grandchild-first, since each parent is selected by
    // then, and then late-child. deep sits before late-child in the walk, so only a second pass
    // takes it.
    EXPECT_EQ(ids(LiveQueryFreeze::select({freezeHit("h1", "chat:b", "message", "imessage"),
                                           freezeHit("h2", "chat:a", "message", "imessage")},
                                          walk)),
              (std::vector<std::string>{"a", "b", "b-child", "a-child", "a-grandchild", "b-grandchild-first",
                                        "late-child", "deep"}));
}

TEST(LiveQueryFreeze, BodyRenumbersAndDigestsTheEntries) {
    ManifestBuilder builder;
    builder.deviceID = "dev-1";
    builder.holding = Holding{"matter", "c-1", "cu-1", std::nullopt};
    builder.scope = ScopeRef{3, std::string(64, 'c')};
    builder.collector = CollectorInfo{"orvo-collector-mac/0.2.0", "macos", "14", "/home/u", "501"};
    builder.kind = "full";
    const std::vector<ManifestEntry> entries{freezeEntry("b", "file", "fs", "/b"), freezeEntry("a", "file", "fs", "/a")};
    // body replaces the builder's kind "full" with "live_query_freeze" and numbers the entries
    // from 0 in the order given.
    const ManifestBody body = LiveQueryFreeze::body(builder, "q-1", entries, "w-1", "2025-01-01T00:00:00Z",
                                                    "2025-01-01T00:01:00Z", 5, std::string(64, 'd'));
    EXPECT_EQ(body.kind, "live_query_freeze");
    EXPECT_EQ(body.liveQueryId, "q-1");
    EXPECT_EQ(body.sequence, 5);
    EXPECT_EQ(body.previousDigest, std::string(64, 'd'));
    // The walk info holds the id and times passed in, with 0 and true in its other two fields.
    EXPECT_EQ(body.walk, (WalkInfo{"w-1", 0, true, "2025-01-01T00:00:00Z", "2025-01-01T00:01:00Z"}));
    EXPECT_EQ(body.deviceId, "dev-1");
    EXPECT_EQ(body.scope, builder.scope);
    EXPECT_EQ(body.exclusionsVersion, "quintar-exclusions/1");
    ASSERT_EQ(body.entries.size(), 2u);
    EXPECT_EQ(body.entries[0].ordinal, 0);
    EXPECT_EQ(body.entries[1].ordinal, 1);
    // Each entry is hashed as "ordinal:entryId:sha256", joined by "|", so "0:b:…|1:a:…" here. The
    // new ordinals are digested, not 7.
    EXPECT_EQ(body.entriesSha256, CollectorDigest::sha256Hex("0:b:" + std::string(64, 'a') + "|1:a:" +
                                                             std::string(64, 'a')));
    ManifestBody again = LiveQueryFreeze::body(builder, "q-1", entries, "w-1", "2025-01-01T00:00:00Z",
                                               "2025-01-01T00:01:00Z", 5, std::string(64, 'd'));
    // Each call makes a new manifestId. With it copied over, two calls on the same input are equal
    // in every other field.
    EXPECT_NE(again.manifestId, body.manifestId);
    again.manifestId = body.manifestId;
    EXPECT_EQ(again, body);

    // The walk's id and times come from its result; its own entries are not used.
    WalkResult walk;
    walk.walkID = "w-1";
    walk.startedAt = "2025-01-01T00:00:00Z";
    walk.completedAt = "2025-01-01T00:01:00Z";
    walk.entries = {freezeEntry("c", "file", "fs", "/c")};
    ManifestBody fromWalk = LiveQueryFreeze::body(builder, "q-1", entries, walk, 5, std::string(64, 'd'));
    fromWalk.manifestId = body.manifestId;
    EXPECT_EQ(fromWalk, body);
}

}  // namespace
}  // namespace orvo
