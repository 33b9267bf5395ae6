// A whole pass and the queue drain in-process over the fake platform: the
// shipped set-up, channel, transfer and drain, with every request recorded on
// its way to the in-process peer and a clock that only the test moves.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorAgent/Pass/QueueDriver.h"
#include "tests/OrvoCollectorAgent/Pass/PassFixture.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::pass {
namespace {

using test::RecordingHTTPSession;
using test::PassFixture;
using test::PassFixtureOptions;

// "METHOD route status" of an exchange, the route below the API base (or the
// upload server's path), with manifest and upload ids replaced by "<id>".
std::string methodAndRoute(const RecordingHTTPSession::Exchange& exchange, const std::string& base) {
    std::string route = exchange.url;
    if (route.rfind(base, 0) == 0) {
        route = route.substr(base.size());
    } else if (const auto scheme = route.find("://"); scheme != std::string::npos) {
        route = route.substr(route.find('/', scheme + 3));
    }
    constexpr std::string_view manifests = "/manifests/";
    if (route.rfind(manifests, 0) == 0 && route.size() > manifests.size() + 36)
        route = "/manifests/<id>" + route.substr(manifests.size() + 36);
    if (const auto tus = route.find("/tus/"); tus != std::string::npos) route = route.substr(0, tus) + "/tus/<id>";
    return exchange.method + " " + route + " " + std::to_string(exchange.status);
}

std::vector<std::string> methodsAndRoutes(const std::vector<RecordingHTTPSession::Exchange>& exchanges,
                                          const std::string& base) {
    std::vector<std::string> found;
    for (const auto& exchange : exchanges) found.push_back(methodAndRoute(exchange, base));
    return found;
}

// Exchanges told apart by upload, as several uploads run at once: each
// upload's own (one thread's, from its entry's begin request to its
// completion) under its begin request, and every other in its order.
struct ExchangesByUpload {
    std::map<std::string, std::vector<std::string>> uploads;
    std::vector<std::string> others;
};

ExchangesByUpload byUpload(const std::vector<RecordingHTTPSession::Exchange>& exchanges, const std::string& base) {
    ExchangesByUpload found;
    std::map<std::thread::id, std::vector<std::string>*> open;
    for (const auto& exchange : exchanges) {
        const std::string line = methodAndRoute(exchange, base);
        std::vector<std::string>*& upload = open[exchange.thread];
        if (line.find("/entries/") != std::string::npos && line.find("/upload ") != std::string::npos)
            upload = &found.uploads[line];
        (upload ? *upload : found.others).push_back(line);
        if (line.find("/complete ") != std::string::npos) upload = nullptr;
    }
    return found;
}

TEST(PassOverFakePlatform, AWholePassReachesTheFreezeThroughTheShippedChannelOnThePlatformsSessionAndClock) {
    PassFixture f;
    f.file("Documents/a.txt", "alpha");
    f.file("Desktop/b.txt", "bravo bravo");
    const auto before = f.session->exchanges().size();

    EXPECT_EQ(f.pass(), PassOutcome::finished);

    // Every request of the pass went through the platform's one session, in
    // the order of a pass: the manifest, each needed item's upload begun,
    // sent and completed by the shipped channel (several at once), then the freeze.
    const auto exchanges = f.session->exchanges();
    std::vector<RecordingHTTPSession::Exchange> ours(exchanges.begin() + static_cast<std::ptrdiff_t>(before),
                                                     exchanges.end());
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(methodAndRoute(ours.front(), f.baseURL()), "POST /manifests 200");
    EXPECT_EQ(methodAndRoute(ours.back(), f.baseURL()), "POST /snapshots 201");
    const ExchangesByUpload found = byUpload(ours, f.baseURL());
    EXPECT_EQ(found.others, (std::vector<std::string>{"POST /manifests 200", "POST /snapshots 201"}));
    const auto upload = [](const std::string& ordinal) {
        return std::pair<const std::string, std::vector<std::string>>{
            "POST /manifests/<id>/entries/" + ordinal + "/upload 200",
            {"POST /manifests/<id>/entries/" + ordinal + "/upload 200", "POST /uploads/tus 201",
             "PATCH /uploads/tus/<id> 204", "POST /manifests/<id>/entries/" + ordinal + "/complete 200"}};
    };
    EXPECT_EQ(found.uploads, (std::map<std::string, std::vector<std::string>>{upload("0"), upload("1")}));
    // The server holds both items and took one freeze request.
    ASSERT_TRUE(f.inProcessPeer());
    EXPECT_EQ(f.inProcessPeer()->heldContent().size(), 2u);
    EXPECT_EQ(f.inProcessPeer()->freezeRequests().size(), 1u);

    // The walk's times are the platform clock's, not the machine's.
    const auto bodies = f.manifestBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].member("walk")->member("started_at")->asString(), RFC3339::string(f.fakes.clock->now()));
    EXPECT_EQ(f.outLines().front(), "Walked 2 items in 1 manifest part(s); 2 sent and verified by the server.");
}

TEST(PassOverFakePlatform, TheDrainSendsWhatTheConditionsHeldBackAndThenAsksForTheFreeze) {
    PassFixture f;
    f.file("Documents/picture.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p'));
    f.fakes.conditions->conditions.onBattery = true;
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    const std::size_t afterPass = f.session->exchanges().size();
    EXPECT_TRUE(f.session->exchangesTo("/tus").empty());
    EXPECT_TRUE(f.session->exchangesTo("/snapshots").empty());

    // A later hour: the drain reads the conditions again through the platform.
    f.fakes.clock->advance(std::chrono::seconds(3600));
    f.fakes.conditions->conditions.onBattery = false;
    drainQueue(f.env, *f.scope);

    const auto exchanges = f.session->exchanges();
    EXPECT_EQ(methodsAndRoutes({exchanges.begin() + static_cast<std::ptrdiff_t>(afterPass), exchanges.end()},
                               f.baseURL()),
              (std::vector<std::string>{
                  "POST /manifests/<id>/entries/0/upload 200",
                  "POST /uploads/tus 201",
                  "PATCH /uploads/tus/<id> 204",
                  "POST /manifests/<id>/entries/0/complete 200",
                  "POST /snapshots 201",
              }));
    EXPECT_EQ(f.events("queue.drained").back(), "queue.drained sent=1 verified=1 withheld=0 waiting=0 released=0");
    EXPECT_EQ(f.inProcessPeer()->heldContent().size(), 1u);
}

// The server verified an item but the queue file refuses to take it (a full
// disk, a broken file): the pass stops before the next upload and says so,
// the item stays queued with its kept session, and the next pass finishes.
TEST(PassOverFakePlatform, AnAnswerTheQueueCannotRecordStopsTheUploadsAndTheNextPassFinishes) {
    PassFixtureOptions options;
    options.uploadsInFlight = 1;  // one upload at a time: "no further upload" is exact
    PassFixture f(options);
    for (const char* name : {"a", "b", "c"}) f.file(std::string("Documents/") + name + ".txt", std::string("item ") + name);
    const auto sql = [&f](const std::string& text) {
        CollectorStore::Lock held(f.env.store->lock());
        StoreTestAccess::db(*f.env.store).exec(text);
    };
    const auto count = [&f](const std::string& text) {
        CollectorStore::Lock held(f.env.store->lock());
        return *StoreTestAccess::db(*f.env.store).query(text, {})[0][0].ifInt();
    };
    const auto uploadsBegun = [&f] {
        std::size_t n = 0;
        for (const auto& exchange : f.session->exchanges())
            if (exchange.url.ends_with("/upload")) ++n;
        return n;
    };
    sql("CREATE TRIGGER refuse_verified BEFORE UPDATE OF state ON entries WHEN NEW.state = 'verified' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");

    EXPECT_EQ(f.pass(), PassOutcome::stopped);
    EXPECT_EQ(f.events("entry.not_recorded").size(), 1u);
    EXPECT_EQ(uploadsBegun(), 1u);
    EXPECT_NE(f.err.str().find("this computer could not record the server's answer for an item in its queue"),
              std::string::npos)
        << f.err.str();
    // Nothing left the queue: the answered item with its session (asked again, it is answered as held).
    EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE state IN ('declared', 'uploaded')"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE state = 'uploaded'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_sessions"), 1);
    EXPECT_TRUE(f.session->exchangesTo("/snapshots").empty());

    sql("DROP TRIGGER refuse_verified");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entries WHERE state IN ('hashed', 'declared', 'uploaded')"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_sessions"), 0);
    EXPECT_EQ(f.inProcessPeer()->heldContent().size(), 3u);
    EXPECT_FALSE(f.session->exchangesTo("/snapshots").empty());
}

}  // namespace
}  // namespace orvo::pass
