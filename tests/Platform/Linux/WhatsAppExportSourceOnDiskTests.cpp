// WhatsApp exports made by Info-ZIP zip and Python's zipfile, dropped in the
// drop folder under the state folder and named on the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>

#include "OrvoCollectorAgent/Sources/CollectorSources.h"
#include "OrvoCollectorAgent/Sources/WhatsAppExportSource.h"
#include "Platform/Linux/LinuxFileSystemSource.h"
#include "tests/support/SourcesFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WalkTestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

struct ExportHome {
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path state = home / "Library" / "Application Support" / "Quintar Collector";
    fs::path drop = state / "Drop" / "WhatsApp";
    fs::path staging = state / "staging" / "walk-1";
    // The counter is shared, so every context() copy made from one ExportHome keeps counting from
    // the same value, and ids stay unique across collections that use separate contexts.
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);

    // Only the drop folder is made here; the state folder exists as its parent, but the staging
    // folder is not created.
    ExportHome() { fs::create_directories(drop); }

    SourceContext context() const {
        SourceContext c;
        c.home = home.string();
        c.stagingDirectory = staging.string();
        // The limits are 1 << 30 = 1 GiB per object, 1 << 20 = 1 MiB for t1 and 1 << 25 = 32 MiB
        // for t2, all well above the few bytes these exports hold.
        c.limits.maxObjectBytes = 1 << 30;
        c.limits.t1MaxBytes = 1 << 20;
        c.limits.t2MaxBytes = 1 << 25;
        c.fs = std::make_shared<LinuxFileSystemSource>();
        // Each call adds one before formatting, so the first id ends in 100000000001 and the next
        // in 100000000002, always twelve digits.
        c.mintID = [n = counter] { return "00000000-0000-7000-8000-" + std::to_string(100000000000 + ++*n); };
        return c;
    }

    // An export made by the zip tool from a chat text and a photo.
    fs::path zipToolExport(const fs::path& at) const {
        // The work folder is named after the target's file name, so exports with different names
        // get their own work folder.
        const fs::path work = dir / ("work-" + at.filename().string());
        fs::create_directories(work);
        test::writeFile(work / "_chat.txt", "[08/03/2023, 20:26:40] Bob: Hi\r\n[08/03/2023, 20:27:00] Bob: <attached: IMG-1.jpg>\r\n");
        test::writeFile(work / "IMG-1.jpg", "\xff\xd8\xff\xe0jpeg");
        // zip runs inside the work folder, so the members are stored by bare name. -X leaves out
        // the extra file attributes, and -q silences the output.
        const auto r = test::runProcess({"zip", "-q", "-X", at.string(), "_chat.txt", "IMG-1.jpg"}, {}, work);
        // EXPECT, not ASSERT, because this function returns a value; a failed zip is reported and
        // the test goes on.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return at;
    }
};

// An export's own entry is recognised by a locator of "export:" followed by its own entryId; the
// result keeps manifest order.
std::vector<const ManifestEntry*> exportEntries(const SourceOutput& out) {
    std::vector<const ManifestEntry*> found;
    for (const ManifestEntry& e : out.entries)
        if (e.locator == "export:" + e.entryId) found.push_back(&e);
    return found;
}

TEST(WhatsAppExportSourceOnDisk, NamedFirstThenDroppedEachWhole) {
    ExportHome h;
    const fs::path named = h.zipToolExport(h.dir / "named.zip");
    test::SourcesHomeOptions options;
    options.exportPath = h.drop / "b-python.zip";
    // The export at b-python.zip is written by makeSourcesHome into the drop folder; the rest of
    // that other home is not used here.
    test::makeSourcesHome(h.dir / "messages-home", options);
    h.zipToolExport(h.drop / "A-zip.ZIP");

    // The named path is expected first, then the drop folder's files in the order A-zip.ZIP,
    // b-python.zip.
    const auto inputs = CollectorSourceInputs::live(h.drop.string(), {named.string()});
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::whatsapp, h.context(), inputs);
    const auto exports = exportEntries(out);
    ASSERT_EQ(exports.size(), 3u);
    const std::vector<std::string> names{"named.zip", "A-zip.ZIP", "b-python.zip"};
    const std::vector<fs::path> paths{named, h.drop / "A-zip.ZIP", h.drop / "b-python.zip"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const ManifestEntry& e = *exports[i];
        EXPECT_EQ(e.source, (EntrySource{"cache", "whatsapp_export"}));
        EXPECT_EQ(e.locator, "export:" + e.entryId);
        EXPECT_EQ(*e.record->member("export_name"), JSONValue(names[i]));
        EXPECT_EQ(e.sha256, test::sha256sumOf(paths[i]));
        // The content reference is the archive's own path on disk, and its hash must match that
        // file.
        EXPECT_EQ(out.contentRefs.at(e.entryId), paths[i].string());
        // The export is a place, its file: the export and its members go with it.
        ASSERT_TRUE(out.places.contains(e.entryId));
        EXPECT_EQ(out.placePaths.at(out.places.at(e.entryId)), paths[i].string());
        ASSERT_TRUE(e.times);
        EXPECT_NE(e.times->source, "");
        EXPECT_TRUE(e.times->values.count("mtime"));
    }
    // Each export's members follow it, before the next export begins.
    std::size_t exportIndex = 0;
    std::set<std::string> seenParents;
    for (const ManifestEntry& e : out.entries) {
        if (e.locator == "export:" + e.entryId) {
            ASSERT_EQ(&e, exports[exportIndex++]);
            continue;
        }
        ASSERT_GT(exportIndex, 0u);
        EXPECT_EQ(e.source.provider, "whatsapp_export");
        EXPECT_EQ(out.places.at(e.entryId), out.places.at(exports[exportIndex - 1]->entryId));
        if (out.contentRefs.count(e.entryId)) {
            const std::string ref = out.contentRefs.at(e.entryId);
            // rfind(prefix, 0) == 0 is a starts-with test: each staged member lies under
            // staging/whatsapp/<its export's entryId>.
            EXPECT_EQ(ref.rfind((h.staging / "whatsapp" / exports[exportIndex - 1]->entryId).string(), 0), 0u) << ref;
            EXPECT_EQ(e.sha256, test::sha256sumOf(ref));
        }
    }
    // With two members in each zip, three exports plus at least four members are needed to pass,
    // so members must really be listed.
    EXPECT_GT(out.entries.size(), 6u);
}

// The named paths are refused: one under .ssh, one directly in the state folder, and one in a
// subfolder of the drop folder. Only ok.zip at the drop folder's top level is collected.
TEST(WhatsAppExportSourceOnDisk, HardExclusionsButTheDropFolderItself) {
    ExportHome h;
    fs::create_directories(h.home / ".ssh");
    const fs::path underSSH = h.zipToolExport(h.home / ".ssh" / "chat.zip");
    const fs::path inState = h.zipToolExport(h.state / "other.zip");
    fs::create_directories(h.drop / "nested");
    const fs::path nested = h.zipToolExport(h.drop / "nested" / "deep.zip");
    h.zipToolExport(h.drop / "ok.zip");

    const auto inputs = CollectorSourceInputs::live(h.drop.string(), {underSSH.string(), inState.string(), nested.string()});
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::whatsapp, h.context(), inputs);
    const auto exports = exportEntries(out);
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(*exports[0]->record->member("export_name"), JSONValue("ok.zip"));

    // Without the drop folder's word, an export there is the system's own file.
    WhatsAppExportSource source{h.context(), {(h.drop / "ok.zip").string()}, std::nullopt};
    EXPECT_TRUE(source.collect().entries.empty());
}

TEST(WhatsAppExportSourceOnDisk, BadArchivesAreReportedAndTheNextStillRuns) {
    ExportHome h;
    test::writeFile(h.drop / "a-not.zip", "this is not an archive");
    // A folder named on the command line is reported; one in the drop folder
    // is no export of the user's and is skipped there.
    fs::create_directory(h.dir / "b-folder.zip");
    fs::create_directory(h.drop / "b-folder.zip");
    h.zipToolExport(h.drop / "c-good.zip");
    const auto inputs = CollectorSourceInputs::live(h.drop.string(), {(h.dir / "b-folder.zip").string()});
    SourceContext context = h.context();
    const CapturingLogSink log;
    context.log = CollectorLog(log.sink());
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::whatsapp, context, inputs);
    // Only the named folder is logged. The folder in the drop folder is skipped with no line, and
    // the broken archive is reported in its record, not in the log.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"whatsapp.export_skipped reason=not_a_file"});
    const auto exports = exportEntries(out);
    ASSERT_EQ(exports.size(), 3u);
    // The named folder comes first and carries an error whose value is not fixed here. a-not.zip
    // follows with ENOTZIP, and c-good.zip still succeeds after both.
    EXPECT_NE(exports[0]->record->member("error"), nullptr);
    EXPECT_EQ(*exports[1]->record->member("error"), JSONValue("ENOTZIP"));
    EXPECT_EQ(exports[2]->record->member("error"), nullptr);
    EXPECT_EQ(exports[2]->sha256, test::sha256sumOf(h.drop / "c-good.zip"));
}

TEST(WhatsAppExportSourceOnDisk, TheSameArchiveNamedAndDroppedIsSplitTwice) {
    ExportHome h;
    const fs::path dropped = h.zipToolExport(h.drop / "chat.zip");
    const auto inputs = CollectorSourceInputs::live(h.drop.string(), {dropped.string()});
    // exportsNow lists the file twice, once as named and once as found in the drop folder.
    ASSERT_EQ(inputs.exportsNow().size(), 2u);
    const SourceOutput out = CollectorSources::collect(CollectorSourceKind::whatsapp, h.context(), inputs);
    const auto exports = exportEntries(out);
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_NE(exports[0]->entryId, exports[1]->entryId);
    EXPECT_EQ(exports[0]->sha256, exports[1]->sha256);
    std::set<std::string> ids;
    // Besides the two export entries, every member entry also gets its own id, so no id repeats
    // across the two splits.
    for (const ManifestEntry& e : out.entries) EXPECT_TRUE(ids.insert(e.entryId).second);
}

// The inputs are made once, when the agent starts; the drop folder is looked
// at again by every collection. What is dropped later is checked as at the
// start: only this user's own regular file is collected, a link or a named
// pipe planted beside it is skipped.
TEST(WhatsAppExportSourceOnDisk, WhatIsDroppedAfterTheInputsWereMadeIsCollectedByTheNextCollection) {
    ExportHome h;
    h.zipToolExport(h.drop / "a-first.zip");
    const auto inputs = CollectorSourceInputs::live(h.drop.string(), {});
    const SourceContext context = h.context();
    // Each call collects again with the same inputs and context, so the drop folder is listed
    // afresh and the shared counter keeps minting new ids.
    const auto exportNames = [&] {
        const SourceOutput out = CollectorSources::collect(CollectorSourceKind::whatsapp, context, inputs);
        std::vector<std::string> names;
        for (const ManifestEntry* e : exportEntries(out)) names.push_back(e->record->member("export_name")->asString());
        return names;
    };
    EXPECT_EQ(exportNames(), std::vector<std::string>{"a-first.zip"});

    h.zipToolExport(h.drop / "b-later.zip");
    const fs::path elsewhere = h.zipToolExport(h.dir / "elsewhere.zip");
    // The link's target is a valid zip outside the drop folder; the link is still skipped.
    fs::create_symlink(elsewhere, h.drop / "c-link.zip");
    // The pipe is the user's own, with mode 0600, yet it is skipped because it is not a regular
    // file.
    ASSERT_EQ(::mkfifo((h.drop / "d-pipe.zip").c_str(), 0600), 0);
    EXPECT_EQ(exportNames(), (std::vector<std::string>{"a-first.zip", "b-later.zip"}));

    // A removed file drops out of the next collection, since nothing from the earlier listing is
    // kept.
    fs::remove(h.drop / "a-first.zip");
    EXPECT_EQ(exportNames(), std::vector<std::string>{"b-later.zip"});
}

}  // namespace
}  // namespace orvo
