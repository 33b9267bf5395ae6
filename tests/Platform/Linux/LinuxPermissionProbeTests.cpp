#include "Platform/Linux/LinuxPermissionProbe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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

TEST(LinuxPermissionProbeTests, FullDiskAccessIsTheFirstProtectedPathThatOpens) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& library)> layout;
        const char* expected;
    };
    const Case cases[] = {
        {"readable chat.db", [](const fs::path& l) { file(l / "Messages/chat.db"); }, "granted"},
        {"no Messages, readable CloudTabs.db",
         [](const fs::path& l) { file(l / "Safari/CloudTabs.db"); }, "granted"},
        {"unreadable CloudTabs.db stops before Mail",
         [](const fs::path& l) {
             file(l / "Safari/CloudTabs.db", 0);
             folder(l / "Mail");
         },
         "denied"},
        {"unreadable chat.db stops at once",
         [](const fs::path& l) {
             file(l / "Messages/chat.db", 0);
             file(l / "Safari/CloudTabs.db");
         },
         "denied"},
        {"a Messages folder that cannot be entered",
         [](const fs::path& l) {
             file(l / "Messages/chat.db");
             fs::permissions(l / "Messages", fs::perms::none);
         },
         "denied"},
        {"nothing there", [](const fs::path&) {}, "not_determined"},
        {"Mail is a plain file", [](const fs::path& l) { file(l / "Mail"); }, "not_determined"},
        {"only a Mail folder", [](const fs::path& l) { folder(l / "Mail"); }, "granted"},
        {"a dangling link at chat.db moves on",
         [](const fs::path& l) {
             folder(l / "Messages");
             fs::create_symlink(l / "nowhere", l / "Messages/chat.db");
         },
         "not_determined"},
        // A FIFO opens at once without a writer: the probe never blocks.
        {"a FIFO at chat.db",
         [](const fs::path& l) {
             folder(l / "Messages");
             ASSERT_EQ(::mkfifo((l / "Messages/chat.db").c_str(), 0644), 0);
             fs::permissions(l / "Messages/chat.db", fs::perms(0644));
         },
         "granted"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        fs::permissions(tmp.path(), fs::perms(0755));
        const fs::path home = tmp / "home";
        folder(home);
        folder(home / "Library");
        c.layout(home / "Library");
        // As root every file opens; the check runs as an ordinary user.
        const std::string got = runInChild(true, [&] { return std::string(text(fullDiskAccessStatus(home.string()))); });
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(LinuxPermissionProbeTests, CurrentHasAllFiveKeysAndTheFrameworkPermissionsDoNotApply) {
    TempDir tmp;
    file(tmp / "Library/Safari/CloudTabs.db");
    const LinuxPermissionProbe probe(tmp.path().string());
    const PermissionMap expected{{"full_disk", PermissionStatus::granted},
                                 {"photos", PermissionStatus::notApplicable},
                                 {"contacts", PermissionStatus::notApplicable},
                                 {"calendar", PermissionStatus::notApplicable},
                                 {"automation", PermissionStatus::notApplicable}};
    EXPECT_EQ(probe.current(), expected);
    EXPECT_EQ(LinuxPermissionProbe((tmp / "missing").string()).current().at("full_disk"), PermissionStatus::notDetermined);
    for (auto id : permissionIdentifiers) EXPECT_EQ(probe.current().count(std::string(id)), 1u) << id;
}

}  // namespace
}  // namespace orvo
