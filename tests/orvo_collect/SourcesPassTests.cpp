// A pass with the personal-data sources against the reference server: the
// files, the Messages history (its database snapshot and one row document
// per message with its attachments) and a WhatsApp export dropped for the
// collector all reach the server, which checks every digest itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "tests/orvo_collect/RunFixture.h"
#include "tests/support/SourcesFixture.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

TEST(SourcesPassTest, FilesMessagesAndAWhatsAppExportAreVerifiedByTheServer) {
    RunFixture f({.serverConfig = R"({"scope": {"version": 1, "document": {"version": 1, "sources": [
        {"provider": "fs", "roots": ["~/Documents"]}, {"provider": "imessage"},
        {"provider": "whatsapp_export"}]}}})"});
    f.file("Documents/notes.txt", "a note beside the messages");
    const fs::path exportPath = fs::path(f.stateFolder) / "Drop" / "WhatsApp" / "chat.zip";
    fs::create_directories(exportPath.parent_path());
    const auto rowDocuments = makeSourcesHome(f.home, {.exportPath = exportPath});
    ASSERT_FALSE(rowDocuments.empty());

    collect::CollectorRun& run = *f.run;
    run.sourcesInEffect = {"files", "messages", "whatsapp"};
    run.selectedSources = collect::selectSources(run.sourcesInEffect, run.scope.document);
    ASSERT_EQ(run.selectedSources, (std::vector<std::string>{"files", "messages", "whatsapp"}));
    run.sourceInputs = CollectorSourceInputs::live(exportPath.parent_path().string(), {});

    EXPECT_EQ(f.pass(), std::nullopt);

    // Every entry of every source was declared, and what the server needed arrived intact.
    std::set<std::string> providers;
    for (const JSONValue& body : f.manifestBodies())
        for (const JSONValue& entry : body.member("entries")->asArray())
            providers.insert(entry.member("source")->member("provider")->asString());
    EXPECT_TRUE(providers.contains("fs"));
    EXPECT_TRUE(providers.contains("imessage"));
    EXPECT_TRUE(providers.contains("whatsapp_export"));

    const JSONValue counts = JCS::parseText(f.server->counts());
    EXPECT_EQ(*counts.member("items_missing"), JSONValue(std::int64_t{0})) << f.server->counts();
    EXPECT_EQ(*counts.member("freezes_requested"), JSONValue(std::int64_t{1})) << f.server->counts();
    EXPECT_TRUE(f.failedRequests().empty());
    for (const auto& [rowID, document] : rowDocuments) {
        // The server holds each message's row document byte for byte.
        const std::string digest = StreamingHasher::oneShot(document);
        EXPECT_EQ(f.server->request("GET", f.server->controlURL() + "/objects/" + digest).status, 200)
            << "row " << rowID;
    }
}

}  // namespace
}  // namespace orvo::test
