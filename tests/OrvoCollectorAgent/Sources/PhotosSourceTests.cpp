// The Photos source over a fake library whose resources arrive in chunks
// from a thread of the library's own: which resource stands for an asset,
// its children, the records, the staged bytes, what a resource that cannot
// be read becomes, and materialize proving the content again for upload.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/PhotosSource.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "tests/support/PersonalDataFakes.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using Content = test::FakePhotoLibrary::Content;

system_clock::time_point at(std::int64_t seconds) { return system_clock::time_point(std::chrono::seconds(seconds)); }

PhotoResource res(std::string type, std::string name, std::optional<std::string> uti = std::nullopt) {
    return PhotoResource{std::move(type), std::move(name), std::move(uti)};
}

PhotoAsset asset(std::string id, std::vector<PhotoResource> resources) {
    PhotoAsset a;
    a.localIdentifier = std::move(id);
    a.mediaType = "image";
    a.created = at(1717545600);   // 2024-06-05T00:00:00Z
    a.modified = at(1717632000);  // 2024-06-06T00:00:00Z
    a.pixelWidth = 4032;
    a.pixelHeight = 3024;
    a.resources = std::move(resources);
    return a;
}

struct Library {
    test::TempDir dir;
    fs::path staging = dir / "staging";
    std::shared_ptr<test::FakePhotoLibrary> library = std::make_shared<test::FakePhotoLibrary>();
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);

    SourceContext context() const {
        SourceContext c;
        c.home = (dir / "home").string();
        c.stagingDirectory = staging.string();
        c.limits.maxObjectBytes = 1000;
        c.limits.t1MaxBytes = 10;
        c.limits.t2MaxBytes = 500;
        c.mintID = [n = counter] { return "id-" + std::to_string(++*n); };
        return c;
    }
    SourceOutput collect() const {
        CollectorSourceInputs inputs;
        inputs.photos = library;
        return CollectorSources::collect(CollectorSourceKind::photos, context(), inputs);
    }
};

const JSONValue* member(const ManifestEntry& e, std::string_view name) { return e.record->member(name); }

TEST(PhotosSource, LivePhotoIsThePhotoWithItsVideoAsAChild) {
    Library l;
    PhotoAsset live = asset("A1/L0/001", {res("photo", "IMG_1.HEIC", "public.heic"),
                                          res("paired_video", "IMG_1.MOV", "com.apple.quicktime-movie")});
    live.cloudIdentifier = "C1";
    live.subtypes = {"live_photo", "hdr", "live_photo"};
    live.latitude = 51.5;
    live.longitude = -0.1275;
    live.favorite = true;
    l.library->add(live, {Content{std::string(23, 'p')}, Content{"moving picture", std::nullopt, 4}});

    const SourceOutput out = l.collect();
    ASSERT_EQ(out.entries.size(), 2u);
    const ManifestEntry& photo = out.entries[0];
    const ManifestEntry& video = out.entries[1];
    EXPECT_EQ(photo.source, (EntrySource{"photo", "photokit"}));
    EXPECT_EQ(photo.locator, "photokit:A1/L0/001/photo");
    EXPECT_EQ(video.locator, "photokit:A1/L0/001/paired_video");
    EXPECT_EQ(photo.providerIds, (ManifestEntry::ProviderIds{{"asset_id", "A1/L0/001"}, {"cloud_id", "C1"}}));
    EXPECT_EQ(photo.mime, std::optional<std::string>("image/heic"));
    EXPECT_EQ(video.mime, std::optional<std::string>("video/quicktime"));
    EXPECT_EQ(photo.tier, Tier::T2);
    EXPECT_FALSE(photo.parentEntryId);
    EXPECT_EQ(video.parentEntryId, photo.entryId);
    const EntryTimes times{"photokit", {{"captured", "2024-06-05T00:00:00Z"}, {"mtime", "2024-06-06T00:00:00Z"}}};
    EXPECT_EQ(photo.times, times);
    EXPECT_EQ(video.times, times);
    EXPECT_TRUE(photo.flags.empty());

    EXPECT_EQ(photo.record,
              JSONValue(JSONObject{
                  {"resource_type", JSONValue("photo")},
                  {"original_filename", JSONValue("IMG_1.HEIC")},
                  {"uti", JSONValue("public.heic")},
                  {"media_type", JSONValue("image")},
                  {"subtypes", JSONValue(JSONValue::Array{JSONValue("hdr"), JSONValue("live_photo")})},
                  {"pixel_width", JSONValue(std::int64_t{4032})},
                  {"pixel_height", JSONValue(std::int64_t{3024})},
                  {"location", JSONValue(JSONObject{{"latitude", JSONValue("51.5")},
                                                    {"longitude", JSONValue("-0.1275")}})},
                  {"favorite", JSONValue(true)},
                  {"hidden", JSONValue(false)},
                  {"edited", JSONValue(false)},
              }));
    EXPECT_EQ(video.record, JSONValue(JSONObject{{"resource_type", JSONValue("paired_video")},
                                                 {"original_filename", JSONValue("IMG_1.MOV")},
                                                 {"uti", JSONValue("com.apple.quicktime-movie")},
                                                 {"role", JSONValue("live_photo_paired_video")}}));

    // Both staged byte for byte under the photos folder, 0600 in 0700.
    for (const auto& [e, bytes] :
         {std::pair{&photo, std::string(23, 'p')}, std::pair{&video, std::string("moving picture")}}) {
        const std::string staged = out.contentRefs.at(e->entryId);
        EXPECT_EQ(staged, (l.staging / "photos" / e->entryId).string());
        EXPECT_EQ(test::readFile(staged), bytes);
        EXPECT_EQ(e->sha256, CollectorDigest::sha256Hex(bytes));
        EXPECT_EQ(e->size, static_cast<std::int64_t>(bytes.size()));
        struct stat st {};
        ASSERT_EQ(::stat(staged.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    struct stat st {};
    ASSERT_EQ(::stat((l.staging / "photos").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(l.library->foreignDeliveries(), 2);
}

TEST(PhotosSource, WhichResourceStandsForTheAsset) {
    struct Case {
        std::vector<PhotoResource> resources;
        std::vector<std::string> locators;  // of the entries, in order
        bool edited;
    };
    const std::vector<Case> cases{
        {{res("full_size_photo", "E.JPG"), res("photo", "O.JPG"), res("adjustment_data", "A.plist")},
         {"photokit:a/photo"},
         true},
        {{res("full_size_photo", "E.JPG"), res("adjustment_data", "A.plist")}, {}, true},
        {{res("adjustment_base_photo", "B.JPG")}, {"photokit:a/adjustment_base_photo"}, false},
        {{res("audio", "m.m4a"), res("video", "v.mov")}, {"photokit:a/video"}, false},
        {{res("photo", "O.JPG"), res("alternate_photo", "O.DNG", "com.adobe.raw-image")},
         {"photokit:a/photo", "photokit:a/alternate_photo"},
         false},
        // The main resource is never listed again as its own child.
        {{res("paired_video", "V.MOV")}, {"photokit:a/paired_video"}, false},
        {{}, {}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Library l;
        std::vector<Content> contents(cases[i].resources.size(), Content{"bytes"});
        l.library->add(asset("a", cases[i].resources), contents);
        const SourceOutput out = l.collect();
        std::vector<std::string> locators;
        for (const ManifestEntry& e : out.entries) locators.push_back(e.locator);
        EXPECT_EQ(locators, cases[i].locators) << "case " << i;
        if (!out.entries.empty()) {
            EXPECT_EQ(*member(out.entries[0], "edited"), JSONValue(cases[i].edited)) << i;
        }
        if (out.entries.size() == 2) {
            EXPECT_EQ(*member(out.entries[1], "role"), JSONValue("alternate_original"));
            EXPECT_EQ(out.entries[1].mime, std::optional<std::string>("image/x-adobe-dng"));
        }
    }
}

TEST(PhotosSource, RecordMembersOfVideosBurstsAndHiddenAssets) {
    Library l;
    PhotoAsset video = asset("v", {res("video", "clip.mp4", "public.unknown")});
    video.mediaType = "video";
    video.duration = 12.5;
    PhotoAsset burst = asset("b", {res("photo", "burst.jpg")});
    burst.hidden = true;
    burst.burstIdentifier = "BURST-1";
    burst.created.reset();
    burst.modified.reset();
    l.library->add(video, {Content{"v"}});
    l.library->add(burst, {Content{"b"}});
    const SourceOutput out = l.collect();
    ASSERT_EQ(out.entries.size(), 2u);
    EXPECT_EQ(*member(out.entries[0], "duration_s"), JSONValue("12.5"));
    EXPECT_FALSE(member(out.entries[0], "location"));
    // An identifier the table does not know: the name decides.
    EXPECT_EQ(out.entries[0].mime, std::optional<std::string>("video/mp4"));
    EXPECT_FALSE(member(out.entries[1], "duration_s"));
    EXPECT_EQ(*member(out.entries[1], "hidden"), JSONValue(true));
    EXPECT_EQ(*member(out.entries[1], "burst_id"), JSONValue("BURST-1"));
    EXPECT_FALSE(member(out.entries[1], "uti"));
    EXPECT_FALSE(out.entries[1].times);
}

TEST(PhotosSource, DateWindowByTheCreationDayInUTC) {
    struct Case {
        std::optional<std::string> start, end;
        std::vector<std::string> kept;
    };
    // "late" was taken at 2023-12-31T23:30:00Z; "undated" has no date.
    for (const Case& c : std::vector<Case>{{"2024-01-01", std::nullopt, {"undated"}},
                                           {std::nullopt, "2023-12-31", {"late", "undated"}},
                                           {"2023-12-31", "2023-12-31", {"late", "undated"}},
                                           {std::nullopt, "2023-12-30", {"undated"}}}) {
        Library l;
        PhotoAsset late = asset("late", {res("photo", "a.jpg")});
        late.created = at(1704065400);
        PhotoAsset undated = asset("undated", {res("photo", "b.jpg")});
        undated.created.reset();
        undated.modified = at(0);
        l.library->add(late, {Content{"a"}});
        l.library->add(undated, {Content{"b"}});
        SourceContext context = l.context();
        context.dateStart = c.start;
        context.dateEnd = c.end;
        std::vector<std::string> kept;
        for (const ManifestEntry& e : PhotosSource{context, l.library}.collect().entries)
            kept.push_back(e.providerIds->at("asset_id"));
        EXPECT_EQ(kept, c.kept) << c.start.value_or("-") << " " << c.end.value_or("-");
    }
}

TEST(PhotosSource, ResourcesThatCannotBeReadStillGetAnEntry) {
    Library l;
    l.library->add(asset("cloud", {res("photo", "c.jpg")}), {Content{"partial", 3164}});
    l.library->add(asset("fail", {res("photo", "f.jpg")}), {Content{"", 3300}});
    l.library->add(asset("big", {res("photo", "big.jpg")}), {Content{std::string(1001, 'b'), std::nullopt, 100}});
    const SourceOutput out = l.collect();
    ASSERT_EQ(out.entries.size(), 3u);

    const ManifestEntry& cloud = out.entries[0];
    EXPECT_EQ(cloud.flags, std::vector<EntryFlag>{EntryFlag::dataless});
    EXPECT_FALSE(cloud.size);
    EXPECT_FALSE(cloud.sha256);
    EXPECT_FALSE(member(cloud, "error"));
    EXPECT_EQ(cloud.tier, Tier::T2);  // media with no size
    const ManifestEntry& fail = out.entries[1];
    EXPECT_EQ(fail.flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_EQ(*member(fail, "error"), JSONValue("EPHOTOS_3300"));
    const ManifestEntry& big = out.entries[2];
    EXPECT_EQ(big.flags, std::vector<EntryFlag>{EntryFlag::oversize});
    EXPECT_EQ(big.size, 1001);
    EXPECT_TRUE(big.sha256);
    EXPECT_EQ(big.tier, Tier::T3);
    EXPECT_EQ(out.contentRefs.size(), 1u);
    EXPECT_TRUE(out.contentRefs.contains(big.entryId));
    // Nothing of the failed requests is left in staging.
    EXPECT_FALSE(fs::exists(l.staging / "photos" / cloud.entryId));
    EXPECT_FALSE(fs::exists(l.staging / "photos" / fail.entryId));
}

TEST(PhotosSource, StagingThatCannotBeWrittenRefusesTheEntry) {
    Library l;
    l.library->add(asset("a", {res("photo", "a.jpg")}), {Content{"a"}});
    fs::create_directories(l.staging);
    test::writeFile(l.staging / "photos", "not a folder");
    const SourceOutput out = l.collect();
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_EQ(out.entries[0].flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_EQ(*member(out.entries[0], "error"), JSONValue("ENOTDIR"));
    EXPECT_EQ(l.library->requests(), 0);
}

TEST(PhotosSource, SecretsLeaveNoEntryAndNoFile) {
    Library l;
    // A sensitive name on the main resource drops the asset with its children.
    l.library->add(asset("named", {res("photo", "Login.Keychain-DB"), res("paired_video", "v.mov")}),
                   {Content{"x"}, Content{"y"}});
    l.library->add(asset("key", {res("photo", "key.jpg"), res("alternate_photo", "k.pem")}),
                   {Content{"plain"}, Content{"junk\n-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA", std::nullopt, 7}});
    const SourceOutput out = l.collect();
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_EQ(out.entries[0].locator, "photokit:key/photo");
    EXPECT_EQ(l.library->requests(), 2);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(l.staging / "photos")) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(PhotosSource, TransientStagingKeepsNoCopy) {
    Library l;
    l.library->add(asset("a", {res("photo", "a.jpg"), res("paired_video", "a.mov")}),
                   {Content{"still"}, Content{"motion"}});
    SourceContext context = l.context();
    std::vector<std::pair<std::string, std::string>> seen;  // entry id, bytes read at the call
    context.transientStaging = [&](const ManifestEntry& e, const std::string& path) {
        seen.emplace_back(e.entryId, test::readFile(path));
        EXPECT_TRUE(e.sha256);
    };
    const SourceOutput out = PhotosSource{context, l.library}.collect();
    ASSERT_EQ(out.entries.size(), 2u);
    EXPECT_TRUE(out.contentRefs.empty());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{out.entries[0].entryId, "still"},
                                                                     {out.entries[1].entryId, "motion"}}));
    EXPECT_TRUE(fs::is_empty(l.staging / "photos"));
    EXPECT_EQ(out.entries[1].size, 6);
}

TEST(PhotosSource, MaterializeProvesTheDeclaredContent) {
    Library l;
    l.library->add(asset("a", {res("photo", "a.jpg", "public.jpeg"), res("photo", "a.jpg", "public.heic")}),
                   {Content{"original bytes", std::nullopt, 4}, Content{"other"}});
    l.library->add(asset("c", {res("photo", "c.jpg")}), {Content{"", 3164}});
    const SourceOutput out = l.collect();
    ASSERT_EQ(out.entries.size(), 2u);
    const ManifestEntry& photo = out.entries[0];
    const ManifestEntry& cloud = out.entries[1];
    const fs::path target = l.dir / "transfer" / "one";

    PhotosSource::materialize(photo, *l.library, target.string());
    EXPECT_EQ(test::readFile(target), "original bytes");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove(target);

    const auto fails = [&](const ManifestEntry& e, auto check) {
        try {
            PhotosSource::materialize(e, *l.library, target.string());
            ADD_FAILURE() << e.locator << ": materialized";
        } catch (const std::exception& error) {
            check(error);
        }
        EXPECT_FALSE(fs::exists(target)) << e.locator;
    };
    const auto is = [](PhotosSource::MaterializeError::Case expected) {
        return [expected](const std::exception& e) {
            const auto* m = dynamic_cast<const PhotosSource::MaterializeError*>(&e);
            ASSERT_NE(m, nullptr) << e.what();
            EXPECT_EQ(m->errorCase(), expected);
        };
    };
    const auto stream = [](PhotoStreamError::Case expected, std::string code) {
        return [expected, code](const std::exception& e) {
            const auto* s = dynamic_cast<const PhotoStreamError*>(&e);
            ASSERT_NE(s, nullptr) << e.what();
            EXPECT_EQ(s->errorCase(), expected);
            EXPECT_EQ(s->code(), code);
        };
    };
    using Case = PhotosSource::MaterializeError::Case;

    // Not a photo entry: nothing is asked of the library.
    const int before = l.library->requests();
    ManifestEntry file = photo;
    file.source.provider = "fs";
    fails(file, is(Case::notAPhotoEntry));
    ManifestEntry numeric = photo;
    JSONObject record = numeric.record->asObject();
    record.set("original_filename", JSONValue(std::int64_t{7}));
    numeric.record = JSONValue(record);
    fails(numeric, is(Case::notAPhotoEntry));
    record.erase("original_filename");
    numeric.record = JSONValue(record);
    fails(numeric, is(Case::notAPhotoEntry));
    ManifestEntry noAsset = photo;
    noAsset.providerIds->erase("asset_id");
    fails(noAsset, is(Case::notAPhotoEntry));
    EXPECT_EQ(l.library->requests(), before);

    // Cloud only: notLocal while it stays there, changed once it is local
    // (the entry declared no content).
    fails(cloud, stream(PhotoStreamError::Case::notLocal, ""));
    l.library->edit("c", 0, Content{"now here"});
    fails(cloud, is(Case::changed));

    // Edited since the walk: other bytes of the same size, or another size.
    l.library->edit("a", 0, Content{"ORIGINAL BYTES"});
    fails(photo, is(Case::changed));
    l.library->edit("a", 0, Content{"original bytes!"});
    fails(photo, is(Case::changed));
    // Renamed or deleted since the walk.
    ManifestEntry renamed = photo;
    record = renamed.record->asObject();
    record.set("original_filename", JSONValue("b.jpg"));
    renamed.record = JSONValue(record);
    fails(renamed, stream(PhotoStreamError::Case::refused, "ENOENT"));
    l.library->remove("a");
    fails(photo, stream(PhotoStreamError::Case::refused, "ENOENT"));
}

// No library on this computer is said with one refused entry for the store,
// not passed off as an empty library; a library that fails while read throws.
TEST(PhotosSource, NoLibraryIsOneRefusedEntryAndABrokenOneThrows) {
    Library l;
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::photos, l.context(), {});
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_EQ(out.entries[0].locator, "photokit:");
    EXPECT_EQ(out.entries[0].flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_TRUE(out.contentRefs.empty());
    struct Broken : PhotoLibraryAdapter {
        std::vector<PhotoAsset> assets() const override { throw std::runtime_error("library gone"); }
        void stream(const std::string&, const PhotoResource&, const PhotoChunkSink&) const override {}
    };
    EXPECT_THROW(PhotosSource(l.context(), std::make_shared<Broken>()).collect(), std::runtime_error);
}

}  // namespace
}  // namespace orvo
