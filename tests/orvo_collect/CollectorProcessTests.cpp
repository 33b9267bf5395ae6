// The program as a child process against the reference server over http on
// loopback, with a real home folder and the file secret store, so what one run
// saves (identity, chain, uploads in flight) is what the next run finds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "OrvoCollectorAgent/Runtime/AgentSignal.h"
#include "OrvoCollectorAgent/Runtime/RevocationRecord.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Live/LiveQueryLog.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "Platform/Linux/LinuxNotificationCenter.h"

#include "tests/orvo_collect/AgentChild.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThrowawayUser.h"
#include "tests/Platform/Linux/PrivateSessionBus.h"
#include "tests/support/StoreTestSupport.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
    fs::path folder() const { return path_; }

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
    ReferenceServer& server() const { return *server_; }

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
    Outcome enrollAndRun() const {
        return run({"--enroll", server_->mintEnrollmentLink(), "--ack-scope-digest", server_->scopeDigest()});
    }

    void writeFiles() {
        fs::create_directories(home_.root() / "Cases/2024");
        writeFile(home_.root() / "Cases/2024/memo.txt", "Memo to file\nThe meeting was moved.\n");
        writeFile(home_.root() / "Cases/2024/ledger.csv", "date,amount\n2024-01-05,120\n");
        writeFile(home_.root() / "letter.txt", "Dear Ms Smith,\n");
        writeFile(home_.root() / "empty.txt", "");
    }
    // Bytes that do not repeat, so nothing is held already (files of
    // different seeds differ).
    void writeLargeFile(const fs::path& p, std::size_t bytes, std::uint64_t seed = 0) {
        std::ofstream out(p, std::ios::binary);
        std::string block(1 << 20, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull);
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
    // a failed check are those the server spoilt on purpose and, after a rotation,
    // those already on their way with the credential it replaced.
    void expectNoWireFailures(bool afterRotation = false) {
        const ProcessResult r = runProcess(
            {"/usr/bin/python3", "-c",
             "import json,sys\n"
             "rotated = sys.argv[2] == '1'\n"
             "for q in json.loads(sys.argv[1])['requests']:\n"
             "    failed = [v for v in q['verdicts'] if not v['ok']]\n"
             "    if any(v['check'] == 'fault_injected' for v in q['verdicts']):\n"
             "        continue\n"
             "    if rotated and all(v['check'] == 'credential' and v.get('detail') == 'superseded' for v in failed):\n"
             "        continue\n"
             "    print(q['route'], failed)\n",
             server_->failedRequests(), afterRotation ? "1" : "0"});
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
    // Collected by one-shot runs: nothing collects between them.
    const std::string idle = "State: Not collecting in the background (the background agent is not running)\n";
    EXPECT_TRUE(status.out.starts_with(idle + "Enrolled: yes\nItems listed: ")) << status.out;
    // Enrolled by a one-shot run, without the application's settings: the host from the enrollment.
    EXPECT_TRUE(contains(status.out, "\nServer: 127.0.0.1\n")) << status.out;

    const Outcome paused = local("pause");
    EXPECT_EQ(paused.code, 0) << paused.err;
    EXPECT_EQ(paused.out,
              "Collection is paused on this computer until you resume it. Pausing does not pause any duty to preserve "
              "these items.\n");
    // No keyring here: the file store's notice, then the change.
    EXPECT_EQ(paused.err, "secret_store.file_fallback\ncustodian.pause_state paused=1\n");
    EXPECT_TRUE(local("status").out.starts_with("State: Paused on this computer\n"));

    const Outcome resumed = local("resume");
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "Collection is resumed on this computer.\n");
    EXPECT_EQ(resumed.err, "secret_store.file_fallback\ncustodian.pause_state paused=0\n");
    EXPECT_TRUE(local("status").out.starts_with(idle));
}

// On a terminal a person sees one line that follows the walk (items, bytes
// hashed) and the sending (items and bytes of the total, rate, time left),
// then a summary; no record of single items and no notice they cannot act on.
TEST_F(CollectorProcess, OnATerminalOneLineFollowsTheWalkAndTheSendingThenASummary) {
    if (!commandExists("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    startServer();
    writeFiles();
    writeLargeFile(home_.root() / "scan.bin", 3 << 20);
    std::string command;
    for (const std::string& word : argv({"--enroll", server_->mintEnrollmentLink(), "--ack-scope-digest",
                                         server_->scopeDigest()}))
        command += "'" + word + "' ";
    // script gives the program a pseudo-terminal for all three of its streams.
    const ProcessResult r = runProcess({"script", "-qec", command, "/dev/null"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    expectAllVerified();
    const std::string screen = r.out;
    EXPECT_TRUE(contains(screen, "\r\033[KWalking: 1 item, ")) << screen;
    EXPECT_TRUE(contains(screen, "\r\033[KSending: 0 of 4 items, 0 bytes of 3.1 MB sent\r")) << screen;
    EXPECT_TRUE(contains(screen, "\r\033[KSending: 4 of 4 items, 3.1 MB of 3.1 MB sent")) << screen;
    // Four files with content were hashed (3 MiB and some bytes), and sent.
    EXPECT_TRUE(contains(screen, "\r\033[KHashed 3.1 MB in 5 items; sent 4 of 4 items (3.1 MB)")) << screen;
    EXPECT_TRUE(contains(screen, "Walked 5 items")) << screen;
    for (const char* hidden : {"entry.transfer", "walk.source", "secret_store.file_fallback", "manifest.accepted"})
        EXPECT_FALSE(contains(screen, hidden)) << hidden << "\n" << screen;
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

// The extraction workers the process `parent` started (by their parent and name).
std::vector<pid_t> extractionWorkersOf(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = readFile(entry.path() / "stat");
        } catch (...) {
            continue;
        }
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        if (stat.substr(open + 1, close - open - 1) != "orvo-extract") continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z') found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Still running: present in /proc and not a zombie.
bool runs(pid_t pid) {
    try {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    } catch (...) {
        return false;
    }
}

// A document that keeps the extraction worker busy to its CPU limit: two
// Flate filters over a content stream of 256 MiB of spaces, drawn by ten pages.
void writePDFBomb(const fs::path& at) {
    const ProcessResult r = runProcess(
        {"/usr/bin/python3", "-c",
         "import sys, zlib\n"
         "c = zlib.compressobj(9)\n"
         "chunk = b' ' * (1 << 20)\n"
         "inner = b''.join(c.compress(chunk) for _ in range(256)) + c.flush()\n"
         "stream = zlib.compress(inner, 9)\n"
         "pages = 10\n"
         "objs = [b'<< /Type /Catalog /Pages 2 0 R >>',\n"
         "        b'<< /Type /Pages /Kids [' + b' '.join(b'%d 0 R' % (5 + i) for i in range(pages)) + b'] /Count %d >>' % pages,\n"
         "        b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',\n"
         "        b'<< /Length %d /Filter [/FlateDecode /FlateDecode] >>\\nstream\\n' % len(stream) + stream + b'\\nendstream']\n"
         "objs += [b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 3 0 R >> >> >>'] * pages\n"
         "out = b'%PDF-1.4\\n'\n"
         "offsets = []\n"
         "for i, o in enumerate(objs):\n"
         "    offsets.append(len(out))\n"
         "    out += b'%d 0 obj\\n' % (i + 1) + o + b'\\nendobj\\n'\n"
         "xref = len(out)\n"
         "out += b'xref\\n0 %d\\n0000000000 65535 f \\n' % (len(objs) + 1)\n"
         "out += b''.join(b'%010d 00000 n \\n' % o for o in offsets)\n"
         "out += b'trailer\\n<< /Size %d /Root 1 0 R >>\\nstartxref\\n%d\\n%%%%EOF\\n' % (len(objs) + 1, xref)\n"
         "open(sys.argv[1], 'wb').write(out)\n",
         at.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// However the collector ends while a document is being read (told to stop, or
// killed), no extraction worker is left running after it.
TEST_F(CollectorProcess, NoExtractionWorkerOutlivesTheCollector) {
    startServer();
    writeFiles();
    ASSERT_EQ(enrollAndRun().code, 0);
    writePDFBomb(home_.root() / "bomb.pdf");
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        // Each run walks again and feeds the document to the index again.
        ChildProcess child(argv({}));
        std::vector<pid_t> workers;
        ASSERT_TRUE(eventually(
            [&] {
                workers = extractionWorkersOf(child.pid());
                return !workers.empty();
            },
            std::chrono::seconds(120)))
            << "no extraction worker started";
        ASSERT_EQ(::kill(child.pid(), signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
        if (signal == SIGTERM) {
            EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 143);
        }
        // Looked at before anything else signals the run's process group. The
        // document alone would keep a worker left behind busy for far longer.
        for (const pid_t worker : workers)
            EXPECT_TRUE(eventually([&] { return !runs(worker); }, std::chrono::seconds(10))) << worker;
    }
}

// The link given with --enroll holds a one-time token: once the program has
// read it, the token no longer shows in its command line to the user's other
// processes (/proc/PID/cmdline), while the run goes on to enroll with it.
TEST_F(CollectorProcess, TheEnrollmentLinkLeavesTheCommandLineOnceRead) {
    startServer();
    writeFiles();
    const std::string link = server().mintEnrollmentLink();
    const std::string token = link.substr(link.rfind("#t=") + 3);
    ASSERT_GE(token.size(), 8u) << link;
    std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    const auto rest = argv({"--enroll", link, "--ack-scope-digest", server().scopeDigest()});
    args.insert(args.end(), rest.begin(), rest.end());
    ChildProcess child(args);
    std::string output;
    while (const auto line = child.readLine()) {
        output += *line + "\n";
        if (line->starts_with("key.ready")) break;
    }
    ASSERT_TRUE(contains(output, "key.ready")) << output;
    // Held still while its command line is read, so that it is the running program's.
    ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid(), &status, WUNTRACED), child.pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    const std::string cmdline = readFile("/proc/" + std::to_string(child.pid()) + "/cmdline");
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    EXPECT_TRUE(contains(cmdline, std::string("--enroll\0", 9) + std::string(link.size(), 'x') + '\0')) << cmdline;
    EXPECT_TRUE(contains(cmdline, "--ack-scope-digest")) << cmdline;
    EXPECT_FALSE(contains(cmdline, token)) << cmdline;

    while (const auto line = child.readLine()) output += *line + "\n";
    EXPECT_TRUE(contains(output, "enroll.ok device=")) << output;
    expectAllVerified();
}

// An enrollment killed with SIGKILL right after a step it logs leaves either
// no identity (the next run says to give a link; a new one completes) or a
// complete one (the next run collects); never a dead end.
TEST_F(CollectorProcess, AnEnrollmentKilledAfterAnyLoggedStepIsCompletedByTheNextRun) {
    startServer();
    writeFiles();
    for (const std::string step : {"key.ready", "enroll.ok"}) {
        SCOPED_TRACE(step);
        fs::remove_all(home_.stateDir());
        {
            std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
            const auto rest = argv({"--enroll", server().mintEnrollmentLink(), "--ack-scope-digest",
                                    server().scopeDigest()});
            args.insert(args.end(), rest.begin(), rest.end());
            ChildProcess child(args);
            bool seen = false;
            while (const auto line = child.readLine())
                if (line->starts_with(step)) {
                    ::kill(child.pid(), SIGKILL);
                    seen = true;
                    break;
                }
            ASSERT_TRUE(seen);
        }
        const Outcome next = run({"--ack-scope-digest", server().scopeDigest()});
        if (next.code != 0) {
            EXPECT_EQ(next.code, 2) << next.err;
            EXPECT_TRUE(next.err.ends_with(
                "orvo-collect: this computer is not enrolled; enroll it with the link from the firm's message: "
                "--enroll <link>, or --enroll - to paste it\n"))
                << next.err;
            const Outcome fresh = enrollAndRun();
            ASSERT_EQ(fresh.code, 0) << fresh.err;
        } else {
            EXPECT_TRUE(contains(next.err, "identity.loaded device=")) << next.err;
        }
        expectAllVerified();
        expectNoWireFailures();
    }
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

// The background agent as a process of its own: it is started once the
// one-shot run has enrolled the device and accepted the scope, and is driven
// only from outside, as in the field: by the server's commands (delivered on
// its heartbeats), by files changing under the scope root, and by the
// application's state-changed signal, which wakes its loop and its heartbeat.
class AgentProcess : public CollectorProcess {
protected:
    // Enrolls and makes the first pass as a one-shot run (the server started
    // before), then starts the agent.
    void startAgent(const std::vector<std::string>& agentArgs) {
        writeFiles();
        const Outcome first = enrollAndRun();
        ASSERT_EQ(first.code, 0) << first.out << first.err;
        const JSONValue devices = *JCS::parseText(server().state()).member("devices");
        ASSERT_EQ(devices.asObject().size(), 1u);
        deviceID_ = devices.asObject().members()[0].first;
        keyAtEnrollment_ = keyID();
        agent_ = std::make_unique<AgentChild>(agentArgs, logs_.path());
        // Up: a heartbeat answered, and the first turn's timed pass accepted.
        ASSERT_TRUE(until([&] { return !heartbeats(200).empty() && manifestsAccepted() == 2; }))
            << agent_->log() << server().counts();
    }

    // The application's state-changed signal: wakes the agent's loop and its heartbeat.
    void poke() const {
        LinuxNotificationCenter center(home_.stateDir().string());
        post(AgentSignal::stateChanged, center);
    }
    // Waits for the condition, poking the agent now and then: a poke that
    // comes while its loop is busy with a turn is not remembered.
    bool until(const std::function<bool()>& condition, std::chrono::seconds limit = 240s) const {
        return eventuallyPoking([this] { poke(); }, condition, limit, 1s, 1s, 200ms);
    }

    void queue(const std::string& type, const std::string& commandID) const {
        server().queueCommands(R"([{"type":")" + type + R"(","command_id":")" + commandID + R"("}])", deviceID_);
    }
    JSONValue device() const { return *JCS::parseText(server().state()).member("devices")->member(deviceID_); }
    std::string keyID() const { return device().member("key_id")->asString(); }
    // The result the device acknowledged for the command, or "" while none has arrived.
    std::string acknowledged(const std::string& commandID) const {
        const JSONValue now = device();
        for (const auto& ack : now.member("acks")->asArray())
            if (ack.member("command_id")->asString() == commandID) return ack.member("result")->asString();
        return {};
    }
    long long manifestsAccepted() const { return countOf(server().counts(), "manifests_accepted"); }
    // The heartbeats the server recorded with this status, as their bodies.
    std::vector<JSONValue> heartbeats(std::int64_t status) const {
        std::vector<JSONValue> bodies;
        const JSONValue recorded = JCS::parseText(server().recordedRequests("heartbeat"));
        for (const auto& r : recorded.member("requests")->asArray())
            if (r.member("status")->asInt() == status)
                bodies.push_back(JCS::parseText(r.member("body_text")->asString()));
        return bodies;
    }
    // Whether an accepted manifest lists an item whose locator ends with this name.
    bool listed(const std::string& name) const {
        const JSONValue recorded = JCS::parseText(server().recordedRequests("manifests"));
        for (const auto& r : recorded.member("requests")->asArray()) {
            if (r.member("status")->asInt() != 200) continue;
            const JSONValue body = *JCS::parseText(r.member("body_text")->asString()).member("body");
            for (const auto& entry : body.member("entries")->asArray())
                if (const JSONValue* locator = entry.member("locator");
                    locator && locator->ifString() && locator->asString().ends_with("/" + name))
                    return true;
        }
        return false;
    }
    bool logged(const std::string& line) const { return contains("\n" + agent_->log(), "\n" + line); }

    TempDir logs_;
    std::unique_ptr<AgentChild> agent_;
    std::string deviceID_, keyAtEnrollment_;
};

TEST_F(AgentProcess, HeartbeatsAServerWalkFileEventsAndTheFirmsPause) {
    startServer();
    startAgent(argv({"--daemon", "--interval", "3600"}));
    const std::vector<JSONValue> beats = heartbeats(200);
    ASSERT_FALSE(beats.empty());
    EXPECT_EQ(beats.front().member("device_id")->asString(), deviceID_);
    EXPECT_EQ(beats.front().member("tool")->asString(), "orvo-collector-linux/0.2.0");
    EXPECT_TRUE(logged("relay.")) << agent_->log();
    EXPECT_TRUE(logged("fsevents.watch roots=1")) << agent_->log();

    // The server's walk: a full pass, acknowledged as done.
    queue("walk", "c-walk");
    ASSERT_TRUE(until([&] { return manifestsAccepted() == 3 && acknowledged("c-walk") == "done"; }))
        << agent_->log() << server().counts();

    // A file made under the scope root is recorded by the file events and
    // reaches the next pass, a re-walk (the timed pass is an hour away).
    writeFile(home_.root() / "Cases/2024/seen-by-inotify.txt", "written while the agent runs\n");
    ASSERT_TRUE(until([&] { return listed("seen-by-inotify.txt"); })) << agent_->log();
    EXPECT_TRUE(logged("fsevents.rewalk full=0 roots=")) << agent_->log();
    ASSERT_TRUE(until([&] { return countOf(server().counts(), "items_missing") == 0; }));
    expectAllVerified();

    // The firm pauses: passes are held, the server's walk among them, and a
    // new file stays on the Mac.
    queue("pause_by_firm", "c-pause");
    ASSERT_TRUE(until([&] { return acknowledged("c-pause") == "done"; })) << agent_->log();
    EXPECT_TRUE(local("status").out.starts_with("State: Paused by the firm\n"));
    // A one-shot run beside the held agent says what holds it, not that it collects.
    const std::string agentProcess = "(process " + std::to_string(agent_->pid()) + ")";
    const Outcome beside = run();
    EXPECT_EQ(beside.code, 1);
    EXPECT_TRUE(beside.err.ends_with("orvo-collect: the firm has paused collection on this computer; the background "
                                     "collector " + agentProcess +
                                     " goes on when the firm lifts the pause. See: orvo-collect status\n"))
        << beside.err;
    const long long beforePause = manifestsAccepted();
    writeFile(home_.root() / "while-paused.txt", "written while the firm holds collection\n");
    queue("walk", "c-walk-held");
    ASSERT_TRUE(until([&] { return acknowledged("c-walk-held") == "done" && logged("pass.held custodian=0 portal=0 firm=1"); }))
        << agent_->log();
    // Held passes keep being held while the pokes go on.
    const auto heldSince = std::chrono::steady_clock::now();
    until([&] { return std::chrono::steady_clock::now() - heldSince > 5s; }, 10s);
    EXPECT_EQ(manifestsAccepted(), beforePause);
    EXPECT_FALSE(listed("while-paused.txt"));

    // The firm resumes: the change recorded while paused reaches the server.
    queue("resume_by_firm", "c-resume");
    ASSERT_TRUE(until([&] { return acknowledged("c-resume") == "done" && listed("while-paused.txt"); })) << agent_->log();
    EXPECT_TRUE(local("status").out.starts_with("State: Collecting\n"));
    const Outcome collecting = run();
    EXPECT_EQ(collecting.code, 1);
    EXPECT_TRUE(collecting.err.ends_with("orvo-collect: the background collector is collecting on this computer now " +
                                         agentProcess + "; it sends what this run would. See: orvo-collect status\n"))
        << collecting.err;
    ASSERT_TRUE(until([&] { return countOf(server().counts(), "items_missing") == 0; }));
    expectAllVerified();
    expectNoWireFailures();
    EXPECT_EQ(agent_->exitCode(), std::nullopt) << agent_->log();
}

// Started as the application starts it (`--agent`, its server and sources
// from agent.json): a rotation, a pass signed with the new key, then the
// revocation, the wipe and exit 0. The custodian's query log is kept.
TEST_F(AgentProcess, RotationThenRevocationWipesAllButTheQueryLog) {
    startServer();
    const std::string serverURL = server().baseURL();
    // agent.json as the application writes it.
    fs::create_directories(home_.stateDir());
    fs::permissions(home_.stateDir(), fs::perms::owner_all);
    writeFile(home_.stateDir() / "agent.json",
              R"({"server":")" + serverURL + R"(","sources":["files","no-such-source"],"deviceLabel":"Test Mac"})");
    startAgent({binary, "--agent", "--root", home_.root().string(), "--state-dir", home_.stateDir().string(),
                "--interval", "3600"});

    // A search the firm ran earlier, in the custodian's query log.
    LiveQueryLogEntry search;
    search.at = "2026-12-14T09:00:00Z";
    search.queryID = "q-1";
    search.event = "received";
    search.text = "meeting";
    FileLiveQueryLog((home_.stateDir() / "query-log.jsonl").string()).append(search);
    const std::string queryLog = readFile(home_.stateDir() / "query-log.jsonl");
    ASSERT_FALSE(queryLog.empty());

    queue("rotate", "c-rotate");
    ASSERT_TRUE(until([&] { return logged("credential.rotated"); })) << agent_->log();
    EXPECT_FALSE(logged("credential.rotate_failed"));
    ASSERT_TRUE(until([&] { return acknowledged("c-rotate") == "done"; })) << agent_->log();
    const std::string newKey = keyID();
    EXPECT_NE(newKey, keyAtEnrollment_);

    // A pass after the rotation: the server checks its signature with the new key.
    writeFile(home_.root() / "after-rotation.txt", "signed with the new key\n");
    const long long before = manifestsAccepted();
    queue("walk", "c-walk");
    ASSERT_TRUE(until([&] { return manifestsAccepted() > before && listed("after-rotation.txt"); })) << agent_->log();
    ASSERT_TRUE(until([&] { return countOf(server().counts(), "items_missing") == 0; }));
    expectAllVerified();
    expectNoWireFailures(/*afterRotation=*/true);
    EXPECT_EQ(keyID(), newKey);

    // Revoked: the "wiping" acknowledgement, the wipe, the notice and exit 0.
    queue("revoke", "c-revoke");
    ASSERT_TRUE(until([&] { return agent_->exitCode().has_value(); })) << agent_->log();
    EXPECT_EQ(agent_->exitCode(), 0) << agent_->log();
    // After the reports of its passes, the notice.
    EXPECT_TRUE(agent_->output().ends_with(
        "\nThis computer's collector was revoked by the firm. Its queue, staging copies, index, credential and key are "
        "deleted; your query log is kept.\n"))
        << agent_->output();
    EXPECT_TRUE(logged("revoke.wiped steps=5 failed=0")) << agent_->log();
    EXPECT_EQ(acknowledged("c-revoke"), "wiping");
    EXPECT_TRUE(device().member("revoked")->asBool());

    const fs::path state = home_.stateDir();
    for (const char* gone : {"queue.sqlite", "queue.sqlite-wal", "queue.sqlite-shm", "staging", "index.sqlite",
                             "index.sqlite-wal", "index.sqlite-shm", "secrets", "signals"})
        EXPECT_FALSE(fs::exists(state / gone)) << gone;
    std::set<std::string> secrets;
    for (const auto& e : fs::recursive_directory_iterator(state))
        if (e.is_regular_file() && e.path().parent_path().parent_path().filename() == "secrets")
            secrets.insert(e.path().filename().string());
    EXPECT_FALSE(secrets.contains("device-key")) << state;
    EXPECT_FALSE(secrets.contains("device-key-next"));
    EXPECT_FALSE(secrets.contains("device-credential"));
    // Kept: the query log as it was, and the application's agent.json.
    EXPECT_EQ(readFile(state / "query-log.jsonl"), queryLog);
    EXPECT_TRUE(fs::exists(state / "agent.json"));
    EXPECT_EQ(local("status").out.rfind(
                  "No local queue on this computer: the firm revoked this computer's enrollment and the queue was deleted.\n", 0),
              0u)
        << local("status").out;
}


// Many runs, each stopped at a random logged step by SIGKILL, SIGINT or SIGTERM,
// against a server that faults a fifth of its answers and is itself killed now
// and then, while files change between runs. Once the faults stop, a few plain
// runs must finish everything: every walk the server got whole is frozen, no
// walk lost its place in the chain, nothing is left in flight on either side,
// and the server's own checks found nothing wrong.
class CollectorSoak : public CollectorProcess, public ::testing::WithParamInterface<const char*> {
protected:
    // Log events after which a run may be stopped: one of every kind of record
    // a pass writes, from enrollment to the freeze.
    static bool stopPoint(const std::string& line) {
        static const char* const events[] = {
            "key.ready",        "enroll.ok",       "identity.loaded", "scope.",           "walk.",
            "staging.swept",    "manifest.",       "entry.transfer",  "staging.released", "freeze.",
            "queue.drained"};
        for (const char* e : events)
            if (line.starts_with(e)) return true;
        return false;
    }

    // Runs the program once; with `stopAfter`, stops it with `signal` after that
    // many stop points of its log (or lets it end when it logs fewer). Also kills
    // and restarts the server once after `serverKillAfter` stop points.
    int runOnce(const std::vector<std::string>& args, std::optional<int> stopAfter, int signal,
                std::optional<int> serverKillAfter, std::string& log) {
        AgentChild child(argv(args), logs_.path());
        bool signalled = false, serverKilled = false;
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        // Stop points among the log's whole lines so far, counted as they come.
        int points = 0;
        std::size_t read = 0;
        std::string partial;
        while (!child.exitCode()) {
            if (std::chrono::steady_clock::now() > deadline) {
                log = child.log();
                ADD_FAILURE() << "a run did not end within 180 s:\n" << log;
                return -1;
            }
            partial += child.logSince(read);
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
                if (stopPoint(partial.substr(0, end))) ++points;
            if (serverKillAfter && !serverKilled && points >= *serverKillAfter) {
                serverKilled = true;
                server().kill();
                std::this_thread::sleep_for(300ms);
                server().restart();
            }
            if (stopAfter && !signalled && points >= *stopAfter) {
                signalled = true;
                ::kill(child.pid(), signal);
            }
            std::this_thread::sleep_for(1ms);
        }
        log = child.log();
        return *child.exitCode();
    }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t at = 0;
        for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(text.substr(at, end - at));
        return out;
    }

    // The walks the server knows of each device: whether they ended and are
    // frozen, and that their parts came once each, in order.
    void expectEveryWholeWalkFrozen() {
        const ProcessResult r = runProcess(
            {"/usr/bin/python3", "-c",
             "import json,sys\n"
             "devices = json.loads(sys.argv[1])['devices']\n"
             "whole = 0\n"
             "for d in devices.values():\n"
             "    for wid, w in d['walks'].items():\n"
             "        if w['parts'] != list(range(len(w['parts']))):\n"
             "            print('walk', wid, 'parts', w['parts'])\n"
             "        if w['final']:\n"
             "            whole += 1\n"
             "            if not w['frozen']: print('walk', wid, 'sent whole but not frozen')\n"
             "        elif w['frozen']: print('walk', wid, 'frozen before its final part')\n"
             "print('whole', whole)\n",
             server().state()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("whole ")) << r.out;
        EXPECT_NE(r.out, "whole 0\n") << "no walk was sent whole";
    }

    // Entries the local queue still holds in flight (hashed, declared or uploaded), read
    // with the sqlite3 tool.
    std::string inFlight() const {
        const ProcessResult r = runProcess(
            {"sqlite3", (home_.stateDir() / "queue.sqlite").string(),
             "SELECT state, COUNT(*) FROM entries WHERE state IN ('hashed','declared','uploaded') GROUP BY state;"});
        return r.exitCode == 0 ? r.out : "unreadable: " + r.err;
    }

    TempDir logs_;
};

TEST_P(CollectorSoak, KillsAndFaultsStillEndWithEveryWalkFrozen) {
    ReferenceServerOptions options;
    options.uploadMode = GetParam();
    options.chunkSize = 256 * 1024;
    options.chaos = 0.2;
    options.chaosSeed = 23;
    startServer(options);
    writeFiles();
    for (int i = 0; i < 12; ++i)
        writeFile(home_.root() / ("Cases/note-" + std::to_string(i) + ".txt"), "note " + std::to_string(i) + "\n");
    writeLargeFile(home_.root() / "recording.bin", 1536u * 1024 + 7);
    // Large files of many chunks, and a copy of one under another name: its
    // bytes cross the network once.
    fs::create_directories(home_.root() / "Video");
    writeLargeFile(home_.root() / "Video/deposition.mp4", 12u * 1024 * 1024 + 3, 1);
    writeLargeFile(home_.root() / "Video/exhibit.mov", 5u * 1024 * 1024 + 11, 2);
    fs::copy_file(home_.root() / "Video/exhibit.mov", home_.root() / "Cases/exhibit-copy.mov");

    const std::string link = server().mintEnrollmentLink();
    const std::vector<std::string> args{"--enroll", link, "--ack-scope-digest", server().scopeDigest()};
    std::mt19937 random(7);
    const int signals[] = {SIGKILL, SIGINT, SIGTERM};
    const auto started = std::chrono::steady_clock::now();
    std::string log, history;
    int runs = 0;
    for (; runs < 14 && std::chrono::steady_clock::now() - started < 150s; ++runs) {
        const bool stop = random() % 4 != 0;
        const std::optional<int> stopAfter = stop ? std::optional<int>(1 + random() % 10) : std::nullopt;
        const int signal = signals[random() % 3];
        const std::optional<int> serverKill = random() % 5 == 0 ? std::optional<int>(1 + random() % 8) : std::nullopt;
        const int code = runOnce(args, stopAfter, signal, serverKill, log);
        ASSERT_NE(code, -1);
        std::string lastPoint;
        for (const auto& line : lines(log))
            if (stopPoint(line)) lastPoint = line;
        history += "run " + std::to_string(runs) + ": stop after " + std::to_string(stopAfter.value_or(0)) +
                   " by signal " + std::to_string(signal) + ", server killed after " +
                   std::to_string(serverKill.value_or(0)) + ", exit " + std::to_string(code) + ", last " + lastPoint +
                   "\n";
        // Whatever stopped it, a run never crashes on its own.
        EXPECT_TRUE(code == 0 || code == 1 || code == 128 + signal || code == 130 || code == 143)
            << history << log;
        if (random() % 2 == 0)
            writeFile(home_.root() / ("Cases/added-" + std::to_string(runs) + ".txt"),
                      "written between runs " + std::to_string(runs) + "\n");
    }

    // The faults end; plain runs finish what is left.
    server().configure(R"({"chaos":0})");
    server().clearFaults();
    int code = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        code = runOnce(args, std::nullopt, 0, std::nullopt, log);
        if (code == 0 && inFlight().empty()) break;
    }
    ASSERT_EQ(code, 0) << history << log;
    EXPECT_EQ(inFlight(), "") << history << log;
    SCOPED_TRACE(history);
    expectEveryWholeWalkFrozen();
    expectAllVerified();
    expectNoWireFailures();
    // Content crossed the network about once: resends of failed requests
    // only, never a second upload of the same bytes.
    const ProcessResult bytes = runProcess(
        {"/usr/bin/python3", "-c",
         "import json,sys\n"
         "c = json.loads(sys.argv[1])\n"
         "sent = sum(c['request_bytes'].get(r, 0) for r in ('tus_patch', 'mp_put'))\n"
         "print(sent, c['objects_bytes'])\n",
         server().counts()});
    ASSERT_EQ(bytes.exitCode, 0) << bytes.err;
    const std::size_t space = bytes.out.find(' ');
    const long long sent = std::stoll(bytes.out.substr(0, space)), verified = std::stoll(bytes.out.substr(space + 1));
    EXPECT_GT(verified, 18ll * 1024 * 1024);
    EXPECT_LE(sent * 2, verified * 3) << "sent " << sent << " bytes for " << verified << " verified";
    // No entry whose content the server verified is recorded as failed.
    const ProcessResult failed = runProcess(
        {"sqlite3", (home_.stateDir() / "queue.sqlite").string(),
         "SELECT DISTINCT sha256 FROM entries WHERE state = 'not_frozen' AND reason = 'transfer_failed';"});
    ASSERT_EQ(failed.exitCode, 0) << failed.err;
    const std::string objects = server().state();
    std::size_t at = 0;
    for (std::size_t end; (end = failed.out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string sha = failed.out.substr(at, end - at);
        EXPECT_EQ(objects.find("\"" + sha + "\""), std::string::npos) << sha << " verified yet recorded as failed";
    }
}

INSTANTIATE_TEST_SUITE_P(UploadModes, CollectorSoak, ::testing::Values("tus", "multipart"));
// Stopped by SIGINT or SIGTERM at a logged step of a one-shot pass (or in the
// middle of a large upload): the request in flight is settled, the run ends
// promptly with 130 or 143, and the next run finishes the same walk, frozen at
// the server, with no fault in what reached it.
struct StopCase {
    const char* name;
    int signal;
    const char* afterLine;  // empty: once a large upload is under way
    int code;
};
// Its name, so that the test's name stays the same from one build to the next
// (the CTest name carries the printed parameter; see tests/TestCosts.txt).
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedRun : public AgentProcess, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedRun, EndsPromptlyAndTheNextRunFinishesTheWalk) {
    const StopCase c = GetParam();
    ReferenceServerOptions options;
    options.chunkSize = 1024 * 1024;
    startServer(options);
    writeFiles();
    writeLargeFile(home_.root() / "recording.bin", 12u * 1024 * 1024);
    // Slow uploads, so that the pass is still busy when the signal comes
    // (whole seconds: the recording is read by a parser of integers).
    server().injectFault(R"({"route":"tus_patch","delay_s":1,"count":100})");

    AgentChild child(argv({"--enroll", server().mintEnrollmentLink(), "--ack-scope-digest", server().scopeDigest()}),
                     logs_.path());
    const std::string line = c.afterLine;
    ASSERT_TRUE(eventually([&] {
        return line.empty() ? continuedPatches(server()) >= 1 : contains("\n" + child.log(), "\n" + line);
    })) << child.log();
    ASSERT_FALSE(child.exitCode().has_value()) << "the pass ended before the signal: " << child.log();
    ::kill(child.pid(), c.signal);
    ASSERT_TRUE(eventually([&] { return child.exitCode().has_value(); }, 30s)) << child.log();
    EXPECT_EQ(child.exitCode(), c.code) << child.log();
    // It ended by settling what it had in hand, not by the forced end after the grace time.
    EXPECT_TRUE(contains(child.log(), "run.stopped signal=" + std::to_string(c.signal))) << child.log();
    EXPECT_EQ(countOf(server().counts(), "freezes_requested"), 0);

    server().clearFaults();
    const Outcome again = run();
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(contains(again.err, "identity.loaded device=")) << again.err;
    // Every walk is frozen: the one cut short and the next run's own.
    expectAllVerified();
    EXPECT_EQ(countOf(server().counts(), "freezes_requested"), 2) << server().counts();
    expectNoWireFailures();
}

INSTANTIATE_TEST_SUITE_P(
    AtLoggedSteps, StoppedRun,
    ::testing::Values(StopCase{"SIGINTAfterTheManifestWasAccepted", SIGINT, "manifest.accepted", 130},
                      StopCase{"SIGTERMAfterTheManifestWasAccepted", SIGTERM, "manifest.accepted", 143},
                      StopCase{"SIGTERMAfterAnEntryWasTransferred", SIGTERM, "entry.transfer", 143},
                      StopCase{"SIGINTDuringALargeUpload", SIGINT, "", 130}),
    [](const ::testing::TestParamInfo<StopCase>& paramInfo) { return std::string(paramInfo.param.name); });

// Stopped while the server is still answering an upload's completion: the
// answer that arrives within the time allowed after the stop is recorded in
// the queue before the run ends, so the item is not left waiting; one the
// server answers only later is said as not confirmed.
TEST_F(AgentProcess, ACompletionAnsweredAfterTheStopIsRecorded) {
    startServer();
    writeFile(home_.root() / "letter.txt", "Dear Ms Smith,\nThe completion is slow.\n");
    const auto uploadedBytes = [&] {
        return recorded(server(), "tus_post") + recorded(server(), "tus_patch") + recorded(server(), "mp_put") +
               recorded(server(), "raw_put");
    };
    struct Case {
        const char* name;
        int delaySeconds;  // the server's answer to the completion comes this late
        bool recorded;
    };
    for (const Case c : {Case{"answered within the time allowed", 2, true},
                         Case{"answered after it", 8, false}}) {
        SCOPED_TRACE(c.name);
        if (!c.recorded) {
            // A new item for this run.
            writeFile(home_.root() / "memo.txt", "Memo to file\n");
        }
        server().injectFault(std::string(R"({"route":"upload_complete","delay_s":)") +
                             std::to_string(c.delaySeconds) + R"(,"count":1})");
        const std::size_t before = uploadedBytes();
        std::vector<std::string> args;
        if (c.recorded) args = {"--enroll", server().mintEnrollmentLink(), "--ack-scope-digest", server().scopeDigest()};
        AgentChild child(argv(args), logs_.path());
        // The bytes are with the server; the completion follows at once and is held there.
        ASSERT_TRUE(eventually([&] { return uploadedBytes() > before || child.exitCode().has_value(); }))
            << child.log();
        ASSERT_FALSE(child.exitCode().has_value()) << "the pass ended before the signal: " << child.log();
        ::kill(child.pid(), SIGTERM);
        ASSERT_TRUE(eventually([&] { return child.exitCode().has_value(); }, 30s)) << child.log();
        EXPECT_EQ(child.exitCode(), 143) << child.log();
        CollectorStore store((home_.stateDir() / "queue.sqlite").string());
        const auto states = store.stateCounts();
        store.close();
        const auto count = [&](const std::string& state) {
            const auto found = states.find(state);
            return found == states.end() ? 0 : found->second;
        };
        if (c.recorded) {
            EXPECT_EQ(count("verified"), 1) << testing::PrintToString(states) << child.log();
            EXPECT_EQ(count("uploaded"), 0) << testing::PrintToString(states);
        } else {
            EXPECT_EQ(count("uploaded"), 1) << testing::PrintToString(states) << child.log();
            EXPECT_TRUE(contains("\n" + child.log(), "\norvo-collect: the firm's server had not confirmed 1 item sent "
                                                      "before the stop within 5 s; the next run asks again\n"))
                << child.log();
            // Its content reached the server: it is not said "not sent" beside.
            EXPECT_FALSE(contains(child.log(), "not sent")) << child.log();
        }
        server().clearFaults();
    }
}

// The agent told to stop (systemctl stop sends SIGTERM; Ctrl-C in a terminal
// SIGINT) ends its loop, heartbeat and relay and exits 0; started again it
// goes on with the same device.
TEST_F(AgentProcess, SIGTERMOrSIGINTStopsTheAgentWithZero) {
    startServer();
    startAgent(argv({"--daemon", "--interval", "3600"}));
    for (const int signal : {SIGTERM, SIGINT}) {
        if (!agent_) {
            const std::size_t before = heartbeats(200).size();
            agent_ = std::make_unique<AgentChild>(argv({"--daemon", "--interval", "3600"}), logs_.path());
            ASSERT_TRUE(until([&] { return heartbeats(200).size() > before; })) << agent_->log();
        }
        ::kill(agent_->pid(), signal);
        ASSERT_TRUE(eventually([&] { return agent_->exitCode().has_value(); }, 30s)) << agent_->log();
        EXPECT_EQ(agent_->exitCode(), 0) << agent_->log();
        EXPECT_TRUE(logged("agent.stopped")) << agent_->log();
        agent_.reset();
    }
    EXPECT_EQ(JCS::parseText(server().state()).member("devices")->asObject().size(), 1u);
    expectNoWireFailures();
}

// Its program removed (a package removal where no service manager stops it),
// the agent ends with 0 at its next wake: here the application's
// state-changed signal; else its sleep, which looks at least every minute.
TEST_F(AgentProcess, RemovingItsProgramEndsTheAgentAtItsNextWake) {
    startServer();
    const fs::path copy = home_.folder() / "orvo-collect";
    fs::copy_file(binary, copy);
    fs::permissions(copy, fs::perms::owner_all);
    std::vector<std::string> args = argv({"--daemon", "--interval", "3600"});
    args[0] = copy.string();
    startAgent(args);
    ASSERT_EQ(agent_->exitCode(), std::nullopt) << agent_->log();
    fs::remove(copy);
    ASSERT_TRUE(until([&] { return agent_->exitCode().has_value(); }, 60s)) << agent_->log();
    EXPECT_EQ(agent_->exitCode(), 0) << agent_->log();
    EXPECT_TRUE(logged("agent.program_removed")) << agent_->log();
    EXPECT_TRUE(logged("agent.stopped")) << agent_->log();
}

// A custodian drops an export into the drop folder while the agent runs: the
// agent's next pass (here the server's walk) lists the folder again and the
// server verifies the export. What is planted beside it meanwhile (another
// account's export, a link to an export elsewhere, a named pipe, a folder)
// never reaches the server.
TEST_F(AgentProcess, AnExportDroppedWhileTheAgentRunsIsVerifiedAfterItsNextPass) {
    startServer();
    server().configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":[")" +
                       home_.scopeRoot() +
                       R"("]},{"provider":"whatsapp_export"}],"excludes":[],)"
                       R"("date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    startAgent(argv({"--daemon", "--interval", "3600", "--sources", "files,whatsapp"}));
    // The drop folder as the custodian makes it, after the agent started.
    const fs::path drop = home_.stateDir() / "Drop" / "WhatsApp";
    fs::create_directories(drop);
    fs::permissions(drop.parent_path(), fs::perms::owner_all);
    fs::permissions(drop, fs::perms::owner_all);
    const auto writeExport = [](const fs::path& at) {
        const ProcessResult r = runProcess(
            {"/usr/bin/python3", "-c",
             "import sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('_chat.txt', '[08/03/2023, 20:26:40] Bob: ' + sys.argv[1] + '\\r\\n')",
             at.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    const fs::path dropped = drop / "WhatsApp Chat with Alice.zip";
    writeExport(dropped);
    writeExport(drop / "WhatsApp Chat with Forged.zip");
    ASSERT_EQ(::chown((drop / "WhatsApp Chat with Forged.zip").c_str(), 65534, 65534), 0);
    writeExport(home_.folder() / "Elsewhere.zip");
    fs::create_symlink(home_.folder() / "Elsewhere.zip", drop / "WhatsApp Chat with Link.zip");
    ASSERT_EQ(::mkfifo((drop / "WhatsApp Chat with Pipe.zip").c_str(), 0600), 0);
    fs::create_directory(drop / "WhatsApp Chat with Folder.zip");
    const std::string digest = StreamingHasher::oneShot(readFile(dropped));
    const auto verified = [&] {
        return server().request("GET", server().controlURL() + "/objects/" + digest).status == 200;
    };
    EXPECT_FALSE(verified());

    queue("walk", "c-walk-drop");
    ASSERT_TRUE(until([&] { return acknowledged("c-walk-drop") == "done" && verified(); }))
        << agent_->log() << server().counts();
    const std::string sent = server().recordedRequests("manifests");
    EXPECT_TRUE(contains(sent, "WhatsApp Chat with Alice.zip")) << sent;
    for (const char* name : {"Forged", "Link", "Pipe", "Folder"})
        EXPECT_FALSE(contains(sent, std::string("WhatsApp Chat with ") + name)) << name;
    EXPECT_FALSE(contains(sent, "Elsewhere")) << sent;
    EXPECT_TRUE(logged("whatsapp.export_skipped reason=")) << agent_->log();
    ASSERT_TRUE(until([&] { return countOf(server().counts(), "items_missing") == 0; }));
    expectNoWireFailures();
    EXPECT_EQ(agent_->exitCode(), std::nullopt) << agent_->log();
}

// While the agent runs, large files appear (moved in, so the file events
// make one pass of them); a tenth of the content transfers fail. The uploads
// the pass leaves queued are retried beside the loop, after the back-off,
// until every item is verified and the walk frozen: no timed pass (an hour
// away) and no poke is needed.
TEST_F(AgentProcess, UploadsLeftByFaultsFinishWithoutATimedPass) {
    startServer();
    startAgent(argv({"--daemon", "--interval", "3600"}));
    // Small chunks: no 16 MiB file gets through a tenth of faults at one go.
    // Bodies are not kept in the recording: the uploads' would fill it.
    server().configure(R"({"chaos":0.1,"chaos_seed":5,"chaos_routes":"uploads","chunk_size_bytes":524288,)"
                       R"("record_body_limit":0})");
    const long long passes = manifestsAccepted();
    const long long freezes = countOf(server().counts(), "freezes_requested");
    const long long uploads = countOf(server().counts(), "uploads_verified");
    const fs::path incoming = home_.folder() / "incoming";
    fs::create_directories(incoming);
    for (std::uint64_t i = 0; i < 4; ++i)
        writeLargeFile(incoming / ("scan-" + std::to_string(i) + ".bin"), 16 << 20, i + 1);
    for (const auto& file : fs::directory_iterator(incoming)) fs::rename(file.path(), home_.root() / file.path().filename());

    ASSERT_TRUE(eventually(
        [&] {
            const std::string counts = server().counts();
            return countOf(counts, "manifests_accepted") > passes && countOf(counts, "items_missing") == 0 &&
                   countOf(counts, "freezes_requested") > freezes;
        },
        300s, 500ms))
        << server().counts() << agent_->log();
    EXPECT_EQ(manifestsAccepted(), passes + 1);  // the file events' pass alone
    EXPECT_TRUE(contains(server().recordedRequests("tus_patch"), "fault_injected"));
    EXPECT_EQ(countOf(server().counts(), "uploads_verified"), uploads + 4) << server().counts();
    expectAllVerified();
    expectNoWireFailures();
    EXPECT_EQ(agent_->exitCode(), std::nullopt) << agent_->log();
}

// A file whose name is not UTF-8 (Latin-1 "caf\xe9.txt") appears under the
// scope root while the agent runs: the file events' pass sends it from the
// raw bytes of its name, the server verifies it, and the walk is frozen with
// nothing withheld.
TEST_F(AgentProcess, ALatin1FileNameIsVerifiedAndItsWalkFrozen) {
    startServer();
    startAgent(argv({"--daemon", "--interval", "3600"}));
    const long long passes = manifestsAccepted();
    const long long freezes = countOf(server().counts(), "freezes_requested");
    const long long uploads = countOf(server().counts(), "uploads_verified");
    const std::string content = "un caf\xC3\xA9 au lait, collected by the agent\n";
    const std::string latin1 = std::string("caf") + char(0xE9) + ".txt";
    const fs::path incoming = home_.folder() / "incoming";
    fs::create_directories(incoming);
    writeFile(incoming / latin1, content);
    // Moved in whole, so the file events see it once and complete.
    fs::rename(incoming / latin1, home_.root() / latin1);

    ASSERT_TRUE(eventually(
        [&] {
            const std::string counts = server().counts();
            return countOf(counts, "manifests_accepted") > passes && countOf(counts, "items_missing") == 0 &&
                   countOf(counts, "freezes_requested") > freezes;
        },
        240s, 500ms))
        << server().counts() << agent_->log();
    EXPECT_EQ(countOf(server().counts(), "uploads_verified"), uploads + 1) << server().counts();
    expectAllVerified();

    // The server holds the file's content, an accepted manifest lists it as
    // present, every walk it was told of ended and was frozen, and no freeze
    // withheld an entry. (Read by Python, an independent reader of the state.)
    const ProcessResult seen = runProcess(
        {"/usr/bin/python3", "-c",
         "import hashlib,json,sys\n"
         "state, manifests, content = sys.stdin.buffer.read().split(b'\\x1e')\n"
         "state, manifests = json.loads(state), json.loads(manifests)\n"
         "sha = hashlib.sha256(content).hexdigest()\n"
         "print('held' if sha in state['objects'] else 'not held')\n"
         "listed = [e for r in manifests['requests'] if r['status'] == 200\n"
         "          for e in json.loads(r['body_text'])['body']['entries']\n"
         "          if e.get('sha256') == sha and e['observation'] == 'present']\n"
         "print('listed' if listed else 'not listed')\n"
         "(device,) = state['devices'].values()\n"
         "print(sum(not (w['final'] and w['frozen']) for w in device['walks'].values()), 'walks not frozen')\n"
         "print(sum(len(f['_withheld']) for f in state['freezes'].values()), 'withheld')\n"},
        server().state() + "\x1e" + server().recordedRequests("manifests") + "\x1e" + content);
    ASSERT_EQ(seen.exitCode, 0) << seen.err;
    EXPECT_EQ(seen.out, "held\nlisted\n0 walks not frozen\n0 withheld\n") << server().state();
    expectNoWireFailures();
    EXPECT_EQ(agent_->exitCode(), std::nullopt) << agent_->log();

    // Stopped, the agent leaves no entry of the queue withheld and no walk unfrozen.
    ::kill(agent_->pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return agent_->exitCode().has_value(); }, 30s)) << agent_->log();
    EXPECT_EQ(agent_->exitCode(), 0) << agent_->log();
    CollectorStore store((home_.stateDir() / "queue.sqlite").string());
    CollectorStore::Lock held(store.lock());
    EXPECT_EQ(*StoreTestAccess::db(store).query("SELECT COUNT(*) FROM entries WHERE state = 'not_frozen'", {})[0][0].ifInt(), 0);
    EXPECT_EQ(*StoreTestAccess::db(store)
                   .query("SELECT COUNT(*) FROM walks WHERE completed_at IS NULL OR walk_id NOT IN "
                          "(SELECT walk_id FROM walk_freezes)",
                          {})[0][0]
                   .ifInt(),
              0);
}

// The firm revokes this computer while a large file uploads (slowly, chunk
// by chunk). Once the heartbeat hears of it, not one more chunk is accepted
// beyond those already on their way: the transfer in flight is cut off, the
// wipe follows and the agent ends with 0, and nothing it says promises a
// next run.
TEST_F(AgentProcess, ARevocationStopsALargeUploadInFlight) {
    startServer();
    startAgent(argv({"--daemon", "--interval", "3600"}));
    // Bodies are not kept in the recording: the upload's would fill it.
    server().configure(R"({"chunk_size_bytes":262144,"record_body_limit":0})");
    server().injectFault(R"({"route":"tus_patch","delay_s":0.05,"count":100000})");
    const long long verified = countOf(server().counts(), "uploads_verified");
    const fs::path incoming = home_.folder() / "incoming";
    fs::create_directories(incoming);
    writeLargeFile(incoming / "archive.bin", 64 << 20, 7);
    fs::rename(incoming / "archive.bin", home_.root() / "archive.bin");

    // Some of its 256 chunks have arrived.
    ASSERT_TRUE(eventually([&] { return recorded(server(), "tus_patch") >= 20; }, 120s)) << agent_->log();
    server().control("POST", "/devices/" + deviceID_ + "/revoke", "{}");
    // The application's signal makes the heartbeat beat now.
    poke();
    ASSERT_TRUE(eventually([&] { return agent_->exitCode().has_value(); }, 120s)) << agent_->log();
    EXPECT_EQ(agent_->exitCode(), 0) << agent_->log();
    EXPECT_TRUE(logged("heartbeat.revoked")) << agent_->log();
    EXPECT_TRUE(logged("revoke.wiped steps=5 failed=0")) << agent_->log();
    EXPECT_TRUE(agent_->output().ends_with(
        "This computer's collector was revoked by the firm. Its queue, staging copies, index, credential and key are "
        "deleted; your query log is kept.\n"))
        << agent_->output();

    // The chunks accepted after the server answered the heartbeat with the
    // revocation: at most the one that was on its way.
    // (Read by Python: the recording holds the delay's fraction, which canonical JSON refuses.)
    const ProcessResult accepted = runProcess(
        {"/usr/bin/python3", "-c",
         "import json,sys\n"
         "beats, patches = (json.loads(line)['requests'] for line in sys.stdin.read().split('\\x1e'))\n"
         "at = min(b['seq'] for b in beats if b['status'] == 401)\n"
         "done = [p['seq'] for p in patches if p['status'] == 204]\n"
         "print(sum(s < at for s in done), sum(s > at for s in done))\n"},
        server().recordedRequests("heartbeat") + "\x1e" + server().recordedRequests("tus_patch"));
    ASSERT_EQ(accepted.exitCode, 0) << accepted.err;
    long long acceptedBefore = -1, acceptedAfter = -1;
    std::istringstream(accepted.out) >> acceptedBefore >> acceptedAfter;
    EXPECT_GE(acceptedBefore, 20) << accepted.out;
    // At most one that was on its way as the answer left the server.
    EXPECT_LE(acceptedAfter, 1) << "chunks accepted after the revocation was heard";
    EXPECT_EQ(countOf(server().counts(), "uploads_verified"), verified) << server().counts();
    for (const std::string& said : {agent_->output(), agent_->log()}) {
        EXPECT_FALSE(contains(said, "next run")) << said;
        EXPECT_FALSE(contains(said, "asked again")) << said;
    }
}

// On a terminal, a one-shot run waiting for an unreachable server shows how
// long it still waits, the minutes left of --wait going down; never one
// unchanging line.
TEST_F(CollectorProcess, OnATerminalTheWaitForAnUnreachableServerCountsDown) {
    if (!commandExists("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    startServer();
    writeFiles();
    ASSERT_EQ(enrollAndRun().code, 0);
    server().stop();

    std::string command;
    for (const std::string& word : argv({"--wait", "61"})) command += "'" + word + "' ";
    TempDir screenFolder;
    // script gives the program a pseudo-terminal and writes what it shows as it comes.
    AgentChild run({"/usr/bin/script", "-qfec", command, "/dev/null"}, screenFolder.path());
    // Why it waits is in the line too, never a line of its own.
    const std::string why =
        " (can't reach the firm's server at 127.0.0.1:" + std::to_string(server().port()) + ": connection refused)";
    const std::string two = "\r\033[Kwaiting for the firm's server: retrying for 2 more minutes" + why + "\r";
    const std::string one = "\r\033[Kwaiting for the firm's server: retrying for 1 more minute" + why + "\r";
    ASSERT_TRUE(eventually([&] { return contains(run.output(), one); }, 60s)) << run.output();
    const std::string screen = run.output();
    ASSERT_TRUE(contains(screen, two)) << screen;
    EXPECT_LT(screen.find(two), screen.find(one)) << screen;
    EXPECT_FALSE(contains(screen, "Can't reach")) << screen;
    EXPECT_FALSE(contains(screen, "; retrying")) << screen;
    EXPECT_EQ(run.exitCode(), std::nullopt) << screen;
}

// With the server down, a one-shot run says at once what is wrong and that it
// retries (once, not per retry), and gives up after --wait with exit 1.
TEST_F(CollectorProcess, AnUnreachableServerIsNamedAndTheWaitIsBounded) {
    startServer();
    writeFiles();
    ASSERT_EQ(enrollAndRun().code, 0);
    server().stop();

    const Outcome o = run({"--wait", "3"});
    EXPECT_EQ(o.code, 1) << o.err;
    const std::string refused = "orvo-collect: Can't reach the firm's server at 127.0.0.1:" +
                                std::to_string(server().port()) + ": connection refused; retrying\n";
    EXPECT_TRUE(contains(o.err, refused)) << o.err;
    EXPECT_EQ(o.err.find(refused), o.err.rfind(refused)) << o.err;
    EXPECT_TRUE(contains(o.err, "orvo-collect: gave up waiting for the firm's server at 127.0.0.1:" +
                                    std::to_string(server().port()) + " after 3 seconds (--wait)"))
        << o.err;
}

// A server that answers, but with 404 or 403, is not "unreachable": each has its own words.
TEST_F(CollectorProcess, NotFoundAndForbiddenAreToldApart) {
    startServer();
    writeFiles();
    ASSERT_EQ(enrollAndRun().code, 0);
    const std::string at = "The firm's server at 127.0.0.1:" + std::to_string(server().port());
    const std::vector<std::pair<int, std::string>> cases{
        {404, at + " has no collector service at this address (HTTP 404, not found); check the --server address\n"},
        {403, at + " refused this computer (HTTP 403, forbidden)\n"},
    };
    for (const auto& [status, words] : cases) {
        server().injectFault(R"({"route":"scope","status":)" + std::to_string(status) + R"(,"code":"refused"})");
        const Outcome o = run();
        EXPECT_EQ(o.code, 1) << o.err;
        EXPECT_TRUE(contains(o.err, "orvo-collect: " + words + "orvo-collect: could not fetch the scope\n")) << o.err;
        EXPECT_FALSE(contains(o.err, "Can't reach")) << o.err;
    }
}

// An https server whose certificate this computer does not trust (the test
// authority is not in the system's store) is named as such, not as unreachable,
// and not tried again: no retry mends a certificate.
TEST_F(CollectorProcess, AnUntrustedCertificateIsSaidSo) {
    ReferenceServerOptions options;  // https with the server's own test authority
    ReferenceServer https(options);
    const ProcessResult r = runProcess({binary, "--root", home_.root().string(), "--state-dir",
                                        home_.stateDir().string(), "--server", https.baseURL(), "--enroll",
                                        https.mintEnrollmentLink()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "orvo-collect: Can't trust the firm's server at 127.0.0.1:" +
                                    std::to_string(https.port()) +
                                    ": its certificate is not trusted on this computer\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "retrying")) << r.err;
    EXPECT_TRUE(r.err.ends_with(
        "orvo-collect: could not enroll: the firm's server's certificate is not trusted on this computer\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "connection refused")) << r.err;
}


// What a run says of what it met is what happened: a scope folder that is
// not there is not found (not unreadable); a one-shot run beside another is
// told so (no background collector runs); a link planted in the secrets
// folder is refused as a link, before the identity is looked for; a file
// where a folder above the state folder should be is named as such (an
// unusable folder: 2); with no identity and no --enroll, the run says this
// computer is not enrolled (why, where it knows: a --fixture run's identity
// lasts one run, the firm revoked it) and how to enroll; the application
// tells its version without a display.
TEST_F(CollectorProcess, EachRefusalAndLeftOutLineSaysWhatHappened) {
    startServer();
    server().configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":[")" +
                       home_.scopeRoot() + R"(/Cases",")" + home_.scopeRoot() +
                       R"(/Absent"]}],"excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    writeFiles();
    ASSERT_EQ(enrollAndRun().code, 0);
    const fs::path state = home_.stateDir();
    const auto ownArgv = [&](const fs::path& stateDir, const std::string& serverURL,
                             const std::vector<std::string>& more) {
        std::vector<std::string> all{binary, "--root", home_.root().string(), "--state-dir", stateDir.string(),
                                     "--server", serverURL};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    std::string secretsSpace;
    for (const auto& e : fs::directory_iterator(state / "secrets")) secretsSpace = e.path().filename().string();
    ASSERT_FALSE(secretsSpace.empty());
    TempDir logs;
    std::unique_ptr<AgentChild> other;  // a one-shot run waiting for a server that is not there
    const fs::path notAFolder = home_.folder() / "dotlocal";
    TempDir newAccount;  // state folders of no enrollment
    const fs::path fixtureState = newAccount.path() / "fixture-state";
    const auto fixtureArgv = [&](const std::vector<std::string>& more) {
        std::vector<std::string> all{binary,       "--root", home_.root().string(), "--fixture", "--state-dir",
                                     fixtureState.string(), "--server", server().baseURL()};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };

    struct Case {
        const char* name;
        std::function<void()> before, after;
        std::vector<std::string> argv;
        int code;
        bool onStandardError;
        std::function<std::string()> said;  // a whole line of what the run wrote
    };
    const Case cases[] = {
        {"a scope folder that is not there", [] {}, [] {}, argv({}), 0, false,
         [&] { return "Left out, not found on this computer: " + (home_.root() / "Absent").string() + "."; }},
        // What the firm already held is said apart from what was sent; one item is one.
        {"a run of items the firm already holds", [] {}, [] {}, argv({}), 0, false,
         [] { return std::string("Walked 3 items in 1 manifest part(s); 0 sent and verified by the server, 2 already "
                                 "held by the firm."); }},
        {"one item withheld",
         [&] {
             writeFile(home_.root() / "Cases" / "refused.txt", "the server refuses its upload\n");
             server().injectFault(R"({"route":"upload_begin","status":403,"code":"forbidden","count":1})");
         },
         [&] {
             fs::remove(home_.root() / "Cases" / "refused.txt");
             server().clearFaults();
         },
         argv({}), 0, false,
         [] { return std::string("Freeze requested: pending_confirmation. 1 item withheld; an attorney at the firm "
                                 "confirms the freeze."); }},
        {"a one-shot run beside another",
         [&] {
             other = std::make_unique<AgentChild>(ownArgv(state, "http://127.0.0.1:9/collector/v1", {"--wait", "600"}),
                                                  logs.path());
             ASSERT_TRUE(eventually([&] {
                 return fs::exists(state / "collector.lock") &&
                        readFile(state / "collector.lock") == std::to_string(other->pid()) + "\n";
             }, 60s)) << other->log();
         },
         [&] { other.reset(); }, argv({}), 1, true,
         [&] {
             return "orvo-collect: another collection run is in progress on this computer (process " +
                    std::to_string(other->pid()) + "); try again when it ends";
         }},
        {"a link in place of the secrets' folder",
         [&] {
             fs::rename(state / "secrets" / secretsSpace, home_.folder() / "moved-secrets");
             fs::create_directory_symlink(home_.folder() / "moved-secrets", state / "secrets" / secretsSpace);
         },
         [&] {
             fs::remove(state / "secrets" / secretsSpace);
             fs::rename(home_.folder() / "moved-secrets", state / "secrets" / secretsSpace);
         },
         argv({}), 2, true,
         [&] {
             return "orvo-collect: secrets/" + secretsSpace +
                    " in the state folder is a symbolic link, which the collector never follows; put what it leads "
                    "to in its place, or remove it";
         }},
        // An unusable folder ends with 2, as --help says.
        {"a file above the state folder", [&] { writeFile(notAFolder, "not a folder\n"); },
         [&] { fs::remove(notAFolder); },
         ownArgv(notAFolder / "share" / "com.quintar.collector", server().baseURL(), {}), 2, true,
         [&] {
             return "orvo-collect: the state folder " + (notAFolder / "share" / "com.quintar.collector").string() +
                    " cannot be made: " + notAFolder.string() +
                    " is not a folder; make it one or choose another state folder with --state-dir";
         }},
        // No identity and no --enroll: what is true, and how to enroll.
        {"a new account without --enroll", [] {}, [] {}, ownArgv(newAccount.path() / "state", server().baseURL(), {}),
         2, true,
         [] {
             return std::string("orvo-collect: this computer is not enrolled; enroll it with the link from the "
                                "firm's message: --enroll <link>, or --enroll - to paste it");
         }},
        {"a second --fixture run",
         [&] {
             const ProcessResult first = runProcess(fixtureArgv({"--enroll", server().mintEnrollmentLink(),
                                                                 "--ack-scope-digest", server().scopeDigest()}));
             ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
         },
         [] {}, fixtureArgv({}), 2, true,
         [] {
             return std::string("orvo-collect: a --fixture run is enrolled for that run only; give this run an "
                                "enrollment link: --enroll <link>, or --enroll - to paste it");
         }},
        {"after the revocation wipe",
         [&] {
             fs::create_directory(newAccount.path() / "wiped");
             fs::permissions(newAccount.path() / "wiped", fs::perms::owner_all);
             RevocationRecord{"device-1", "2026-01-02T03:04:05Z"}.save((newAccount.path() / "wiped").string());
         },
         [] {}, ownArgv(newAccount.path() / "wiped", server().baseURL(), {}), 2, true,
         [] {
             return std::string("orvo-collect: this computer is not enrolled: the firm revoked its enrollment; to "
                                "collect again, enroll it with a new link from the firm: --enroll <link>, or "
                                "--enroll - to paste it");
         }},
        // The application's version needs no display (it aborted without one).
        {"the application's version without a display", [] {}, [] {},
         {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", ORVO_APPLICATION_PROGRAM,
          "--version"},
         0, false, [] { return std::string("ORVO Collector 0.3.0"); }},
        // An unknown option is a usage error before Qt starts (it aborted without a display).
        {"the application given an unknown option without a display", [] {}, [] {},
         {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", ORVO_APPLICATION_PROGRAM,
          "--bogus"},
         2, true, [] { return std::string("orvo-collector: unknown option --bogus\n\nusage: orvo-collector [--help | --version]"); }},
        {"a device key file others may write, in the file store that keeps the credential",
         [&] { fs::permissions(state / "secrets" / secretsSpace / "device-key", fs::perms::group_write, fs::perm_options::add); },
         [&] { fs::permissions(state / "secrets" / secretsSpace / "device-key", fs::perms::group_write, fs::perm_options::remove); },
         argv({}), 1, true,
         [&] {
             return "orvo-collect: This computer's enrollment is stored but its credential could not be read (its file "
                    "could not be read): check " + (state / "secrets" / secretsSpace / "device-key").string();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const std::string said = c.said();
        const ProcessResult r = runProcess(c.argv);
        c.after();
        EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
        const std::string& written = c.onStandardError ? r.err : r.out;
        EXPECT_TRUE(contains("\n" + written, "\n" + said + "\n")) << written;
    }
    // All put back, the next run collects as before.
    const Outcome again = run();
    EXPECT_EQ(again.code, 0) << again.err;
}

// As a custodian's own account (not root, which may look into any process):
// the agent makes itself non-dumpable, so only its collector lock tells that
// it runs. A second background collector on the same state folder steps
// aside with 0, a one-shot run is refused with 1, and status sees the agent.
TEST(OrdinaryUserProcess, OneCollectorPerStateFolderAndStatusSeesTheAgent) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path root = user.home() / "root";
    const fs::path state = user.home() / "state";
    fs::create_directories(root / "Cases");
    writeFile(root / "Cases/memo.txt", "Memo to file\n");
    for (const fs::path& p : {root, root / "Cases", root / "Cases/memo.txt"}) user.own(p);

    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/root"]}],)"
                     R"("excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    const auto argv = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{binary, "--root", root.string(), "--state-dir", state.string(), "--server",
                                     server.baseURL()};
        all.insert(all.end(), args.begin(), args.end());
        return user.as(all);
    };
    const auto status = [&] {
        return runProcess(user.as({binary, "status", "--root", root.string(), "--state-dir", state.string()})).out;
    };
    const ProcessResult enrolled =
        runProcess(argv({"--enroll", server.mintEnrollmentLink(), "--ack-scope-digest", server.scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    EXPECT_TRUE(contains(status(), "Background agent: not running\n"));

    TempDir logs;
    fs::create_directories(logs.path() / "first");
    fs::create_directories(logs.path() / "second");
    AgentChild first(argv({"--daemon", "--interval", "3600"}), logs.path() / "first");
    ASSERT_TRUE(eventually([&] { return contains(status(), "Background agent: running\n"); }, 60s))
        << status() << first.log();
    EXPECT_TRUE(contains(status(), "Next pass: ")) << status();

    AgentChild second(argv({"--daemon", "--interval", "3600"}), logs.path() / "second");
    ASSERT_TRUE(eventually([&] { return second.exitCode().has_value(); }, 30s)) << second.log();
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.log().ends_with(
        "orvo-collect: the background collector is already running on this computer (process " +
        std::to_string(first.pid()) + ")\n"))
        << second.log();

    const ProcessResult oneShot = runProcess(argv({}));
    EXPECT_EQ(oneShot.exitCode, 1);
    EXPECT_TRUE(contains(oneShot.err, "orvo-collect: the background collector is collecting on this computer now "
                                      "(process " + std::to_string(first.pid()) +
                                      "); it sends what this run would. See: orvo-collect status\n"))
        << oneShot.err;
    EXPECT_FALSE(first.exitCode().has_value()) << first.log();
    EXPECT_EQ(readFile(state / "collector.lock"), std::to_string(first.pid()) + "\n");
}


// A credential that is stored but cannot be read (here its file, made
// writable by others, which the file store refuses) is said as that: runs end
// with 1 and take no link, status says it, and what waits in the queue stays
// queued until the credential reads again, then goes to the firm.
TEST_F(CollectorProcess, AnUnreadableCredentialIsSaidSoAndTheQueueWaitsForIt) {
    startServer();
    writeFiles();
    // The first run lists everything but cannot send it.
    server().injectFault(R"({"route":"upload_begin","status":503,"code":"unavailable","count":100000})");
    const Outcome first =
        run({"--enroll", server().mintEnrollmentLink(), "--ack-scope-digest", server().scopeDigest(), "--wait", "3"});
    ASSERT_EQ(first.code, 1) << first.out << first.err;
    ASSERT_GT(countOf(server().counts(), "items_missing"), 0) << server().counts();
    const std::string queued = local("status").out;
    ASSERT_FALSE(contains(queued, "transfer_failed")) << queued;
    server().clearFaults();

    const fs::path credential = home_.stateDir() / "secrets/com.quintar.collector/device-credential";
    ASSERT_TRUE(fs::is_regular_file(credential));
    // Damaged in place (a file that is not private is refused before any of this).
    const std::string stored = readFile(credential);
    writeFile(credential, "not a credential");
    const std::string sentence =
        "This computer's enrollment is stored but its credential could not be read (the stored credential is "
        "damaged): check " + credential.string();
    const std::size_t requestsBefore = recorded(server(), "scope") + recorded(server(), "enroll");
    // A run, with or without a new link: no link is asked for or spent.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--enroll", server().mintEnrollmentLink()}}) {
        const Outcome o = run(args);
        EXPECT_EQ(o.code, 1) << o.err;
        EXPECT_TRUE(contains(o.err, "orvo-collect: " + sentence + "\n")) << o.err;
        EXPECT_FALSE(contains(o.err, "link")) << o.err;
    }
    EXPECT_EQ(recorded(server(), "scope") + recorded(server(), "enroll"), requestsBefore);
    EXPECT_EQ(JCS::parseText(server().state()).member("devices")->asObject().size(), 1u);
    const Outcome status = local("status");
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(status.out.starts_with("State: Not collecting: " + sentence + "\nEnrolled: yes\n")) << status.out;
    EXPECT_FALSE(contains(status.out, "Not enrolled")) << status.out;
    EXPECT_FALSE(contains(status.out, "transfer_failed")) << status.out;
    const Outcome pause = local("pause");
    EXPECT_EQ(pause.code, 1);
    EXPECT_TRUE(pause.err.ends_with("\norvo-collect: " + sentence + "\n")) << pause.err;

    // A damaged device key names the key's own file.
    writeFile(credential, stored);
    const fs::path key = home_.stateDir() / "secrets/com.quintar.collector/device-key";
    const std::string storedKey = readFile(key);
    writeFile(key, "not a key");
    const Outcome damagedKey = run();
    EXPECT_EQ(damagedKey.code, 1) << damagedKey.err;
    EXPECT_TRUE(contains(damagedKey.err, "orvo-collect: This computer's enrollment is stored but its credential could "
                                         "not be read (the device key could not be read): check " + key.string() + "\n"))
        << damagedKey.err;
    writeFile(key, storedKey);

    // Gone from the file store that keeps it (moved away): still enrolled,
    // never a request for a new link.
    const fs::path aside = home_.stateDir() / "credential-aside";
    fs::rename(credential, aside);
    const std::string missing = "This computer's enrollment is stored but its credential could not be read (its "
                                "file is gone): put back " + credential.string();
    const Outcome gone = run();
    EXPECT_EQ(gone.code, 1) << gone.err;
    EXPECT_TRUE(contains(gone.err, "orvo-collect: " + missing + "\n")) << gone.err;
    EXPECT_FALSE(contains(gone.err, "link")) << gone.err;
    const Outcome goneStatus = local("status");
    EXPECT_TRUE(goneStatus.out.starts_with("State: Not collecting: " + missing + "\nEnrolled: yes\n"))
        << goneStatus.out;
    EXPECT_EQ(recorded(server(), "scope") + recorded(server(), "enroll"), requestsBefore);
    fs::rename(aside, credential);
    // The device key gone, the credential there: the key's file is named.
    fs::rename(key, aside);
    const Outcome keyGone = run();
    EXPECT_EQ(keyGone.code, 1) << keyGone.err;
    EXPECT_TRUE(contains(keyGone.err, "orvo-collect: This computer's enrollment is stored but its credential could not "
                                      "be read (its file is gone): put back " + key.string() + "\n"))
        << keyGone.err;
    fs::rename(aside, key);

    // Readable again: the same device sends what waited.
    const Outcome again = run();
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    expectAllVerified();
    EXPECT_FALSE(contains(local("status").out, "transfer_failed"));
    EXPECT_EQ(JCS::parseText(server().state()).member("devices")->asObject().size(), 1u);
    expectNoWireFailures();
}

// The queue's mark that the identity is saved is the enrollment's last step:
// a queue that refuses it leaves no committed enrollment (the credential
// written is taken back), the run says why and the log names the step, and
// the next run and status read this computer as not enrolled.
TEST_F(CollectorProcess, AQueueThatRefusesTheSavedIdentityMarkLeavesNoEnrollment) {
    startServer();
    writeFiles();
    fs::create_directories(home_.stateDir());
    fs::permissions(home_.stateDir(), fs::perms::owner_all);
    {
        CollectorStore store((home_.stateDir() / "queue.sqlite").string());
        StoreTestAccess::db(store).exec("CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key = 'identity_saved' "
                                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        store.close();
    }
    const Outcome enrolled = enrollAndRun();
    EXPECT_EQ(enrolled.code, 1) << enrolled.out << enrolled.err;
    EXPECT_TRUE(enrolled.err.ends_with("orvo-collect: the local queue could not record the saved credential, so this "
                                       "enrollment was not completed; this link is now spent, ask the firm for a new "
                                       "one\n"))
        << enrolled.err;
    EXPECT_TRUE(contains(enrolled.err, "enroll.commit_failed step=identity_saved")) << enrolled.err;
    EXPECT_FALSE(contains(enrolled.err, "enroll.ok")) << enrolled.err;
    EXPECT_FALSE(fs::exists(home_.stateDir() / "secrets/com.quintar.collector/device-credential"));
    EXPECT_EQ(countOf(server().counts(), "entries"), 0) << server().counts();

    // Not enrolled: the run asks for a link (never says a credential is unreadable).
    const Outcome next = run();
    EXPECT_NE(next.code, 0) << next.err;
    EXPECT_TRUE(contains(next.err, "link")) << next.err;
    EXPECT_FALSE(contains(next.err, "could not be read")) << next.err;
    const Outcome status = local("status");
    EXPECT_TRUE(contains(status.out, "Enrolled: no\n")) << status.out;
}

// A keyring that answers but is locked cannot keep the credential: enrollment
// finds that out before it sends the link, says once that a private file
// keeps it instead, and goes on collecting; the next run finds it there.
TEST_F(CollectorProcess, ALockedKeyringLeavesTheCredentialToAPrivateFileBeforeTheLinkIsSpent) {
    if (!commandExists("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
    TempDir keyringFolder;
    const fs::path runtime = keyringFolder.path() / "runtime";
    const fs::path keyringHome = keyringFolder.path() / "home";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(keyringHome);
    PrivateSessionBus bus(runtime);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    // The login keyring made and unlocked by --unlock, then locked by an
    // independent Secret Service client.
    ChildProcess keyring({"sh", "-c",
                          "printf %s keyring-password | exec env DBUS_SESSION_BUS_ADDRESS='" + bus.address() +
                              "' HOME='" + keyringHome.string() + "' XDG_RUNTIME_DIR='" + runtime.string() +
                              "' XDG_DATA_HOME='" + (keyringHome / "data").string() + "' XDG_CONFIG_HOME='" +
                              (keyringHome / "config").string() +
                              "' gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1"});
    const std::string lockScript =
        "import dbus\n"
        "bus = dbus.SessionBus()\n"
        "obj = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets')\n"
        "svc = dbus.Interface(obj, 'org.freedesktop.Secret.Service')\n"
        "path = svc.ReadAlias('default')\n"
        "assert path != '/'\n"
        "svc.Lock([path])\n"
        "props = dbus.Interface(bus.get_object('org.freedesktop.secrets', path), 'org.freedesktop.DBus.Properties')\n"
        "print('locked' if props.Get('org.freedesktop.Secret.Collection', 'Locked') else 'unlocked')\n";
    const auto lock = [&] {
        return runProcess({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "/usr/bin/python3", "-c", lockScript});
    };
    if (!eventually([&] { return lock().out == "locked\n"; }, 15s)) GTEST_SKIP() << "the keyring could not be locked";

    startServer();
    writeFiles();
    struct BusForRuns {
        explicit BusForRuns(const std::string& address) { ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); }
        ~BusForRuns() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1); }
    } busForRuns(bus.address());
    const Outcome enrolled = enrollAndRun();
    EXPECT_EQ(enrolled.code, 0) << enrolled.out << enrolled.err;
    const std::string said =
        "This computer's credential will be kept in a private file in the collector's folder, because the keyring on "
        "this computer is locked.\n";
    EXPECT_TRUE(enrolled.out.starts_with(said)) << enrolled.out;
    EXPECT_EQ(enrolled.out.find("private file"), enrolled.out.rfind("private file")) << enrolled.out;
    EXPECT_TRUE(contains(enrolled.out, "\nWalked ")) << enrolled.out;
    EXPECT_TRUE(fs::exists(home_.stateDir() / "secrets/com.quintar.collector/device-credential"));
    expectAllVerified();

    // Still locked: the next run reads the credential from the file and collects.
    const Outcome next = run();
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_TRUE(contains(next.out, "Walked ")) << next.out;
    EXPECT_EQ(JCS::parseText(server().state()).member("devices")->asObject().size(), 1u);
    // status names the store that holds the credential, since it is not the keyring.
    const Outcome status = local("status");
    EXPECT_TRUE(contains(status.out, "\nCredential: kept in a private file, not in a keyring: " +
                                         (home_.stateDir() / "secrets/com.quintar.collector").string() + "\n"))
        << status.out;
}

// A state folder this account cannot use is said as what it is, never as a
// lock file that is not private, and ends with 2 as --help says: a folder
// above it that the account may not write (~/.local/share at 0500), a file of
// the account's own given as the folder, and a link as the folder or as its
// queue. A relative state folder is the working folder's, wherever the
// program is started from.
TEST(OrdinaryUserProcess, AnUnusableStateFolderIsSaidAsWhatItIs) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path root = user.home() / "root";
    const fs::path share = user.home() / ".local" / "share";
    const fs::path file = user.home() / "state-file";
    fs::create_directories(root);
    fs::create_directories(share);
    writeFile(file, "not a folder\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    for (const fs::path& p : {root, user.home() / ".local", share, file}) user.own(p);
    fs::permissions(share, fs::perms::owner_read | fs::perms::owner_exec);

    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    const auto run = [&](const std::vector<std::string>& more) {
        std::vector<std::string> all{"env", "-u", "XDG_DATA_HOME", binary, "--root", root.string(), "--server",
                                     server.baseURL(), "--enroll", server.mintEnrollmentLink()};
        all.insert(all.end(), more.begin(), more.end());
        return runProcess(user.as(all));
    };
    const fs::path defaultState = share / "quintar-collector";
    const ProcessResult unwritable = run({});
    EXPECT_EQ(unwritable.exitCode, 2) << unwritable.out << unwritable.err;
    EXPECT_TRUE(contains("\n" + unwritable.err, "\norvo-collect: the state folder " + defaultState.string() +
                                                   " cannot be made: " + share.string() +
                                                   " is not writable by this account; make it writable or choose "
                                                   "another state folder with --state-dir\n"))
        << unwritable.err;
    EXPECT_FALSE(contains(unwritable.err, "collector.lock")) << unwritable.err;
    const ProcessResult aFile = run({"--state-dir", file.string()});
    EXPECT_EQ(aFile.exitCode, 2) << aFile.out << aFile.err;
    EXPECT_TRUE(contains("\n" + aFile.err, "\norvo-collect: the state folder " + file.string() +
                                              " is not a folder; remove it or choose another state folder with "
                                              "--state-dir\n"))
        << aFile.err;
    EXPECT_FALSE(contains(aFile.err, "not private")) << aFile.err;
    EXPECT_FALSE(fs::exists(defaultState));

    // A relative state folder is the working folder's, for a run, for status
    // and for a run started elsewhere: never the default folder.
    const fs::path work = user.home() / "work";
    fs::create_directories(work);
    user.own(work);
    const fs::path relative = work / "rel" / "state";
    const auto bare = [&](const std::vector<std::string>& args, const fs::path& cwd) {
        std::vector<std::string> all{"env", "-u", "XDG_DATA_HOME", binary};
        all.insert(all.end(), args.begin(), args.end());
        return runProcess(user.as(all), {}, cwd);
    };
    const ProcessResult enrolled =
        bare({"--root", root.string(), "--server", server.baseURL(), "--enroll", server.mintEnrollmentLink(),
              "--ack-scope-digest", server.scopeDigest(), "--state-dir", "rel/state"},
             work);
    EXPECT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    EXPECT_TRUE(fs::exists(relative / "queue.sqlite"));
    const ProcessResult status = bare({"status", "--state-dir", "work/rel/state"}, user.home());
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
    EXPECT_TRUE(contains(status.out, "\nEnrolled: yes\n")) << status.out;
    const ProcessResult again =
        bare({"--root", root.string(), "--server", server.baseURL(), "--state-dir", "./work/rel/../rel/state"},
             user.home());
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_FALSE(contains(again.err, "not enrolled")) << again.err;
    EXPECT_FALSE(fs::exists(defaultState));

    // A link as the state folder, or as its queue, leaves the folder unusable
    // as placed: said as a link, and 2.
    const fs::path linkedFolder = user.home() / "linked-state";
    fs::create_directory_symlink(relative, linkedFolder);
    const fs::path linkedQueue = user.home() / "linked-queue";
    fs::create_directories(linkedQueue);
    fs::permissions(linkedQueue, fs::perms::owner_all);
    user.own(linkedQueue);
    fs::create_symlink(relative / "queue.sqlite", linkedQueue / "queue.sqlite");
    for (const fs::path& link : {linkedFolder, linkedQueue / "queue.sqlite"})
        ASSERT_EQ(::lchown(link.c_str(), user.uid(), user.gid()), 0);
    struct LinkCase {
        fs::path folder;
        std::string said;
    };
    for (const LinkCase& c : std::vector<LinkCase>{
             {linkedFolder, "the state folder " + linkedFolder.string() +
                                " is a symbolic link, which the collector never follows; give the folder itself or "
                                "choose another state folder with --state-dir"},
             {linkedQueue, "queue.sqlite in the state folder is a symbolic link, which the collector never follows; "
                           "put what it leads to in its place, or remove it"},
         }) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"status", "--state-dir", c.folder.string()},
              std::vector<std::string>{"--root", root.string(), "--server", server.baseURL(), "--state-dir",
                                       c.folder.string()}}) {
            const ProcessResult refused = bare(args, user.home());
            EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
            EXPECT_TRUE(contains("\n" + refused.err, "\norvo-collect: " + c.said + "\n")) << refused.err;
        }
    }
}

// Enrolled into an ordinary user's login keyring, the device keeps to it: a
// locked keyring, no session bus, and a bus without the Secret Service are
// each said as what they are (never as a lost credential), runs and the agent
// end with 1, and a second link is refused before it is sent, so the server
// keeps one enrollment. When the unlocked keyring answers again, the same
// device sends what waited and freezes its walk.
TEST(OrdinaryUserProcess, AKeyringThatIsLockedOrSilentKeepsTheDeviceUntilItAnswers) {
    if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
    if (!commandExists("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
    TempDir parent;
    fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ThrowawayUser user(parent.path());
    const fs::path root = user.home() / "root";
    const fs::path state = user.home() / "state";
    const fs::path keyringHome = user.home() / "keyring-home";
    const fs::path runtime = user.home() / "runtime";
    const fs::path otherRuntime = user.home() / "runtime-without-keyring";
    fs::create_directories(root / "Cases");
    writeFile(root / "Cases/memo.txt", "Memo to file\n");
    for (const fs::path& folder : {keyringHome, runtime, otherRuntime}) fs::create_directories(folder);
    for (const fs::path& p : {root, root / "Cases", root / "Cases/memo.txt", keyringHome, runtime, otherRuntime}) user.own(p);
    fs::permissions(runtime, fs::perms::owner_all);

    // The user's own session bus with its login keyring, unlocked from the
    // password on standard input.
    PrivateSessionBus bus(runtime, user.as({}));
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    const std::string password = "login-password";
    // Started with the password (--unlock) the first time; started again
    // without it, as after a restart outside the desktop's login.
    std::unique_ptr<ChildProcess> keyring;
    const auto startKeyring = [&](bool withPassword) {
        keyring.reset();
        keyring = std::make_unique<ChildProcess>(user.as(
            {"sh", "-c",
             std::string(withPassword ? "printf %s " + password + " | " : "") + "exec env DBUS_SESSION_BUS_ADDRESS='" +
                 bus.address() + "' HOME='" + keyringHome.string() + "' XDG_RUNTIME_DIR='" + runtime.string() +
                 "' XDG_DATA_HOME='" + (keyringHome / "data").string() + "' XDG_CONFIG_HOME='" +
                 (keyringHome / "config").string() + "' gnome-keyring-daemon --foreground " +
                 (withPassword ? "--unlock " : "") + "--components=secrets >/dev/null 2>>'" + (keyringHome / "daemon.log").string() +
                 "'" + (withPassword ? "" : " </dev/null")}));
    };
    startKeyring(true);
    // An independent Secret Service client: locks or unlocks the login
    // collection, and says whether it is locked.
    const std::string client =
        "import sys, dbus\n"
        "bus = dbus.SessionBus()\n"
        "obj = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets')\n"
        "svc = dbus.Interface(obj, 'org.freedesktop.Secret.Service')\n"
        "_, session = svc.OpenSession('plain', dbus.String('', variant_level=1))\n"
        "path = svc.ReadAlias('default')\n"
        "assert path != '/'\n"
        "if sys.argv[1] == 'lock':\n"
        "    svc.Lock([path])\n"
        "elif sys.argv[1] == 'unlock':\n"
        "    internal = dbus.Interface(obj, 'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface')\n"
        "    internal.UnlockWithMasterPassword(path, (session, dbus.ByteArray(b''), "
        "dbus.ByteArray(sys.argv[2].encode()), 'text/plain'))\n"
        "props = dbus.Interface(bus.get_object('org.freedesktop.secrets', path), 'org.freedesktop.DBus.Properties')\n"
        "print('locked' if props.Get('org.freedesktop.Secret.Collection', 'Locked') else 'unlocked')\n";
    std::string clientError;
    const auto keyringSays = [&](const std::string& what) {
        const ProcessResult r = runProcess(user.as(
            {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "/usr/bin/python3", "-c", client, what, password}));
        clientError = r.err;
        return r.out;
    };
    if (!eventually([&] { return keyringSays("unlock") == "unlocked\n"; }, 15s))
        GTEST_SKIP() << "gnome-keyring-daemon did not provide an unlocked login keyring: " << clientError
                     << readFile(keyringHome / "daemon.log");

    ReferenceServerOptions options;
    options.http = true;
    ReferenceServer server(options);
    server.configure(R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/root"]}],)"
                     R"("excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    const auto argv = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{binary, "--root", root.string(), "--state-dir", state.string(), "--server",
                                     server.baseURL()};
        all.insert(all.end(), args.begin(), args.end());
        return user.as(all);
    };
    struct SessionBus {
        void use(const std::string& address) { ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); }
        ~SessionBus() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1); }
    } sessionBus;
    sessionBus.use(bus.address());
    const auto devices = [&] { return JCS::parseText(server.state()).member("devices")->asObject().size(); };

    const ProcessResult enrolled =
        runProcess(argv({"--enroll", server.mintEnrollmentLink(), "--ack-scope-digest", server.scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    // Kept in the keyring: no private file was needed, and none was said.
    EXPECT_FALSE(contains(enrolled.out, "private file")) << enrolled.out;
    EXPECT_FALSE(fs::exists(state / "secrets"));
    ASSERT_EQ(devices(), 1u);
    // What the next run that reaches the keyring sends.
    writeFile(root / "Cases/later.txt", "written while the keyring was out of reach\n");
    user.own(root / "Cases/later.txt");

    const std::string opening = "orvo-collect: This computer's enrollment is stored but its credential could not be "
                                "read (";
    const std::string locked = opening + "the keyring is locked): unlock your keyring (log in to your desktop), then "
                                         "try again\n";
    const std::string silent = opening + "the keyring did not answer): run this again in your desktop session, where "
                                         "the keyring answers\n";
    PrivateSessionBus busWithoutKeyring(otherRuntime, user.as({}));
    ASSERT_FALSE(busWithoutKeyring.address().empty());
    // What the agent says instead: it waits for the keyring.
    const std::string agentOpening = "orvo-collect: this computer's credential could not be read (";
    const std::string lockedWait =
        agentOpening + "the keyring is locked); the background collector waits and goes on once the keyring is unlocked\n";
    const std::string silentWait = agentOpening + "the keyring did not answer); the background collector waits and goes "
                                                  "on once the keyring answers\n";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const std::string& said;
        const std::string& waits;
    };
    const Case cases[] = {
        {"the login keyring locked", [&] { ASSERT_EQ(keyringSays("lock"), "locked\n"); }, locked, lockedWait},
        {"the keyring restarted without its password",
         [&] {
             startKeyring(false);
             ASSERT_TRUE(eventually([&] { return keyringSays("state") == "locked\n"; }, 15s));
         },
         locked, lockedWait},
        {"no session bus", [&] { sessionBus.use("disabled:"); }, silent, silentWait},
        {"a session bus without the Secret Service", [&] { sessionBus.use(busWithoutKeyring.address()); }, silent,
         silentWait},
    };
    const std::size_t enrollments = recorded(server, "enroll");
    TempDir logs;
    ::chmod(logs.path().c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const ProcessResult run = runProcess(argv({}));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.ends_with(c.said)) << run.err;
        const ProcessResult again = runProcess(argv({"--enroll", server.mintEnrollmentLink()}));
        EXPECT_EQ(again.exitCode, 1);
        EXPECT_TRUE(again.err.ends_with(c.said)) << again.err;
        EXPECT_FALSE(contains(again.err, "enroll.ok")) << again.err;
        const ProcessResult status =
            runProcess(user.as({binary, "status", "--root", root.string(), "--state-dir", state.string()}));
        EXPECT_TRUE(status.out.starts_with("State: Not collecting: " + c.said.substr(std::string("orvo-collect: ").size())))
            << status.out;
        // The agent says why and waits for the keyring, rather than ending or
        // collecting as another device.
        AgentChild agent(argv({"--daemon", "--interval", "3600"}), logs.path());
        ASSERT_TRUE(eventually([&] { return contains(agent.log(), c.waits) || agent.exitCode().has_value(); }, 60s))
            << agent.log();
        EXPECT_EQ(agent.exitCode(), std::nullopt) << agent.log();
        // Status tells of the waiting agent and what it waits for.
        const ProcessResult waiting =
            runProcess(user.as({binary, "status", "--root", root.string(), "--state-dir", state.string()}));
        const std::string waitWords = c.waits.substr(std::string("orvo-collect: ").size(), c.waits.size() - 15);
        EXPECT_TRUE(contains(waiting.out, "Background agent: running, waiting: " + waitWords + "\n"))
            << waiting.out << waiting.err << agent.log();
        EXPECT_EQ(recorded(server, "enroll"), enrollments);
        EXPECT_EQ(devices(), 1u);
    }

    // The unlocked keyring answers again: the same device sends what waited.
    sessionBus.use(bus.address());
    ASSERT_EQ(keyringSays("unlock"), "unlocked\n");
    const ProcessResult back = runProcess(argv({}));
    EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
    const std::string counts = server.counts();
    EXPECT_EQ(countOf(counts, "items_missing"), 0) << counts;
    EXPECT_EQ(countOf(counts, "items_verified"), countOf(counts, "entries")) << counts;
    EXPECT_EQ(countOf(counts, "freezes_requested"), 2) << counts;
    EXPECT_TRUE(contains(server.recordedRequests("manifests"), "later.txt")) << server.recordedRequests("manifests");
    EXPECT_EQ(devices(), 1u);
    EXPECT_EQ(recorded(server, "enroll"), enrollments);
}

// An ordinary account with a session bus on a socket path of its own (so a
// bus started again has the address a running program knows) and its login
// keyring unlocked from its password, a reference server over http, and the
// program's arguments for that account. `skip` says why none can be made here.
class KeyringAccount {
public:
    KeyringAccount() {
        if (const auto why = ThrowawayUser::unavailable()) {
            skip = *why;
            return;
        }
        for (const char* command : {"gnome-keyring-daemon", "dbus-daemon", "sqlite3"})
            if (!commandExists(command)) {
                skip = std::string(command) + " is not installed";
                return;
            }
        fs::permissions(parent_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        user_ = std::make_unique<ThrowawayUser>(parent_.path());
        root = user_->home() / "root";
        state = user_->home() / "state";
        fs::create_directories(root / "Cases");
        writeFile(root / "Cases/memo.txt", "Memo to file\n");
        for (const fs::path& folder : {keyringHome(), runtime()}) fs::create_directories(folder);
        for (const fs::path& p : {root, root / "Cases", root / "Cases/memo.txt", keyringHome(), runtime()}) user_->own(p);
        fs::permissions(runtime(), fs::perms::owner_all);
        writeFile(busConfig(),
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:path=" + (runtime() / "bus").string() +
                      "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                      "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
        if (!startSession()) {
            skip = "no session bus with an unlocked login keyring: " + clientError_;
            return;
        }
        ReferenceServerOptions options;
        options.http = true;
        server = std::make_unique<ReferenceServer>(options);
        server->configure(
            R"({"scope":{"version":1,"document":{"version":1,"sources":[{"provider":"fs","roots":["~/root"]}],)"
            R"("excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}}})");
    }
    ~KeyringAccount() {
        keyring_.reset();
        bus_.reset();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }
    KeyringAccount(const KeyringAccount&) = delete;
    KeyringAccount& operator=(const KeyringAccount&) = delete;

    std::string address() const { return "unix:path=" + (runtime() / "bus").string(); }
    // The bus and the keyring (started) again, as after the session's bus restarted.
    bool startSession() {
        keyring_.reset();
        bus_.reset();
        std::error_code ignored;
        fs::remove(runtime() / "bus", ignored);
        bus_ = std::make_unique<ChildProcess>(
            user_->as({"dbus-daemon", "--config-file=" + busConfig().string(), "--nofork", "--print-address"}));
        if (!bus_->readLine(10s)) return false;
        return startKeyring();
    }
    bool startKeyring() {
        keyring_.reset();
        keyring_ = std::make_unique<ChildProcess>(user_->as(
            {"sh", "-c",
             "printf %s " + password_ + " | exec env DBUS_SESSION_BUS_ADDRESS='" + address() + "' HOME='" +
                 keyringHome().string() + "' XDG_RUNTIME_DIR='" + runtime().string() + "' XDG_DATA_HOME='" +
                 (keyringHome() / "data").string() + "' XDG_CONFIG_HOME='" + (keyringHome() / "config").string() +
                 "' gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1"}));
        return eventually([&] { return keyringSays("unlock") == "unlocked\n"; }, 15s);
    }
    void stopKeyring() { keyring_.reset(); }
    // An independent Secret Service client: "lock", "unlock", "items" (how
    // many items of the collector the keyring holds), "pid" (the Secret
    // Service's process), or "older" with "<folder mark>|<folder's path>|<key>"
    // (the folder's items, by its mark or its path, made as an earlier release
    // made them: keyed by that path, or by no folder where none is given;
    // says how many).
    std::string keyringSays(const std::string& what, const std::string& argument = {}) {
        const std::string client =
            "import sys, dbus\n"
            "bus = dbus.SessionBus()\n"
            "if sys.argv[1] == 'pid':\n"
            "    daemon = dbus.Interface(bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'), "
            "'org.freedesktop.DBus')\n"
            "    print(daemon.GetConnectionUnixProcessID('org.freedesktop.secrets'))\n"
            "    sys.exit(0)\n"
            "obj = bus.get_object('org.freedesktop.secrets', '/org/freedesktop/secrets')\n"
            "svc = dbus.Interface(obj, 'org.freedesktop.Secret.Service')\n"
            "_, session = svc.OpenSession('plain', dbus.String('', variant_level=1))\n"
            "if sys.argv[1] == 'items':\n"
            "    unlocked, locked = svc.SearchItems({'service': 'com.quintar.collector'})\n"
            "    print(len(unlocked) + len(locked))\n"
            "    sys.exit(0)\n"
            "if sys.argv[1] == 'older':\n"
            "    mark, folder, keyed = sys.argv[3].split('|', 2)\n"
            "    unlocked, locked = svc.SearchItems({'service': 'com.quintar.collector'})\n"
            "    n = 0\n"
            "    for path in unlocked:\n"
            "        props = dbus.Interface(bus.get_object('org.freedesktop.secrets', path), "
            "'org.freedesktop.DBus.Properties')\n"
            "        attrs = dict(props.Get('org.freedesktop.Secret.Item', 'Attributes'))\n"
            "        if not ((mark and attrs.get('folder_mark') == mark) or attrs.get('state_folder') == folder):\n"
            "            continue\n"
            "        attrs.pop('folder_mark', None)\n"
            "        attrs.pop('state_folder', None)\n"
            "        if keyed:\n"
            "            attrs['state_folder'] = keyed\n"
            "        props.Set('org.freedesktop.Secret.Item', 'Attributes', dbus.Dictionary(attrs, signature='ss'))\n"
            "        n += 1\n"
            "    print(n)\n"
            "    sys.exit(0)\n"
            "path = svc.ReadAlias('default')\n"
            "assert path != '/'\n"
            "if sys.argv[1] == 'lock':\n"
            "    svc.Lock([path])\n"
            "elif sys.argv[1] == 'unlock':\n"
            "    internal = dbus.Interface(obj, 'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface')\n"
            "    internal.UnlockWithMasterPassword(path, (session, dbus.ByteArray(b''), "
            "dbus.ByteArray(sys.argv[2].encode()), 'text/plain'))\n"
            "props = dbus.Interface(bus.get_object('org.freedesktop.secrets', path), 'org.freedesktop.DBus.Properties')\n"
            "print('locked' if props.Get('org.freedesktop.Secret.Collection', 'Locked') else 'unlocked')\n";
        const ProcessResult r = runProcess(user_->as({"env", "DBUS_SESSION_BUS_ADDRESS=" + address(), "/usr/bin/python3",
                                                      "-c", client, what, password_, argument}));
        clientError_ = r.err;
        return r.out;
    }
    // A copy of the built program put at `at` as dpkg puts one: a new file
    // renamed over what is there.
    static void install(const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::copy_file(binary, at.string() + ".new", fs::copy_options::overwrite_existing);
        fs::permissions(at.string() + ".new", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
        fs::rename(at.string() + ".new", at);
    }
    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        // The account's own home, as its session gives it.
        std::vector<std::string> all{"env", "HOME=" + user_->home().string(), program.string(), "--root", root.string(),
                                     "--state-dir", state.string(), "--server", server->baseURL()};
        all.insert(all.end(), args.begin(), args.end());
        return user_->as(all);
    }
    ProcessResult status() const {
        return runProcess(user_->as({binary, "status", "--root", root.string(), "--state-dir", state.string()}));
    }
    // SQL on the queue, as the account (a file the tool made would be root's).
    std::string queue(const std::string& sql) const {
        return runProcess(user_->as({"sqlite3", (state / "queue.sqlite").string(), sql})).out;
    }
    // The application's state-changed signal to the account's agent, sent as
    // the account (a listener takes signals from its own user only).
    void poke() const {
        const std::string sender =
            "import os, socket, sys\n"
            "folder = os.path.join(sys.argv[1], 'signals')\n"
            "name = 'com.quintar.collector.state-changed'\n"
            "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
            "for f in os.listdir(folder) if os.path.isdir(folder) else []:\n"
            "    if f.startswith(name + '@'):\n"
            "        try:\n"
            "            s.sendto(name.encode(), os.path.join(folder, f))\n"
            "        except OSError:\n"
            "            pass\n";
        runProcess(user_->as({"/usr/bin/python3", "-c", sender, state.string()}));
    }
    // A queue made before the first run, the account's own.
    void makeQueue() const {
        fs::create_directories(state);
        {
            CollectorStore store((state / "queue.sqlite").string());
            store.close();
        }
        for (const auto& entry : fs::directory_iterator(state)) user_->own(entry.path());
        user_->own(state);
        fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);
    }
    std::vector<std::string> as(const std::vector<std::string>& argv) const { return user_->as(argv); }
    // The current state folder's items made as an earlier release made them:
    // keyed by the path `keyedBy`, or by no folder (see keyringSays).
    std::string makeItemsOlder(const std::string& keyedBy) {
        return keyringSays("older", mark() + "|" + fs::weakly_canonical(state).string() + "|" + keyedBy);
    }
    // The state folder's mark, as its queue keeps it.
    std::string mark() const {
        std::string text = queue("SELECT value FROM meta WHERE key = 'folder_mark'");
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::size_t devices() const { return JCS::parseText(server->state()).member("devices")->asObject().size(); }
    std::string deviceID() const {
        return JCS::parseText(server->state()).member("devices")->asObject().members().at(0).first;
    }

    std::string skip;
    fs::path root, state;
    // The program argv runs.
    fs::path program = binary;
    std::unique_ptr<ReferenceServer> server;

private:
    fs::path keyringHome() const { return user_->home() / "keyring-home"; }
    fs::path runtime() const { return user_->home() / "runtime"; }
    fs::path busConfig() const { return user_->home() / "session-bus.conf"; }

    TempDir parent_;
    std::unique_ptr<ThrowawayUser> user_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> keyring_;
    std::string password_ = "login-password";
    std::string clientError_;
};

const std::string unreadableOpening =
    "orvo-collect: This computer's enrollment is stored but its credential could not be read (";
const std::string keyringLocked =
    unreadableOpening + "the keyring is locked): unlock your keyring (log in to your desktop), then try again\n";
const std::string keyringSilent = unreadableOpening +
                                  "the keyring did not answer): run this again in your desktop session, where the "
                                  "keyring answers\n";

// A keyring daemon that keeps its bus name and answers nothing (stopped):
// a run, a second link and status each say within seconds that the keyring
// did not answer, rather than waiting on D-Bus's timeouts (about 100 s a
// read); the link is not spent.
TEST(OrdinaryUserProcess, AStoppedKeyringIsSaidNotToAnswerWithinSeconds) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const ProcessResult enrolled = runProcess(
        account.argv({"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    const pid_t daemon = std::stoi(account.keyringSays("pid"));
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{daemon};
    const std::size_t enrollments = recorded(*account.server, "enroll");

    const auto started = std::chrono::steady_clock::now();
    const ProcessResult run = runProcess(account.argv({}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.ends_with(keyringSilent)) << run.err;
    const ProcessResult again = runProcess(account.argv({"--enroll", account.server->mintEnrollmentLink()}));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.err.ends_with(keyringSilent)) << again.err;
    const ProcessResult status = account.status();
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_TRUE(contains(status.out, "the keyring did not answer")) << status.out;
    // Far above the seconds each keyring call is given, far below D-Bus's timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
    EXPECT_EQ(recorded(*account.server, "enroll"), enrollments);
    EXPECT_EQ(account.devices(), 1u);
}

// Two state folders of one account keep identities of their own in the
// keyring: each enrolls with its own link and runs as its own device, and
// the revocation wipe of one leaves the other's items. An identity saved by
// an earlier release (items that name no folder) is still its folder's, and
// no other folder's wipe takes it.
TEST(OrdinaryUserProcess, EachStateFolderKeepsItsOwnIdentityInTheKeyring) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const fs::path a = account.state;
    const fs::path b = a.parent_path() / "state-b";
    const auto in = [&](const fs::path& folder) { account.state = folder; };
    const auto enroll = [&] {
        return runProcess(account.argv(
            {"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    };
    in(a);
    const ProcessResult enrolledA = enroll();
    ASSERT_EQ(enrolledA.exitCode, 0) << enrolledA.out << enrolledA.err;
    in(b);
    const ProcessResult enrolledB = enroll();
    ASSERT_EQ(enrolledB.exitCode, 0) << enrolledB.out << enrolledB.err;
    EXPECT_EQ(account.keyringSays("items"), "4\n");
    EXPECT_EQ(account.devices(), 2u);
    const auto runIn = [&](const fs::path& folder) {
        in(folder);
        return runProcess(account.argv({}));
    };
    for (const fs::path& folder : {a, b}) {
        const ProcessResult run = runIn(folder);
        EXPECT_EQ(run.exitCode, 0) << folder << "\n" << run.out << run.err;
    }

    // Folder a's identity as an earlier release saved it.
    in(a);
    EXPECT_EQ(account.makeItemsOlder(""), "2\n");
    account.queue("DELETE FROM meta WHERE key IN ('identity_by_folder', 'folder_mark')");
    const ProcessResult earlier = runIn(a);
    EXPECT_EQ(earlier.exitCode, 0) << earlier.out << earlier.err;

    // The firm revokes folder b's device: its wipe leaves folder a's items.
    in(b);
    const std::string deviceB = account.queue("SELECT value FROM meta WHERE key = 'enrolled_device'");
    ASSERT_FALSE(deviceB.empty());
    account.server->control("POST", "/devices/" + deviceB.substr(0, deviceB.size() - 1) + "/revoke", "{}");
    const ProcessResult revoked = runIn(b);
    EXPECT_TRUE(contains(revoked.out, "This computer's collector was revoked by the firm.")) << revoked.out << revoked.err;
    // Folder a's two, and the word of b's revocation left for a copy of b.
    EXPECT_EQ(account.keyringSays("items"), "3\n");
    const ProcessResult afterwards = runIn(a);
    EXPECT_EQ(afterwards.exitCode, 0) << afterwards.out << afterwards.err;
    EXPECT_EQ(account.devices(), 2u);
}

// The identity follows its state folder, not its path: the folder renamed
// (a home moved or restored), or reached through a bind mount, collects as
// the same device; a new folder enrolled at the old path with a second link
// is a device of its own and leaves the moved folder's items; folders
// swapped back each still collect as their own device. The previous
// release's items, keyed by the folder's path then, are taken over by the
// moved folder whose device their credential names.
TEST(OrdinaryUserProcess, AStateFolderMovedOrMountedElsewhereKeepsItsIdentity) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const fs::path first = account.state;
    const fs::path moved = first.parent_path() / "state-moved";
    const auto enroll = [&] {
        return runProcess(account.argv(
            {"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    };
    const auto runIn = [&](const fs::path& folder) {
        account.state = folder;
        return runProcess(account.argv({}));
    };
    const ProcessResult enrolled = enroll();
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;

    // Its items as the previous release keyed them: by the folder's path.
    EXPECT_EQ(account.makeItemsOlder(fs::weakly_canonical(first).string()), "2\n");
    account.queue("DELETE FROM meta WHERE key = 'folder_mark'");
    fs::rename(first, moved);
    const ProcessResult renamed = runIn(moved);
    EXPECT_EQ(renamed.exitCode, 0) << renamed.out << renamed.err;
    EXPECT_FALSE(contains(renamed.err, "no longer holds it")) << renamed.err;
    EXPECT_EQ(account.keyringSays("items"), "2\n");

    // A new folder at the old path: its own device, the moved one's untouched.
    account.state = first;
    const ProcessResult second = enroll();
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_EQ(account.devices(), 2u);
    EXPECT_EQ(account.keyringSays("items"), "4\n");
    const ProcessResult movedAgain = runIn(moved);
    EXPECT_EQ(movedAgain.exitCode, 0) << movedAgain.out << movedAgain.err;

    // Swapped back, each still collects as its own device.
    const fs::path aside = first.parent_path() / "state-aside";
    fs::rename(first, aside);
    fs::rename(moved, first);
    fs::rename(aside, moved);
    for (const fs::path& folder : {first, moved}) {
        const ProcessResult swapped = runIn(folder);
        EXPECT_EQ(swapped.exitCode, 0) << folder << "\n" << swapped.out << swapped.err;
    }
    account.state = first;
    const ProcessResult status = account.status();
    EXPECT_TRUE(contains(status.out, "Enrolled: yes")) << status.out;
    EXPECT_EQ(account.devices(), 2u);

    // Through a bind mount, where this system lets the test make one.
    const fs::path mounted = first.parent_path() / "state-mounted";
    fs::create_directories(mounted);
    if (runProcess({"mount", "--bind", first.string(), mounted.string()}).exitCode != 0) {
        std::cout << "[   NOTE   ] no bind mount could be made here: that case was not tried\n";
        return;
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { runProcess({"umount", at.string()}); }
    } unmount{mounted};
    const ProcessResult throughMount = runIn(mounted);
    EXPECT_EQ(throughMount.exitCode, 0) << throughMount.out << throughMount.err;
    EXPECT_EQ(account.keyringSays("items"), "4\n");
}

// A state folder restored from a backup made before it had its mark: the
// items its credential proves its own, under the mark given since, are
// taken over, never said gone. A new folder with no queue at the path of one
// moved away, whose items are still keyed by that path, is not enrolled and
// leaves them to the moved folder, which then collects.
TEST(OrdinaryUserProcess, AFolderRestoredFromBeforeItsMarkKeepsItsIdentity) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const fs::path first = account.state;
    const fs::path moved = first.parent_path() / "state-moved";
    const ProcessResult enrolled = runProcess(account.argv(
        {"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    EXPECT_EQ(account.makeItemsOlder(""), "2\n");
    const char* beforeTheMark = "DELETE FROM meta WHERE key IN ('identity_by_folder', 'folder_mark')";
    account.queue(beforeTheMark);
    const ProcessResult upgraded = runProcess(account.argv({}));
    EXPECT_EQ(upgraded.exitCode, 0) << upgraded.out << upgraded.err;
    account.queue(beforeTheMark);
    const ProcessResult restored = runProcess(account.argv({}));
    EXPECT_EQ(restored.exitCode, 0) << restored.out << restored.err;
    EXPECT_FALSE(contains(restored.err, "no longer holds it")) << restored.err;
    // Its two, and the word left under the mark they were taken from.
    EXPECT_EQ(account.keyringSays("items"), "3\n");

    // Keyed by its path as the previous release did, then moved away.
    EXPECT_EQ(account.makeItemsOlder(fs::weakly_canonical(first).string()), "2\n");
    account.queue(beforeTheMark);
    fs::rename(first, moved);
    const ProcessResult fresh = runProcess(account.argv({}));
    EXPECT_EQ(fresh.exitCode, 2) << fresh.out << fresh.err;
    EXPECT_TRUE(contains(fresh.err, "this computer is not enrolled")) << fresh.err;
    EXPECT_EQ(account.keyringSays("items"), "3\n");
    account.state = moved;
    const ProcessResult movedRun = runProcess(account.argv({}));
    EXPECT_EQ(movedRun.exitCode, 0) << movedRun.out << movedRun.err;
    EXPECT_EQ(account.devices(), 1u);
}

std::string copyCollectsElsewhere(const fs::path& folder);

// A copy of the state folder made before its mark was written (an earlier
// release's) takes the original's keyring items over once. The original
// then takes nothing back: it says that another copy collects as this
// device, as status does, and sends nothing; the copy keeps collecting.
TEST(OrdinaryUserProcess, AFolderWhoseItemsACopyTookDoesNotTakeThemBack) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const fs::path original = account.state;
    const fs::path copy = original.parent_path() / "state-copy";
    const ProcessResult enrolled = runProcess(account.argv(
        {"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    ASSERT_EQ(runProcess({"cp", "-a", original.string(), copy.string()}).exitCode, 0);
    const auto runIn = [&](const fs::path& folder) {
        account.state = folder;
        return runProcess(account.argv({}));
    };
    account.state = copy;
    account.queue("DELETE FROM meta WHERE key IN ('identity_by_folder', 'folder_mark')");
    const ProcessResult taken = runIn(copy);
    EXPECT_EQ(taken.exitCode, 0) << taken.out << taken.err;
    EXPECT_EQ(account.keyringSays("items"), "3\n");
    const std::size_t manifests = recorded(*account.server, "manifests");

    for (int run = 0; run < 2; ++run) {
        const ProcessResult refused = runIn(original);
        EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
        EXPECT_TRUE(contains(refused.err, copyCollectsElsewhere(original))) << refused.err;
        EXPECT_FALSE(contains(refused.err, "restore the keyring")) << refused.err;
    }
    EXPECT_NE(account.queue("SELECT value FROM meta WHERE key = 'chain.taken_elsewhere'"), "");
    const ProcessResult status = account.status();
    EXPECT_TRUE(contains(status.out, "Not collecting: " + copyCollectsElsewhere(original))) << status.out;
    EXPECT_EQ(recorded(*account.server, "manifests"), manifests);
    EXPECT_EQ(account.keyringSays("items"), "3\n");

    const ProcessResult kept = runIn(copy);
    EXPECT_EQ(kept.exitCode, 0) << kept.out << kept.err;
    EXPECT_EQ(account.devices(), 1u);
}

// The same copy taking the items over when the original sent first: the
// firm's chain refuses the copy, which gives the items back and says so;
// the original goes on collecting, and the copy takes nothing again.
TEST(OrdinaryUserProcess, ACopyRefusedForTheChainGivesTheKeyringItemsBack) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const fs::path original = account.state;
    const fs::path copy = original.parent_path() / "state-copy";
    const ProcessResult enrolled = runProcess(account.argv(
        {"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    ASSERT_EQ(runProcess({"cp", "-a", original.string(), copy.string()}).exitCode, 0);
    const auto runIn = [&](const fs::path& folder) {
        account.state = folder;
        return runProcess(account.argv({}));
    };
    account.state = copy;
    account.queue("DELETE FROM meta WHERE key IN ('identity_by_folder', 'folder_mark')");
    const fs::path later = account.root / "Cases/later.txt";
    writeFile(later, "written after the copy\n");
    ::chmod(later.c_str(), 0644);
    const ProcessResult first = runIn(original);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;

    for (int run = 0; run < 2; ++run) {
        const ProcessResult refused = runIn(copy);
        EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
        EXPECT_TRUE(contains(refused.err, copyCollectsElsewhere(copy))) << refused.err;
        // Its items given back, and the word that they were taken.
        EXPECT_EQ(account.keyringSays("items"), "3\n");
        const ProcessResult goesOn = runIn(original);
        EXPECT_EQ(goesOn.exitCode, 0) << goesOn.out << goesOn.err;
    }
    EXPECT_EQ(account.devices(), 1u);
}

// A queue whose enrollment recorded no place for the identity (an earlier
// release's, with or without its mark), or whose process ended between the
// credential and the mark, never takes a keyring that is locked or does not
// answer for one that lost the credential: it says which, and a second link
// is refused before it is sent. Once the keyring answers, the same device
// collects, and the queue records the mark and the place.
TEST(OrdinaryUserProcess, NoQueueOfAnyAgeTakesALockedOrSilentKeyringForAGoneCredential) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const ProcessResult enrolled = runProcess(
        account.argv({"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    ASSERT_EQ(account.queue("SELECT value FROM meta WHERE key = 'identity_place'"), "keyring\n");

    const auto noBus = [] { ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1); };
    const auto locked = [&] { EXPECT_EQ(account.keyringSays("lock"), "locked\n"); };
    struct Case {
        const char* name;
        const char* removed;  // the meta rows the queue lacks
        std::function<void()> arrange;
        const std::string& said;
    };
    const Case cases[] = {
        {"an earlier release's queue, the keyring locked", "'identity_saved', 'identity_place'", locked, keyringLocked},
        {"an earlier release's queue, no session bus", "'identity_saved', 'identity_place'", noBus, keyringSilent},
        {"a mark without a place, the keyring locked", "'identity_place'", locked, keyringLocked},
        {"ended before the mark, no session bus", "'identity_saved'", noBus, keyringSilent},
        {"ended before the mark, the keyring locked", "'identity_saved'", locked, keyringLocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        account.queue(std::string("DELETE FROM meta WHERE key IN (") + c.removed + ")");
        c.arrange();
        const ProcessResult again = runProcess(account.argv({"--enroll", account.server->mintEnrollmentLink()}));
        EXPECT_EQ(again.exitCode, 1);
        EXPECT_TRUE(again.err.ends_with(c.said)) << again.err;
        EXPECT_FALSE(contains(again.err, "enroll.ok")) << again.err;
        EXPECT_EQ(account.devices(), 1u);
        // The keyring answers again: the same device, marked in its place.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", account.address().c_str(), 1);
        ASSERT_EQ(account.keyringSays("unlock"), "unlocked\n");
        const ProcessResult back = runProcess(account.argv({}));
        EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
        EXPECT_EQ(account.queue("SELECT value FROM meta WHERE key = 'identity_place'"), "keyring\n");
        EXPECT_EQ(account.queue("SELECT value FROM meta WHERE key = 'identity_saved'"), account.deviceID() + "\n");
    }
    EXPECT_EQ(account.devices(), 1u);
}

// An enrollment killed (SIGKILL) after its credential is in the keyring and
// before the queue's mark: the next run, its keyring silent, says so and
// refuses a second link before sending it; once the keyring answers, the
// same device collects and the mark is written.
TEST(OrdinaryUserProcess, AKillBetweenTheCredentialAndTheMarkLeavesNoWayToASecondDevice) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    // The mark's transaction made long (a query that takes minutes), so the
    // run is killed inside it, after the credential was saved.
    account.makeQueue();
    account.queue("CREATE TABLE slow(x); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
                  "INSERT INTO slow SELECT x FROM c; CREATE TRIGGER slow_mark BEFORE INSERT ON meta WHEN NEW.key = "
                  "'identity_saved' BEGIN SELECT count(*) FROM slow a, slow b, slow c; END;");
    ASSERT_EQ(account.queue("SELECT count(*) FROM slow"), "2000\n");
    ChildProcess enrolling(account.argv(
        {"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_TRUE(eventually([&] { return account.keyringSays("items") == "2\n"; }, 30s, 50ms));
    ::kill(enrolling.pid(), SIGKILL);
    enrolling.stop();
    account.queue("DROP TRIGGER slow_mark; DROP TABLE slow;");
    ASSERT_EQ(account.queue("SELECT count(*) FROM meta WHERE key = 'identity_saved'"), "0\n");
    ASSERT_EQ(account.devices(), 1u);

    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    const ProcessResult again = runProcess(account.argv({"--enroll", account.server->mintEnrollmentLink()}));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.err.ends_with(keyringSilent)) << again.err;
    EXPECT_FALSE(contains(again.err, "enroll.ok")) << again.err;
    EXPECT_EQ(account.devices(), 1u);

    ::setenv("DBUS_SESSION_BUS_ADDRESS", account.address().c_str(), 1);
    const ProcessResult back = runProcess(account.argv({"--ack-scope-digest", account.server->scopeDigest()}));
    EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
    EXPECT_EQ(account.queue("SELECT value FROM meta WHERE key = 'identity_saved'"), account.deviceID() + "\n");
    EXPECT_EQ(account.devices(), 1u);
}

// The session bus and the keyring restart under a running agent: it reaches
// the new keyring (a rotation works). A revocation while the keyring does not
// answer deletes everything else and says so; status names what is left, and
// the next start that reaches the keyring deletes it.
TEST(OrdinaryUserProcess, AnAgentOutlivesItsSessionBusAndAWipeIsFinishedByTheNextStart) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const ProcessResult enrolled = runProcess(
        account.argv({"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    ASSERT_EQ(account.keyringSays("items"), "2\n");
    const std::string device = account.deviceID();
    TempDir logs;
    ::chmod(logs.path().c_str(), 0755);
    AgentChild agent(account.argv({"--daemon", "--interval", "3600"}), logs.path());
    const auto poke = [&] { account.poke(); };
    const auto logged = [&](const std::string& line) { return contains("\n" + agent.log(), "\n" + line); };
    const auto until = [&](const std::function<bool()>& condition) {
        return eventuallyPoking(poke, condition, 40s, 1s, 1s, 200ms);
    };
    const auto command = [&](const std::string& type, const std::string& id) {
        account.server->queueCommands(R"([{"type":")" + type + R"(","command_id":")" + id + R"("}])", device);
    };
    ASSERT_TRUE(until([&] { return contains(account.server->recordedRequests("heartbeat"), "\"status\""); }))
        << agent.log();

    ASSERT_TRUE(account.startSession()) << "the bus and the keyring did not start again";
    command("rotate", "c-rotate");
    ASSERT_TRUE(until([&] { return logged("credential.rotated") || logged("credential.rotate_failed"); }))
        << agent.log();
    EXPECT_TRUE(logged("credential.rotated")) << agent.log();
    EXPECT_FALSE(agent.exitCode().has_value()) << agent.log();

    // Revoked while no keyring answers: the secrets stay, and the record says so.
    account.stopKeyring();
    command("revoke", "c-revoke");
    ASSERT_TRUE(until([&] { return agent.exitCode().has_value(); })) << agent.log();
    EXPECT_EQ(agent.exitCode(), 0) << agent.log();
    EXPECT_TRUE(logged("revoke.wiped steps=3 failed=2")) << agent.log();
    const std::string left = "Not yet deleted after the revocation: the credential, the device key; the collector "
                             "deletes what is left at its next start that can\n";
    const ProcessResult before = account.status();
    EXPECT_TRUE(contains(before.out, left)) << before.out;

    // The next start that reaches the keyring deletes them.
    ASSERT_TRUE(account.startKeyring());
    ASSERT_EQ(account.keyringSays("items"), "2\n");
    const ProcessResult next = runProcess(account.argv({}));
    EXPECT_EQ(next.exitCode, 2) << next.err;
    EXPECT_TRUE(contains(next.err, "revoke.wipe_finished steps=2 failed=0")) << next.err;
    EXPECT_TRUE(contains(next.err, "the firm revoked its enrollment")) << next.err;
    EXPECT_EQ(account.keyringSays("items"), "0\n");
    const ProcessResult after = account.status();
    EXPECT_FALSE(contains(after.out, "Not yet deleted")) << after.out;
    EXPECT_TRUE(contains(after.out, "revoked")) << after.out;
}

// A queue of an earlier release (its items name no folder) revoked while
// the keyring does not answer: the notice says what was deleted and what
// waits; the record names what the keyring still holds and how to find it,
// and the next start that reaches the keyring deletes both items before it
// says the wipe is finished.
TEST(OrdinaryUserProcess, AnEarlierReleasesWipeFinishedLaterDeletesItsKeyringItems) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const ProcessResult enrolled = runProcess(
        account.argv({"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    const std::string device = account.deviceID();
    ASSERT_EQ(account.makeItemsOlder(""), "2\n");
    account.queue("DELETE FROM meta WHERE key IN ('identity_by_folder', 'folder_mark')");
    TempDir logs;
    ::chmod(logs.path().c_str(), 0755);
    AgentChild agent(account.argv({"--daemon", "--interval", "3600"}), logs.path());
    const auto until = [&](const std::function<bool()>& condition) {
        return eventuallyPoking([&] { account.poke(); }, condition, 40s, 1s, 1s, 200ms);
    };
    ASSERT_TRUE(until([&] { return contains(account.server->recordedRequests("heartbeat"), "\"status\""); }))
        << agent.log();

    account.stopKeyring();
    account.server->queueCommands(R"([{"type":"revoke","command_id":"c-revoke"}])", device);
    ASSERT_TRUE(until([&] { return agent.exitCode().has_value(); })) << agent.log();
    EXPECT_TRUE(contains(agent.log(), "revoke.wiped steps=3 failed=2")) << agent.log();
    EXPECT_TRUE(contains(agent.output(),
                         "This computer's collector was revoked by the firm. Deleted: the queue, the staging copies, "
                         "the index. Not yet deleted: the credential, the device key; the collector deletes what is "
                         "left at its next start that can. Your query log is kept.\n"))
        << agent.output();
    EXPECT_FALSE(contains(agent.output(), "credential and key are deleted")) << agent.output();

    ASSERT_TRUE(account.startKeyring());
    ASSERT_EQ(account.keyringSays("items"), "2\n");
    const ProcessResult next = runProcess(account.argv({}));
    EXPECT_EQ(next.exitCode, 2) << next.err;
    EXPECT_TRUE(contains(next.err, "revoke.wipe_finished steps=2 failed=0")) << next.err;
    EXPECT_EQ(account.keyringSays("items"), "0\n");
    const ProcessResult after = account.status();
    EXPECT_FALSE(contains(after.out, "Not yet deleted")) << after.out;
}

// How many lines of `log` begin with `line`.
std::size_t linesStarting(const std::string& log, const std::string& line) {
    std::size_t n = 0;
    const std::string text = "\n" + log;
    for (std::size_t at = text.find("\n" + line); at != std::string::npos; at = text.find("\n" + line, at + 1)) ++n;
    return n;
}

// The agent waiting for a locked keyring looks at its program at each wake:
// a new program renamed over it is run at once, with no pass of the old one,
// and waits for the keyring in its turn; the program removed, the agent ends
// with 0, the keyring unlocked meanwhile collecting nothing.
TEST(OrdinaryUserProcess, AnAgentWaitingForTheKeyringAnswersToItsProgramFile) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    account.program = account.state.parent_path() / "bin" / "orvo-collect";
    KeyringAccount::install(account.program);
    const ProcessResult enrolled = runProcess(
        account.argv({"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    ASSERT_EQ(account.keyringSays("lock"), "locked\n");
    TempDir logs;
    ::chmod(logs.path().c_str(), 0755);
    AgentChild agent(account.argv({"--daemon", "--interval", "3600"}), logs.path());
    const auto logged = [&](const std::string& line) { return linesStarting(agent.log(), line); };
    const auto waited = [&](std::size_t times) {
        return eventually([&] { return logged("identity.keyring_waiting") == times || agent.exitCode(); }, 60s);
    };
    ASSERT_TRUE(waited(1)) << agent.log();

    KeyringAccount::install(account.program);
    ASSERT_TRUE(waited(2)) << agent.log();
    EXPECT_EQ(agent.exitCode(), std::nullopt) << agent.log();
    EXPECT_EQ(logged("agent.program_replaced"), 1u) << agent.log();

    fs::remove(account.program);
    ASSERT_EQ(account.keyringSays("unlock"), "unlocked\n");
    ASSERT_TRUE(eventually([&] { return agent.exitCode().has_value(); }, 60s)) << agent.log();
    EXPECT_EQ(agent.exitCode(), 0) << agent.log();
    EXPECT_EQ(logged("agent.program_removed"), 1u) << agent.log();
    EXPECT_EQ(logged("identity.loaded"), 0u) << agent.log();
    EXPECT_EQ(logged("walk."), 0u) << agent.log();
}

// While the agent waits for a locked keyring, status says that one thing
// (text and JSON), and the custodian's pause and resume work; once the
// keyring is unlocked the agent stays paused, and tells the firm.
TEST(OrdinaryUserProcess, AnAgentWaitingForTheKeyringAnswersToItsCustodian) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const ProcessResult enrolled = runProcess(
        account.argv({"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    const std::string manifests = std::to_string(countOf(account.server->counts(), "manifests_accepted"));
    ASSERT_EQ(account.keyringSays("lock"), "locked\n");
    TempDir logs;
    ::chmod(logs.path().c_str(), 0755);
    AgentChild agent(account.argv({"--daemon", "--interval", "3600"}), logs.path());
    const std::string waits = "this computer's credential could not be read (the keyring is locked); the background "
                              "collector waits and goes on once the keyring is unlocked";
    ASSERT_TRUE(eventually([&] { return contains(agent.log(), waits) || agent.exitCode(); }, 60s)) << agent.log();

    const ProcessResult status = account.status();
    EXPECT_TRUE(status.out.starts_with("State: Waiting: " + waits + "\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "Background agent: running, waiting: " + waits + "\n")) << status.out;
    EXPECT_FALSE(contains(status.out, "try again")) << status.out;
    const ProcessResult json = runProcess(account.as(
        {binary, "status", "--json", "--root", account.root.string(), "--state-dir", account.state.string()}));
    const JSONValue said = JCS::parseText(json.out);
    EXPECT_EQ(*said.member("state")->ifString(), "Waiting: " + waits) << json.out;
    EXPECT_EQ(*said.member("agent_note")->ifString(), waits) << json.out;
    EXPECT_TRUE(said.member("credential_unreadable")->isNull()) << json.out;

    const auto custodian = [&](const std::string& command) {
        return runProcess(account.as({binary, command, "--root", account.root.string(), "--state-dir",
                                      account.state.string()}));
    };
    struct Step {
        const char* command;
        const char* said;
    };
    for (const Step& step : {Step{"pause", "Collection is paused on this computer; the firm will be told when it next "
                                           "connects.\n"},
                             Step{"resume", "Collection is resumed on this computer.\n"},
                             Step{"pause", "Collection is paused on this computer; the firm will be told when it next "
                                           "connects.\n"}}) {
        SCOPED_TRACE(step.command);
        const ProcessResult r = custodian(step.command);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, step.said) << r.err;
    }
    EXPECT_TRUE(account.status().out.starts_with("State: Paused on this computer\n"));

    // Unlocked: the agent goes on, paused, and the firm learns it from its heartbeat.
    ASSERT_EQ(account.keyringSays("unlock"), "unlocked\n");
    const auto pauseState = [&] {
        const JSONValue devices = *JCS::parseText(account.server->state()).member("devices");
        return *devices.asObject().members().at(0).second.member("pause_state")->ifString();
    };
    ASSERT_TRUE(eventuallyPoking([&] { account.poke(); },
                                 [&] {
                                     return (pauseState() == "paused_by_custodian" &&
                                             contains(agent.log(), "pass.held custodian=1")) ||
                                            agent.exitCode();
                                 },
                                 60s, 1s, 1s, 200ms))
        << agent.log();
    EXPECT_EQ(agent.exitCode(), std::nullopt) << agent.log();
    EXPECT_EQ(std::to_string(countOf(account.server->counts(), "manifests_accepted")), manifests);
}

// What a copy of the state folder at `folder` says once the firm's server
// took the other copy's manifests.
std::string copyCollectsElsewhere(const fs::path& folder) {
    return "another copy of this collector's state collects as this device, and the firm's server holds manifests "
           "that this copy (state folder " + folder.string() + ") did not send; this copy does not collect. To "
           "collect from this folder, move it away or delete it, then enroll this computer anew with a new link from "
           "your firm: orvo-collect --enroll <link>";
}

// A state folder copied beside the original (cp -a, a backup restored next
// to it): both sign as one device. The one that sends first collects; the
// other is refused for the chain once, says so in its run, its status (text
// and JSON) and its agent's record, never sends that walk again and never
// says "Collecting". The firm then revokes the device: the collecting copy's
// wipe removes the keyring items both share, and the other says the
// revocation, not a credential to restore, and wipes itself.
TEST(OrdinaryUserProcess, ACopiedStateFolderCollectsInOnePlaceAndTheOtherSaysSo) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const ProcessResult enrolled = runProcess(
        account.argv({"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    const fs::path original = account.state;
    const fs::path copy = original.parent_path() / "state-copy";
    ASSERT_EQ(runProcess(account.as({"cp", "-a", original.string(), copy.string()})).exitCode, 0);
    const fs::path later = account.root / "Cases/later.txt";
    writeFile(later, "written after the copy\n");
    ::chmod(later.c_str(), 0644);
    const auto manifests = [&] { return recorded(*account.server, "manifests"); };

    const ProcessResult first = runProcess(account.argv({}));
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const long long accepted = countOf(account.server->counts(), "manifests_accepted");

    account.state = copy;
    const std::string words = copyCollectsElsewhere(copy);
    const ProcessResult second = runProcess(account.argv({}));
    EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
    EXPECT_TRUE(contains(second.err, "orvo-collect: " + words + "\n")) << second.err;
    EXPECT_FALSE(contains(second.out + second.err, "sent again")) << second.out << second.err;
    const std::size_t sent = manifests();
    const ProcessResult third = runProcess(account.argv({}));
    EXPECT_EQ(third.exitCode, 1) << third.out << third.err;
    EXPECT_TRUE(contains(third.err, "orvo-collect: " + words + "\n")) << third.err;
    EXPECT_EQ(manifests(), sent) << "the refused walk was sent again";
    TempDir logs;
    ::chmod(logs.path().c_str(), 0755);
    {
        AgentChild agent(account.argv({"--daemon", "--interval", "3600"}), logs.path());
        ASSERT_TRUE(eventually([&] { return agent.exitCode().has_value(); }, 60s)) << agent.log();
        EXPECT_EQ(agent.exitCode(), 1) << agent.log();
        EXPECT_TRUE(contains(agent.log(), words)) << agent.log();
    }
    EXPECT_EQ(manifests(), sent) << "the agent sent the refused walk again";
    const ProcessResult status = account.status();
    EXPECT_TRUE(status.out.starts_with("State: Not collecting: " + words + "\n")) << status.out;
    EXPECT_TRUE(contains(status.out, "Background agent: not running (it ended: " + words + ")\n") ||
                contains(status.out, "Background agent: not running (it could not start: " + words + ")\n"))
        << status.out;
    EXPECT_FALSE(contains(status.out, "Collecting\n")) << status.out;
    const ProcessResult json = runProcess(account.as(
        {binary, "status", "--json", "--root", account.root.string(), "--state-dir", copy.string()}));
    EXPECT_EQ(*JCS::parseText(json.out).member("state")->ifString(), "Not collecting: " + words) << json.out;

    // The original goes on collecting.
    account.state = original;
    writeFile(account.root / "Cases/latest.txt", "written after the refusal\n");
    ::chmod((account.root / "Cases/latest.txt").c_str(), 0644);
    const ProcessResult goesOn = runProcess(account.argv({}));
    EXPECT_EQ(goesOn.exitCode, 0) << goesOn.out << goesOn.err;
    EXPECT_GT(countOf(account.server->counts(), "manifests_accepted"), accepted);

    // Revoked: the original's wipe removes the items both copies keyed by one mark.
    account.server->control("POST", "/devices/" + account.deviceID() + "/revoke", "{}");
    const ProcessResult revoked = runProcess(account.argv({}));
    EXPECT_TRUE(contains(revoked.out, "This computer's collector was revoked by the firm.")) << revoked.out << revoked.err;
    account.state = copy;
    const ProcessResult copyStatus = account.status();
    EXPECT_TRUE(copyStatus.out.starts_with("State: Revoked by the firm\n")) << copyStatus.out;
    EXPECT_FALSE(contains(copyStatus.out, "restore the keyring")) << copyStatus.out;
    const ProcessResult copyRun = runProcess(account.argv({}));
    EXPECT_EQ(copyRun.exitCode, 0) << copyRun.out << copyRun.err;
    EXPECT_TRUE(contains(copyRun.out, "This computer's collector was revoked by the firm.")) << copyRun.out << copyRun.err;
    EXPECT_FALSE(contains(copyRun.err, "restore the keyring")) << copyRun.err;
    EXPECT_FALSE(fs::exists(copy / "queue.sqlite"));
    EXPECT_EQ(account.keyringSays("items"), "0\n");
}

// The agent's settings file broken three ways (not JSON, empty, a folder):
// status (text and JSON) names the file, what is wrong with it and what
// mends it; the agent started as the application starts it writes the file
// anew from what the queue recorded and collects. Told to stop twice at once
// (as `timeout` signals the agent and its group), it still leaves its word;
// its program file removed, it says that is why it ended.
TEST(OrdinaryUserProcess, BrokenAgentSettingsAreSaidAndWrittenAnewAndTheAgentAlwaysSaysWhyItEnded) {
    KeyringAccount account;
    if (!account.skip.empty()) GTEST_SKIP() << account.skip;
    const ProcessResult enrolled = runProcess(
        account.argv({"--enroll", account.server->mintEnrollmentLink(), "--ack-scope-digest", account.server->scopeDigest()}));
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    const fs::path settings = account.state / "agent.json";
    ASSERT_TRUE(contains(readFile(settings), account.server->baseURL())) << readFile(settings);
    const fs::path home = account.root.parent_path();
    const fs::path program = home / "bin" / "orvo-collect";
    KeyringAccount::install(program);
    const auto agentArgv = [&] {
        return account.as({"env", "HOME=" + home.string(), program.string(), "--agent", "--root", account.root.string(),
                           "--state-dir", account.state.string(), "--interval", "3600"});
    };
    const auto ended = [&] {
        return account.status().out;
    };
    TempDir logs;
    ::chmod(logs.path().c_str(), 0755);
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        const char* problem;
    };
    const Case cases[] = {
        {"not JSON", [&] { writeFile(settings, "server = firm\n"); }, "is not JSON"},
        {"empty", [&] { writeFile(settings, ""); }, "is empty"},
        {"a folder", [&] { fs::remove(settings); fs::create_directory(settings); }, "is a folder, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        // The account's own, as its own program or editor would leave it.
        runProcess({"sh", "-c", "chown -R --reference='" + account.state.string() + "' '" + settings.string() +
                                    "' && chmod go-w '" + settings.string() + "'"});
        const std::string words = "its settings file " + settings.string() + " " + c.problem +
                                  "; start it again (Start in ORVO Collector, or orvo-collect --agent) and it writes "
                                  "the file anew from this computer's enrollment";
        const ProcessResult status = account.status();
        EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
        EXPECT_TRUE(contains(status.out, "Background agent: not running (it could not start: " + words + ")\n"))
            << status.out;
        EXPECT_FALSE(contains(status.out, "there are no settings for it")) << status.out;
        const ProcessResult json = runProcess(account.as(
            {binary, "status", "--json", "--root", account.root.string(), "--state-dir", account.state.string()}));
        EXPECT_EQ(json.exitCode, 0) << json.err;
        EXPECT_EQ(*JCS::parseText(json.out).member("agent_start_failure")->ifString(), words) << json.out;

        AgentChild agent(agentArgv(), logs.path());
        ASSERT_TRUE(eventuallyPoking([&] { account.poke(); },
                                     [&] { return contains(agent.log(), "heartbeat.ok") || agent.exitCode().has_value(); },
                                     60s, 1s, 1s, 200ms))
            << agent.log();
        EXPECT_FALSE(agent.exitCode().has_value()) << agent.log();
        EXPECT_TRUE(contains(agent.log(), "agent.settings_rewritten")) << agent.log();
        EXPECT_FALSE(contains(agent.log(), "--server must be")) << agent.log();
        EXPECT_TRUE(fs::is_regular_file(settings));
        EXPECT_TRUE(contains(readFile(settings), account.server->baseURL())) << readFile(settings);
        // Told to stop twice at once.
        ::kill(agent.pid(), SIGTERM);
        ::kill(-agent.pid(), SIGTERM);
        ASSERT_TRUE(eventually([&] { return agent.exitCode().has_value(); }, 60s)) << agent.log();
        EXPECT_TRUE(contains(ended(), "Background agent: not running (it ended: it was told to stop)\n")) << ended();
    }

    AgentChild agent(agentArgv(), logs.path());
    ASSERT_TRUE(eventuallyPoking([&] { account.poke(); },
                                 [&] { return contains(agent.log(), "heartbeat.ok") || agent.exitCode().has_value(); },
                                 60s, 1s, 1s, 200ms))
        << agent.log();
    fs::remove(program);
    ASSERT_TRUE(eventuallyPoking([&] { account.poke(); }, [&] { return agent.exitCode().has_value(); }, 90s, 1s, 1s,
                                 200ms))
        << agent.log();
    EXPECT_TRUE(contains(agent.log(), "agent.program_removed")) << agent.log();
    EXPECT_TRUE(contains(ended(), "Background agent: not running (it ended: its program file was removed (the "
                                  "collector was uninstalled or moved); start it again once the collector is "
                                  "installed)\n"))
        << ended();
}

}  // namespace
}  // namespace orvo::test
