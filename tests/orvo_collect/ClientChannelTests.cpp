// materializeEntry: a photo entry's content streamed again from the library
// into the transfer folder of the staging area; anything else refused.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorAgent/Sources/PhotosSource.h"
#include "orvo_collect/ClientChannel.h"
#include "tests/support/PersonalDataFakes.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

TEST(MaterializeEntry, PhotoEntriesOnlyAndOnlyWithALibrary) {
    TempDir dir;
    auto library = std::make_shared<FakePhotoLibrary>();
    PhotoAsset asset;
    asset.localIdentifier = "A/L0/001";
    asset.resources = {{"photo", "IMG_1.JPG", "public.jpeg"}};
    library->add(asset, {{"the photo's bytes"}});
    SourceContext context;
    context.stagingDirectory = (dir / "walk").string();
    context.limits.maxObjectBytes = 1 << 20;
    std::atomic<int> n = 0;
    context.mintID = [&n] { return "entry-" + std::to_string(++n); };
    const SourceOutput out = PhotosSource{context, library}.collect();
    ASSERT_EQ(out.entries.size(), 1u);
    const ManifestEntry& photo = out.entries[0];

    collect::CollectorRun run;
    run.stagingFolder = (dir / "staging").string();
    run.sourceInputs.photos = library;
    const std::string path = collect::materializeEntry(run, photo);
    EXPECT_EQ(path, run.stagingFolder + "/transfer/entry-1");
    EXPECT_EQ(readFile(path), "the photo's bytes");

    ManifestEntry mail = photo;
    mail.source = EntrySource{"mail", "apple_mail"};
    // Not a photo; a photo, but no library to read it from.
    using Case = std::pair<const ManifestEntry*, std::shared_ptr<FakePhotoLibrary>>;
    for (const auto& [entry, photos] : {Case{&mail, library}, Case{&photo, nullptr}}) {
        run.sourceInputs.photos = photos;
        try {
            collect::materializeEntry(run, *entry);
            ADD_FAILURE() << entry->locator;
        } catch (const PhotosSource::MaterializeError& e) {
            EXPECT_EQ(e.errorCase(), PhotosSource::MaterializeError::Case::notAPhotoEntry);
        }
    }

    // The library's photo changed since the walk: the transfer is told so, and
    // withholds it instead of failing it.
    library->edit(asset.localIdentifier, 0, {"other bytes now"});
    run.sourceInputs.photos = library;
    EXPECT_THROW(collect::materializeEntry(run, photo), MaterializeChangedError);
}

}  // namespace
}  // namespace orvo::test
