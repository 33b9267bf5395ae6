// The Mail source's failures, driven by a scripted file system: folders that
// cannot be listed, refused and unstable hashes, snapshots that fail.
#include <gtest/gtest.h>

#include <memory>

#include "OrvoCollectorAgent/Sources/MailSource.h"
#include "tests/support/FakeFileSystemSource.h"

namespace orvo {
namespace {

using Op = test::FakeFileSystemSource::Operation;

struct FakeMail {
    std::shared_ptr<test::FakeFileSystemSource> fs = std::make_shared<test::FakeFileSystemSource>();
    int next = 0;
    MailSource source() {
        SourceContext c;
        c.home = "/Users/alice";
        c.accountID = "alice";
        c.stagingDirectory = "/nonexistent-staging";
        c.fs = fs;
        c.mintID = [this] { return "id-" + std::to_string(++next); };
        return MailSource{c};
    }
};

const std::string mail = "/Users/alice/Library/Mail";

TEST(MailSource, MailFolderThatCannotBeRead) {
    struct Case {
        const char* listing;
        const char* stat;
        std::optional<std::string> code;
    };
    for (const Case& c : std::vector<Case>{{"EACCES", nullptr, "EACCES"},
                                           {"EPERM", nullptr, "EPERM"},
                                           {"ENOENT", nullptr, std::nullopt},
                                           {"ENOENT", "EIO", "EIO"},
                                           {"ENOTDIR", nullptr, std::nullopt}}) {
        FakeMail m;
        m.fs->addDirectory(mail);
        m.fs->failOn(Op::listDirectory, mail, c.listing);
        if (c.stat) m.fs->failOn(Op::stat, mail, c.stat);
        const SourceOutput out = m.source().collect();
        if (!c.code) {
            EXPECT_TRUE(out.entries.empty()) << c.listing;
            continue;
        }
        ASSERT_EQ(out.entries.size(), 1u) << c.listing;
        EXPECT_EQ(out.entries[0].source, (EntrySource{"cache", "apple_mail"}));
        EXPECT_EQ(out.entries[0].locator, mail);
        EXPECT_EQ(out.entries[0].record, JSONValue(JSONObject{{"error", JSONValue(*c.code)}}));
        EXPECT_EQ(out.entries[0].flags, std::vector<EntryFlag>{EntryFlag::refused});
        EXPECT_FALSE(out.entries[0].times);
    }
    FakeMail missing;
    EXPECT_TRUE(missing.source().collect().entries.empty());
}

TEST(MailSource, RefusedAndUnstableMessageFilesAndFailedSnapshot) {
    FakeMail m;
    const std::string box = mail + "/V3/box";
    m.fs->addFile(box + "/1.emlx", "2\nab");
    m.fs->addFile(box + "/2.emlx", "2\nab");
    m.fs->addFile(box + "/notes.txt", "x");
    m.fs->addFile(mail + "/V3/MailData/Envelope Index", "SQLite format 3");
    m.fs->failOn(Op::hash, box + "/1.emlx", "EACCES");
    m.fs->setAlwaysUnstable(box + "/2.emlx");
    const SourceOutput out = m.source().collect();
    ASSERT_EQ(out.entries.size(), 3u);
    // No cloner: the snapshot is refused, and the messages still follow.
    EXPECT_EQ(out.entries[0].locator, mail + "/V3/MailData/Envelope Index");
    EXPECT_EQ(out.entries[0].record, JSONValue(JSONObject{{"error", JSONValue("ENOTSUP")}}));
    EXPECT_EQ(out.entries[1].locator, box + "/2.emlx");
    EXPECT_EQ(out.entries[1].flags, std::vector<EntryFlag>{EntryFlag::unstable});
    EXPECT_FALSE(out.entries[1].sha256);
    EXPECT_EQ(out.entries[2].locator, box + "/1.emlx");
    EXPECT_EQ(out.entries[2].record, JSONValue(JSONObject{{"error", JSONValue("EACCES")}}));
    EXPECT_EQ(out.entries[2].flags, std::vector<EntryFlag>{EntryFlag::refused});
    EXPECT_EQ(out.entries[2].times->source, "fakefs");
    EXPECT_TRUE(out.contentRefs.empty());
}

}  // namespace
}  // namespace orvo
