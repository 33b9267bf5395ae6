#include "Platform/Linux/LinuxPermissionProbe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/WalkTestSupport.h"

namespace fs = std::filesystem;

namespace orvo {
namespace {

using test::runInChild;
using test::TempDir;
using test::writeFile;

// Folders are opened to every user whatever the umask, so that only the
// mode a case sets decides what the unprivileged check can open.
void folder(const fs::path& p, unsigned mode = 0755) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms(mode));
}

void file(const fs::path& p, unsigned mode = 0644) {
    folder(p.parent_path());
    writeFile(p, "x");
    fs::permissions(p, fs::perms(mode));
}

// What exists on a Linux home decides: the stores of the selected kinds are
// opened, those that do not exist are skipped, and a refusal wins.
TEST(LinuxPermissionProbeTests, FullDiskAccessOpensTheStoresOfTheSelectedKindsThatExistHere) {
    struct Case {
        const char* what;
        std::vector<std::string> sources;
        std::vector<std::string> roots;  // below the home
        std::function<void(const fs::path& home)> layout;
        const char* expected;
    };
    const Case cases[] = {
        {"a readable scope folder", {"files"}, {"Documents"}, [](const fs::path& h) { folder(h / "Documents"); },
         "granted"},
        {"a scope folder that cannot be read", {"files"}, {"Documents"},
         [](const fs::path& h) { folder(h / "Documents", 0); }, "denied"},
        {"the second folder refused", {"files"}, {"Documents", "Desktop"},
         [](const fs::path& h) {
             folder(h / "Documents");
             folder(h / "Desktop", 0300);
         },
         "denied"},
        {"a folder below one that cannot be entered", {"files"}, {"Private/Cases"},
         [](const fs::path& h) {
             folder(h / "Private/Cases");
             fs::permissions(h / "Private", fs::perms::none);
         },
         "denied"},
        {"no scope folder exists", {"files"}, {"Documents"}, [](const fs::path&) {}, "not_applicable"},
        {"folders given but files not selected", {"contacts"}, {"Documents"},
         [](const fs::path& h) { folder(h / "Documents", 0); }, "not_applicable"},
        // Files, mail and messages on a Linux home: no Messages database is
        // here, and that is no reason to call the agent blocked.
        {"files, mail and messages with a Maildir", {"files", "mail", "messages"}, {"Documents"},
         [](const fs::path& h) {
             folder(h / "Documents");
             folder(h / "Maildir/cur");
         },
         "granted"},
        {"messages alone on a Linux home", {"messages"}, {}, [](const fs::path&) {}, "not_applicable"},
        {"a Messages database copied here", {"messages"}, {},
         [](const fs::path& h) { file(h / "Library/Messages/chat.db"); }, "granted"},
        {"a mail store that cannot be read", {"mail"}, {}, [](const fs::path& h) { folder(h / "Maildir", 0); },
         "denied"},
        {"a Thunderbird folder that cannot be listed", {"mail"}, {},
         [](const fs::path& h) { folder(h / ".thunderbird", 0); }, "denied"},
        {"an mbox file", {"mail"}, {}, [](const fs::path& h) { file(h / "mbox"); }, "granted"},
        // A FIFO opens at once without a writer: the probe never blocks.
        {"a FIFO as the scope's folder", {"files"}, {"pipe"},
         [](const fs::path& h) {
             ASSERT_EQ(::mkfifo((h / "pipe").c_str(), 0644), 0);
             fs::permissions(h / "pipe", fs::perms(0644));
         },
         "granted"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        fs::permissions(tmp.path(), fs::perms(0755));
        const fs::path home = tmp / "home";
        folder(home);
        c.layout(home);
        PermissionSubjects subjects{.sources = c.sources, .roots = {}};
        for (const std::string& root : c.roots) subjects.roots.push_back((home / root).string());
        // As root every file opens; the check runs as an ordinary user.
        const std::string got =
            runInChild(true, [&] { return std::string(text(fullDiskAccessStatus(home.string(), subjects))); });
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(LinuxPermissionProbeTests, CurrentHasAllFiveKeysAndTheFrameworkPermissionsDoNotApply) {
    TempDir tmp;
    folder(tmp / "Documents");
    const LinuxPermissionProbe probe(tmp.path().string());
    const PermissionSubjects subjects{.sources = {"files", "photos", "contacts", "calendar", "notes"},
                                      .roots = {(tmp / "Documents").string()}};
    const PermissionMap expected{{"full_disk", PermissionStatus::granted},
                                 {"photos", PermissionStatus::notApplicable},
                                 {"contacts", PermissionStatus::notApplicable},
                                 {"calendar", PermissionStatus::notApplicable},
                                 {"automation", PermissionStatus::notApplicable}};
    EXPECT_EQ(probe.current(subjects), expected);
    EXPECT_EQ(probe.current({}).at("full_disk"), PermissionStatus::notApplicable);
    for (auto id : permissionIdentifiers) EXPECT_EQ(probe.current({}).count(std::string(id)), 1u) << id;
}

}  // namespace
}  // namespace orvo
