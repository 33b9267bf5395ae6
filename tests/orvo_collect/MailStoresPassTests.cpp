// One run of the collector under --fixture against the reference server
// collects a Thunderbird profile's messages: the server holds each message's
// bytes, separator line left out and quoted From lines unquoted.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "tests/orvo_collect/CollectorHarness.h"
#include "tests/support/SourcesFixture.h"

namespace orvo::collect {
namespace {

namespace fs = std::filesystem;
using test::CollectorHarness;
using test::digestOf;
using test::firstToken;
using test::linkFor;

TEST(MailStoresPass, AThunderbirdProfileIsCollectedAndVerifiedByTheServer) {
    if (!orvo::test::commandExists(orvo::test::python3())) GTEST_SKIP() << "python3 missing";
    CollectorHarness h;
    const fs::path root = fs::path(h.home()).parent_path();
    const auto made = orvo::test::runProcess({orvo::test::python3(),
                                              (orvo::test::sourceDir() / "tests/support/make_mail_stores.py").string(),
                                              "make", root.string(), "thunderbird"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string scope =
        R"({"version":1,"sources":[{"provider":"apple_mail"}],"excludes":[],"date_range":{"start":"2020-01-01"}})";
    h.server().configure(R"({"scope":{"version":1,"document":)" + scope + "}}");

    const test::Outcome o = h.run({"--enroll", linkFor(firstToken), "--ack-scope-digest", digestOf(scope), "--sources", "mail"});
    ASSERT_EQ(o.code, 0) << o.err;
    // Seven messages in the window, and the three mbox files themselves.
    EXPECT_TRUE(o.out.find("Walked 10 items") != std::string::npos) << o.out;

    // Every expected message was declared under its locator and its bytes
    // reached the server, which checked their digest itself.
    const JSONValue expected = JCS::parseText(orvo::test::readFile(root / "expected.json"));
    std::set<std::string> declared;
    const JSONValue recorded = JCS::parseText(h.server().recordedRequests("manifests"));
    for (const JSONValue& r : recorded.member("requests")->asArray()) {
        if (r.member("status")->asInt() >= 300) continue;
        const JSONValue body = *JCS::parseText(r.member("body_text")->asString()).member("body");
        for (const JSONValue& entry : body.member("entries")->asArray())
            if (entry.member("source")->member("kind")->asString() == "mail")
                declared.insert(entry.member("locator")->asString());
    }
    std::set<std::string> locators;
    for (const auto& [locator, message] : *expected.member("messages")->ifObject()) {
        locators.insert(locator);
        const std::string bytes = orvo::test::readFile(message.member("file")->asString());
        EXPECT_EQ(h.server().request("GET", h.server().controlURL() + "/objects/" + StreamingHasher::oneShot(bytes))
                      .status,
                  200)
            << locator;
    }
    EXPECT_EQ(declared, locators);
    const JSONValue counts = JCS::parseText(h.server().counts());
    EXPECT_EQ(*counts.member("items_missing"), JSONValue(std::int64_t{0})) << h.server().counts();
}

}  // namespace
}  // namespace orvo::collect
