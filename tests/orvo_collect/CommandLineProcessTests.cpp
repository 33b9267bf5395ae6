// The program's command line as a person or a service meets it, run as a
// process: usage and version, the XDG state folder, nothing left behind by a
// refused command line, the prompt for a pasted link on a terminal, a link
// from a file without a way to accept the scope, and the event records'
// priorities when standard error is the journal.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "orvo_collect/Usage.h"
#include "tests/support/TestSupport.h"

namespace orvo::collect {
namespace {

namespace fs = std::filesystem;
constexpr const char* commandLineBinary = ORVO_COLLECT_BINARY;

std::string commandLineUserHome() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

bool outputContains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The program with XDG_DATA_HOME set to `dataHome` (and no proxy or journal
// from the test's own environment).
test::ProcessResult runWithDataHome(const fs::path& dataHome, const std::vector<std::string>& args,
                                    const std::string& input = {}) {
    std::vector<std::string> argv{"env", "-u", "JOURNAL_STREAM", "XDG_DATA_HOME=" + dataHome.string(),
                                  "DBUS_SESSION_BUS_ADDRESS=disabled:", commandLineBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runProcess(argv, input);
}

TEST(CommandLineProcess, NoArgumentsUsageVersionAndAnUnknownOption) {
    const test::ProcessResult bare = test::runProcess({commandLineBinary});
    EXPECT_EQ(bare.exitCode, 2);
    EXPECT_EQ(bare.err, usageText());
    EXPECT_EQ(bare.out, "");
    const test::ProcessResult version = test::runProcess({commandLineBinary, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "orvo-collect 0.2.0 (orvo-collector package 0.3.0)\n");
    const test::ProcessResult bogus = test::runProcess({commandLineBinary, "--bogus"});
    EXPECT_EQ(bogus.exitCode, 2);
    EXPECT_EQ(bogus.err, "orvo-collect: unknown option --bogus (see --help)\n");
}

// A folder in the real home (roots must be inside it) holding the root and the data home.
class HomeRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = commandLineUserHome() + "/orvo-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        fs::create_directories(root());
        fs::create_directories(dataHome());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path root() const { return folder_ / "root"; }
    fs::path dataHome() const { return folder_ / "data"; }
    fs::path stateFolder() const { return dataHome() / "quintar-collector"; }

    fs::path folder_;
};

TEST_F(HomeRun, TheStateFolderIsInTheXDGDataHome) {
    fs::create_directories(stateFolder());
    fs::permissions(stateFolder(), fs::perms::owner_all);
    CollectorStore{(stateFolder() / "queue.sqlite").string()};
    const test::ProcessResult status = runWithDataHome(dataHome(), {"status", "--json"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    const test::ProcessResult read = test::runProcess(
        {"/usr/bin/python3", "-c", "import json,sys; d=json.loads(sys.stdin.read()); print(d['queue'], d['state'])"},
        status.out);
    EXPECT_EQ(read.out, "True Not enrolled\n") << status.out;
    // --state-dir wins over it.
    const test::ProcessResult elsewhere =
        runWithDataHome(dataHome(), {"status", "--state-dir", (folder_ / "other").string()});
    EXPECT_EQ(elsewhere.out.rfind("No local queue on this computer", 0), 0u) << elsewhere.out;
}

// A state folder given relative to the working folder is named where the
// words say nothing is there: it may not be the folder the person meant.
TEST_F(HomeRun, ARelativeStateFolderIsNamedWhereNothingIsFoundInIt) {
    const std::string folder = (folder_ / "elsewhere" / "state").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        bool onStandardError;
        std::string said;  // a whole line
    };
    const std::vector<Case> cases{
        {{"status", "--state-dir", "elsewhere/state"}, 0, false,
         "No local queue on this computer: nothing has been walked.\nState folder: " + folder},
        {{"pause", "--state-dir", "elsewhere/state"}, 1, true,
         "orvo-collect: this computer is not enrolled, so nothing is collecting (state folder " + folder + ")"},
        {{"--root", root().string(), "--server", "https://firm.example/collector/v1", "--state-dir",
          "elsewhere/state"},
         2, true,
         "orvo-collect: this computer is not enrolled; enroll it with the link from the firm's message: --enroll "
         "<link>, or --enroll - to paste it (state folder " + folder + ")"},
    };
    fs::create_directories(root());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv{"env", "-u", "JOURNAL_STREAM", "XDG_DATA_HOME=" + dataHome().string(),
                                      "DBUS_SESSION_BUS_ADDRESS=disabled:", commandLineBinary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const test::ProcessResult r = test::runProcess(argv, {}, folder_);
        EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
        EXPECT_TRUE(outputContains("\n" + (c.onStandardError ? r.err : r.out), "\n" + c.said + "\n"))
            << r.out << r.err;
    }
    // Given whole, the folder is the person's own words: not repeated.
    const test::ProcessResult whole = runWithDataHome(dataHome(), {"status", "--state-dir", folder});
    EXPECT_FALSE(outputContains(whole.out, "State folder:")) << whole.out;
}

// The application's own command line: an unknown option is named and ends
// with 2, also beside --version or --help (which answer alone).
TEST(CommandLineProcess, TheApplicationNamesAnUnknownOptionBesideVersionOrHelp) {
    const std::vector<std::string> noDisplay{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                             ORVO_APPLICATION_PROGRAM};
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version", "--bogus"}, {"--help", "--bogus"}, {"--bogus", "--version"}, {"-h", "--bogus"}}) {
        SCOPED_TRACE(args.front() + " " + args.back());
        std::vector<std::string> argv = noDisplay;
        argv.insert(argv.end(), args.begin(), args.end());
        const test::ProcessResult r = test::runProcess(argv);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with("orvo-collector: unknown option --bogus\n")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    std::vector<std::string> version = noDisplay;
    version.push_back("--version");
    EXPECT_EQ(test::runProcess(version).exitCode, 0);
}

TEST_F(HomeRun, ARefusedCommandLineCreatesNothing) {
    const std::vector<std::vector<std::string>> refused{
        {"--root", root().string()},
        {"--root", root().string(), "--server", "ftp://firm.example/collector/v1"},
        {"--root", root().string(), "--server", "https://firm.example/collector/v1", "--interval", "5"},
        {"--root", root().string(), "--server", "https://firm.example/collector/v1", "--bogus"},
        {"status", "--bogus"},
    };
    for (const auto& args : refused) {
        const test::ProcessResult r = runWithDataHome(dataHome(), args);
        EXPECT_EQ(r.exitCode, 2) << args.back() << r.err;
        EXPECT_TRUE(fs::is_empty(dataHome())) << args.back();
        EXPECT_TRUE(fs::is_empty(root())) << args.back();
    }
}

TEST_F(HomeRun, ALinkFromAFileWithoutTheScopeDigestIsNotSpent) {
    const test::ProcessResult r =
        runWithDataHome(dataHome(), {"--root", root().string(), "--server", "http://127.0.0.1:9/collector/v1", "--enroll", "-"},
                        "https://firm.example/collect#t=xzr_abc\n");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(outputContains(r.err, "run again with --ack-scope-digest")) << r.err;
    EXPECT_FALSE(outputContains(r.err + r.out, "xzr_abc"));
    // No key was made and nothing was sent: the folder is as it was.
    EXPECT_FALSE(fs::exists(stateFolder() / "queue.sqlite"));
}

TEST_F(HomeRun, OnATerminalTheLinkIsAskedFor) {
    if (!test::commandExists("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    // script gives the program a pseudo-terminal; the link it reads goes to a
    // server that is not there, so the run ends after the prompt.
    const std::string command = "env XDG_DATA_HOME='" + dataHome().string() +
                                "' DBUS_SESSION_BUS_ADDRESS=disabled: '" + commandLineBinary + "' --root '" + root().string() +
                                "' --server http://127.0.0.1:9/collector/v1 --enroll - --wait 0";
    const test::ProcessResult r =
        test::runProcess({"script", "-qec", command, "/dev/null"}, "https://firm.example/collect#t=xzr_abc\n");
    EXPECT_TRUE(outputContains(r.out, "Paste the enrollment link from the firm and press Enter:")) << r.out;
    EXPECT_FALSE(outputContains(r.out, "run again with --ack-scope-digest")) << r.out;
}

TEST_F(HomeRun, UnderTheJournalEachRecordCarriesItsPriority) {
    // JOURNAL_STREAM names standard error's own device and inode, as systemd sets it.
    const std::string command = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec env XDG_DATA_HOME='" +
                                dataHome().string() + "' DBUS_SESSION_BUS_ADDRESS=disabled: '" + commandLineBinary +
                                "' --root '" + root().string() +
                                "' --server http://127.0.0.1:9/collector/v1 --enroll https://firm.example/collect#t=xzr_a"
                                " --ack-scope-digest 00 --wait 0";
    const test::ProcessResult r = test::runProcess({"sh", "-c", command});
    EXPECT_NE(r.exitCode, 0);
    bool sawRecord = false;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("orvo-collect: ", 0) == 0) continue;  // the words for the person
        ASSERT_GE(line.size(), 3u) << line;
        EXPECT_EQ(line[0], '<') << line;
        EXPECT_TRUE(line[1] >= '0' && line[1] <= '7' && line[2] == '>') << line;
        sawRecord = true;
    }
    EXPECT_TRUE(sawRecord) << r.err;
    // Without the journal the same records have no prefix.
    const test::ProcessResult plain = runWithDataHome(
        dataHome(), {"--root", root().string(), "--server", "http://127.0.0.1:9/collector/v1", "--enroll",
                     "https://firm.example/collect#t=xzr_a", "--ack-scope-digest", "00", "--wait", "0"});
    EXPECT_FALSE(outputContains(plain.err, "\n<")) << plain.err;
    EXPECT_NE(plain.err.rfind("<", 0), 0u) << plain.err;
}

}  // namespace
}  // namespace orvo::collect
