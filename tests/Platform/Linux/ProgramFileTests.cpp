// The program file a background process runs from, looked at through the
// path it was started by, as package managers change it: dpkg renames a new
// copy over it, other installers turn a link to a new copy, a removal takes
// it away.
#include "Platform/Linux/ProgramFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using Seen = ProgramLook::Seen;

// A program folder: "v1/orvo-collect" and "v2/orvo-collect" (the same bytes),
// "current" a link to v1, and "bin/orvo-collect" a copy of its own.
struct Programs {
    test::TempDir dir;
    fs::path bin = dir / "bin";
    fs::path program = bin / "orvo-collect";
    fs::path linked = dir / "current" / "orvo-collect";

    Programs() {
        for (const fs::path& folder : {bin, dir / "v1", dir / "v2"}) {
            fs::create_directories(folder);
            executable(folder / "orvo-collect");
        }
        fs::create_directory_symlink("v1", dir / "current");
    }
    static void executable(const fs::path& at, fs::perms perms = fs::perms::owner_all | fs::perms::group_exec |
                                                                 fs::perms::others_exec) {
        test::writeFile(at, "#!/bin/sh\nexit 0\n");
        fs::permissions(at, perms);
    }
};

TEST(ProgramFile, WhatThePathItWasStartedByNamesNow) {
    struct Case {
        const char* name;
        bool throughLink;
        std::function<void(Programs&)> change;
        ProgramLook expected;
    };
    const std::vector<Case> cases{
        {"left alone", false, [](Programs&) {}, {Seen::same}},
        {"its mode changed in place", false,
         [](Programs& p) { fs::permissions(p.program, fs::perms::owner_all); }, {Seen::same}},
        {"a new copy renamed over it, as dpkg does", false,
         [](Programs& p) {
             Programs::executable(p.bin / "orvo-collect.dpkg-new");
             fs::rename(p.bin / "orvo-collect.dpkg-new", p.program);
         },
         {Seen::replaced}},
        {"the link it was started through turned to a new copy", true,
         [](Programs& p) {
             fs::create_directory_symlink("v2", p.dir / "current.new");
             fs::rename(p.dir / "current.new", p.dir / "current");
         },
         {Seen::replaced}},
        {"removed", false, [](Programs& p) { fs::remove(p.program); }, {Seen::removed}},
        {"its folder removed", false, [](Programs& p) { fs::remove_all(p.bin); }, {Seen::removed}},
        {"its folder replaced by a file", false,
         [](Programs& p) {
             fs::remove_all(p.bin);
             test::writeFile(p.bin, "");
         },
         {Seen::removed}},
        {"the link it was started through removed", true,
         [](Programs& p) { fs::remove(p.dir / "current"); }, {Seen::removed}},
        {"its folder a link to itself", false,
         [](Programs& p) {
             fs::remove_all(p.bin);
             fs::create_directory_symlink("bin", p.bin);
         },
         {Seen::unknown, ELOOP}},
        {"a file nobody may run put in its place", false,
         [](Programs& p) {
             Programs::executable(p.bin / "new", fs::perms::owner_read | fs::perms::owner_write);
             fs::rename(p.bin / "new", p.program);
         },
         {Seen::unknown, 0}},
        {"a folder put in its place", false,
         [](Programs& p) {
             fs::remove(p.program);
             fs::create_directory(p.program);
         },
         {Seen::unknown, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Programs p;
        const fs::path path = c.throughLink ? p.linked : p.program;
        const std::optional<ProgramFile> program = ProgramFile::at(path.string());
        ASSERT_TRUE(program);
        // Held open, as a running program's file is: its inode is not reused.
        const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        EXPECT_EQ(program->path(), path.string());
        c.change(p);
        const ProgramLook look = program->look();
        EXPECT_EQ(look.seen, c.expected.seen);
        EXPECT_EQ(look.error, c.expected.error);
        ::close(held);
    }
}

std::string runningProgram() { return fs::read_symlink("/proc/self/exe").string(); }

// The path the program was started by: as given with a "/", made absolute
// against the working folder; without one, found in PATH. A path that names
// another file (a wrapper's name) is never taken: /proc/self/exe stands then.
TEST(ProgramFile, StartedByThePathItsFirstArgumentNames) {
    const std::string self = runningProgram();
    const fs::path folder = fs::path(self).parent_path();
    EXPECT_EQ(ProgramFile::startedBy(self.c_str())->path(), self);

    const std::string relative = "./" + fs::relative(self, fs::current_path()).string();
    const std::optional<ProgramFile> fromHere = ProgramFile::startedBy(relative.c_str());
    ASSERT_TRUE(fromHere);
    EXPECT_EQ(fromHere->path(), fs::current_path().string() + "/" + relative);
    EXPECT_EQ(fromHere->look().seen, Seen::same);

    const char* before = std::getenv("PATH");
    const std::string saved = before ? before : "";
    ::setenv("PATH", ("/nonexistent:" + folder.string()).c_str(), 1);
    const std::optional<ProgramFile> fromPath = ProgramFile::startedBy(fs::path(self).filename().c_str());
    if (before) ::setenv("PATH", saved.c_str(), 1);
    else ::unsetenv("PATH");
    ASSERT_TRUE(fromPath);
    EXPECT_EQ(fromPath->path(), self);

    for (const char* other : {"/bin/sh", "no-such-program-here", "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(other ? other : "(none)");
        const std::optional<ProgramFile> fallback = ProgramFile::startedBy(other);
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->path(), self);
        EXPECT_EQ(fallback->look().seen, Seen::same);
    }
}

// The new program runs in this very process with the arguments given, and
// gets no descriptor but standard input, output and error, whatever flags
// the old one opened them with.
TEST(ProgramFile, ExecuteRunsTheProgramInThisProcessWithoutItsOtherDescriptors) {
    test::TempDir dir;
    const fs::path shell = dir / "sh";
    fs::copy_file("/bin/sh", shell);
    const std::optional<ProgramFile> program = ProgramFile::at(shell.string());
    ASSERT_TRUE(program);
    std::string name = "sh", option = "-c", zero = "report", argument = "again";
    std::string script =
        "echo \"$1 $$\"; for fd in /proc/$$/fd/*; do n=${fd##*/}; if [ \"$n\" -gt 2 ] && [ -e \"$fd\" ]; then echo \"open $n\"; fi; done";
    char* argv[] = {name.data(), option.data(), script.data(), zero.data(), argument.data(), nullptr};

    // In a child: it returns, with the errno, only when the program cannot run.
    const auto runInChild = [&](std::string& text) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return -1;
        const pid_t child = ::fork();
        if (child < 0) return -1;
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            // Left open on purpose, as a library might: no O_CLOEXEC.
            if (::open("/dev/null", O_RDONLY) < 0 || ::dup(STDOUT_FILENO) < 0) ::_exit(125);
            const int error = program->execute(argv, StartingSignals::now());
            ::_exit(error == EACCES ? 100 : 101);
        }
        ::close(out[1]);
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        text = std::to_string(child) + ": " + text;
        return WEXITSTATUS(status);
    };
    std::string text;
    const int code = runInChild(text);
    EXPECT_EQ(code, 0) << text;
    const std::string pid = text.substr(0, text.find(':'));
    EXPECT_EQ(text, pid + ": again " + pid + "\n");

    // A program that cannot be run says why.
    fs::permissions(shell, fs::perms::owner_read);
    std::string none;
    EXPECT_EQ(runInChild(none), 100) << none;
    EXPECT_EQ(none.substr(none.find(':')), ": ");
}


// The lines "SigBlk" and "SigIgn" of a /proc/<pid>/status text, of the
// standard signals (1 to 31: posix_spawn leaves the C library's own ones
// ignored in any child).
std::string signalLines(const std::string& status) {
    std::string lines;
    for (const std::string name : {"SigBlk:\t", "SigIgn:\t"}) {
        const std::size_t at = status.find(name);
        if (at == std::string::npos) continue;
        const unsigned long long bits = std::stoull(status.substr(at + name.size(), 16), nullptr, 16);
        lines += name + std::to_string(bits & 0x7fffffffULL) + "\n";
    }
    return lines;
}

// The program that this process runs, in a child to check it or in its own
// place, starts with the signals this process started with, not with those
// it blocked or ignored since (its stop signals, blocked for their watcher).
TEST(ProgramFile, ANewProgramStartsWithTheSignalsThisProcessStartedWith) {
    test::TempDir dir;
    // Read by a program that keeps the mask it is given (dash would clear it).
    const fs::path script = dir / "check";
    test::writeFile(script, "#!/bin/bash\nexec cat /proc/self/status > \"$0.status\"\n");
    fs::permissions(script, fs::perms::owner_all);
    const std::optional<ProgramFile> checked = ProgramFile::at(script.string());
    const std::optional<ProgramFile> cat = ProgramFile::at("/bin/cat");
    ASSERT_TRUE(checked && cat);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // Started with SIGUSR1 blocked and SIGHUP ignored, as a parent may start it.
        sigset_t start;
        ::sigemptyset(&start);
        ::sigaddset(&start, SIGUSR1);
        ::pthread_sigmask(SIG_SETMASK, &start, nullptr);
        for (int signal = 1; signal < 32; ++signal)
            if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, signal == SIGHUP ? SIG_IGN : SIG_DFL);
        const StartingSignals starting = StartingSignals::now();
        // Then what the program does for itself.
        sigset_t stops;
        ::sigemptyset(&stops);
        ::sigaddset(&stops, SIGINT);
        ::sigaddset(&stops, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        if (checked->checkStarts(60, starting).result != ProgramFile::StartCheck::Result::runs) ::_exit(120);
        char name[] = "cat", file[] = "/proc/self/status";
        char* argv[] = {name, file, nullptr};
        cat->execute(argv, starting);
        ::_exit(121);
    }
    ::close(out[1]);
    std::string status;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) status.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int ended = 0;
    ASSERT_EQ(::waitpid(child, &ended, 0), child);
    ASSERT_TRUE(WIFEXITED(ended));
    ASSERT_EQ(WEXITSTATUS(ended), 0);
    // SIGUSR1 (10) blocked, SIGHUP (1) ignored; SIGINT, SIGTERM and SIGPIPE neither.
    const std::string expected = "SigBlk:\t512\nSigIgn:\t1\n";
    EXPECT_EQ(signalLines(status), expected) << status;
    EXPECT_EQ(signalLines(test::readFile(script.string() + ".status")), expected);
}

// An exec that fails leaves this process's signals as they were: a signal it
// ignores (SIGPIPE) stays ignored, its stop signals stay blocked.
TEST(ProgramFile, AFailedExecLeavesTheSignalsAsTheyWere) {
    test::TempDir dir;
    const fs::path gone = dir / "gone";
    test::writeFile(gone, "#!/bin/sh\nexit 0\n");
    fs::permissions(gone, fs::perms::owner_all);
    const std::optional<ProgramFile> program = ProgramFile::at(gone.string());
    ASSERT_TRUE(program);
    fs::remove(gone);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sigset_t none;
        ::sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        const StartingSignals starting = StartingSignals::now();
        sigset_t stops;
        ::sigemptyset(&stops);
        ::sigaddset(&stops, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        char name[] = "gone";
        char* argv[] = {name, nullptr};
        if (program->execute(argv, starting) != ENOENT) ::_exit(1);
        struct sigaction pipe {};
        ::sigaction(SIGPIPE, nullptr, &pipe);
        if (pipe.sa_handler != SIG_IGN) ::_exit(2);
        sigset_t now;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
        if (::sigismember(&now, SIGTERM) != 1) ::_exit(3);
        ::_exit(0);
    }
    int ended = 0;
    ASSERT_EQ(::waitpid(child, &ended, 0), child);
    ASSERT_TRUE(WIFEXITED(ended));
    EXPECT_EQ(WEXITSTATUS(ended), 0) << "1: not ENOENT, 2: SIGPIPE no longer ignored, 3: SIGTERM unblocked";
}

// A new program is tried in a child with "--version" alone before this
// process becomes it: what ends the try says whether it can start.
TEST(ProgramFile, CheckStartsSaysWhetherTheProgramAtThePathCanStart) {
    using Result = ProgramFile::StartCheck::Result;
    struct Case {
        const char* name;
        std::string bytes;
        Result result;
        int detail;
    };
    const std::vector<Case> cases{
        {"answers its version", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexit 9\n", Result::runs, 0},
        {"not a program at all", std::string(512, 'Z'), Result::cannotExecute, ENOEXEC},
        {"its interpreter missing", "#!/nonexistent/interpreter\n", Result::cannotExecute, ENOENT},
        {"fails", "#!/bin/sh\nexit 3\n", Result::failed, 3},
        {"dies at start", "#!/bin/sh\nkill -SEGV $$\n", Result::died, SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path at = dir / "orvo-collect";
        test::writeFile(at, c.bytes);
        fs::permissions(at, fs::perms::owner_all);
        const std::optional<ProgramFile> program = ProgramFile::at(at.string());
        ASSERT_TRUE(program);
        const ProgramFile::StartCheck check = program->checkStarts(60, StartingSignals::now());
        EXPECT_EQ(check.result, c.result);
        EXPECT_EQ(check.detail, c.detail);
    }
}

}  // namespace
}  // namespace orvo
