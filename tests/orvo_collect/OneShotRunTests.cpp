// A one-shot run (runOneShot) over the reference server: how the outcome of
// its pass ends the program.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "OrvoCollectorKit/Wire/JCS.h"
#include "orvo_collect/CollectorExit.h"
#include "orvo_collect/EventRecords.h"
#include "orvo_collect/RunSetup.h"
#include "orvo_collect/StopSignals.h"
#include "tests/orvo_collect/CollectorHarness.h"
#include "tests/orvo_collect/RunFixture.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::collect {
namespace {

using test::RunFixture;

TEST(OneShotRun, AnIdentityMismatchEndsTheProgramWithOne) {
    RunFixture f;
    f.file("Documents/a.txt", "content");
    f.server->injectFault(R"({"route":"manifests","status":409,"code":"collector_identity_mismatch"})");
    try {
        runOneShot(*f.run);
        FAIL() << "the run returned";
    } catch (const CollectorExit& exit) {
        EXPECT_EQ(exit.code(), 1);
    }
    EXPECT_EQ(f.err.str(),
              "orvo-collect: this computer's home folder or account is not the one it enrolled with; nothing more was "
              "sent. Ask the firm to revoke this device and enroll again.\n");
    EXPECT_EQ(f.events("manifest.identity_mismatch"), std::vector<std::string>{"manifest.identity_mismatch"});
    EXPECT_EQ(StoreTestAccess::metaValue(*f.run->env.store, "manifest_sequence"), std::nullopt);
}


// Everything the walk left out is said after its walk line, whether or not it
// was declared (an item too large, a kind with no store here), and status
// names the missing kinds afterwards without being told the sources.
TEST(OneShotRun, ThePassSaysWhatItLeftOutAndStatusNamesTheMissingKinds) {
    harness::CollectorHarness h;
    const std::string scope =
        R"({"version":1,"sources":[{"provider":"fs","roots":["~/Documents"]},{"provider":"contacts"},)"
        R"({"provider":"imessage"}],"excludes":[],"date_range":{"start":"2021-01-01"}})";
    h.server().configure(R"({"limits":{"max_object_bytes":1048576}})");
    h.setScope(scope);
    {
        std::ofstream big(h.home() + "/Documents/big.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        big << block << block;
    }
    const harness::Outcome o = h.run({"--sources", "files,contacts,messages", "--enroll",
                                      harness::linkFor(harness::firstToken), "--ack-scope-digest",
                                      harness::digestOf(scope)});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const std::size_t walked = o.out.find("Walked ");
    ASSERT_NE(walked, std::string::npos) << o.out;
    const std::string after = o.out.substr(walked);
    const std::size_t tooLarge = after.find("\nLeft out, too large for the firm's limits: " + h.home() +
                                            "/Documents/big.bin.\n");
    const std::size_t notFound = after.find("\nNot collected (not found on this computer): messages, contacts\n");
    EXPECT_NE(tooLarge, std::string::npos) << o.out;
    EXPECT_NE(notFound, std::string::npos) << o.out;
    // Said once, before the freeze's line.
    EXPECT_EQ(after.find("Left out, too large"), after.rfind("Left out, too large")) << o.out;
    EXPECT_LT(notFound, after.find("Freeze requested: ")) << o.out;

    const harness::Outcome status = h.runBare({"status", "--root", h.home(), "--fixture"});
    EXPECT_TRUE(harness::contains(status.out, "\nNot found on this computer: messages, contacts\n")) << status.out;
}

// Mail and contacts selected with neither store on this computer: each is
// said as not found in the scope text, after the walk and by status, and the
// firm gets each one's refused entry, as for every kind with no store here.
TEST(OneShotRun, MailAndContactsWithNoStoreHereAreBothSaidAndRecordedAsNotFound) {
    harness::CollectorHarness h;
    const std::string scope =
        R"({"version":1,"sources":[{"provider":"fs","roots":["~/Documents"]},{"provider":"apple_mail"},)"
        R"({"provider":"contacts"}],"excludes":[],"date_range":{"start":"2021-01-01"}})";
    h.setScope(scope);
    const harness::Outcome o = h.run({"--sources", "files,mail,contacts", "--enroll",
                                      harness::linkFor(harness::firstToken), "--ack-scope-digest",
                                      harness::digestOf(scope)});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(harness::contains(o.out, "\n  - your mail messages and their attachments (not found on this computer)\n"))
        << o.out;
    EXPECT_TRUE(harness::contains(o.out, "\n  - your Contacts (not found on this computer)\n")) << o.out;
    const std::size_t walked = o.out.find("Walked ");
    ASSERT_NE(walked, std::string::npos) << o.out;
    EXPECT_TRUE(harness::contains(o.out.substr(walked), "\nNot collected (not found on this computer): mail, contacts\n"))
        << o.out;

    // What the server accepted: one refused entry for each whole store.
    std::map<std::string, std::string> recorded;
    const JSONValue requests = JCS::parseText(h.server().recordedRequests("manifests"));
    for (const JSONValue& r : requests.member("requests")->asArray()) {
        if (r.member("status")->asInt() >= 300) continue;
        const JSONValue body = *JCS::parseText(r.member("body_text")->asString()).member("body");
        for (const JSONValue& entry : body.member("entries")->asArray()) {
            const std::string& locator = entry.member("locator")->asString();
            if (locator != "mail:" && locator != "contacts:") continue;
            recorded[locator] = entry.member("source")->member("provider")->asString() + " " +
                                JCS::canonicalString(*entry.member("record")) + " " +
                                JCS::canonicalString(*entry.member("flags"));
        }
    }
    EXPECT_EQ(recorded, (std::map<std::string, std::string>{
                            {"contacts:", R"(contacts {"error":"ENOENT"} ["refused"])"},
                            {"mail:", R"(apple_mail {"error":"ENOENT"} ["refused"])"},
                        }));

    const harness::Outcome status = h.runBare({"status", "--root", h.home(), "--fixture"});
    EXPECT_TRUE(harness::contains(status.out, "\nNot found on this computer: mail, contacts\n")) << status.out;
    // The same kinds for scripts, by their names.
    const harness::Outcome json = h.runBare({"status", "--json", "--root", h.home(), "--fixture"});
    ASSERT_EQ(json.code, 0) << json.err;
    const JSONValue facts = JCS::parseText(json.out);
    const JSONValue* notFound = facts.member("kinds_not_found");
    ASSERT_NE(notFound, nullptr) << json.out;
    EXPECT_EQ(JCS::canonicalString(*notFound), R"(["mail","contacts"])") << json.out;
    // Recorded as the walk ended: status reads them there, not from every entry.
    CollectorStore queue(h.queuePath());
    const std::optional<CollectorStore::WalkRecord> newest = queue.newestWalk();
    ASSERT_TRUE(newest.has_value());
    std::vector<std::string> kinds = queue.kindsNotFound(newest->walkID).value_or(std::vector<std::string>{"none"});
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"contacts", "mail"}));
}

// Every pass lists the same items again: status counts each one once, by the
// latest walk that listed it, so what it calls sent is what the server holds;
// a kind with no store here is named apart, and a folder that is not there is
// not called unreadable.
TEST(OneShotRun, StatusCountsEachItemOnceOverManyPasses) {
    harness::CollectorHarness h;
    const std::string scope =
        R"({"version":1,"sources":[{"provider":"fs","roots":["~/Documents","~/Gone"]},{"provider":"imessage"}],)"
        R"("excludes":[],"date_range":{"start":"2021-01-01"}})";
    h.server().configure(R"({"limits":{"max_object_bytes":1048576}})");
    h.setScope(scope);
    for (int i = 0; i < 6; ++i)
        orvo::test::writeFile(h.home() + "/Documents/file" + std::to_string(i) + ".txt", "item " + std::to_string(i));
    orvo::test::writeFile(h.home() + "/Documents/big.bin", std::string(2 << 20, 'x'));
    std::filesystem::create_symlink("file0.txt", h.home() + "/Documents/link.txt");
    const std::vector<std::string> sources{"--sources", "files,messages"};
    std::vector<std::string> first = sources;
    for (const std::string& arg : {std::string("--enroll"), harness::linkFor(harness::firstToken),
                                   std::string("--ack-scope-digest"), harness::digestOf(scope)})
        first.push_back(arg);
    for (int pass = 0; pass < 5; ++pass) {
        const harness::Outcome o = h.run(pass == 0 ? first : sources);
        ASSERT_EQ(o.code, 0) << "pass " << pass << ": " << o.out << o.err;
    }
    // note.txt and the six files: their contents are all the server holds.
    const std::size_t held = JCS::parseText(h.server().state()).member("objects")->asObject().size();
    EXPECT_EQ(held, 7u);

    const harness::Outcome status = h.runBare({"status", "--root", h.home(), "--fixture"});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_TRUE(harness::contains(status.out, "\nSent to the firm: " + std::to_string(held) + " items on this computer that the firm holds\n"))
        << status.out;
    EXPECT_TRUE(harness::contains(status.out, "\nWaiting in all: 0 items, 0 bytes\n")) << status.out;
    EXPECT_TRUE(harness::contains(status.out, "\nHeld back: too large (1), link (1), not found (1)\n")) << status.out;
    EXPECT_TRUE(harness::contains(status.out, "\nNot found on this computer: messages\n")) << status.out;
}

// A kind the accepted scope names that this run's --sources leave out is
// never left out silently: the scope text marks it, the run names it after
// its walk, and status names it of the last pass, until a run collects it.
TEST(OneShotRun, KindsTheScopeNamesThatTheRunLeavesOutAreNamed) {
    harness::CollectorHarness h;
    const harness::Outcome o = h.run({"--sources", "files", "--enroll", harness::linkFor(harness::firstToken),
                                      "--ack-scope-digest", harness::digestOf(harness::scopeDocumentText)});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const std::size_t contacts = o.out.find("  - your Contacts");
    ASSERT_NE(contacts, std::string::npos) << o.out;
    const std::string contactsLine = o.out.substr(contacts, o.out.find('\n', contacts) - contacts);
    EXPECT_TRUE(contactsLine.ends_with(" (not collected by this run; add it with --sources)")) << o.out;
    EXPECT_FALSE(harness::contains(o.out, "  - files in ~/Documents (not collected")) << o.out;
    const std::size_t walked = o.out.find("Walked ");
    ASSERT_NE(walked, std::string::npos) << o.out;
    EXPECT_TRUE(harness::contains(
        o.out.substr(walked),
        "\nNot collected by this run (the firm's scope names them; add them with --sources): contacts\n"))
        << o.out;
    const std::string statusLine =
        "\nNot collected by the last pass (the firm's scope names them; add them with --sources): contacts\n";
    const auto status = [&] { return h.runBare({"status", "--root", h.home(), "--fixture"}).out; };
    EXPECT_TRUE(harness::contains(status(), statusLine)) << status();

    const harness::Outcome all = h.run({"--sources", "files,contacts"});
    ASSERT_EQ(all.code, 0) << all.out << all.err;
    EXPECT_FALSE(harness::contains(all.out, "Not collected by this run")) << all.out;
    EXPECT_FALSE(harness::contains(status(), "Not collected by the last pass")) << status();
}

// A run held by a pause says so, and how to lift it.
TEST(OneShotRun, APausedRunSaysItIsPausedAndHowToResume) {
    harness::CollectorHarness h;
    h.enrollAndAccept();
    ASSERT_EQ(h.runBare({"pause", "--root", h.home(), "--fixture"}).code, 0);
    const std::size_t manifests = h.requests("manifests");
    const harness::Outcome o = h.run({});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out,
              "Collection is paused on this computer, so this run walked and sent nothing. Resume it with: "
              "orvo-collect resume\n");
    EXPECT_EQ(h.requests("manifests"), manifests);
}

// Runs the collector once over the harness's home with a stop request that
// a retry's wait makes: the run is told to stop (by `signal`) just as it
// waits to ask the server again after a lost answer.
harness::Outcome runStoppedAtTheFirstRetry(harness::CollectorHarness& h, int signal,
                                           std::shared_ptr<const pass::PassProgress> progress = nullptr) {
    auto stop = std::make_shared<StopRequest>();
    std::vector<std::string> argv{"orvo-collect", "--root", h.home(), "--fixture", "--server", h.server().baseURL()};
    std::istringstream in;
    std::ostringstream out, err;
    CollectorEnvironment environment{
        .userHome = h.home(), .accountID = "501",
        .secretStore = std::shared_ptr<SecretStore>(&h.secrets(), [](SecretStore*) {}),
        // A real wait ends at once, cancelled, once the stop came.
        .clientSleep = [stop, signal](std::uint64_t) {
            stop->request(signal);
            throw CancelledError();
        },
        .stop = stop, .platform = makeLinuxPlatform()};
    environment.progress = std::move(progress);
    const int code = runCollector(argv, in, out, err, environment);
    return {code, out.str(), err.str()};
}

std::map<std::string, std::int64_t> queueStates(const harness::CollectorHarness& h) {
    CollectorStore store(h.queuePath());
    return store.stateCounts();
}

// The server carried out an upload's completion and the connection closed
// before its answer; the run is told to stop while it waits to ask again. It
// asks again within the time a stop allows, records the item verified, and
// ends with the stop's code; nothing is said "not sent".
TEST(OneShotRun, ACompletionWhoseAnswerWasLostIsAskedAgainWithinTheStopsTime) {
    harness::CollectorHarness h;
    h.enrollAndAccept();
    struct Case {
        const char* mode;
        int signal;
        int code;
    };
    int n = 0;
    for (const Case c : {Case{"tus", SIGINT, 130}, Case{"tus", SIGTERM, 143}, Case{"multipart", SIGINT, 130},
                         Case{"multipart", SIGTERM, 143}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signal));
        h.server().configure(std::string(R"({"upload_mode":")") + c.mode + R"("})");
        const std::string number = std::to_string(++n);
        test::writeFile(h.home() + "/Documents/letter" + number + ".txt", "Dear Ms Smith, letter " + number + "\n");
        h.server().injectFault(R"({"route":"upload_complete","drop_response":true,"count":1})");
        const harness::Outcome o = runStoppedAtTheFirstRetry(h, c.signal);
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        const auto states = queueStates(h);
        EXPECT_FALSE(states.contains("uploaded")) << testing::PrintToString(states) << o.err;
        // No item is said not sent; the freeze request, which the stop kept back, is.
        EXPECT_EQ(o.err.find(" item was not sent"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find(" items were not sent"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("The freeze request of this walk was not sent because this run was stopped; the next run "
                             "sends it."),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(o.err.find("had not confirmed"), std::string::npos) << o.err;
        h.server().clearFaults();
    }
}

// The same with every answer to the completion lost: when the time a stop
// allows is over, the item is said as not confirmed, never as not sent, and
// the next run asks again and records it verified.
TEST(OneShotRun, ACompletionNeverAnsweredWithinTheStopsTimeIsSaidAsNotConfirmed) {
    harness::CollectorHarness h;
    h.enrollAndAccept();
    test::writeFile(h.home() + "/Documents/letter.txt", "Dear Ms Smith,\n");
    h.server().injectFault(R"({"route":"upload_complete","drop_response":true,"count":1000})");
    // The progress line's summary, as a terminal shows it beside these words.
    auto line = std::make_shared<ProgressLine>([](std::string_view) {}, [] { return 0.0; });
    const harness::Outcome o = runStoppedAtTheFirstRetry(h, SIGTERM, ProgressLine::passProgress(line));
    EXPECT_EQ(o.code, 143) << o.err;
    EXPECT_TRUE(line->summary().ends_with("; sent 0 of 1 item (0 bytes); 1 more sent whole, not confirmed by the "
                                          "firm's server."))
        << line->summary();
    EXPECT_NE(o.err.find("the firm's server had not confirmed 1 item sent before the stop within 5 s; the next run "
                         "asks again\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("not sent"), std::string::npos) << o.err;
    EXPECT_EQ(queueStates(h).at("uploaded"), 1);

    h.server().clearFaults();
    const harness::Outcome next = h.run({});
    EXPECT_EQ(next.code, 0) << next.err;
    const auto states = queueStates(h);
    EXPECT_FALSE(states.contains("uploaded")) << testing::PrintToString(states) << next.err;
}


// Giving up waiting for the firm's server (--wait) is no stop: a completion
// still unconfirmed then is said as unconfirmed when the run gave up.
TEST(OneShotRun, ACompletionUnconfirmedWhenTheRunGivesUpWaitingIsNotSaidAsCutByAStop) {
    harness::CollectorHarness h;
    h.enrollAndAccept();
    test::writeFile(h.home() + "/Documents/letter.txt", "Dear Ms Smith,\n");
    h.server().injectFault(
        R"({"route":"upload_complete","status":409,"code":"idempotency_in_progress","process":true,"count":1000})");
    const harness::Outcome o = h.run({"--wait", "1"});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("the firm's server had not confirmed 1 item sent when this run gave up waiting for it "
                         "(--wait); the next run asks again\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("before the stop"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace orvo::collect
