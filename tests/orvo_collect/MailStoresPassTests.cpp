// One run of the collector under --fixture against the reference server
// collects a Thunderbird profile's messages: the server holds each message's
// bytes, separator line left out and quoted From lines kept as stored (the
// file's quoting variant cannot be told).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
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

std::string mboxMessage(const std::string& subject) {
    return "From ann@example.com Tue Jun  4 10:00:00 2024\nFrom: Ann <ann@example.com>\nSubject: " + subject +
           "\nMessage-ID: <" + subject + "@example.com>\nDate: Tue, 4 Jun 2024 10:00:00 +0000\n\n" + subject +
           " body\n\n";
}

// ~/mbox a link to an archive, and a Thunderbird folder file a link to an
// mbox elsewhere in the home: each file is sent from the target it was read
// from, unchanged, so every entry is verified, on the first pass and on the
// next, and none is withheld as changed.
TEST(MailStoresPass, MboxFilesReachedThroughLinksAreVerifiedOnEveryPass) {
    namespace fs = std::filesystem;
    CollectorHarness h;
    const std::string home = h.home();
    fs::create_directories(home + "/mail-archive");
    fs::create_directories(home + "/Archive");
    fs::create_directories(home + "/.thunderbird/abc.default/Mail/Local Folders");
    orvo::test::writeFile(home + "/mail-archive/mbox", mboxMessage("archived-one") + mboxMessage("archived-two"));
    orvo::test::writeFile(home + "/Archive/old-2019.mbox", mboxMessage("old-folder"));
    fs::create_symlink("mail-archive/mbox", home + "/mbox");
    fs::create_symlink(home + "/Archive/old-2019.mbox", home + "/.thunderbird/abc.default/Mail/Local Folders/Old");
    const std::string scope =
        R"({"version":1,"sources":[{"provider":"apple_mail"}],"excludes":[],"date_range":{"start":"2020-01-01"}})";
    h.setScope(scope);

    const std::vector<std::vector<std::string>> passes{
        {"--enroll", linkFor(firstToken), "--ack-scope-digest", digestOf(scope), "--sources", "mail"},
        {"--sources", "mail"}};
    for (std::size_t pass = 0; pass < passes.size(); ++pass) {
        const harness::Outcome o = h.run(passes[pass]);
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_TRUE(harness::contains(o.out, "Walked 5 items")) << o.out;
        EXPECT_FALSE(harness::contains(o.err, "transfer.source_unreadable")) << o.err;
        // Three messages and the two mbox files, each walk's.
        CollectorStore store(h.queuePath());
        EXPECT_EQ(store.stateCounts(), (std::map<std::string, std::int64_t>{
                                           {"verified", static_cast<std::int64_t>(5 * (pass + 1))}}))
            << "pass " << pass;
    }
    const auto declared = h.declaredEntries();
    ASSERT_TRUE(declared.contains("cache"));
    for (const char* file : {"/mbox", "/.thunderbird/abc.default/Mail/Local Folders/Old"}) {
        ASSERT_TRUE(declared.at("cache").contains(home + file)) << file;
        EXPECT_EQ(h.object(declared.at("cache").at(home + file)).status, 200) << file;
    }
}

// A dry run sends nothing, so it keeps no staged copy: its walk stays in the
// queue, the state folder holds no message.
TEST(MailStoresPass, ADryRunOverAMailHomeLeavesNoStagedFile) {
    if (!orvo::test::commandExists(orvo::test::python3())) GTEST_SKIP() << "python3 missing";
    namespace fs = std::filesystem;
    CollectorHarness h;
    ASSERT_NO_FATAL_FAILURE(h.makeMailStores());
    const harness::Outcome o = h.run({"--dry-run", "--sources", "mail"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(harness::contains(o.out, "(nothing sent): mail ")) << o.out;
    EXPECT_GT(CollectorStore(h.queuePath()).entryCount(), 10);
    std::vector<std::string> left;
    for (const auto& item : fs::recursive_directory_iterator(h.stateFolder()))
        if (item.is_regular_file() && item.path().string().find("/staging/") != std::string::npos)
            left.push_back(item.path().string());
    EXPECT_TRUE(left.empty()) << left.size() << " staged files, first " << left.front();
}

}  // namespace
}  // namespace orvo::collect
