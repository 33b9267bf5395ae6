/*
 * Runs a test body in a forked child, optionally under other user ids, and returns the text the
 * body produced through a pipe. Also gives a sha256sum digest as an independent check, plus
 * seeded, repeatable random bytes and files.
 */
#include "tests/support/WalkTestSupport.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <random>

#include "tests/support/TestSupport.h"

namespace orvo::test {

namespace {

// `asUser`: the ids the child takes first (only when the tests run as root).
std::string runForked(const std::optional<std::pair<unsigned, unsigned>>& asUser,
                      const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        // Groups go first, then gid, then uid, because once the uid leaves root the group calls
        // would be refused. When not running as root, asUser is ignored and body runs as the
        // current user.
        if (asUser && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(asUser->second, asUser->second, asUser->second) != 0 ||
             ::setresuid(asUser->first, asUser->first, asUser->first) != 0))
            out = "could not drop privileges";
        else
            out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads until end of file, which arrives when the child exits, since the parent closed its own
    // write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

}  // namespace

std::string runInChild(bool dropPrivileges, const std::function<std::string()>& body) {
    // 65534 serves as both the uid and the gid.
    return runForked(dropPrivileges ? std::optional(std::pair(65534u, 65534u)) : std::nullopt, body);
}

std::string runInChildAs(unsigned uid, unsigned gid, const std::function<std::string()>& body) {
    return runForked(std::pair(uid, gid), body);
}

std::string sha256sumOf(const std::filesystem::path& p) {
    auto r = runProcess({"sha256sum", "-b", p.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // sha256sum prints the 64 hex digits before the file name, so only those are kept.
    return r.out.substr(0, 64);
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    // Eight spare bytes let the last memcpy write a whole 8-byte word; for n=10 the writes at 0
    // and 8 reach byte 16 of 18, and resize trims to 10.
    std::string s(n + 8, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    s.resize(n);
    return s;
}

void writeRandomFile(const std::filesystem::path& path, std::int64_t size, unsigned seed) {
    writeFile(path, randomBytes(static_cast<std::size_t>(size), seed));
}

}  // namespace orvo::test
