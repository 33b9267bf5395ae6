// One run of the collector under --fixture against the reference server
// collects a Thunderbird profile's messages: the server holds each message's
// bytes, separator line left out and quoted From lines kept as stored (the
// file's quoting variant cannot be told).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "tests/orvo_collect/CollectorHarness.h"

namespace orvo::collect {
namespace {

using harness::CollectorHarness;
using harness::digestOf;
using harness::firstToken;
using harness::linkFor;

TEST(MailStoresPass, AThunderbirdProfileIsCollectedAndVerifiedByTheServer) {
    if (!orvo::test::commandExists(orvo::test::python3())) GTEST_SKIP() << "python3 missing";
    CollectorHarness h;
    ASSERT_NO_FATAL_FAILURE(h.makeMailStores({"thunderbird"}));
    const std::string scope =
        R"({"version":1,"sources":[{"provider":"apple_mail"}],"excludes":[],"date_range":{"start":"2020-01-01"}})";
    h.setScope(scope);

    const harness::Outcome o = h.run({"--enroll", linkFor(firstToken), "--ack-scope-digest", digestOf(scope), "--sources", "mail"});
    ASSERT_EQ(o.code, 0) << o.err;
    // Seven messages in the window, and the three mbox files themselves.
    EXPECT_TRUE(o.out.find("Walked 10 items") != std::string::npos) << o.out;

    // Every expected message was declared under its locator and its bytes
    // reached the server, which checked their digest itself.
    auto entries = h.declaredEntries();
    std::set<std::string> declared;
    for (const auto& [locator, digest] : entries["mail"]) declared.insert(locator);
    std::set<std::string> locators;
    for (const auto& [locator, bytes] : h.expectedMessages()) {
        locators.insert(locator);
        EXPECT_EQ(h.object(StreamingHasher::oneShot(bytes)).status, 200) << locator;
    }
    EXPECT_EQ(declared, locators);
    const JSONValue counts = JCS::parseText(h.server().counts());
    EXPECT_EQ(*counts.member("items_missing"), JSONValue(std::int64_t{0})) << h.server().counts();
}

}  // namespace
}  // namespace orvo::collect
