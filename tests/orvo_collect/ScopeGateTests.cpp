#include "orvo_collect/ScopeGate.h"

#include "Platform/Linux/EvolutionDataServer.h"

#include <gtest/gtest.h>

#include "tests/orvo_collect/CollectorHarness.h"

namespace orvo::collect {
namespace {

using harness::CollectorHarness;
using harness::contains;
using harness::digestOf;
using harness::failure;
using harness::firstToken;
using harness::linkFor;
using harness::Outcome;
using harness::scopeDocumentText;

const std::string notAccepted = "scope not accepted; nothing was walked";
const std::string mismatch = "the scope document does not match its digest; nothing was walked";
const std::string prompt = "Type ACCEPT to allow this collection, anything else to stop: ";

ScopeDocument documentOf(const std::string& text) { return ScopeDocument(JCS::parseText(text)); }

// A kind whose store is absent on this computer is marked, not promised.
TEST(ScopeText, MarksTheKindsNotFoundOnThisComputer) {
    const std::string digest(64, 'b');
    EXPECT_EQ(scopeText(documentOf(R"({"sources":[{"provider":"contacts"},{"provider":"eventkit"},)"
                                   R"({"provider":"photokit"},{"provider":"notes"}]})"),
                        2, digest, {"photokit", "contacts", "notes", "imessage"}),
              "The firm asks to collect, under scope version 2:\n"
              "  - your Photos library (originals, and a Live Photo's video) (not found on this computer)\n"
              "  - your Contacts (not found on this computer)\n"
              "  - your Calendar events\n"
              "  - your Notes (and the Notes database as stored) (not found on this computer)\n"
              "  - dated from any date to today\n"
              "Never collected, whatever the scope says: this collector's own files, the operating system and apps,\n"
              "other people's accounts, keychains, password managers, cryptocurrency wallets and private keys.\n"
              "Scope digest: " +
                  digest + "\n");
}

// A kind that this run's sources leave out is marked, not promised: folders
// too, when files are left out.
TEST(ScopeText, MarksTheKindsThisRunDoesNotCollect) {
    const std::string digest(64, 'c');
    EXPECT_EQ(scopeText(documentOf(R"({"sources":[{"provider":"fs","roots":["~/Documents"]},{"provider":"contacts"},)"
                                   R"({"provider":"imessage"},{"provider":"eventkit"}]})"),
                        4, digest, {"imessage"}, {"fs", "imessage", "contacts", "photokit"}),
              "The firm asks to collect, under scope version 4:\n"
              "  - files in ~/Documents (not collected by this run; add it with --sources)\n"
              "  - your Messages (texts and their attachments) (not found on this computer) (not collected by this "
              "run; add it with --sources)\n"
              "  - your Contacts (not collected by this run; add it with --sources)\n"
              "  - your Calendar events\n"
              "  - dated from any date to today\n"
              "Never collected, whatever the scope says: this collector's own files, the operating system and apps,\n"
              "other people's accounts, keychains, password managers, cryptocurrency wallets and private keys.\n"
              "Scope digest: " +
                  digest + "\n");
}

TEST(ScopeText, ListsRootsProvidersDatesAndTheDigest) {
    const std::string digest(64, 'a');
    EXPECT_EQ(scopeText(documentOf(R"({"sources":[{"provider":"fs","roots":["~/Documents"]},{"provider":"contacts"}],)"
                                   R"("date_range":{"start":"2023-01-01"}})"),
                        3, digest),
              "The firm asks to collect, under scope version 3:\n"
              "  - files in ~/Documents\n"
              "  - your Contacts\n"
              "  - dated from 2023-01-01 to today\n"
              "Never collected, whatever the scope says: this collector's own files, the operating system and apps,\n"
              "other people's accounts, keychains, password managers, cryptocurrency wallets and private keys.\n"
              "Scope digest: " +
                  digest + "\n");
    // Every provider, named in any order, comes out in the fixed order; file
    // roots come out as written, in document order, repeats kept.
    EXPECT_EQ(scopeText(documentOf(R"({"sources":[{"provider":"whatsapp_export"},{"provider":"notes"},)"
                                   R"({"provider":"fs","roots":["/Volumes/Work","~"]},{"provider":"eventkit"},)"
                                   R"({"provider":"photokit"},{"provider":"apple_mail"},{"provider":"imessage"},)"
                                   R"({"provider":"fs","roots":["~"]},{"provider":"unknown"},{"provider":"contacts"}],)"
                                   R"("date_range":{"start":"2020-01-01","end":"2020-12-31"}})"),
                        12, digest),
              "The firm asks to collect, under scope version 12:\n"
              "  - files in /Volumes/Work\n"
              "  - files in ~\n"
              "  - files in ~\n"
              "  - your Messages (texts and their attachments)\n"
              "  - your mail messages and their attachments\n"
              "  - your Photos library (originals, and a Live Photo's video)\n"
              "  - your Contacts\n"
              "  - your Calendar events\n"
              "  - your Notes (and the Notes database as stored)\n"
              "  - WhatsApp chat exports you drop in or name\n"
              "  - dated from 2020-01-01 to 2020-12-31\n"
              "Never collected, whatever the scope says: this collector's own files, the operating system and apps,\n"
              "other people's accounts, keychains, password managers, cryptocurrency wallets and private keys.\n"
              "Scope digest: " +
                  digest + "\n");
    const std::string bare = scopeText(documentOf(R"({"sources":[]})"), 1, digest);
    EXPECT_TRUE(bare.starts_with("The firm asks to collect, under scope version 1:\n  - dated from any date to today\n"))
        << bare;
}

// An enrolled device whose scope has not been accepted yet (the enrolling
// run stopped at the prompt).
class ScopeGate : public ::testing::Test {
protected:
    void SetUp() override {
        const Outcome o = h.run({"--enroll", linkFor(firstToken)});
        ASSERT_EQ(o.code, 3) << o.err;
        ASSERT_EQ(o.out, shown(1, scopeDocumentText) + prompt);
        ASSERT_FALSE(h.acceptedDigest());
    }

    // The harness's scope names Contacts: found only where an Evolution Data
    // Server answers, and not collected by a run that collects files only.
    static std::string shown(std::int64_t version, const std::string& document) {
        std::vector<std::string> notFound;
        if (!EvolutionDataServer::available(std::chrono::seconds(15))) notFound.emplace_back("contacts");
        return scopeText(documentOf(document), version, digestOf(document), notFound, {"contacts"});
    }

    // Makes the scope answer carry this effective block.
    void answerEffective(const std::string& blockJSON) {
        h.server().configure(R"({"answer_overrides":{"scope":{"set":{"effective":)" + blockJSON + "}}}}");
    }
    static std::string block(const std::string& document, const std::string& digest, const std::string& requiresAck) {
        std::string text = R"({"version":1,"digest":")" + digest + R"(","document":)" + document;
        if (!requiresAck.empty()) text += R"(,"requires_ack":)" + requiresAck;
        return text + "}";
    }

    CollectorHarness h;
    const std::string digest = digestOf(scopeDocumentText);
};

// What the custodian types at the prompt; only the exact word accepts.
TEST_F(ScopeGate, TypedAnswers) {
    struct Row {
        std::string input;
        int code;
    };
    const std::vector<Row> rows{
        {"", 3}, {"\n", 3}, {"accept\n", 3}, {" ACCEPT\n", 3}, {"ACCEPT \n", 3}, {"ACCEPTED\n", 3}, {"ACCEPT\n", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("typed: " + row.input);
        const std::size_t acks = h.requests("scope_ack");
        const Outcome o = h.run({}, row.input);
        EXPECT_EQ(o.code, row.code) << o.err;
        // An accepted scope is walked: the pass reports after the prompt.
        if (row.code == 3)
            EXPECT_EQ(o.out, shown(1, scopeDocumentText) + prompt);
        else
            EXPECT_TRUE(o.out.starts_with(shown(1, scopeDocumentText) + prompt + "Walked ")) << o.out;
        if (row.code == 3) {
            EXPECT_TRUE(o.err.ends_with(failure(notAccepted))) << o.err;
            EXPECT_FALSE(h.acceptedDigest());
            EXPECT_EQ(h.requests("scope_ack"), acks);
        } else {
            EXPECT_EQ(h.acceptedDigest(), digest);
            EXPECT_EQ(h.requests("scope_ack"), acks + 1);
        }
    }
    // Every request the gate sent passed the server's own checks.
    EXPECT_TRUE(readResponseJSON(h.server().failedRequests()).member("requests")->asArray().empty())
        << h.server().failedRequests();
}

TEST_F(ScopeGate, DigestGivenOnTheCommandLine) {
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& refused : {digest + " ", " " + digest, std::string(64, '0'), std::string()}) {
        SCOPED_TRACE(refused);
        const Outcome o = h.run({"--ack-scope-digest", refused});
        EXPECT_EQ(o.code, 3);
        EXPECT_EQ(o.out, shown(1, scopeDocumentText));  // no prompt
        EXPECT_TRUE(o.err.ends_with(failure(notAccepted))) << o.err;
        EXPECT_FALSE(h.acceptedDigest());
    }
    EXPECT_EQ(h.requests("scope_ack"), 0u);
    const Outcome o = h.run({"--ack-scope-digest", upper});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with(shown(1, scopeDocumentText) + "Walked ")) << o.out;
    EXPECT_EQ(h.acceptedDigest(), digest);
    EXPECT_EQ(h.requests("scope_ack"), 1u);
}

// A pending version is shown, checked and acknowledged in place of the one in force.
TEST_F(ScopeGate, APendingScopeComesFirst) {
    const std::string pending = R"({"version":2,"sources":[{"provider":"fs","roots":["~/Desktop"]}],"excludes":[]})";
    h.server().configure(R"({"pending_scope":{"version":2,"document":)" + pending + "}}");
    // The effective digest does not accept the pending scope, which the
    // queue then records as waiting for the custodian.
    EXPECT_EQ(h.run({"--ack-scope-digest", digest}).code, 3);
    EXPECT_EQ(CollectorStore(h.queuePath()).scopeAwaiting(), (ScopeAwaiting{2, digestOf(pending)}));
    const Outcome o = h.run({"--ack-scope-digest", digestOf(pending)});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with(shown(2, pending) + "Walked ")) << o.out;
    EXPECT_EQ(h.acceptedDigest(), digestOf(pending));
    EXPECT_FALSE(CollectorStore(h.queuePath()).scopeAwaiting());
    const JSONValue acks = readResponseJSON(h.server().recordedRequests("scope_ack"));
    ASSERT_EQ(acks.member("requests")->asArray().size(), 1u);
    EXPECT_TRUE(acks.member("requests")->asArray()[0].member("path")->asString().ends_with("/scope/2/ack"));
}

// The digest of another version of the firm's scope (the one in force while
// a newer waits, or a newer one the firm replaced since) is refused in words
// that name its version and the one the firm asks for now.
TEST_F(ScopeGate, ADigestOfAnotherVersionNamesItsVersion) {
    const auto documentOf = [](int version) {
        return R"({"version":)" + std::to_string(version) + R"(,"sources":[{"provider":"fs","roots":["~/V)" +
               std::to_string(version) + R"("]}],"excludes":[]})";
    };
    const auto refusal = [&](int given, int asked) {
        return failure("scope not accepted: that digest is of version " + std::to_string(given) +
                       "; the firm now asks for version " + std::to_string(asked) + " (scope digest " +
                       digestOf(documentOf(asked)) + "); nothing was walked");
    };
    h.server().configure(R"({"pending_scope":{"version":2,"document":)" + documentOf(2) + "}}");
    const Outcome inForce = h.run({"--ack-scope-digest", digest});
    EXPECT_EQ(inForce.code, 3);
    EXPECT_TRUE(inForce.err.ends_with(refusal(1, 2))) << inForce.err;
    h.server().configure(R"({"pending_scope":{"version":3,"document":)" + documentOf(3) + "}}");
    const Outcome replaced = h.run({"--ack-scope-digest", digestOf(documentOf(2))});
    EXPECT_EQ(replaced.code, 3);
    EXPECT_TRUE(replaced.err.ends_with(refusal(2, 3))) << replaced.err;
    EXPECT_FALSE(h.acceptedDigest());
    EXPECT_EQ(h.requests("scope_ack"), 0u);
}

// A document that is not the one its digest names, or no document at all,
// is refused before anything is shown.
TEST_F(ScopeGate, ADocumentThatDoesNotMatchItsDigest) {
    const std::string tampered = R"({"version":1,"sources":[{"provider":"fs","roots":["~"]},{"provider":"contacts"}],)"
                                 R"("excludes":[],"date_range":{"start":"2021-01-01"}})";
    const std::vector<std::string> answers{
        R"({"answer_overrides":{"scope":{"set":{"effective":)" + block(tampered, digest, "true") + "}}}}",
        R"({"answer_overrides":{"scope":{"set":{"effective":)" + block(scopeDocumentText, digest.substr(0, 63) + "A", "true") + "}}}}",
        R"({"answer_overrides":{"scope":{"set":{"effective":{"version":1,"digest":")" + digest + R"("}}}}})",
        R"({"answer_overrides":{"scope":{"omit":["effective"]}}})",
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        h.server().configure(answer);
        const Outcome o = h.run({"--ack-scope-digest", digest}, "ACCEPT\n");
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(o.err.ends_with(failure(mismatch))) << o.err;
    }
    EXPECT_EQ(h.requests("scope_ack"), 0u);
    EXPECT_FALSE(h.acceptedDigest());
}

// Whether the custodian is asked: the server's requires_ack, and whether
// this device already accepted this very digest. A scope never accepted
// here is always asked for.
TEST_F(ScopeGate, WhenTheCustodianIsAsked) {
    struct Row {
        std::string requiresAck;  // "true", "false" or "" (absent)
        bool stored;
        bool asked;
    };
    // The acceptance is planted in the queue, so the server never heard of it;
    // the passes that follow the gate must still get through.
    h.server().configure(R"({"require_scope_ack":false})");
    const std::vector<Row> rows{
        {"false", false, true}, {"", false, true}, {"true", false, true},
        {"false", true, false}, {"", true, false}, {"true", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("requires_ack " + (row.requiresAck.empty() ? "absent" : row.requiresAck) +
                     (row.stored ? ", accepted before" : ", never accepted"));
        h.setAcceptedDigest(row.stored ? std::optional(digest) : std::nullopt);
        answerEffective(block(scopeDocumentText, digest, row.requiresAck));
        const std::size_t acks = h.requests("scope_ack");
        const Outcome o = h.run({});  // nothing typed
        if (row.asked) {
            EXPECT_EQ(o.code, 3);
            EXPECT_EQ(o.out, shown(1, scopeDocumentText) + prompt);
        } else {
            EXPECT_EQ(o.code, 0) << o.err;
            // Nothing shown: the pass's own lines come first.
            EXPECT_TRUE(o.out.starts_with("Walked ")) << o.out;
        }
        EXPECT_EQ(h.requests("scope_ack"), acks);
        EXPECT_EQ(h.acceptedDigest(), row.stored ? std::optional(digest) : std::nullopt);
    }
    // Another digest stored is no acceptance of this one.
    h.setAcceptedDigest(std::string(64, 'b'));
    answerEffective(block(scopeDocumentText, digest, "false"));
    EXPECT_EQ(h.run({}).code, 3);
}

// The agent never asks: it waits, saying so, for an acceptance in either
// program until it is told to stop.
TEST_F(ScopeGate, TheAgentWaitsForTheApplication) {
    CollectorStore(h.queuePath()).clearScopeAwaiting();  // as the enrolling run left it
    const Outcome o =
        h.runBareUntilWaiting({"--root", h.home(), "--fixture", "--server", h.server().baseURL(), "--agent"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(contains(o.err, "scope.awaiting_ack version=1\n")) << o.err;
    EXPECT_TRUE(contains(o.err, "orvo-collect: the firm's scope (version 1) waits for your acceptance")) << o.err;
    EXPECT_TRUE(contains(o.err, "agent.stopped")) << o.err;
    EXPECT_FALSE(contains(o.err, "walk.")) << o.err;
    EXPECT_FALSE(h.acceptedDigest());
    // The queue says it waits, for status, the application and the heartbeat.
    EXPECT_EQ(CollectorStore(h.queuePath()).scopeAwaiting(), (ScopeAwaiting{1, digest}));
    EXPECT_EQ(h.requests("scope_ack"), 0u);
    // Not even a digest on the command line accepts for it.
    EXPECT_EQ(h.runBareUntilWaiting({"--root", h.home(), "--fixture", "--server", h.server().baseURL(),
                                        "--agent", "--ack-scope-digest", digest})
                  .code, 0);
    EXPECT_FALSE(h.acceptedDigest());
}

// The acceptance counts only once the server took it.
TEST_F(ScopeGate, AnAcknowledgementTheServerRefusesStoresNothing) {
    for (const char* fault : {R"({"route":"scope_ack","status":409,"code":"scope_digest_mismatch"})",
                              R"({"route":"scope_ack","status":401,"code":"device_revoked"})"}) {
        SCOPED_TRACE(fault);
        h.server().injectFault(fault);
        const Outcome o = h.run({"--ack-scope-digest", digest});
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, shown(1, scopeDocumentText));
        EXPECT_TRUE(o.err.ends_with(failure("the server did not take the scope acceptance; nothing was walked"))) << o.err;
        EXPECT_FALSE(h.acceptedDigest());
    }
}

TEST_F(ScopeGate, AScopeThatCannotBeFetched) {
    h.server().injectFault(R"({"route":"scope","status":403,"code":"forbidden"})");
    const Outcome o = h.run({"--ack-scope-digest", digest});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.ends_with(failure("could not fetch the scope"))) << o.err;
}

// A device the firm revoked while nothing ran learns it from the scope fetch:
// the run wipes as a pass would and ends with 0, the agent too, so a service
// manager does not start it again and again.
TEST_F(ScopeGate, ARevokedDeviceWipesAtTheScopeFetchAndEndsWithZero) {
    h.server().injectFault(R"({"route":"scope","status":401,"code":"device_revoked"})");
    const Outcome o = h.run({"--agent"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(contains(o.out, "collector was revoked by the firm")) << o.out;
    EXPECT_TRUE(contains(o.err, "revoke.wiped ")) << o.err;
    EXPECT_FALSE(std::filesystem::exists(h.queuePath()));
}

}  // namespace
}  // namespace orvo::collect
