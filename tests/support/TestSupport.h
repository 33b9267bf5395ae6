#pragma once
// Helpers shared by the tests: temporary folders, files, and child processes
// (independent peers such as python3, node, zip, openssl).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test {

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& bytes);

struct ProcessResult {
    int exitCode = -1;  // the signal number + 128 when killed by a signal
    std::string out;
    std::string err;
};

// Runs argv[0] (searched in PATH) with the given standard input and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::optional<std::filesystem::path>& cwd = std::nullopt);

// A child process that runs until it is stopped or destroyed (SIGTERM, then SIGKILL).
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::optional<std::filesystem::path>& cwd = std::nullopt);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Next line of the child's standard output (without the newline), or nullopt on
    // end of output or timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void stop();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int outFd_ = -1;
    std::string buffer_;
};

bool commandExists(const std::string& name);

// True under continuous integration (the environment variable CI is set), where
// scripts/setup.sh has installed every peer, so a missing one is a fault of the machine.
bool peersRequired();

}  // namespace orvo::test

// A test that checks its result against an independent peer (python3, node,
// openssl, ssh-keygen, sqlite3...) skips, saying what is missing, when the
// peer is not there; under CI it fails instead, so a cross-check never passes
// silently by not running.
#define ORVO_REQUIRE_PEER(present, what)                                                    \
    do {                                                                                   \
        if (!(present)) {                                                                  \
            if (::orvo::test::peersRequired()) FAIL() << what << " (CI is set: every peer is required)"; \
            GTEST_SKIP() << what;                                                          \
        }                                                                                  \
    } while (0)

namespace orvo::test {

// Asks `condition` every `poll` until it holds or `limit` has passed; then
// gives its last answer.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));
// The same, calling `poke` first after `firstPoke` and then every `pokeEvery`
// (a process woken by a signal it may miss while busy).
bool eventuallyPoking(const std::function<void()>& poke, const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(120),
                      std::chrono::milliseconds pokeEvery = std::chrono::milliseconds(500),
                      std::chrono::milliseconds firstPoke = std::chrono::milliseconds(0),
                      std::chrono::milliseconds poll = std::chrono::milliseconds(20));

// Directory of the npm test peers (tests/peers), with node_modules installed by the setup script.
std::filesystem::path peersDir();
std::filesystem::path sourceDir();

}  // namespace orvo::test
