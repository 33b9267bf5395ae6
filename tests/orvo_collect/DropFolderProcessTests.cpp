// The drop folder for WhatsApp chat exports, as a custodian's own account
// (the program as a child process against the reference server): only this
// user's own exports, reached without following a link, are ever collected.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThrowawayUser.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* binary = ORVO_COLLECT_BINARY;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small chat export written by Python's zipfile.
void writeExport(const fs::path& at) {
    const ProcessResult r = runProcess(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('_chat.txt', '[08/03/2023, 20:26:40] Bob: Hi\\r\\n')",
         at.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// In a state folder that others could write before the collector tightened
// it: another account's export in the user's own drop folder, a link, a
// named pipe and a folder are skipped and never reach the server; only the
// user's own export does. A drop folder that is a link, or another
// account's, is refused with the private-file words and nothing is sent.
TEST(DropFolderProcess, OnlyTheUsersOwnExportsInTheDropFolderAreCollected) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path root = user.home() / "root";
    const fs::path state = user.home() / "state";
    const fs::path drop = state / "Drop" / "WhatsApp";
    fs::create_directories(root);
    writeFile(root / "memo.txt", "Memo to file\n");
    fs::create_directories(drop);
    for (const fs::path& p : {root, root / "memo.txt", state, state / "Drop", drop}) {
        user.own(p);
        fs::permissions(p, fs::perms::all);
    }
    // This user's own export, and another account's (root's) beside it.
    writeExport(drop / "WhatsApp Chat with Alice.zip");
    user.own(drop / "WhatsApp Chat with Alice.zip");
    writeExport(drop / "WhatsApp Chat with Forged.zip");
    fs::permissions(drop / "WhatsApp Chat with Forged.zip", fs::perms::all);
    // The user's own export elsewhere, reached by a link; a named pipe; a folder.
    writeExport(user.home() / "Elsewhere.zip");
    user.own(user.home() / "Elsewhere.zip");
    fs::create_symlink(user.home() / "Elsewhere.zip", drop / "WhatsApp Chat with Link.zip");
    ASSERT_EQ(::mkfifo((drop / "WhatsApp Chat with Pipe.zip").c_str(), 0600), 0);
    user.own(drop / "WhatsApp Chat with Pipe.zip");
    fs::create_directory(drop / "WhatsApp Chat with Folder.zip");
    user.own(drop / "WhatsApp Chat with Folder.zip");
    ::lchown((drop / "WhatsApp Chat with Link.zip").c_str(), user.uid(), user.gid());

    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/root"]},)"
                     R"({"provider":"whatsapp_export"}],"excludes":[],)"
                     R"("date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    const auto argv = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{binary,   "--root",  root.string(),    "--state-dir", state.string(),
                                     "--server", server.baseURL(), "--sources", "files,whatsapp"};
        all.insert(all.end(), args.begin(), args.end());
        return user.as(all);
    };
    const ProcessResult first =
        runProcess(argv({"--enroll", server.mintEnrollmentLink(), "--ack-scope-digest", server.scopeDigest()}));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const std::string sent = server.recordedRequests("manifests");
    EXPECT_TRUE(contains(sent, "WhatsApp Chat with Alice.zip")) << sent;
    for (const char* name : {"Forged", "Link", "Pipe", "Folder"})
        EXPECT_FALSE(contains(sent, std::string("WhatsApp Chat with ") + name)) << name;
    EXPECT_FALSE(contains(sent, "Elsewhere")) << sent;
    // The user's own folders were tightened; the other account's export was left as it was.
    EXPECT_EQ(modeOf(state / "Drop"), 0700u);
    EXPECT_EQ(modeOf(drop), 0700u);
    EXPECT_EQ(modeOf(drop / "WhatsApp Chat with Forged.zip"), 0777u);

    const std::string refused =
        "orvo-collect: Drop/WhatsApp in the state folder is not private (owner or mode); fix or remove it\n";
    const std::string linked = "orvo-collect: Drop/WhatsApp in the state folder is a symbolic link, which the "
                               "collector never follows; put what it leads to in its place, or remove it\n";
    const fs::path outside = user.home() / "outside";
    fs::create_directories(outside);
    writeExport(outside / "WhatsApp Chat with Outside.zip");
    for (const fs::path& p : {outside, outside / "WhatsApp Chat with Outside.zip"}) user.own(p);
    const mode_t outsideMode = modeOf(outside);
    fs::remove_all(drop);
    struct Case {
        const char* name;
        std::function<void()> plant;
        const std::string& said;
        int code;  // a link leaves the folder unusable as placed: 2
    };
    const std::vector<Case> cases{
        {"a link out of the state folder",
         [&] {
             fs::create_directory_symlink(outside, drop);
             ::lchown(drop.c_str(), user.uid(), user.gid());
         },
         linked, 2},
        {"another account's folder", [&] {
             fs::create_directory(drop);
             fs::permissions(drop, fs::perms::all);
             writeExport(drop / "WhatsApp Chat with Planted.zip");
         },
         refused, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(drop);
        c.plant();
        const std::size_t before = server.recordedRequests("manifests").size();
        const ProcessResult run = runProcess(argv({}));
        EXPECT_EQ(run.exitCode, c.code) << run.out << run.err;
        EXPECT_TRUE(run.err.ends_with(c.said)) << run.err;
        EXPECT_EQ(server.recordedRequests("manifests").size(), before);
        EXPECT_EQ(modeOf(outside), outsideMode);
    }
    const std::string after = server.recordedRequests("manifests");
    EXPECT_FALSE(contains(after, "Outside")) << after;
    EXPECT_FALSE(contains(after, "Planted")) << after;
}

}  // namespace
}  // namespace orvo::test
