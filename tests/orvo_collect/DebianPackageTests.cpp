// The Debian package as a custodian's machine gets it: made by CPack from this
// build, unpacked into a temporary root, its programs run from there, and
// every file its unit and desktop entries name found in it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

const fs::path buildDir = fs::path(ORVO_COLLECT_BINARY).parent_path();

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The "key=value" lines of a unit or desktop entry; the first of each key.
std::map<std::string, std::string> keys(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
        out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

std::string firstWord(const std::string& command) { return command.substr(0, command.find(' ')); }

// Width and height from a PNG's header chunk.
std::pair<unsigned, unsigned> pngSize(const fs::path& file) {
    const std::string bytes = readFile(file);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    const auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

// The newest change among what goes into the package: the programs of this
// build and the packaging sources.
fs::file_time_type newestInput() {
    auto newest = fs::file_time_type::min();
    for (const auto& e : fs::directory_iterator(buildDir))
        if (e.is_regular_file() && (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
            newest = std::max(newest, e.last_write_time());
    for (const auto& e : fs::recursive_directory_iterator(fs::path(ORVO_SOURCE_DIR) / "packaging"))
        if (e.is_regular_file()) newest = std::max(newest, e.last_write_time());
    return newest;
}

// CTest runs each test as its own process; making the package takes a minute,
// so the first process makes it once per build (under a lock) and the others
// reuse it while nothing that goes into it has changed.
fs::path sharedPackage(const std::string& arch, std::string& failure) {
    const fs::path dir = buildDir / "package-test";
    const fs::path deb = dir / ("orvo-collector_0.3.0_" + arch + ".deb");
    const int lock = ::open((buildDir / "package-test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        failure = "cannot lock the package folder";
        if (lock >= 0) ::close(lock);
        return {};
    }
    std::error_code ec;
    if (!fs::exists(deb, ec) || fs::last_write_time(deb, ec) < newestInput()) {
        const fs::path making = buildDir / "package-test.new";
        fs::remove_all(making, ec);
        const ProcessResult made = runProcess({"cpack", "-G", "DEB", "--config", (buildDir / "CPackConfig.cmake").string(),
                                               "-B", making.string()});
        if (made.exitCode != 0) failure = made.out + made.err;
        else {
            fs::remove_all(dir, ec);
            fs::rename(making, dir, ec);
            if (ec) failure = "cannot move the package into place: " + ec.message();
        }
    }
    ::close(lock);
    return failure.empty() ? deb : fs::path{};
}

class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const ProcessResult arch = runProcess({"dpkg", "--print-architecture"});
        ASSERT_EQ(arch.exitCode, 0);
        std::string failure;
        deb_ = sharedPackage(trimmed(arch.out), failure);
        ASSERT_TRUE(failure.empty()) << failure;
        ASSERT_TRUE(fs::exists(deb_)) << deb_;
        root_ = dir_->path() / "root";
        const ProcessResult unpacked = runProcess({"dpkg-deb", "-x", deb_.string(), root_.string()});
        ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (deb_.empty() || !fs::exists(root_)) GTEST_FAIL() << "the package was not made";
    }
    // A path of the installed system, inside the unpacked root.
    static fs::path installed(const std::string& absolute) { return root_ / fs::path(absolute).relative_path(); }

    static TempDir* dir_;
    static fs::path deb_;
    static fs::path root_;
};
TempDir* DebianPackage::dir_ = nullptr;
fs::path DebianPackage::deb_;
fs::path DebianPackage::root_;

TEST_F(DebianPackage, TheUnpackedProgramAnswersVersionAndHelp) {
    const fs::path program = installed("/usr/bin/orvo-collect");
    const ProcessResult version = runProcess({program.string(), "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "orvo-collect 0.2.0\n");
    const ProcessResult help = runProcess({program.string(), "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: orvo-collect --root <dir> --server <url>", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("exit codes:"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(installed("/usr/bin/orvo-collector")));
}

TEST_F(DebianPackage, HoldsTheUnitEntriesIconsAndManualPages) {
    for (const char* file : {"/usr/lib/systemd/user/com.quintar.collector.agent.service",
                             "/usr/share/applications/orvo-collector.desktop", "/etc/xdg/autostart/orvo-collector.desktop",
                             "/usr/share/icons/hicolor/scalable/apps/orvo-collector.svg",
                             "/usr/share/icons/hicolor/symbolic/apps/orvo-collector-symbolic.svg",
                             "/usr/share/man/man1/orvo-collect.1.gz", "/usr/share/man/man1/orvo-collector.1.gz",
                             "/usr/share/doc/orvo-collector/copyright", "/usr/share/doc/orvo-collector/changelog.gz"})
        EXPECT_TRUE(fs::is_regular_file(installed(file))) << file;
    for (const unsigned size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
        const std::string name = std::to_string(size) + "x" + std::to_string(size);
        const fs::path png = installed("/usr/share/icons/hicolor/" + name + "/apps/orvo-collector.png");
        EXPECT_EQ(pngSize(png), std::make_pair(size, size)) << png;
    }
}

TEST_F(DebianPackage, EveryFileTheUnitNamesIsInThePackage) {
    const auto unit = keys(readFile(installed("/usr/lib/systemd/user/com.quintar.collector.agent.service")));
    ASSERT_TRUE(unit.contains("ExecStart"));
    EXPECT_EQ(unit.at("ExecStart"), "/usr/bin/orvo-collect --agent");  // the installed program, never a build folder
    EXPECT_TRUE(fs::is_regular_file(installed(firstWord(unit.at("ExecStart")))));
    ASSERT_TRUE(unit.contains("Documentation"));
    const std::string doc = unit.at("Documentation");
    ASSERT_EQ(doc.rfind("man:", 0), 0u) << doc;
    const std::string page = doc.substr(4, doc.find('(') - 4);
    const std::string section = doc.substr(doc.find('(') + 1, 1);
    EXPECT_TRUE(fs::is_regular_file(installed("/usr/share/man/man" + section + "/" + page + "." + section + ".gz")));
    EXPECT_EQ(unit.at("IOSchedulingClass"), "idle");
    EXPECT_TRUE(unit.contains("Nice"));
    // It may read the home and write there (its state folder), and reach the network.
    EXPECT_EQ(unit.at("ProtectSystem"), "strict");
    EXPECT_FALSE(unit.contains("ProtectHome"));
    EXPECT_EQ(unit.at("ReadWritePaths"), "%h");
    EXPECT_NE(unit.at("RestrictAddressFamilies").find("AF_INET6"), std::string::npos);
    EXPECT_FALSE(unit.contains("PrivateNetwork"));
}

TEST_F(DebianPackage, EveryFileTheDesktopEntriesNameIsInThePackage) {
    for (const char* entry : {"/usr/share/applications/orvo-collector.desktop", "/etc/xdg/autostart/orvo-collector.desktop"}) {
        SCOPED_TRACE(entry);
        const auto fields = keys(readFile(installed(entry)));
        ASSERT_TRUE(fields.contains("Exec") && fields.contains("Icon"));
        EXPECT_TRUE(fs::is_regular_file(installed("/usr/bin/" + firstWord(fields.at("Exec")))));
        const std::string icon = fields.at("Icon");
        EXPECT_TRUE(fs::is_regular_file(installed("/usr/share/icons/hicolor/scalable/apps/" + icon + ".svg")));
        EXPECT_TRUE(fs::is_regular_file(installed("/usr/share/icons/hicolor/48x48/apps/" + icon + ".png")));
        if (commandExists("desktop-file-validate")) {
            const ProcessResult valid = runProcess({"desktop-file-validate", installed(entry).string()});
            EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
        }
    }
}

TEST_F(DebianPackage, DependsOnWhatItsProgramsLinkAndLintianFindsNoError) {
    const ProcessResult depends = runProcess({"dpkg-deb", "-f", deb_.string(), "Depends"});
    EXPECT_EQ(depends.exitCode, 0);
    for (const char* library : {"libc6", "libcurl4", "libsqlite3-0", "libqt6widgets6"})
        EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;
    // CI lints the package only here: without lintian it fails there rather than pass unchecked.
    if (!commandExists("lintian")) {
        if (peersRequired()) FAIL() << "lintian is not installed (scripts/setup.sh installs it)";
        GTEST_SKIP() << "lintian is not installed (scripts/setup.sh installs it)";
    }
    const ProcessResult lint = runProcess({"lintian", "--tag-display-limit", "0", deb_.string()});
    std::istringstream lines(lint.out);
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err;
}

}  // namespace
}  // namespace orvo::test
