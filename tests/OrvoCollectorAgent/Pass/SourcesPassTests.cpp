// A pass with the personal-data sources against the reference server: the
// files, the Messages history (its database snapshot and one row document
// per message with its attachments) and a WhatsApp export dropped for the
// collector all reach the server, which checks every digest itself. Then a
// pass with every source: Mail, and the contacts, notes and photo library
// through fakes of their platform seams, photos uploaded by streaming the
// library again, and calendar events.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "tests/OrvoCollectorAgent/Pass/PassPeerFixture.h"
#include "tests/support/PersonalDataFakes.h"
#include "tests/support/SourcesFixture.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

TEST(SourcesPassPeerTest, FilesMessagesAndAWhatsAppExportAreVerifiedByTheServer) {
    PassPeerFixture f({.serverConfig = R"({"scope": {"version": 1, "document": {"version": 1, "sources": [
        {"provider": "fs", "roots": ["~/Documents"]}, {"provider": "imessage"},
        {"provider": "whatsapp_export"}]}}})"});
    f.file("Documents/notes.txt", "a note beside the messages");
    const fs::path exportPath = fs::path(f.stateFolder) / "Drop" / "WhatsApp" / "chat.zip";
    fs::create_directories(exportPath.parent_path());
    const auto rowDocuments = makeSourcesHome(f.home, {.exportPath = exportPath});
    ASSERT_FALSE(rowDocuments.empty());

    f.env.sourceInputs = CollectorSourceInputs::live(exportPath.parent_path().string(), {});
    f.setUpScope({"files", "messages", "whatsapp"});
    ASSERT_EQ(f.scope->selectedSources, (std::vector<std::string>{"files", "messages", "whatsapp"}));

    EXPECT_EQ(f.pass(), pass::PassOutcome::finished);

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

using std::chrono::system_clock;

system_clock::time_point at(std::int64_t seconds) { return system_clock::time_point(std::chrono::seconds(seconds)); }

TEST(SourcesPassPeerTest, EverySourceIsVerifiedByTheServer) {
    PassPeerFixture f({.serverConfig = R"({"scope": {"version": 1, "document": {"version": 1, "sources": [
        {"provider": "fs", "roots": ["~/Documents"]}, {"provider": "imessage"}, {"provider": "apple_mail"},
        {"provider": "photokit"}, {"provider": "contacts"}, {"provider": "eventkit"}, {"provider": "notes"},
        {"provider": "whatsapp_export"}]}}})"});
    f.file("Documents/notes.txt", "a note beside the messages");
    const fs::path exportPath = fs::path(f.stateFolder) / "Drop" / "WhatsApp" / "chat.zip";
    fs::create_directories(exportPath.parent_path());
    const auto rowDocuments = makeSourcesHome(f.home, {.exportPath = exportPath, .mail = true, .notes = true});

    auto contacts = std::make_shared<FakeContactBook>();
    VCardContact ada("C-1");
    ada.givenName = "Ada";
    ada.familyName = "Lovelace";
    contacts->list = {ada};

    auto calendar = std::make_shared<FakeCalendarStore>();
    // 2024-06-05, 09:00 to 10:00 UTC
    CalendarEvent meeting("E-1", CalendarTime(std::chrono::seconds(1717578000)),
                          CalendarTime(std::chrono::seconds(1717581600)));
    meeting.title = "Budget review";
    meeting.location = "Room 4";
    calendar->list = {meeting};

    auto notes = std::make_shared<FakeNotes>();
    NoteRecord note{"x-coredata://S/ICNote/p1", "Shopping", "<div>milk &amp; bread</div>", at(1717000000),
                    at(1717500000), "Notes", false};
    NoteRecord locked{"x-coredata://S/ICNote/p2", "Diary", std::nullopt, std::nullopt, at(1717500000), "Notes", true};
    notes->list = {note, locked};

    auto photos = std::make_shared<FakePhotoLibrary>();
    PhotoAsset live;
    live.localIdentifier = "L1/L0/001";
    live.mediaType = "image";
    live.created = at(1717000000);
    live.resources = {{"photo", "IMG_1.HEIC", "public.heic"},
                      {"paired_video", "IMG_1.MOV", "com.apple.quicktime-movie"}};
    PhotoAsset edited = live;
    edited.localIdentifier = "E1/L0/001";
    edited.resources = {{"photo", "IMG_2.JPG", "public.jpeg"}, {"full_size_photo", "IMG_2.JPG", "public.jpeg"}};
    PhotoAsset cloud = live;
    cloud.localIdentifier = "C1/L0/001";
    cloud.resources = {{"photo", "IMG_3.JPG", "public.jpeg"}};
    const std::string still(5000, 's'), motion = "moving picture bytes", original = "unedited";
    photos->add(live, {{still, std::nullopt, 1024}, {motion}});
    photos->add(edited, {{original}, {"edited rendition"}});
    photos->add(cloud, {{"", 3164}});

    f.env.sourceInputs = CollectorSourceInputs::live(exportPath.parent_path().string(), {});
    f.env.sourceInputs.contacts = contacts;
    f.env.sourceInputs.calendar = calendar;
    f.env.sourceInputs.notes = notes;
    f.env.sourceInputs.photos = photos;
    // The start-up's values are in place: the scope is set up over them (the transfer reads the photos there).
    f.setUpScope({"files", "messages", "mail", "photos", "contacts", "calendar", "notes", "whatsapp"});
    ASSERT_EQ(f.scope->selectedSources, (std::vector<std::string>{"files", "messages", "mail", "photos", "contacts",
                                                                  "calendar", "notes", "whatsapp"}));

    EXPECT_EQ(f.pass(), pass::PassOutcome::finished);

    std::map<std::string, std::vector<JSONValue>> byProvider;
    std::size_t withContent = 0;
    for (const JSONValue& body : f.manifestBodies())
        for (const JSONValue& entry : body.member("entries")->asArray()) {
            byProvider[entry.member("source")->member("provider")->asString()].push_back(entry);
            const ManifestEntry e = ManifestEntry::fromJSON(entry);
            if (!e.sha256 || !e.isCollectable() || e.size == 0) continue;
            ++withContent;
            // The server holds every declared content byte for byte.
            EXPECT_EQ(f.server->request("GET", f.server->controlURL() + "/objects/" + *e.sha256).status, 200)
                << e.locator;
        }
    for (const char* provider :
         {"fs", "imessage", "apple_mail", "photokit", "contacts", "eventkit", "notes", "whatsapp_export"})
        EXPECT_FALSE(byProvider[provider].empty()) << provider;
    EXPECT_GT(withContent, 10u);

    // Notes: the snapshot, then the readable note and the locked one.
    std::vector<std::string> noteKinds;
    for (const JSONValue& e : byProvider["notes"]) noteKinds.push_back(e.member("source")->member("kind")->asString());
    EXPECT_EQ(noteKinds.front(), "cache");
    EXPECT_EQ(std::count(noteKinds.begin(), noteKinds.end(), "note"), 2);
    // The event, rendered as the calendar source renders it.
    ASSERT_EQ(byProvider["eventkit"].size(), 1u);
    const std::string rendered = ICalendarEvent::render(meeting);
    EXPECT_EQ(*byProvider["eventkit"][0].member("sha256"), JSONValue(StreamingHasher::oneShot(rendered)));
    // Photos: the live photo with its video, the unedited photo, and the one
    // only in the cloud (declared without content).
    ASSERT_EQ(byProvider["photokit"].size(), 4u);
    const auto held = [&](const std::string& bytes) {
        return f.server->request("GET", f.server->controlURL() + "/objects/" + StreamingHasher::oneShot(bytes)).status;
    };
    for (const std::string& bytes : {still, motion, original}) EXPECT_EQ(held(bytes), 200);
    // Each photo was streamed once for the walk and once more for its upload,
    // and the copy made for the upload is gone.
    EXPECT_EQ(photos->requests(), 4 + 3);
    EXPECT_GT(photos->foreignDeliveries(), 0);
    EXPECT_TRUE(!fs::exists(f.env.stagingFolder + "/transfer") || fs::is_empty(f.env.stagingFolder + "/transfer"));

    const JSONValue counts = JCS::parseText(f.server->counts());
    EXPECT_EQ(*counts.member("items_missing"), JSONValue(std::int64_t{0})) << f.server->counts();
    EXPECT_EQ(*counts.member("freezes_requested"), JSONValue(std::int64_t{1})) << f.server->counts();
    EXPECT_TRUE(f.failedRequests().empty());
    for (const auto& [rowID, document] : rowDocuments) EXPECT_EQ(held(document), 200) << "row " << rowID;
}

}  // namespace
}  // namespace orvo::test
