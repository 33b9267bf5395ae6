// Manifest sending against the reference server over loopback: the chain of
// sequences and digests across parts and passes, the server's dispositions,
// the uploads it verifies by its own digest, and every way a part can fail.
#include "OrvoCollectorAgent/Pass/ManifestSending.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorAgent/Pass/CollectionPass.h"
#include "OrvoCollectorAgent/Pass/QueueDriver.h"
#include "OrvoCollectorAgent/Runtime/PauseFlags.h"
#include "tests/OrvoCollectorAgent/Pass/PassPeerFixture.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::pass {
namespace {

using namespace orvo::test;

// The signed manifests the server received and answered itself, in order:
// (body, digest). Requests that an injected fault answered are left out.
std::vector<std::pair<JSONValue, std::string>> sentManifests(const PassPeerFixture& f) {
    std::vector<std::pair<JSONValue, std::string>> sent;
    for (const auto& request : f.requests("manifests")) {
        const JSONValue* text = request.member("body_text");
        if (!text || !text->isString() || text->asString().empty()) continue;
        const JSONValue object = JCS::parseText(text->asString());
        sent.emplace_back(*object.member("body"), object.member("digest")->asString());
    }
    return sent;
}

std::int64_t sequenceOf(const JSONValue& body) { return body.member("sequence")->asInt(); }

std::optional<std::string> previousOf(const JSONValue& body) {
    const JSONValue* previous = body.member("previous_digest");
    if (!previous || previous->isNull()) return std::nullopt;
    return previous->asString();
}

std::vector<EntryState> statesOf(const PassPeerFixture& f, const std::vector<ManifestEntry>& entries) {
    std::vector<EntryState> states;
    for (const auto& e : entries) states.push_back(f.env.store->queueItem(e.entryId)->state);
    return states;
}

// Every entry of every walk, walks in the order they began.
std::vector<ManifestEntry> allEntries(const PassPeerFixture& f) {
    std::vector<std::string> walks;
    {
        CollectorStore::Lock held(f.env.store->lock());
        for (const auto& row : StoreTestAccess::db(*f.env.store).query("SELECT walk_id FROM walks ORDER BY started_at, rowid", {}))
            walks.push_back(*row[0].ifText());
    }
    std::vector<ManifestEntry> all;
    for (const auto& walk : walks)
        for (auto& e : f.env.store->walkEntries(walk)) all.push_back(std::move(e));
    return all;
}

TEST(ManifestSendingPeerTest, FirstPassStartsTheChainUploadsWhatIsNeededAndTheSecondPassContinuesIt) {
    PassPeerFixture f;
    const std::string a = "first document\n";
    const std::string b(300 * 1024, 'b');
    f.file("Documents/a.txt", a);
    f.file("Documents/b.txt", b);

    EXPECT_EQ(f.pass(), PassOutcome::finished);
    auto sent = sentManifests(f);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sequenceOf(sent[0].first), 1);
    EXPECT_EQ(previousOf(sent[0].first), std::nullopt);
    EXPECT_EQ(sent[0].first.member("kind")->asString(), "full");
    EXPECT_EQ(f.env.store->chainHead().sequence, 1);
    EXPECT_EQ(f.env.store->chainHead().previousDigest, sent[0].second);
    EXPECT_EQ(f.outLines(), (std::vector<std::string>{
                                "Walked 2 items in 1 manifest part(s); 2 sent and verified by the server.",
                                "Freeze requested: pending_confirmation. 0 items withheld; an attorney at the firm "
                                "confirms the freeze."}));

    // The server holds both under the digests it computed itself.
    EXPECT_EQ(f.requests("upload_begin").size(), 2u);
    for (const auto& content : {a, b}) {
        const HTTPReply object =
            f.server->request("GET", f.server->controlURL() + "/objects/" + StreamingHasher::oneShot(content));
        EXPECT_EQ(object.status, 200) << object.body;
    }
    EXPECT_EQ(f.events("entry.transfer").size(), 2u);
    for (const auto& line : f.events("entry.transfer")) EXPECT_NE(line.find(" verified=1"), std::string::npos) << line;
    EXPECT_EQ(f.events("manifest.accepted").size(), 1u);
    EXPECT_NE(f.events("manifest.accepted")[0].find(" needed=2 held=0"), std::string::npos);
    EXPECT_EQ(f.events("freeze.requested").size(), 1u);
    for (const auto& e : allEntries(f)) EXPECT_EQ(f.env.store->queueItem(e.entryId)->state, EntryState::verified);

    // A second pass, as a new process would make it: the chain goes on from
    // the stored head; content the server holds is not sent again.
    f.out.str("");
    f.file("Documents/c.txt", "a new file\n");
    f.open();
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    sent = sentManifests(f);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sequenceOf(sent[1].first), 2);
    EXPECT_EQ(previousOf(sent[1].first), sent[0].second);
    EXPECT_EQ(f.env.store->chainHead().sequence, 2);
    EXPECT_EQ(f.env.store->chainHead().previousDigest, sent[1].second);
    EXPECT_EQ(f.outLines()[0],
              "Walked 3 items in 1 manifest part(s); 1 sent and verified by the server, 2 already held by the firm.");
    EXPECT_EQ(f.requests("upload_begin").size(), 3u);
    EXPECT_EQ(f.requests("snapshots").size(), 2u);
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

// A completion the server answers with a 409 that says it holds the content
// already is said as held by the firm, not as sent; the progress line counts
// as sent only what the server verified.
TEST(ManifestSendingPeerTest, ACompletionAnsweredAsHeldIsSaidAsHeldAndNotCountedSent) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "first  content");
    f.file("Documents/b.txt", "second content");
    f.file("Documents/c.txt", "third  content");
    std::int64_t sentItems = 0, sentBytes = 0;
    auto progress = std::make_shared<PassProgress>();
    progress->sent = [&](std::int64_t bytes) {
        ++sentItems;
        sentBytes += bytes;
    };
    f.env.progress = progress;
    f.server->injectFault(R"({"route":"upload_complete","status":409,"code":"already_verified","count":2})");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_EQ(f.outLines().at(0),
              "Walked 3 items in 1 manifest part(s); 1 sent and verified by the server, 2 already held by the firm.");
    EXPECT_EQ(sentItems, 1);
    EXPECT_EQ(sentBytes, 14);
    for (const auto& e : allEntries(f)) EXPECT_EQ(f.env.store->queueItem(e.entryId)->state, EntryState::verified);
}

TEST(ManifestSendingPeerTest, AnEmptyNeededFileIsVerifiedWithoutAnyRequestAndCountsAsHeld) {
    PassPeerFixture f;
    f.file("Documents/empty.txt", "");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_TRUE(f.requests("upload_begin").empty());
    EXPECT_TRUE(f.events("entry.transfer").empty());
    EXPECT_EQ(f.outLines(), (std::vector<std::string>{
                                "Walked 1 item in 1 manifest part(s); 0 sent and verified by the server.",
                                "Freeze requested: pending_confirmation. 0 items withheld; an attorney at the firm "
                                "confirms the freeze."}));
    for (const auto& e : allEntries(f)) EXPECT_EQ(f.env.store->queueItem(e.entryId)->state, EntryState::verified);
    // The freeze names the empty item as a member. The reference server counts
    // only items it verified or already held, so its members digest differs
    // on this one check; everything else it found in order.
    for (const auto& request : f.failedRequests()) {
        for (const auto& verdict : request.member("verdicts")->asArray()) {
            if (!verdict.member("ok")->asBool()) {
                EXPECT_EQ(verdict.member("check")->asString(), "members_digest") << f.server->failedRequests();
            }
        }
    }
}

// A needed entry that no longer reads back (undecodable, or not the one the
// part lists) is neither sent nor waiting: it stays queued, and the report
// says so.
TEST(ManifestSendingPeerTest, ANeededEntryThatDoesNotReadBackIsCountedAsLeftQueued) {
    PassPeerFixture f;
    const PartEntryReader read = [](std::span<const std::int64_t> ordinals, const EntryVisit& visit) {
        for (const std::int64_t ordinal : ordinals) {
            if (ordinal == 1) continue;
            visit(ordinal, ManifestEntry(ManifestEntryFields{.entryId = "e" + std::to_string(ordinal),
                                                             .observation = "present",
                                                             .source = {"file", "fs"},
                                                             .locator = "/nowhere",
                                                             .size = 10,
                                                             .sha256 = std::string(64, 'a'),
                                                             .tier = Tier::T1}));
        }
    };
    TransferTally tally;
    // Without a transfer every entry read waits.
    transferNeeded(f.env, nullptr, read, {0, 1, 2}, "m", {Tier::T1}, tally);
    EXPECT_EQ(tally.waiting, 2);
    EXPECT_EQ(tally.leftQueued, 1);
}

TEST(ManifestSendingPeerTest, AWalkOfThreePartsChainsThemAndReleasesStagingPerPart) {
    PassPeerFixture f({.serverConfig = R"({"limits":{"max_manifest_entries":2,"max_manifest_bytes":4194304,)"
                                  R"("max_object_bytes":4294967296,"t1_max_bytes":10485760,"t2_max_bytes":209715200}})"});
    for (int i = 0; i < 5; ++i) f.file("Documents/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));

    EXPECT_EQ(f.pass(), PassOutcome::finished);
    const auto sent = sentManifests(f);
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sequenceOf(sent[i].first), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(previousOf(sent[i].first), i == 0 ? std::nullopt : std::optional(sent[i - 1].second));
        EXPECT_EQ(sent[i].first.member("walk")->member("part")->asInt(), static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(f.events("staging.released"),
              (std::vector<std::string>{"staging.released part=0 files=0", "staging.released part=1 files=0",
                                        "staging.released part=2 files=0"}));
    EXPECT_EQ(f.outLines()[0], "Walked 5 items in 3 manifest part(s); 5 sent and verified by the server.");
    EXPECT_EQ(f.requests("snapshots").size(), 1u);
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

// The walk goes to the store while it is walked (rows are there before the
// last item is listed), and the parts are read back from there: the same
// parts, in the same order, as the builder makes from the whole walk. Empty
// files: the server holds them by their declaration, so nothing is uploaded.
TEST(ManifestSendingPeerTest, AWalkIsStoredAsItIsWalkedAndItsPartsAreReadBackInWalkOrder) {
    PassPeerFixture f({.serverConfig = R"({"limits":{"max_manifest_entries":400,"max_manifest_bytes":4194304,)"
                                  R"("max_object_bytes":4294967296,"t1_max_bytes":10485760,"t2_max_bytes":209715200}})"});
    constexpr int files = 1100;
    for (int i = 0; i < files; ++i)
        f.file("Documents/d" + std::to_string(i % 7) + "/e" + std::to_string(i) + ".txt", "");
    std::int64_t listed = 0;
    std::int64_t rowsBeforeTheLast = -1;
    auto progress = std::make_shared<PassProgress>();
    progress->listed = [&](std::int64_t) {
        if (++listed < files) return;
        CollectorStore::Lock held(f.env.store->lock());
        rowsBeforeTheLast = StoreTestAccess::db(*f.env.store).query("SELECT COUNT(*) FROM entries", {})[0][0].int64Value().value_or(0);
    };
    f.env.progress = progress;

    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_EQ(listed, files);
    EXPECT_GT(rowsBeforeTheLast, 0);
    EXPECT_LT(rowsBeforeTheLast, files);

    ManifestBuilder builder = *f.scope->manifestBuilder;
    builder.deviceID = f.env.deviceID();
    std::vector<std::vector<std::string>> expected;
    for (const auto& part : builder.build(allEntries(f))) {
        auto& ids = expected.emplace_back();
        for (const auto& e : part) ids.push_back(e.entryId);
    }
    std::vector<std::vector<std::string>> sent;
    for (const auto& [body, digest] : sentManifests(f)) {
        auto& ids = sent.emplace_back();
        for (const auto& e : body.member("entries")->asArray()) ids.push_back(e.member("entry_id")->asString());
    }
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(f.outLines().at(0), "Walked 1100 items in 3 manifest part(s); 0 sent and verified by the server.");
    EXPECT_TRUE(f.requests("upload_begin").empty());
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

struct MismatchCase {
    const char* name;
    const char* status;
};

TEST(ManifestSendingPeerTest, AnAnswerThatIsNotAcceptedWithOurDigestLeavesTheChainAndTheEntriesAlone) {
    for (const MismatchCase& c : {MismatchCase{"other digest", "accepted"}, MismatchCase{"other status", "queued"}}) {
        SCOPED_TRACE(c.name);
        PassPeerFixture f;
        f.file("Documents/a.txt", "content");
        f.server->injectFault(std::string(R"({"route":"manifests","status":200,"json":{"manifest_id":"m","digest":")") +
                              std::string(64, '0') + R"(","status":")" + c.status +
                              R"(","dispositions":{"needed":[0],"held":[],"out_of_scope":[],"not_transferable":[]}}})");
        EXPECT_EQ(f.pass(), PassOutcome::stopped);
        EXPECT_EQ(f.events("manifest.mismatch"), std::vector<std::string>{"manifest.mismatch"});
        EXPECT_EQ(StoreTestAccess::metaValue(*f.env.store, "manifest_sequence"), std::nullopt);
        EXPECT_EQ(f.env.store->chainHead().previousDigest, std::nullopt);
        EXPECT_EQ(statesOf(f, allEntries(f)), std::vector<EntryState>{EntryState::hashed});
        EXPECT_TRUE(f.outLines().empty());
        EXPECT_TRUE(f.requests("upload_begin").empty());

        // The next pass sends the unsent walk first, with the sequence that
        // was not accepted, then its own walk.
        EXPECT_EQ(f.pass(), PassOutcome::finished);
        EXPECT_EQ(f.requests("manifests").size(), 3u);
        const auto sent = sentManifests(f);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sequenceOf(sent[0].first), 1);
        EXPECT_EQ(previousOf(sent[0].first), std::nullopt);
        EXPECT_EQ(sequenceOf(sent[1].first), 2);
        EXPECT_EQ(previousOf(sent[1].first), sent[0].second);
        EXPECT_EQ(statesOf(f, allEntries(f)), (std::vector<EntryState>{EntryState::verified, EntryState::verified}));
        EXPECT_EQ(f.requests("snapshots").size(), 2u);
        EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
    }
}

// The server took the part but did not say what it needs: the part is the
// server's (sending it again would repeat part 0 of the walk), so its entries
// wait declared, and the next pass's drain asks for each of them.
TEST(ManifestSendingPeerTest, AnAcceptedPartWithoutDispositionsIsKeptAndTheDrainAsksForItsItems) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "content");
    f.server->configure(R"({"answer_overrides":{"manifests":{"omit":["dispositions"]}}})");
    EXPECT_EQ(f.pass(), PassOutcome::stopped);
    EXPECT_EQ(f.env.store->chainHead().sequence, 1);
    EXPECT_EQ(f.env.store->chainHead().previousDigest, sentManifests(f)[0].second);
    EXPECT_TRUE(f.events("manifest.accepted").empty());
    EXPECT_TRUE(f.events("staging.released").empty());
    EXPECT_TRUE(f.outLines().empty());
    EXPECT_EQ(statesOf(f, allEntries(f)), std::vector<EntryState>{EntryState::declared});

    f.server->configure(R"({"answer_overrides":{}})");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    const auto sent = sentManifests(f);
    // The first walk's part went once; the second pass's own walk follows it in the chain.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sequenceOf(sent[1].first), 2);
    EXPECT_EQ(previousOf(sent[1].first), sent[0].second);
    EXPECT_NE(sent[1].first.member("walk")->member("walk_id")->asString(),
              sent[0].first.member("walk")->member("walk_id")->asString());
    EXPECT_EQ(statesOf(f, allEntries(f)), (std::vector<EntryState>{EntryState::verified, EntryState::verified}));
    EXPECT_EQ(f.requests("snapshots").size(), 2u);
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

TEST(ManifestSendingPeerTest, AnUnreadableSequenceCountsAsZero) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "content");
    StoreTestAccess::setMeta(*f.env.store, "manifest_sequence", "abc");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_EQ(sequenceOf(sentManifests(f).at(0).first), 1);
    EXPECT_EQ(f.env.store->chainHead().sequence, 1);
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

TEST(ManifestSendingPeerTest, AnIdentityMismatchIsThePassOutcomeAndSaysNothingMore) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "content");
    f.server->injectFault(R"({"route":"manifests","status":409,"code":"collector_identity_mismatch"})");
    EXPECT_EQ(f.pass(), PassOutcome::identityMismatch);
    EXPECT_EQ(f.err.str(), "");
    EXPECT_TRUE(f.outLines().empty());
    EXPECT_EQ(f.events("manifest.identity_mismatch"), std::vector<std::string>{"manifest.identity_mismatch"});
    EXPECT_EQ(StoreTestAccess::metaValue(*f.env.store, "manifest_sequence"), std::nullopt);
}

TEST(ManifestSendingPeerTest, RefusalsAndFailuresMapToThePassResult) {
    struct Case {
        const char* name;
        std::string fault;  // empty: the device is revoked at the server
        PassOutcome result;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases{
        {"revoked", "", PassOutcome::revoked, {}},
        {"401 other", R"({"route":"manifests","status":401,"code":"unauthorized"})", PassOutcome::stopped,
         {"manifest.refused status=401 part=0"}},
        {"422", R"({"route":"manifests","status":422,"code":"invalid_manifest"})", PassOutcome::stopped,
         {"manifest.refused status=422 part=0"}},
        {"503", R"({"route":"manifests","status":503,"code":"unavailable"})", PassOutcome::stopped,
         {"manifest.refused status=503 part=0"}},
        {"dropped", R"({"route":"manifests","drop_response":true})", PassOutcome::stopped, {"manifest.unreachable"}},
        {"not json", R"({"route":"manifests","status":200,"text":"<html>","content_type":"text/html"})", PassOutcome::stopped,
         {"manifest.unreachable"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassPeerFixture f;
        f.file("Documents/a.txt", "content");
        if (c.fault.empty())
            f.server->control("POST", "/devices/" + f.deviceID + "/revoke");
        else
            f.server->injectFault(c.fault);
        EXPECT_EQ(f.pass(), c.result);
        std::vector<std::string> log;
        for (const auto& line : f.logSink.lines())
            if (line.rfind("manifest.", 0) == 0) log.push_back(line);
        EXPECT_EQ(log, c.log);
        EXPECT_TRUE(f.outLines().empty());
        EXPECT_EQ(StoreTestAccess::metaValue(*f.env.store, "manifest_sequence"), std::nullopt);
        EXPECT_EQ(statesOf(f, allEntries(f)), std::vector<EntryState>{EntryState::hashed});
    }
}

TEST(ManifestSendingPeerTest, ARunStoppedWhileAPartIsSentSaysItWasStoppedNotThatTheServerFailed) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "content");
    // Ctrl-C arrives as the part goes out: the request ends cancelled.
    f.session->beforeRequest = [&f](const HTTPRequest& request) {
        if (request.url.find("/manifests") != std::string::npos) f.env.cancellation.cancel();
    };
    EXPECT_EQ(f.pass(), PassOutcome::stopped);
    EXPECT_TRUE(f.events("manifest.unreachable").empty());
    EXPECT_NE(f.err.str().find("0 of 1 manifest part(s) of this walk reached the firm's server; the rest was not "
                               "sent because this run was stopped."),
              std::string::npos)
        << f.err.str();
    EXPECT_EQ(f.err.str().find("could not be reached"), std::string::npos) << f.err.str();

    // The next run sends the rest of that walk first, and says what it sent of it.
    f.session->beforeRequest = nullptr;
    f.open();
    f.out.str("");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_EQ(f.outLines().at(0), "The rest of an earlier walk was sent: 1 manifest part(s); 1 sent and verified by "
                                  "the server.");
}

// What a pass says of the items it left queued: the count in words that
// agree with it, why they were not sent, and never "not sent" of an item
// whose content reached the server and whose completion went unanswered.
TEST(ManifestSendingWords, ItemsLeftQueuedAreSaidAsWhatBecameOfThem) {
    struct Case {
        const char* name;
        std::int64_t leftQueued;
        std::int64_t unconfirmed;
        std::optional<std::string> cancelledBecause;
        std::vector<std::string> lines;
    };
    const std::string stopped = "this run was stopped";
    const std::string gaveUp = "this run gave up waiting for the firm's server (--wait)";
    const Case cases[] = {
        {"nothing", 0, 0, std::nullopt, {}},
        {"one stopped", 1, 0, stopped,
         {"1 item was not sent because this run was stopped; it stays queued and is sent on the next run."}},
        {"two stopped", 2, 0, stopped,
         {"2 items were not sent because this run was stopped; they stay queued and are sent on the next run."}},
        {"gave up waiting", 3, 0, gaveUp,
         {"3 items were not sent because this run gave up waiting for the firm's server (--wait); they stay queued "
          "and are sent on the next run."}},
        {"the server failed", 1, 0, std::nullopt,
         {"1 item could not be sent this time (the firm's server could not be reached, did not answer or asked to "
          "try later); it stays queued and is sent on the next run."}},
        // The program says those of a stopped run when it ends.
        {"stopped, the only one unconfirmed", 1, 1, stopped, {}},
        {"stopped, one of three unconfirmed", 3, 1, stopped,
         {"2 items were not sent because this run was stopped; they stay queued and are sent on the next run."}},
        {"the server failed, one unconfirmed", 2, 1, std::nullopt,
         {"1 item could not be sent this time (the firm's server could not be reached, did not answer or asked to "
          "try later); it stays queued and is sent on the next run.",
          "The firm's server had not confirmed 1 item sent to it (it could not be reached, did not answer or asked "
          "to try later); the next run asks again."}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(leftQueuedLines(c.leftQueued, c.unconfirmed, c.cancelledBecause), c.lines) << c.name;
}

// A run cut short while it uploads says why, by what cut it short: told to
// stop, or giving up waiting for the server after --wait.
TEST(ManifestSendingPeerTest, ARunCutShortWhileUploadingSaysWhyItsItemsWereNotSent) {
    struct Case {
        const char* name;
        int files;
        bool gaveUp;
        std::string line;
    };
    const Case cases[] = {
        {"stopped, one item", 1, false,
         "1 item was not sent because this run was stopped; it stays queued and is sent on the next run.\n"},
        {"gave up waiting, two items", 2, true,
         "2 items were not sent because this run gave up waiting for the firm's server (--wait); they stay queued and "
         "are sent on the next run.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassPeerFixture f;
        for (int i = 0; i < c.files; ++i) f.file("Documents/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
        f.env.gaveUpWaiting = [gaveUp = c.gaveUp] { return gaveUp; };
        // Cut short as the first upload begins.
        f.session->beforeRequest = [&f](const HTTPRequest& request) {
            if (request.url.ends_with("/upload")) f.env.cancellation.cancel();
        };
        f.pass();
        EXPECT_EQ(f.report.leftQueued, c.files);
        EXPECT_NE(f.err.str().find(c.line), std::string::npos) << f.err.str();
    }
}

// The firm revokes this computer while the pass sends: learnt while a chunk
// goes out (the agent's heartbeat then flags it and cuts every transfer off),
// or from the freeze request's answer. The pass ends in the revocation and
// says nothing more of the walk, least of all that a next run sends it.
TEST(ManifestSendingPeerTest, ARevocationLearntWhileSendingEndsThePassWithoutAWordOfANextRun) {
    // Learnt at the freeze request, the walk's summary was said before.
    const std::vector<std::pair<std::string, std::size_t>> cases{{"during an upload", 0},
                                                                 {"at the freeze request", 1}};
    for (const auto& [c, linesSaid] : cases) {
        SCOPED_TRACE(c);
        PassPeerFixture f;
        f.file("Documents/a.txt", "content");
        if (c == "during an upload") {
            f.session->beforeRequest = [&f](const HTTPRequest& request) {
                if (request.method != "PATCH") return;
                f.env.store->markRevoked();
                f.env.cancellation.cancel();
            };
        } else {
            f.server->injectFault(R"({"route":"snapshots","status":401,"code":"device_revoked"})");
        }
        EXPECT_EQ(f.pass(), PassOutcome::revoked);
        EXPECT_EQ(f.outLines().size(), linesSaid) << f.out.str();
        EXPECT_EQ(f.err.str(), "");
        EXPECT_TRUE(f.events("freeze.requested").empty());
    }
}

TEST(ManifestSendingPeerTest, DispositionsSettleTheEntriesAndOrdinalsOutsideThePartAreIgnored) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "held content");
    f.file("Documents/b.txt", "out of scope");
    f.file("Documents/c.txt", "not transferable");
    f.file("Documents/d.txt", "needed content");
    // Entries are listed in byte order of their paths: a, b, c, d.
    // The server's real answer with these dispositions in place of its own.
    f.server->configure(R"({"answer_overrides":{"manifests":{"set":{"dispositions":{"needed":[3,-1,9],"held":[0],)"
                        R"("out_of_scope":[1,4],"not_transferable":[2]}}}}})");
    EXPECT_EQ(f.pass(), PassOutcome::finished);
    const auto entries = allEntries(f);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(statesOf(f, entries), (std::vector<EntryState>{EntryState::verified, EntryState::notFrozen,
                                                             EntryState::notFrozen, EntryState::verified}));
    EXPECT_EQ(f.env.store->queueItem(entries[1].entryId)->reason, NotFrozenReason::outOfScope);
    EXPECT_EQ(f.env.store->queueItem(entries[2].entryId)->reason, NotFrozenReason::notTransferable);
    EXPECT_EQ(f.requests("upload_begin").size(), 1u);
    // The held entry is not counted as sent, and is said apart.
    EXPECT_EQ(f.outLines()[0],
              "Walked 4 items in 1 manifest part(s); 1 sent and verified by the server, 1 already held by the firm.");
    EXPECT_NE(f.events("manifest.accepted")[0].find(" needed=3 held=1"), std::string::npos);
}

TEST(ManifestSendingPeerTest, ANeededEntryOfADisallowedTierWaitsAndNoFreezeIsAskedUntilADrainSendsIt) {
    PassPeerFixture f;
    f.file("Documents/a.txt", "text");
    f.file("Documents/picture.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, 'p'));
    f.conditions->conditions.onBattery = true;  // the default policy lets only T1 move on battery

    EXPECT_EQ(f.pass(), PassOutcome::finished);
    EXPECT_EQ(f.outLines(),
              (std::vector<std::string>{"Walked 2 items in 1 manifest part(s); 1 sent and verified by the server.",
                                        "1 needed item waits for power, network or temperature to allow their tier; "
                                        "no freeze was requested yet."}));
    EXPECT_TRUE(f.requests("snapshots").empty());
    EXPECT_EQ(f.requests("upload_begin").size(), 1u);

    // On battery the drain leaves it; on mains it goes, and the freeze follows.
    f.out.str("");
    drainQueue(f.env, *f.scope);
    EXPECT_EQ(f.events("queue.drained"),
              std::vector<std::string>{"queue.drained sent=0 verified=0 withheld=0 waiting=1 released=0"});
    EXPECT_TRUE(f.requests("snapshots").empty());
    f.conditions->conditions.onBattery = false;
    drainQueue(f.env, *f.scope);
    EXPECT_EQ(f.events("queue.drained").back(), "queue.drained sent=1 verified=1 withheld=0 waiting=0 released=0");
    EXPECT_EQ(f.requests("snapshots").size(), 1u);
    EXPECT_EQ(f.outLines(), std::vector<std::string>{"Freeze requested: pending_confirmation. 0 items withheld; an "
                                                     "attorney at the firm confirms the freeze."});
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}


// The firm's scope command heard after a walk of three parts is complete:
// before its first part or between its parts. What the walk has not sent was
// listed under the scope the firm replaced and is never sent, not in this
// pass nor once the command is taken; the next walk lists the items anew
// and its parts go on from the chain the server holds.
TEST(ManifestSendingPeerTest, AWalkNotAllSentWhenTheFirmsScopeCommandIsHeardSendsNoMoreOfIt) {
    struct Case {
        const char* name;
        bool beforeFirstPart;  // otherwise once its first part is accepted
        std::size_t sentBefore;  // parts of the walk the server took before the command
    };
    for (const Case& c : {Case{"before its first part", true, 0}, Case{"between its parts", false, 1}}) {
        SCOPED_TRACE(c.name);
        PassPeerFixture f({.serverConfig = R"({"limits":{"max_manifest_entries":2,"max_manifest_bytes":4194304,)"
                                      R"("max_object_bytes":4294967296,"t1_max_bytes":10485760,"t2_max_bytes":209715200}})"});
        for (int i = 0; i < 5; ++i) f.file("Documents/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
        // As the heartbeat hears it: the command kept in the queue, then the pass told.
        const auto hear = [&f] {
            f.env.store->enqueueAction("c-scope", "scope", std::nullopt, RFC3339::now());
            f.env.scopeChange.announce();
        };
        if (!c.beforeFirstPart) {
            auto progress = std::make_shared<PassProgress>();
            progress->needed = [&](std::int64_t, std::int64_t) {
                if (!f.env.scopeChange.announced()) hear();
            };
            f.env.progress = progress;
        }
        const WalkOutcome walk = runWalk(f.env, f.scope->plan, f.scope->selectedSources, "full", std::nullopt, true,
                                         scopeKinds(*f.scope));
        if (c.beforeFirstPart) {
            hear();
            // Set aside with the command's own write, before any pass looks.
            EXPECT_TRUE(f.env.store->walkSetAside(walk.walkID));
        }
        EXPECT_EQ(sendManifest(f.env, *f.scope, f.report, walk.walkID, PauseFlags{}, std::nullopt, std::nullopt),
                  PassOutcome::stopped);
        f.env.progress.reset();
        auto sent = sentManifests(f);
        ASSERT_EQ(sent.size(), c.sentBefore);
        EXPECT_NE(f.err.str().find(std::to_string(c.sentBefore) +
                                   " of 3 manifest part(s) of this walk reached the firm's server; the rest was not "
                                   "sent because the firm sent a new scope. It is never sent"),
                  std::string::npos)
            << f.err.str();

        // The command taken (the scope in force is the one set up here).
        f.env.scopeChange.take();
        f.env.store->removeAction("c-scope");
        EXPECT_EQ(f.pass(), PassOutcome::finished) << f.err.str();
        sent = sentManifests(f);
        ASSERT_EQ(sent.size(), c.sentBefore + 3);
        std::set<std::string> listed;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const JSONValue& body = sent[i].first;
            EXPECT_EQ(sequenceOf(body), static_cast<std::int64_t>(i + 1));
            EXPECT_EQ(previousOf(body), i == 0 ? std::nullopt : std::optional(sent[i - 1].second));
            if (i < c.sentBefore) continue;
            EXPECT_NE(body.member("walk")->member("walk_id")->asString(), walk.walkID);
            for (const auto& e : body.member("entries")->asArray()) listed.insert(e.member("locator")->asString());
        }
        EXPECT_EQ(listed.size(), 5u);
        EXPECT_FALSE(f.err.str().find("earlier walk") != std::string::npos) << f.err.str();
        EXPECT_EQ(f.env.store->walksNotFrozenCount(), 0);
        EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
    }
}

// The firm's scope command heard while a walk's needed uploads go out, its
// manifest accepted: no upload begins after it, not in the pass nor in the
// queue's drain once the command is taken. The next walk, under a scope that
// keeps some of those files, uploads those it keeps that the server still
// needs, and only those.
TEST(ManifestSendingPeerTest, UploadsOwedWhenTheFirmsScopeCommandIsHeardAreNeverSent) {
    PassPeerFixture f({.serverConfig = R"({"scope": {"version": 1, "document": {"version": 1, "sources": [
        {"provider": "fs", "roots": ["~/Documents"]}]}}})",
                       .uploadsInFlight = 1});
    std::map<std::string, bool> kept;  // content: kept by the next scope
    for (const std::string folder : {"keep", "drop"})
        for (int i = 0; i < 2; ++i) {
            const std::string content = folder + " file " + std::to_string(i);
            f.file("Documents/" + folder + "/f" + std::to_string(i) + ".txt", content);
            kept[content] = folder == "keep";
        }
    const auto held = [&f, &kept] {
        std::set<std::string> found;
        for (const auto& [content, keep] : kept)
            if (f.server->request("GET", f.server->controlURL() + "/objects/" + StreamingHasher::oneShot(content))
                    .status == 200)
                found.insert(content);
        return found;
    };
    auto progress = std::make_shared<PassProgress>();
    progress->sent = [&f](std::int64_t) {
        // As the heartbeat hears it: the command kept in the queue, then the pass told.
        if (f.env.scopeChange.announced()) return;
        f.env.store->enqueueAction("c-scope", "scope", std::nullopt, RFC3339::now());
        f.env.scopeChange.announce();
    };
    f.env.progress = progress;
    EXPECT_EQ(f.pass(), PassOutcome::finished) << f.err.str();
    f.env.progress.reset();
    EXPECT_NE(f.err.str().find("3 items were not sent because the firm sent a new scope, and never will be"),
              std::string::npos)
        << f.err.str();
    ASSERT_EQ(f.requests("manifests").size(), 1u);
    ASSERT_EQ(f.requests("upload_begin").size(), 1u);
    const std::set<std::string> before = held();
    ASSERT_EQ(before.size(), 1u);

    // The command taken: the queue's drain sends nothing the old walk owes.
    f.env.scopeChange.take();
    f.env.store->removeAction("c-scope");
    drainQueue(f.env, *f.scope);
    EXPECT_EQ(f.requests("upload_begin").size(), 1u);
    EXPECT_EQ(held(), before);

    // The firm's new scope keeps one folder of the two.
    f.server->configure(R"({"scope": {"version": 2, "document": {"version": 2, "sources": [
        {"provider": "fs", "roots": ["~/Documents/keep"]}]}}})");
    const ScopeStateResponse state = f.env.client->fetchScope();
    f.block = state.pending ? *state.pending : *state.effective;
    ASSERT_EQ(f.block.version, 2);
    f.env.client->acknowledgeScope(f.deviceID, f.block, *f.env.signer());
    f.setUpScope();
    EXPECT_EQ(f.pass(), PassOutcome::finished) << f.err.str();
    std::set<std::string> expected = before;
    for (const auto& [content, keep] : kept)
        if (keep) expected.insert(content);
    EXPECT_EQ(held(), expected);
    EXPECT_EQ(f.requests("upload_begin").size(), 1u + (expected.size() - before.size()));
    EXPECT_TRUE(f.failedRequests().empty()) << f.server->failedRequests();
}

}  // namespace
}  // namespace orvo::pass
