/*
 * Tests the orvo-collect command line in two ways: by calling runCollector in process with string
 * streams, and by launching the built executable. One table of argument rows fixes the exit code,
 * standard output and error message for option parsing and root checks. Every row runs through
 * both paths, with "{home}" filled in for that run. Further tests check that the root is
 * standardised before the home comparison, and that a dry run fills a queue inside the fixture.
 * Golden mode must print a JSON document that matches the committed golden file and create no
 * state; GoldenMode materialises a fixture home in a temporary folder before each of its tests.
 */
#include "Platform/Linux/LinuxPlatform.h"
#include "orvo_collect/CollectorProgram.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "OrvoCollectorKit/Wire/JCS.h"
#include "orvo_collect/FixtureModes.h"
#include "orvo_collect/Options.h"
#include "tests/support/FixtureHome.h"
#include "tests/support/TestSupport.h"

namespace orvo::collect {
namespace {

namespace fs = std::filesystem;
using test::FixtureHome;

// Path of the executable that runAsProcess launches, supplied by the build as a macro.
constexpr const char* binary = ORVO_COLLECT_BINARY;

struct ProgramOutcome {
    // Starts at -1 so an outcome that was never filled in cannot pass for exit code 0.
    int code = -1;
    std::string out;
    std::string err;
};

// Prepends "orvo-collect" as argv[0], as a real launch would. Standard input is empty unless
// given. The account id is fixed at "501", the secret store is empty and the platform is Linux, so
// only the args and the home vary.
ProgramOutcome runInProcess(const std::vector<std::string>& args, const std::string& home, const std::string& input = {}) {
    std::vector<std::string> argv{"orvo-collect"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::istringstream in(input);
    std::ostringstream out, err;
    const int code = runCollector(argv, in, out, err, CollectorEnvironment{.userHome = home, .accountID = "501", .secretStore = {},
                                                                      .platform = makeLinuxPlatform()});
    return {code, out.str(), err.str()};
}

// The child takes no home argument and resolves its own user's home, which is why the process test
// fills "{home}" from realUserHome.
ProgramOutcome runAsProcess(const std::vector<std::string>& args) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ProcessResult r = test::runProcess(argv);
    return {r.exitCode, r.out, r.err};
}

std::string realUserHome() {
    const passwd* pw = ::getpwuid(::getuid());
    // Falls back to "/" when the user lookup fails or gives no directory; the process test rejects
    // that value.
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

// Replaces only the first "{home}" in each argument. With home "/home/u", "{home}/.ssh" becomes
// "/home/u/.ssh". Each argument is copied, so the shared table stays untouched.
std::vector<std::string> withHome(const std::vector<std::string>& args, const std::string& home) {
    std::vector<std::string> out;
    for (std::string a : args) {
        if (const auto at = a.find("{home}"); at != std::string::npos) a.replace(at, 6, home);
        out.push_back(std::move(a));
    }
    return out;
}

struct Row {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact standard output
    std::string err;  // exact standard error, without the "orvo-collect: " prefix and line feed
};

// One message for every root that is missing, relative, empty or climbs above "/".
const std::string rootMessage = "--root must be an absolute path (see --help)";

// Every message and exit code of the command line and the checks before
// anything is opened; "{home}" is the user's home in each run.
const std::vector<Row>& table() {
    // Built once on first use, so helpText() is called a single time for both test runs.
    static const std::vector<Row> rows{
        {{"--fixture"}, 2, "", rootMessage},
        {{"--root", "relative/dir"}, 2, "", rootMessage},
        {{"--root", "/a/../.."}, 2, "", rootMessage},
        {{"--root", ""}, 2, "", rootMessage},
        {{"--root"}, 2, "", "missing value for an option"},
        {{"status", "--state-dir"}, 2, "", "missing value for an option"},
        {{"--interval", "59"}, 2, "", "--interval takes seconds, at least 60"},
        {{"--interval", "1m"}, 2, "", "--interval takes seconds, at least 60"},
        {{"--sources", ","}, 2, "", "--sources takes files,messages,mail,photos,contacts,calendar,notes,whatsapp"},
        {{"--sources", "Files"}, 2, "", "--sources takes files,messages,mail,photos,contacts,calendar,notes,whatsapp"},
        {{"--bogus"}, 2, "", "unknown option --bogus (see --help)"},
        {{"--root", "{home}", "status"}, 2, "", "unknown option status (see --help)"},
        {{"--bogus", "--help"}, 2, "", "unknown option --bogus (see --help)"},
        {{"--version"}, 0, "orvo-collect 0.2.0 (orvo-collector package 0.3.0)\n", ""},
        {{"--help"}, 0, helpText(), ""},
        // --help and --version answer a command line that reads whole.
        {{"pause", "-h", "--bogus"}, 2, "", "unknown option --bogus (see --help)"},
        {{"--version", "--bogus"}, 2, "", "unknown option --bogus (see --help)"},
        {{"pause", "-h"}, 0, helpText(), ""},
        {{"status", "--state-dir", ""}, 2, "",
         "the state folder \"\" is not a folder path; choose another state folder with --state-dir"},
        {{"status", "--state-dir", "/.."}, 2, "",
         "the state folder \"/..\" is not a folder path; choose another state folder with --state-dir"},
        {{"--root", "/orvo-nowhere/outside"}, 2, "",
         "refusing a root outside your home folder; pass --fixture only for a synthetic fixture home"},
        {{"--root", "{home}/.ssh"}, 2, "", "refusing a root under a hard exclusion (Section 7)"},
        {{"--root", "{home}/.ssh/keys/../", "--golden"}, 2, "", "refusing a root under a hard exclusion (Section 7)"},
        {{"status", "--golden"}, 2, "", "--golden needs --fixture"},
        {{"--root", "{home}/./Documents/", "--golden", "--dry-run"}, 2, "", "--golden needs --fixture"},
        {{"--root", "{home}", "--dry-run"}, 2, "", "--dry-run needs --fixture"},
    };
    return rows;
}

void expectRow(const Row& row, const ProgramOutcome& got, const std::string& how) {
    std::string joined;
    // Joins the args with spaces so a failure's trace shows which row and which run path produced
    // it.
    for (const auto& a : row.args) joined += a + " ";
    SCOPED_TRACE(how + ": " + joined);
    EXPECT_EQ(got.code, row.code);
    EXPECT_EQ(got.out, row.out);
    // An empty expected message means nothing may reach standard error. Otherwise the prefix and
    // line feed are added: "--golden needs --fixture" must arrive as "orvo-collect: --golden needs
    // --fixture\n".
    EXPECT_EQ(got.err, row.err.empty() ? "" : "orvo-collect: " + row.err + "\n");
}

TEST(CollectorProgram, MessagesAndExitCodesInProcess) {
    // A fixed home passed through the environment, so the in-process results do not depend on who
    // runs the test.
    const std::string home = "/home/orvo-custodian";
    for (const Row& row : table()) expectRow(row, runInProcess(withHome(row.args, home), home), "in-process");
}

TEST(CollectorProgram, MessagesAndExitCodesAsAProcess) {
    const std::string home = realUserHome();
    // With "/" as home, every absolute root would lie inside it, and the "/orvo-nowhere/outside"
    // row could not give its refusal.
    ASSERT_NE(home, "/") << "the table needs a user home other than /";
    for (const Row& row : table()) expectRow(row, runAsProcess(withHome(row.args, home)), "process");
}

// The user home from the user database, standardised: a root given with a
// trailing "/" or "." components is that home.
TEST(CollectorProgram, RootIsStandardisedBeforeTheHomeCheck) {
    // Both the home's trailing slash and the root's "./" reduce to /home/u. The home check passes,
    // so the reported error is the later --golden one.
    const ProgramOutcome o = runInProcess({"--root", "/home/u/./", "--golden"}, "/home/u/");
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "orvo-collect: --golden needs --fixture\n");
    // A sibling whose name merely begins with the home's name is outside it.
    EXPECT_EQ(runInProcess({"--root", "/home/ua", "--golden"}, "/home/u").err,
              "orvo-collect: refusing a root outside your home folder; pass --fixture only for a synthetic fixture home\n");
}

// The dry run walks the fixture into the fixture's own queue and contacts no server.
TEST(CollectorProgram, TheDryRunWalksTheFixtureIntoItsOwnQueue) {
    // The temporary folder serves as the fixture root. The queue database has to appear under it,
    // not under the given home "/home/u".
    const test::TempDir dir;
    for (const char* folder : {"Documents", "Desktop", "Downloads"}) fs::create_directories(dir.path() / folder);
    test::writeFile(dir.path() / "Documents" / "a.txt", "a");
    const ProgramOutcome o = runInProcess({"--root", dir.path().string(), "--fixture", "--dry-run"}, "/home/u");
    EXPECT_EQ(o.code, 0) << o.err;
    // Only one regular file was written, so the walk counts one item, all of it under files.
    EXPECT_EQ(o.out, "Walked 1 item (nothing sent): files 1\n");
    EXPECT_TRUE(fs::exists(dir.path() / ".local/share/quintar-collector/queue.sqlite"));
}

class GoldenMode : public ::testing::Test {
protected:
    void SetUp() override {
        // A plain fixture that is not root-anchored; materialize reports whether extended
        // attributes survived on this file system.
        const FixtureHome fixture = FixtureHome::make({.adversarial = false, .rootAnchored = false});
        xattrsKept_ = fixture.materialize(dir_.path());
        // The home path inside the temporary folder, as FixtureHome lays it out; every test passes
        // it as --root.
        home_ = FixtureHome::home(dir_.path().string());
    }

    // (locator, sha256) of every entry, in document order.
    static std::vector<std::pair<std::string, std::string>> digests(const std::string& document) {
        // An entry whose sha256 is JSON null is recorded as "", so entries without a digest still
        // line up by position.
        std::vector<std::pair<std::string, std::string>> out;
        const JSONValue parsed = JCS::parse(document);
        for (const JSONValue& e : parsed.member("entries")->asArray()) {
            const JSONValue* sha = e.member("sha256");
            out.emplace_back(e.member("locator")->asString(), sha->isNull() ? "" : sha->asString());
        }
        return out;
    }

    test::TempDir dir_;
    bool xattrsKept_ = false;
    std::string home_;
};

TEST_F(GoldenMode, PrintsTheGoldenDocumentAndOpensNothing) {
    // The expected text is computed through the real Linux file system over the same materialised
    // home.
    const std::string expected = goldenDocument(*makeLinuxPlatform().makeFileSystem(), home_);
    const ProgramOutcome process = runAsProcess({"--root", home_, "--fixture", "--golden"});
    EXPECT_EQ(process.code, 0) << process.err;
    EXPECT_EQ(process.out, expected);
    EXPECT_EQ(process.err, "");
    // The same document for another user: the account id is fixed.
    const ProgramOutcome inProcess = runInProcess({"--fixture", "--root", home_ + "/", "--golden"}, "/home/someone-else");
    EXPECT_EQ(inProcess.code, 0) << inProcess.err;
    EXPECT_EQ(inProcess.out, expected);
    // Handled before the commands: with status it is still the document.
    const ProgramOutcome withStatus = runAsProcess({"status", "--golden", "--fixture", "--root", home_, "--dry-run"});
    EXPECT_EQ(withStatus.code, 0) << withStatus.err;
    EXPECT_EQ(withStatus.out, expected);
    // No state folder, queue database or secret came into being.
    EXPECT_FALSE(fs::exists(fs::path(home_) / ".local/share/quintar-collector"));
}

// What the document lists, and the content digests, are those of the
// committed golden text of the same fixture (made through a fake file system,
// which adds three odd items of its own and fixes the times).
TEST_F(GoldenMode, ListsWhatTheCommittedGoldenLists) {
    const ProgramOutcome o = runAsProcess({"--root", home_, "--fixture", "--golden"});
    ASSERT_EQ(o.code, 0) << o.err;
    auto committed = digests(test::readFile(test::sourceDir() / "tests/fixtures/golden-fixture.json"));
    std::erase_if(committed, [](const auto& p) {
        return p.first == "~/Documents/cloud.jpg" || p.first == "~/Documents/locked.txt" ||
               p.first == "~/Desktop/growing.log";
    });
    // Stops the check here if nothing was read, since two empty lists would compare equal and
    // prove nothing.
    ASSERT_FALSE(committed.empty());
    EXPECT_EQ(digests(o.out), committed);
    // The layout is fixed: two-space indent, entries first, spec last, and a closing line feed.
    EXPECT_EQ(o.out.back(), '\n');
    EXPECT_TRUE(o.out.starts_with("{\n  \"entries\": [\n"));
    EXPECT_TRUE(o.out.ends_with("  \"spec\": \"quintar-collector-fixture-golden/1\"\n}\n"));
}

TEST_F(GoldenMode, EmptyFoldersGiveTheEmptyDocument) {
    const test::TempDir empty;
    for (const char* folder : {"Documents", "Desktop", "Downloads"}) fs::create_directory(empty.path() / folder);
    const ProgramOutcome o = runInProcess({"--fixture", "--golden", "--root", empty.path().string()}, "/home/u");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "{\n  \"entries\": [],\n  \"spec\": \"quintar-collector-fixture-golden/1\"\n}\n");
    // Only the three folders made above remain in the root, so golden mode left no state folder or
    // queue behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(empty.path()), fs::directory_iterator()), 3);
}

}  // namespace
}  // namespace orvo::collect
