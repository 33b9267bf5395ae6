// The queue drain and the freeze requests against the reference server: which
// answers settle a freeze for good and which leave it to be asked again, the
// order of ready walks, and a pause that stops everything.
#include "OrvoCollectorAgent/Pass/FreezeRequests.h"
#include "OrvoCollectorAgent/Pass/QueueDriver.h"

#include <gtest/gtest.h>

#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "tests/OrvoCollectorAgent/Pass/PassPeerFixture.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::pass {
namespace {

using namespace orvo::test;

// The walk id of each freeze request the server recorded, in order.
std::vector<std::string> freezeWalks(const PassPeerFixture& f) {
    std::vector<std::string> walks;
    for (const auto& request : f.requests("snapshots")) {
        const JSONValue* text = request.member("body_text");
        if (!text || !text->isString() || text->asString().empty()) continue;
        walks.push_back(JCS::parseText(text->asString()).member("body")->member("walk_id")->asString());
    }
    return walks;
}

bool freezeRecorded(const PassPeerFixture& f) {
    CollectorStore::Lock held(f.env.store->lock());
    return *StoreTestAccess::db(*f.env.store).query("SELECT COUNT(*) FROM walk_freezes", {})[0][0].ifInt() > 0;
}

const std::string freezeLine =
    "Freeze requested: pending_confirmation. 0 items withheld; an attorney at the firm confirms the freeze.";

// What a pass's drain took up of what earlier walks left queued is said
// apart from the new walk's own items, each count as it is.
TEST(QueueDriverWords, WhatTheDrainTookUpOfAnEarlierWalkIsSaid) {
    struct Case {
        const char* name;
        QueueDrain::Result drained;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"nothing taken up", {}, std::nullopt},
        {"all verified", {.sent = 20, .verified = 20},
         "Left queued by an earlier walk: 20 items taken up again, 20 verified by the server or already held by the "
         "firm."},
        {"one still queued", {.sent = 1},
         "Left queued by an earlier walk: 1 item taken up again, 0 verified by the server or already held by the "
         "firm, 1 still queued."},
        {"some left out, some still queued", {.sent = 5, .verified = 2, .withheld = 1},
         "Left queued by an earlier walk: 5 items taken up again, 2 verified by the server or already held by the firm, "
         "1 left out, 2 still queued."},
    };
    for (const Case& c : cases) EXPECT_EQ(earlierQueueLine(c.drained), c.line) << c.name;
}

TEST(QueueDriverPeerTest, OnlyASuccessCommandConsumedOrADefiniteRefusalSettlesAFreezeRequest) {
    struct Case {
        const char* name;
        std::string fault;
        std::string log;
        bool recorded;
    };
    const std::vector<Case> cases{
        {"503", R"({"route":"snapshots","status":503,"code":"unavailable"})", "freeze.refused status=503", false},
        {"500 no code", R"({"route":"snapshots","status":500,"text":"oops","content_type":"text/plain"})",
         "freeze.refused status=500", false},
        {"401", R"({"route":"snapshots","status":401,"code":"unauthorized"})", "freeze.refused status=401", false},
        {"408", R"({"route":"snapshots","status":408,"code":"timeout"})", "freeze.refused status=408", false},
        {"429", R"({"route":"snapshots","status":429,"code":"rate_limited"})", "freeze.refused status=429", false},
        // The server made the freeze but its answer was lost: asking again with
        // the same request gets the answer it kept.
        {"answer lost", R"({"route":"snapshots","drop_response":true})", "freeze.unreachable", false},
        {"in progress", R"({"route":"snapshots","status":409,"code":"idempotency_in_progress"})",
         "freeze.refused status=409", false},
        {"409 consumed", R"({"route":"snapshots","status":409,"code":"command_consumed"})", "freeze.command_consumed",
         true},
        {"409 other", R"({"route":"snapshots","status":409,"code":"walk_mismatch"})", "freeze.refused status=409",
         true},
        {"422", R"({"route":"snapshots","status":422,"code":"invalid_freeze"})", "freeze.refused status=422", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassPeerFixture f;
        f.file("Documents/a.txt", "content");
        f.server->injectFault(c.fault);
        EXPECT_EQ(f.pass(), PassOutcome::finished);
        EXPECT_EQ(f.eventsStarting("freeze."), std::vector<std::string>{c.log});
        EXPECT_EQ(freezeRecorded(f), c.recorded);
        EXPECT_EQ(f.outLines().size(), 1u);  // the summary only

        // The next freeze request asks again only for a freeze left open.
        requestFreeze(f.env);
        EXPECT_EQ(f.requests("snapshots").size(), c.recorded ? 1u : 2u);
        EXPECT_TRUE(freezeRecorded(f));

        if (!c.recorded) {
            EXPECT_EQ(f.outLines().back(), freezeLine) << f.out.str();
            EXPECT_EQ(f.events("freeze.requested").size(), 1u);
        }
        requestFreeze(f.env);
        EXPECT_EQ(f.requests("snapshots").size(), c.recorded ? 1u : 2u);
    }
}

TEST(QueueDriverPeerTest, ReadyWalksAreAskedForInTheOrderTheirPartsWereRecorded) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "first");
    f.server->injectFault(R"({"route":"snapshots","status":503,"code":"unavailable"})");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    const std::string first = f.env.store->walk(*f.env.store->lastWalk().walkID)->walkID;

    // The next pass: the drain before its walk asks for the first walk (503
    // again); at its end the first walk is asked first (503 once more) and the
    // second one is still asked.
    f.file("Documents/b.txt", "second");
    f.server->injectFault(R"({"route":"snapshots","status":503,"code":"unavailable","count":2})");
    f.logSink.clear();
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    const std::string second = *f.env.store->lastWalk().walkID;
    ASSERT_NE(first, second);
    EXPECT_EQ(f.eventsStarting("freeze."),
              (std::vector<std::string>{"freeze.refused status=503", "freeze.refused status=503",
                                        f.events("freeze.requested").at(0)}));
    EXPECT_EQ(f.requests("snapshots").size(), 4u);
    EXPECT_EQ(freezeWalks(f), std::vector<std::string>{second});

    // The next drain asks for the first walk again, and only for it.
    drainQueue(f.env, *f.scope);
    EXPECT_EQ(f.requests("snapshots").size(), 5u);
    EXPECT_EQ(freezeWalks(f), (std::vector<std::string>{second, first}));
    EXPECT_EQ(f.events("freeze.requested").size(), 2u);
    EXPECT_TRUE(f.events("queue.drained").empty());  // nothing to send, nothing waiting
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

TEST(QueueDriverPeerTest, AFirmPauseStopsTheDrainAndItsFreezeRequests) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "text");
    f.file("Documents/picture.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, 'p'));
    f.file("Desktop/b.txt", "ready");
    f.conditions->conditions.onBattery = true;
    f.server->injectFault(R"({"route":"snapshots","status":503,"code":"unavailable"})");
    EXPECT_EQ(f.pass(), PassOutcome::finished);  // the picture waits, so no freeze was asked for
    EXPECT_TRUE(f.requests("snapshots").empty());
    f.server->clearFaults();

    f.conditions->conditions.onBattery = false;
    f.env.store->setPauseFlag(CollectorStore::PauseFlag::firmPaused, true);
    f.logSink.clear();
    const auto uploadsBefore = f.requests("upload_begin").size();
    drainQueue(f.env, *f.scope);
    EXPECT_TRUE(f.logSink.lines().empty());
    EXPECT_EQ(f.requests("upload_begin").size(), uploadsBefore);
    EXPECT_TRUE(f.requests("snapshots").empty());

    f.env.store->setPauseFlag(CollectorStore::PauseFlag::firmPaused, false);
    drainQueue(f.env, *f.scope);
    EXPECT_EQ(f.events("queue.drained"),
              std::vector<std::string>{"queue.drained sent=1 verified=1 withheld=0 waiting=0 released=0"});
    EXPECT_EQ(f.requests("snapshots").size(), 1u);
    EXPECT_EQ(f.outLines().back(), freezeLine);
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

}  // namespace
}  // namespace orvo::pass
