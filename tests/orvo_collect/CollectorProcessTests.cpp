// The program as a child process against the reference server over http on
// loopback, with a real home folder and the file secret store, so what one run
// saves (identity, chain, uploads in flight) is what the next run finds.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "OrvoCollectorKit/Wire/JCS.h"

#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* binary = ORVO_COLLECT_BINARY;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string realUserHome() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

// A top-level member of a JSON answer of the server, read by an independent parser.
long long countOf(const std::string& json, const std::string& name) {
    const ProcessResult r = runProcess(
        {"/usr/bin/python3", "-c", "import json,sys; print(int(json.loads(sys.argv[1])[sys.argv[2]]))", json, name});
    if (r.exitCode != 0) throw std::runtime_error("no " + name + " in " + json);
    return std::stoll(r.out);
}

// How many requests of a route the server recorded (since its last start).
std::size_t recorded(const ReferenceServer& server, const std::string& route) {
    const std::string json = server.recordedRequests(route);
    std::size_t n = 0;
    for (std::size_t at = json.find("\"seq\""); at != std::string::npos; at = json.find("\"seq\"", at + 1)) ++n;
    return n;
}

// PATCHes that carry on an upload already under way (Upload-Offset above 0):
// only then is a killed run sure to leave a partial upload behind.
std::size_t continuedPatches(const ReferenceServer& server) {
    const JSONValue recordedPatches = JCS::parseText(server.recordedRequests("tus_patch"));
    std::size_t n = 0;
    for (const auto& r : recordedPatches.member("requests")->asArray())
        for (const auto& h : r.member("headers")->asArray())
            if (h.asArray().at(0).asString() == "Upload-Offset" && h.asArray().at(1).asString() != "0") ++n;
    return n;
}

// A folder inside the real user's home (the program refuses roots elsewhere
// unless under --fixture), holding the collection root and the state folder.
class HomeFolder {
public:
    HomeFolder() {
        std::string pattern = realUserHome() + "/orvo-e2e-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp in the home folder failed");
        path_ = pattern;
        fs::create_directories(root());
    }
    ~HomeFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    HomeFolder(const HomeFolder&) = delete;
    HomeFolder& operator=(const HomeFolder&) = delete;

    // "~/<name>/root": how the scope names the root.
    std::string scopeRoot() const { return "~/" + path_.filename().string() + "/root"; }
    fs::path root() const { return path_ / "root"; }
    fs::path stateDir() const { return path_ / "state"; }

private:
    fs::path path_;
};

struct Outcome {
    int code;
    std::string out, err;
};

class CollectorProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No session bus: the secret store keeps its file store in the state folder
        // and never reaches the user's keyring.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }

    void startServer(ReferenceServerOptions options = {}) {
        options.http = true;
        options.keepState = true;
        server_ = std::make_unique<ReferenceServer>(options);
        server_->configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":[")" +
                           home_.scopeRoot() +
                           R"("]}],"excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    }
    ReferenceServer& server() { return *server_; }

    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        std::vector<std::string> all{binary, "--root", home_.root().string(), "--state-dir", home_.stateDir().string(),
                                     "--server", server_->baseURL()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    Outcome run(const std::vector<std::string>& args = {}, const std::string& input = {}) const {
        const ProcessResult r = runProcess(argv(args), input);
        return {r.exitCode, r.out, r.err};
    }
    Outcome local(const std::string& command) const {
        const ProcessResult r = runProcess(
            {binary, command, "--root", home_.root().string(), "--state-dir", home_.stateDir().string()});
        return {r.exitCode, r.out, r.err};
    }
    Outcome enrollAndRun() {
        return run({"--enroll", server_->mintEnrollmentLink(), "--ack-scope-digest", server_->scopeDigest()});
    }

    void writeFiles() {
        fs::create_directories(home_.root() / "Cases/2024");
        writeFile(home_.root() / "Cases/2024/memo.txt", "Memo to file\nThe meeting was moved.\n");
        writeFile(home_.root() / "Cases/2024/ledger.csv", "date,amount\n2024-01-05,120\n");
        writeFile(home_.root() / "letter.txt", "Dear Ms Smith,\n");
        writeFile(home_.root() / "empty.txt", "");
    }
    // Bytes that do not repeat, so nothing is held already.
    void writeLargeFile(const fs::path& p, std::size_t bytes) {
        std::ofstream out(p, std::ios::binary);
        std::string block(1 << 20, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t written = 0; written < bytes; written += block.size()) {
            for (char& c : block) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                c = static_cast<char>(x);
            }
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
        }
    }

    // Everything the server was told it needs has arrived and was verified,
    // and a freeze was asked for.
    void expectAllVerified() {
        const std::string counts = server_->counts();
        EXPECT_GT(countOf(counts, "entries"), 0) << counts;
        EXPECT_EQ(countOf(counts, "items_missing"), 0) << counts;
        EXPECT_EQ(countOf(counts, "items_verified"), countOf(counts, "entries")) << counts;
        EXPECT_GE(countOf(counts, "freezes_requested"), 1) << counts;
    }
    // The server's own checks of our wire format all passed: the only requests with
    // a failed check are those the server spoilt on purpose.
    void expectNoWireFailures() {
        const ProcessResult r = runProcess(
            {"/usr/bin/python3", "-c",
             "import json,sys\n"
             "for q in json.loads(sys.argv[1])['requests']:\n"
             "    if not any(v['check'] == 'fault_injected' for v in q['verdicts']):\n"
             "        print(q['route'], [v for v in q['verdicts'] if not v['ok']])\n",
             server_->failedRequests()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
    }

    HomeFolder home_;
    std::unique_ptr<ReferenceServer> server_;
};

TEST_F(CollectorProcess, AFullPassThenASecondPassContinuesTheChainThenLocalCommands) {
    startServer();
    writeFiles();
    const Outcome first = enrollAndRun();
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.err, "enroll.ok device=")) << first.err;
    EXPECT_TRUE(contains(first.out, "Walked ")) << first.out;
    expectAllVerified();
    EXPECT_EQ(countOf(server().counts(), "freezes_requested"), 1);
    EXPECT_EQ(countOf(server().counts(), "manifests_accepted"), 1);
    expectNoWireFailures();
    // The identity lives in the state folder's file store, not in a keyring.
    EXPECT_TRUE(fs::exists(home_.stateDir() / "queue.sqlite"));

    writeFile(home_.root() / "Cases/2024/new.txt", "a file written after the first pass\n");
    const Outcome second = run();
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_TRUE(contains(second.err, "identity.loaded device=")) << second.err;
    EXPECT_FALSE(contains(second.err, "enroll.ok"));
    const std::string counts = server().counts();
    EXPECT_EQ(countOf(counts, "manifests_accepted"), 2) << counts;
    // The second manifest is number 2 of the chain (as sent in its body text).
    EXPECT_TRUE(contains(server().recordedRequests("manifests"), "sequence\\\":2,")) << server().recordedRequests("manifests");
    expectAllVerified();
    expectNoWireFailures();

    const Outcome status = local("status");
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("State: Collecting\nEnrolled: yes\nItems listed: ")) << status.out;

    const Outcome paused = local("pause");
    EXPECT_EQ(paused.code, 0) << paused.err;
    EXPECT_EQ(paused.out,
              "Collection is paused on this Mac until you resume it. Pausing does not pause any duty to preserve "
              "these items.\n");
    // No keyring here: the file store's notice, then the change.
    EXPECT_EQ(paused.err, "secret_store.file_fallback\ncustodian.pause_state paused=1\n");
    EXPECT_TRUE(local("status").out.starts_with("State: Paused on this Mac\n"));

    const Outcome resumed = local("resume");
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "Collection is resumed on this Mac.\n");
    EXPECT_EQ(resumed.err, "secret_store.file_fallback\ncustodian.pause_state paused=0\n");
    EXPECT_TRUE(local("status").out.starts_with("State: Collecting\n"));
}

// Killed in the middle of a large upload, the next run resumes it where the
// server says it stands and everything ends verified.
TEST_F(CollectorProcess, SIGKILLDuringALargeUploadResumesOnTheNextRun) {
    ReferenceServerOptions options;
    options.chunkSize = 4 * 1024 * 1024;
    startServer(options);
    writeFiles();
    writeLargeFile(home_.root() / "recording.bin", 48u * 1024 * 1024);
    server().injectFault(R"({"route":"tus_patch","delay_s":1,"count":100})");

    {
        ChildProcess child(argv({"--enroll", server().mintEnrollmentLink(), "--ack-scope-digest", server().scopeDigest()}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (continuedPatches(server()) < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_GE(continuedPatches(server()), 1u) << "no large upload under way";
        ::kill(child.pid(), SIGKILL);
    }
    EXPECT_EQ(countOf(server().counts(), "freezes_requested"), 0);
    server().clearFaults();

    const Outcome again = run();
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.err, "identity.loaded device=")) << again.err;
    EXPECT_GE(recorded(server(), "tus_head"), 1u) << server().recordedRequests();
    expectAllVerified();
    expectNoWireFailures();
}

// The server killed mid-pass and restarted with its state: a further run ends
// with everything verified.
TEST_F(CollectorProcess, TheServerKilledAndRestartedMidPass) {
    ReferenceServerOptions options;
    options.chunkSize = 1024 * 1024;
    startServer(options);
    writeFiles();
    writeLargeFile(home_.root() / "recording.bin", 16u * 1024 * 1024);
    server().injectFault(R"({"route":"tus_patch","delay_s":0.5,"count":100})");
    {
        ChildProcess child(argv({"--enroll", server().mintEnrollmentLink(), "--ack-scope-digest", server().scopeDigest()}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (recorded(server(), "tus_patch") < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_GE(recorded(server(), "tus_patch"), 2u) << "no upload started";
        server().kill();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        server().restart();
        // The run either gets through once the server is back or gives up; it is not waited for long.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(child.pid(), nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    server().clearFaults();

    bool done = false;
    for (int attempt = 0; attempt < 4 && !done; ++attempt) {
        const Outcome o = run();
        const std::string counts = server().counts();
        done = o.code == 0 && countOf(counts, "items_missing") == 0 && countOf(counts, "freezes_requested") >= 1;
    }
    EXPECT_TRUE(done);
    expectAllVerified();
    expectNoWireFailures();
}

// A fifth of the server's answers are faults; repeated runs still get everything verified.
TEST_F(CollectorProcess, ChaosStillEndsWithEverythingVerified) {
    ReferenceServerOptions options;
    options.chaos = 0.2;
    options.chaosSeed = 11;
    startServer(options);
    writeFiles();
    writeLargeFile(home_.root() / "medium.bin", 3u * 1024 * 1024 + 17);

    const std::string link = server().mintEnrollmentLink();
    bool done = false;
    int runs = 0;
    for (; runs < 8 && !done; ++runs) {
        const Outcome o = run({"--enroll", link, "--ack-scope-digest", server().scopeDigest()});
        const std::string counts = server().counts();
        done = o.code == 0 && countOf(counts, "entries") > 0 && countOf(counts, "items_missing") == 0 &&
               countOf(counts, "freezes_requested") >= 1;
    }
    EXPECT_TRUE(done) << server().counts();
    expectAllVerified();
    expectNoWireFailures();
}

}  // namespace
}  // namespace orvo::test
