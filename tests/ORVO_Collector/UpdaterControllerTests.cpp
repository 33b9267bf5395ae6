/*
 * Tests that UpdaterController starts only with an https feed and a usable key, believes a feed
 * only if its detached signature, fetched from the feed URL plus ".sig", checks against the key,
 * and compares dotted version numbers. The fetch function is passed in, so the tests serve feeds
 * from a map and never reach the network.
 */
#include "ORVO_Collector/UpdaterController.h"

#include <gtest/gtest.h>

#include <map>

#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

TEST(UpdaterControllerTest, StartsOnlyWithARealHTTPSFeedAndKey) {
    struct Case {
        const char* name;
        UpdaterController::Settings settings;
        bool started;
    };
    const Case cases[] = {
        {"real", {"https://updates.example/feed.json", "MFkw"}, true},
        {"placeholder feed", {"https://REPLACE_WITH_FEED", "MFkw"}, false},
        {"placeholder key", {"https://updates.example/feed.json", "REPLACE_WITH_KEY"}, false},
        {"http feed", {"http://updates.example/feed.json", "MFkw"}, false},
        {"upper-case scheme", {"HTTPS://updates.example/feed.json", "MFkw"}, false},
        {"empty key", {"https://updates.example/feed.json", ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fetch returns nothing; these cases check only whether the controller started.
        UpdaterController updater(c.settings, [](const std::string&) { return std::string(); }, "0.3.0");
        EXPECT_EQ(updater.started(), c.started);
        EXPECT_EQ(updater.canCheckForUpdates(), c.started);
    }
    UpdaterController notStarted({"http://x", ""}, {}, "0.3.0");
    // A controller that never started reports failed from a check rather than throwing.
    EXPECT_EQ(notStarted.checkForUpdates().outcome, UpdaterController::Outcome::failed);
}

// A feed signed by openssl, an independent signer.
TEST(UpdaterControllerTest, ChecksTheFeedSignedByTheReleaseKey) {
    ORVO_REQUIRE_PEER(commandExists("openssl"), "openssl not installed");
    TempDir dir;
    // Makes a P-256 key pair, then writes the public key in DER form so it can be base64-encoded
    // as the key setting.
    ASSERT_EQ(runProcess({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                          (dir / "key.pem").string()}).exitCode, 0);
    ASSERT_EQ(runProcess({"openssl", "ec", "-in", (dir / "key.pem").string(), "-pubout", "-outform", "DER", "-out",
                          (dir / "pub.der").string()}).exitCode, 0);
    const std::string der = readFile(dir / "pub.der");
    const std::string key = Base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));

    // Signs the feed's exact bytes with SHA-256 and returns the signature file's bytes.
    const auto signedFeed = [&](const std::string& feed) {
        writeFile(dir / "feed.json", feed);
        EXPECT_EQ(runProcess({"openssl", "dgst", "-sha256", "-sign", (dir / "key.pem").string(), "-out",
                              (dir / "feed.sig").string(), (dir / "feed.json").string()}).exitCode, 0);
        return readFile(dir / "feed.sig");
    };
    std::map<std::string, std::string> served;
    const auto fetch = [&served](const std::string& url) {
        const auto found = served.find(url);
        // An unknown URL throws, so a missing signature ends the fetch with an error.
        if (found == served.end()) throw std::runtime_error("404");
        return found->second;
    };
    const std::string feedURL = "https://updates.example/feed.json";
    UpdaterController updater({feedURL, key}, fetch, "0.3.0");

    served[feedURL] = R"({"version":"0.3.1"})";
    // The signature is served at the feed URL with ".sig" added.
    served[feedURL + ".sig"] = signedFeed(served[feedURL]);
    auto result = updater.checkForUpdates();
    EXPECT_EQ(result.outcome, UpdaterController::Outcome::available);
    // 0.3.1 is above the running 0.3.0, so it is available.
    EXPECT_EQ(result.version, "0.3.1");

    served[feedURL] = R"({"version":"0.3.0"})";
    served[feedURL + ".sig"] = signedFeed(served[feedURL]);
    EXPECT_EQ(updater.checkForUpdates().outcome, UpdaterController::Outcome::upToDate);

    // A feed changed after signing, or one without a signature, is not believed.
    served[feedURL] = R"({"version":"9.9.9"})";
    // The signature still belongs to the 0.3.0 feed, so the changed body fails the check.
    EXPECT_EQ(updater.checkForUpdates().outcome, UpdaterController::Outcome::failed);
    served.erase(feedURL + ".sig");
    EXPECT_EQ(updater.checkForUpdates().outcome, UpdaterController::Outcome::failed);
}

TEST(UpdaterControllerTest, ComparesDottedVersions) {
    EXPECT_EQ(UpdaterController::compareVersions("0.3.1", "0.3.0"), 1);
    // Missing parts count as zero, so "0.3" equals "0.3.0".
    EXPECT_EQ(UpdaterController::compareVersions("0.3", "0.3.0"), 0);
    // Parts compare as numbers: 10 is above 9 although "10" sorts before "9" as text.
    EXPECT_EQ(UpdaterController::compareVersions("0.10.0", "0.9.9"), 1);
    EXPECT_EQ(UpdaterController::compareVersions("0.2.9", "0.3.0"), -1);
    // An empty part or a non-numeric suffix gives no order at all.
    EXPECT_EQ(UpdaterController::compareVersions("1..0", "0.3.0"), std::nullopt);
    EXPECT_EQ(UpdaterController::compareVersions("1.0-beta", "0.3.0"), std::nullopt);
}

}  // namespace
}  // namespace orvo::test
