// The Debian package as a custodian's machine gets it: made by CPack from this
// build, unpacked into a temporary root, its programs run from there, and
// every file its unit and desktop entries name found in it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "tests/support/ReferenceServer.h"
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
    // The program's own version, then the version of the package it came in.
    const ProcessResult packaged = runProcess({"dpkg-deb", "-f", deb_.string(), "Version"});
    ASSERT_EQ(packaged.exitCode, 0) << packaged.err;
    std::string packageVersion = packaged.out.substr(0, packaged.out.find_first_of("-\n"));
    EXPECT_EQ(version.out, "orvo-collect 0.2.0 (orvo-collector package " + packageVersion + ")\n");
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
    // Left in a home once the package is gone, the unit starts nothing.
    EXPECT_EQ(unit.at("ConditionFileIsExecutable"), firstWord(unit.at("ExecStart")));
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
        // Left behind by a removal, the autostart entry starts nothing.
        if (std::string(entry).starts_with("/etc/xdg/autostart/")) {
            EXPECT_EQ(fields.contains("TryExec") ? fields.at("TryExec") : "", firstWord(fields.at("Exec")));
        }
        const std::string icon = fields.at("Icon");
        EXPECT_TRUE(fs::is_regular_file(installed("/usr/share/icons/hicolor/scalable/apps/" + icon + ".svg")));
        EXPECT_TRUE(fs::is_regular_file(installed("/usr/share/icons/hicolor/48x48/apps/" + icon + ".png")));
        if (commandExists("desktop-file-validate")) {
            const ProcessResult valid = runProcess({"desktop-file-validate", installed(entry).string()});
            EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
        }
    }
}

// The extraction worker is a program of the collector's own, not a command:
// it is kept in /usr/libexec/orvo-collector, and the unpacked collector finds
// it there for a pass (and says so once it is gone).
TEST_F(DebianPackage, TheCollectorFindsItsWorkerInLibexec) {
    const fs::path worker = installed("/usr/libexec/orvo-collector/orvo-extract");
    ASSERT_TRUE(fs::is_regular_file(worker));
    EXPECT_EQ(::access(worker.c_str(), X_OK), 0);
    EXPECT_FALSE(fs::exists(installed("/usr/bin/orvo-extract")));

    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":)"
                     R"(["~/Documents"]}],"excludes":[],"date_range":{"start":"2020-01-01"}}}})");
    const fs::path home = dir_->path() / "home";
    fs::create_directories(home / "Documents");
    writeFile(home / "Documents/memo.txt", "The quarterly ledger was moved.\n");
    // No session bus: the secret store keeps its file store and never reaches a keyring.
    // A fixture run keeps its identity in memory: each run enrolls afresh.
    const auto collect = [&] {
        return runProcess({"env", "DBUS_SESSION_BUS_ADDRESS=disabled:", installed("/usr/bin/orvo-collect").string(),
                           "--root", home.string(), "--fixture", "--server", server.baseURL(), "--verbose",
                           "--enroll", server.mintEnrollmentLink(), "--ack-scope-digest", server.scopeDigest()});
    };
    const ProcessResult found = collect();
    EXPECT_EQ(found.exitCode, 0) << found.err;
    EXPECT_EQ(found.err.find("index.worker_unavailable"), std::string::npos) << found.err;

    // The same pass without the worker says it is missing: the run above did look for it.
    fs::rename(worker, worker.parent_path() / "moved-away");
    writeFile(home / "Documents/second.txt", "A second memo.\n");
    const ProcessResult missing = collect();
    fs::rename(worker.parent_path() / "moved-away", worker);
    EXPECT_EQ(missing.exitCode, 0) << missing.err;
    EXPECT_NE(missing.err.find("index.worker_unavailable"), std::string::npos) << missing.err;
}

// Removing the package disables the agent's user unit for every user and
// stops it in each running user manager, before its program goes; where
// systemd or a user manager is missing the removal goes on all the same.
// systemctl and deb-systemd-invoke are stand-ins that record their arguments.
TEST_F(DebianPackage, RemovalDisablesAndStopsTheAgentAndIsSafeWithoutSystemd) {
    const fs::path control = dir_->path() / "control";
    const ProcessResult extracted = runProcess({"dpkg-deb", "-e", deb_.string(), control.string()});
    ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
    const fs::path prerm = control / "prerm";
    ASSERT_TRUE(fs::is_regular_file(prerm));
    EXPECT_EQ(::access(prerm.c_str(), X_OK), 0);
    const std::string unit = "com.quintar.collector.agent.service";
    const std::string both = "systemctl --global --quiet disable " + unit + "\ndeb-systemd-invoke --user stop " + unit + "\n";
    struct Case {
        const char* argument;
        bool commands;  // systemctl and deb-systemd-invoke exist
        int exitCode;   // what they answer (1: no systemd, no user manager)
        std::string calls;
    };
    const Case cases[] = {
        {"remove", true, 0, both},
        {"remove", true, 1, both},
        {"remove", false, 0, ""},
        {"upgrade", true, 0, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.argument) + (c.commands ? " with systemd answering " + std::to_string(c.exitCode) : " without systemd"));
        const fs::path bin = dir_->path() / ("bin" + std::to_string(++n));
        const fs::path log = dir_->path() / ("calls" + std::to_string(n));
        fs::create_directories(bin);
        if (c.commands) {
            for (const char* command : {"systemctl", "deb-systemd-invoke"}) {
                writeFile(bin / command, std::string("#!/bin/sh\necho \"") + command + " $*\" >> '" + log.string() +
                                             "'\nexit " + std::to_string(c.exitCode) + "\n");
                fs::permissions(bin / command, fs::perms::owner_all);
            }
        }
        const ProcessResult r = runProcess({"env", "-i", "PATH=" + bin.string(), "/bin/sh", prerm.string(), c.argument});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(fs::exists(log) ? readFile(log) : std::string(), c.calls);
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
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        // No warning either (a program on the PATH without a manual page, a
        // maintainer script's call), but the one a sanitizer build causes by
        // linking its programs at a fixed address.
        if (line.rfind("W: ", 0) == 0) {
            EXPECT_NE(line.find(": hardening-no-pie "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err;
}

// An account made for one test and deleted after it, with its home.
class InstallingUser {
public:
    explicit InstallingUser(const fs::path& home) : name_("orvoinst" + std::to_string(::getpid())) {
        const ProcessResult made = runProcess({"useradd", "--no-create-home", "--home-dir", home.string(), "--shell",
                                               "/usr/sbin/nologin", "--user-group", name_});
        made_ = made.exitCode == 0;
        if (!made_) failure_ = made.err;
        fs::create_directories(home);
        runProcess({"chown", name_ + ":" + name_, home.string()});
    }
    ~InstallingUser() {
        if (made_) runProcess({"userdel", name_});
    }
    InstallingUser(const InstallingUser&) = delete;
    InstallingUser& operator=(const InstallingUser&) = delete;
    bool made() const { return made_; }
    const std::string& failure() const { return failure_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool made_ = false;
    std::string failure_;
};

// `cmake --install <build> --prefix ~/.local`, as the README has a custodian
// without administrator rights install it: it succeeds, and every file it
// installs (the autostart entry too) is under the prefix. Under root the
// install runs as a throwaway user, who may write nowhere else.
TEST(CMakeInstall, AnOrdinaryUserInstallsIntoAPrefixAndWritesNothingOutsideIt) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path home = dir.path() / "home";
    const fs::path prefix = home / ".local";
    // cmake lists what it installed in the build folder; the build is root's,
    // so the list is handed to the user for the install and removed after.
    const fs::path manifest = buildDir / "install_manifest.txt";
    std::vector<std::string> command{"cmake", "--install", buildDir.string(), "--prefix", prefix.string()};
    std::unique_ptr<InstallingUser> user;
    if (::geteuid() == 0) {
        user = std::make_unique<InstallingUser>(home);
        ASSERT_TRUE(user->made()) << user->failure();
        writeFile(manifest, "");
        ASSERT_EQ(runProcess({"chown", user->name(), manifest.string()}).exitCode, 0);
        command.insert(command.begin(), {"runuser", "-u", user->name(), "--"});
    } else {
        fs::create_directories(home);
    }
    const ProcessResult installed = runProcess(command);
    const std::string listed = fs::exists(manifest) ? readFile(manifest) : std::string();
    std::error_code ignored;
    if (user) fs::remove(manifest, ignored);
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

    std::istringstream lines(listed);
    int files = 0;
    for (std::string line; std::getline(lines, line); ++files)
        EXPECT_EQ(line.rfind(prefix.string() + "/", 0), 0u) << line;
    EXPECT_GT(files, 10);
    for (const char* file : {"bin/orvo-collect", "bin/orvo-collector", "libexec/orvo-collector/orvo-extract",
                             "lib/systemd/user/com.quintar.collector.agent.service",
                             "etc/xdg/autostart/orvo-collector.desktop", "share/applications/orvo-collector.desktop"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    EXPECT_FALSE(fs::exists(prefix / "bin/orvo-extract"));
    // The unit starts the program this install put there, and systemd reads it so.
    const fs::path unit = prefix / "lib/systemd/user/com.quintar.collector.agent.service";
    const auto fields = keys(readFile(unit));
    EXPECT_EQ(fields.at("ExecStart"), (prefix / "bin/orvo-collect").string() + " --agent");
    EXPECT_EQ(fields.at("ConditionFileIsExecutable"), (prefix / "bin/orvo-collect").string());
    if (commandExists("systemd-analyze")) {
        const ProcessResult verified = runProcess({"systemd-analyze", "verify", "--man=no", unit.string()});
        EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    }
}

}  // namespace
}  // namespace orvo::test
