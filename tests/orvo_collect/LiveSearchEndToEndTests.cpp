// Live search end to end: the agent, enrolled against the reference server and
// connected to its relay over a real WebSocket, answers the firm's signed
// searches over the index a pass built, prioritises a hit, refuses a replayed
// query, comes back after a cut connection, and a live-query freeze sends
// exactly the hit entries with what derives from them. The server checks
// every frame and manifest on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "OrvoCollectorAgent/Index/IndexFeeder.h"
#include "OrvoCollectorAgent/Index/OnDeviceIndex.h"
#include "OrvoCollectorKit/Live/LiveQueryLog.h"
#include "Platform/Linux/BeastRelayTransport.h"
#include "orvo_collect/Agent.h"
#include "OrvoCollectorAgent/Pass/CollectionPass.h"
#include "tests/orvo_collect/RunFixture.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LiveSearch {
    RunFixture& f;

    JSONValue live() const { return JCS::parseText(f.server->live()); }
    // The frames the server received from the device, of one type.
    std::vector<JSONValue> frames(const std::string& type) const {
        std::vector<JSONValue> out;
        const JSONValue all = live();
        for (const JSONValue& frame : all.member("frames")->asArray())
            if (const JSONValue* t = frame.member("type"); t && *t == JSONValue(type)) out.push_back(frame);
        return out;
    }
    // The device's reply to a query or prioritise request, parsed.
    std::optional<JSONValue> reply(const std::string& type, const std::string& queryID, std::size_t nth = 0) const {
        std::size_t seen = 0;
        for (const JSONValue& frame : frames(type)) {
            const JSONValue value = JCS::parseText(frame.member("text")->asString());
            const JSONValue* id = value.member("body") ? value.member("body")->member("query_id") : value.member("query_id");
            if (id && *id == JSONValue(queryID) && seen++ == nth) return value;
        }
        return std::nullopt;
    }
    // Every verdict the server gave the device's frames passed.
    void expectFramesPassed() const {
        const JSONValue all = live();
        for (const JSONValue& frame : all.member("frames")->asArray())
            for (const JSONValue& verdict : frame.member("verdicts")->asArray())
                EXPECT_EQ(*verdict.member("ok"), JSONValue(true)) << JCS::canonicalString(frame);
    }
};

TEST(LiveSearchEndToEndTest, SearchPrioritiseReplayCutAndFreeze) {
    RunFixture f({.serverConfig = R"({"scope": {"version": 1, "document": {"version": 1, "sources": [
        {"provider": "fs", "roots": ["~/Documents"]}, {"provider": "imessage"}]}}})"});
    f.file("Documents/reports/budget-2025.txt", "the quarterly budget plan");
    f.file("Documents/reports/minutes.txt", "minutes of the meeting");
    f.file("Documents/old/budget-2019.txt", "an old budget");
    makeSourcesHome(f.home);

    collect::CollectorRun& run = *f.run;
    run.sourcesInEffect = {"files", "messages"};
    f.withSources(collect::selectSources(run.sourcesInEffect, run.scope->block.document));
    ASSERT_EQ(run.scope->selectedSources, (std::vector<std::string>{"files", "messages"}));
    run.env.sourceInputs = CollectorSourceInputs::live(f.stateFolder + "/Drop/WhatsApp", {});
    run.index = std::make_shared<OnDeviceIndex>(f.stateFolder + "/index.sqlite", f.home);
    auto feeder = std::make_shared<IndexFeeder>(nullptr);
    run.env.indexBatch = [index = run.index, feeder](const std::vector<ManifestEntry>& entries,
                                                  const std::map<std::string, std::string>& refs) {
        index->ingest(entries, refs, *feeder);
    };
    auto log = std::make_shared<FileLiveQueryLog>(f.stateFolder + "/query-log.jsonl");
    run.env.queryLog = log;
    ASSERT_FALSE(f.serverKeys.empty());
    StoreTestAccess::setMeta(*run.env.store, "server_keys", JCS::canonicalString(JSONValue([&] {
                           JSONValue::Array keys;
                           for (const ServerKey& key : f.serverKeys) keys.push_back(key.toJSON());
                           return keys;
                       }())));

    // A pass walks and indexes the files and the messages.
    ASSERT_EQ(f.pass(), collect::PassOutcome::finished);
    const std::size_t manifestsBefore = f.manifestBodies().size();

    Platform platform;
    platform.makeRelayTransport = [] { return std::shared_ptr<RelayTransport>(std::make_shared<BeastRelayTransport>()); };
    collect::Agent agent(*f.run, platform);
    agent.start();
    LiveSearch relay{f};
    ASSERT_TRUE(eventually([&] { return relay.live().member("hellos")->asArray().size() == 1; }));
    EXPECT_EQ(*relay.live().member("hellos")->asArray().at(0).member("first_frame"), JSONValue(true));

    // A search over the files.
    f.server->sendLiveQuery(R"({"text": "budget", "limit": 10, "query_id": "q-files",
                                "author": {"user_id": "u-1", "name": "Ana"}, "audit_id": "audit-1"})");
    ASSERT_TRUE(eventually([&] { return relay.reply("result", "q-files").has_value(); }));
    const JSONValue files = *relay.reply("result", "q-files");
    const auto& fileHits = files.member("body")->member("hits")->asArray();
    ASSERT_EQ(fileHits.size(), 2u);
    // The search is in the log, with the hits that were sent.
    const auto answered = log->hits("q-files");
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->size(), 2u);
    std::set<std::string> keys;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(*fileHits[i].member("hit_ref"), JSONValue((*answered)[i].hitRef));
        keys.insert(fs::path((*answered)[i].key).filename().string());
    }
    EXPECT_EQ(keys, (std::set<std::string>{"budget-2025.txt", "budget-2019.txt"}));

    // A search over the messages: a row with its attachments.
    f.server->sendLiveQuery(R"({"text": "archived", "limit": 5, "query_id": "q-messages"})");
    ASSERT_TRUE(eventually([&] { return relay.reply("result", "q-messages").has_value(); }));
    const auto messageHits = log->hits("q-messages");
    ASSERT_TRUE(messageHits);
    ASSERT_EQ(messageHits->size(), 1u);
    EXPECT_EQ((*messageHits)[0].key, "chat.db:message:2");

    // Every search was logged as received, then answered.
    std::vector<std::string> lines;
    for (const auto& e : log->entries()) lines.push_back(e.queryID + " " + e.event);
    EXPECT_EQ(lines, (std::vector<std::string>{"q-files received", "q-files answered", "q-messages received",
                                               "q-messages answered"}));
    EXPECT_EQ(log->entries()[0].authorName, "Ana");
    EXPECT_EQ(log->entries()[0].auditID, "audit-1");

    // The firm prioritises the first hit.
    const std::string hitRef = (*answered)[0].hitRef;
    f.server->sendPrioritise(R"({"query_id": "q-files", "hit_ref": ")" + hitRef + R"("})");
    ASSERT_TRUE(eventually([&] { return relay.reply("prioritise_ack", "q-files").has_value(); }));
    EXPECT_EQ(run.env.store->livePrioritised(), (*answered)[0].key);
    EXPECT_EQ(log->entries().back().event, "prioritised");

    // The same signed query again is refused and leaves the log as it was.
    const std::size_t logged = log->entries().size();
    f.server->replayLiveQuery();
    ASSERT_TRUE(eventually([&] { return relay.reply("query_refused", "q-messages").has_value(); }));
    EXPECT_EQ(*relay.reply("query_refused", "q-messages")->member("code"), JSONValue("bad_signature"));
    EXPECT_EQ(log->entries().size(), logged);

    // A cut connection comes back, saying hello first.
    f.server->cutLive();
    ASSERT_TRUE(eventually([&] { return relay.live().member("hellos")->asArray().size() == 2; }, 30s));
    EXPECT_EQ(*relay.live().member("hellos")->asArray()[1].member("first_frame"), JSONValue(true));
    f.server->sendLiveQuery(R"({"text": "minutes", "limit": 3, "query_id": "q-after-cut"})");
    ASSERT_TRUE(eventually([&] { return relay.reply("result", "q-after-cut").has_value(); }));

    // The firm asks to freeze what the searches found.
    ASSERT_EQ(collect::runPass(run.env, *run.scope, run.lastPass, "live_query_freeze", std::string("c-freeze-1"), std::nullopt,
                               std::string("q-messages")),
              collect::PassOutcome::finished);
    ASSERT_EQ(collect::runPass(run.env, *run.scope, run.lastPass, "live_query_freeze", std::string("c-freeze-2"), std::nullopt,
                               std::string("q-files")),
              collect::PassOutcome::finished);
    const auto bodies = f.manifestBodies();
    ASSERT_EQ(bodies.size(), manifestsBefore + 2);
    const auto locators = [](const JSONValue& body) {
        std::vector<std::string> out;
        for (const JSONValue& e : body.member("entries")->asArray()) out.push_back(e.member("locator")->asString());
        return out;
    };
    const JSONValue& messagesFreeze = bodies[manifestsBefore];
    EXPECT_EQ(*messagesFreeze.member("kind"), JSONValue("live_query_freeze"));
    EXPECT_EQ(*messagesFreeze.member("live_query_id"), JSONValue("q-messages"));
    EXPECT_EQ(locators(messagesFreeze),
              (std::vector<std::string>{"chat.db:message:2", "chat.db:attachment:11", "chat.db:attachment:12"}));
    for (const JSONValue& e : messagesFreeze.member("entries")->asArray()) {
        if (e.member("locator")->asString() != "chat.db:message:2") {
            EXPECT_NE(*e.member("parent_entry_id"), JSONValue());
        }
    }
    const JSONValue& filesFreeze = bodies[manifestsBefore + 1];
    EXPECT_EQ(*filesFreeze.member("live_query_id"), JSONValue("q-files"));
    std::set<std::string> frozen;
    for (const auto& locator : locators(filesFreeze)) frozen.insert(fs::path(locator).filename().string());
    EXPECT_EQ(frozen, (std::set<std::string>{"budget-2025.txt", "budget-2019.txt"}));

    agent.stop();
    relay.expectFramesPassed();
    EXPECT_TRUE(f.failedRequests().empty());
}

}  // namespace
}  // namespace orvo::test
