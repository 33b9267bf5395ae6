// What one program began the other carries on, as an ordinary account with
// the built programs and the reference server: the terminal's enrollment is
// what `orvo-collect --agent` (the application's start) collects by, a start
// that fails says why in status, and a new scope from the firm holds the
// running agent until the custodian accepts it at the terminal beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/JSONValue.h"
#include "tests/orvo_collect/AgentChild.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThrowawayUser.h"

// A namespace of its own: a unity build joins this file with others that name their helpers alike.
namespace orvo::test::terminal_acceptance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr const char* binary = ORVO_COLLECT_BINARY;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string scopeWithRoots(std::int64_t version, const std::string& roots) {
    return R"({"version":)" + std::to_string(version) + R"(,"document":{"version":1,"sources":[{"provider":"fs","roots":[)" +
           roots + R"(]}],"excludes":[],"date_range":{"start":"2020-01-01","end":"2099-12-31"}}})";
}

// An ordinary account enrolled at the terminal (the README's way) with the
// firm's scope of ~/root/Cases; ~/root/Desktop holds a file no scope named yet.
class TerminalAcceptanceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = ThrowawayUser::unavailable()) GTEST_SKIP() << *why;
        // The file secret store in the state folder: no keyring is reached.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        fs::permissions(parent_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        user_ = std::make_unique<ThrowawayUser>(parent_.path());
        root_ = user_->home() / "root";
        state_ = user_->home() / "state";
        fs::create_directories(root_ / "Cases");
        fs::create_directories(root_ / "Desktop");
        writeFile(root_ / "Cases/memo.txt", "Memo to file\n");
        writeFile(root_ / "Desktop/plan.txt", "only in the new scope\n");
        for (const fs::path& p : {root_, root_ / "Cases", root_ / "Cases/memo.txt", root_ / "Desktop",
                                  root_ / "Desktop/plan.txt"})
            user_->own(p);
        ReferenceServerOptions options;
        options.http = true;
        server_ = std::make_unique<ReferenceServer>(options);
        server_->configure(R"({"scope":)" + scopeWithRoots(1, R"("~/root/Cases")") + "}");
        const ProcessResult enrolled =
            run({"--enroll", server_->mintEnrollmentLink(), "--ack-scope-digest", server_->scopeDigest()});
        ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    }

    // A run at the terminal, as the README gives it.
    ProcessResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> all{binary, "--root", root_.string(), "--state-dir", state_.string(), "--server",
                                     server_->baseURL()};
        all.insert(all.end(), args.begin(), args.end());
        return runProcess(user_->as(all));
    }
    ProcessResult status(bool json = false) const {
        std::vector<std::string> all{binary, "status", "--state-dir", state_.string()};
        if (json) all.push_back("--json");
        return runProcess(user_->as(all));
    }
    // The agent as the application starts it: nothing but where its state is.
    std::unique_ptr<AgentChild> startAgent() const {
        return std::make_unique<AgentChild>(
            user_->as({binary, "--agent", "--state-dir", state_.string(), "--interval", "3600"}), logs_.path());
    }
    // The application's state-changed signal, sent as the account (a
    // listener takes signals from its own user only).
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
        runProcess(user_->as({"/usr/bin/python3", "-c", sender, state_.string()}));
    }
    std::int64_t manifestsAccepted() const {
        return JCS::parseText(server_->counts()).member("manifests_accepted")->asInt();
    }
    // Whether a manifest the server accepted lists an item of this name.
    bool listed(const std::string& name) const {
        const JSONValue recorded = JCS::parseText(server_->recordedRequests("manifests"));
        for (const auto& r : recorded.member("requests")->asArray()) {
            if (r.member("status")->asInt() != 200) continue;
            const JSONValue body = *JCS::parseText(r.member("body_text")->asString()).member("body");
            for (const auto& entry : body.member("entries")->asArray())
                if (entry.member("locator")->asString().ends_with("/" + name)) return true;
        }
        return false;
    }
    // The pending scope version the last heartbeat the server took told it (-1: none taken).
    std::int64_t lastPendingVersion() const {
        const JSONValue recorded = JCS::parseText(server_->recordedRequests("heartbeat"));
        std::int64_t pending = -1;
        for (const auto& r : recorded.member("requests")->asArray()) {
            if (r.member("status")->asInt() != 200) continue;
            const JSONValue body = JCS::parseText(r.member("body_text")->asString());
            const JSONValue* version = body.member("scope")->member("pending_version");
            pending = version->isNull() ? 0 : version->asInt();
        }
        return pending;
    }

    // The server's sequence numbers of the requests of a route it answered.
    std::vector<std::int64_t> answered(const std::string& route) const {
        std::vector<std::int64_t> seqs;
        const JSONValue recorded = JCS::parseText(server_->recordedRequests(route));
        for (const auto& r : recorded.member("requests")->asArray())
            if (r.member("status")->isInt() && r.member("status")->asInt() < 300) seqs.push_back(r.member("seq")->asInt());
        return seqs;
    }
    // The sequence number of the first heartbeat that acknowledged the command
    // (-1: none yet): the agent had carried it out before that beat.
    std::int64_t acknowledgedAt(const std::string& commandID) const {
        const JSONValue recorded = JCS::parseText(server_->recordedRequests("heartbeat"));
        for (const auto& r : recorded.member("requests")->asArray()) {
            if (!r.member("body_text")->isString()) continue;
            const JSONValue body = JCS::parseText(r.member("body_text")->asString());
            const JSONValue* acks = body.member("command_acks");
            if (!acks || !acks->isArray()) continue;
            for (const auto& ack : acks->asArray())
                if (ack.member("command_id")->asString() == commandID) return r.member("seq")->asInt();
        }
        return -1;
    }
    // The scope versions of the manifests the server was sent after request `since`.
    std::vector<std::int64_t> manifestScopesAfter(std::int64_t since) const {
        std::vector<std::int64_t> versions;
        const JSONValue recorded = JCS::parseText(server_->recordedRequests("manifests"));
        for (const auto& r : recorded.member("requests")->asArray()) {
            if (r.member("seq")->asInt() <= since) continue;
            const JSONValue body = *JCS::parseText(r.member("body_text")->asString()).member("body");
            versions.push_back(body.member("scope")->member("version")->asInt());
        }
        return versions;
    }

    TempDir parent_;
    TempDir logs_;
    std::unique_ptr<ThrowawayUser> user_;
    fs::path root_, state_;
    std::unique_ptr<ReferenceServer> server_;
};

TEST_F(TerminalAcceptanceProcess, TheAgentCarriesOnTheTerminalsEnrollmentAndANewScopeWaitsForTheCustodian) {
    const auto agent = startAgent();
    // Started with nothing but its state folder, it collects: its first pass reaches the firm.
    ASSERT_TRUE(eventually([&] { return manifestsAccepted() == 2 || agent->exitCode(); }, 60s)) << agent->log();
    ASSERT_FALSE(agent->exitCode()) << agent->log();
    EXPECT_TRUE(status().out.starts_with("State: Collecting\n")) << status().out;

    // The firm publishes version 2, which adds ~/root/Desktop, and tells the agent.
    server_->configure(R"({"pending_scope":)" + scopeWithRoots(2, R"("~/root/Cases","~/root/Desktop")") + "}");
    const std::string v2 = server_->scopeDigest();
    server_->queueCommands(R"([{"type":"scope","command_id":"c-scope"}])");
    ASSERT_TRUE(eventuallyPoking([&] { poke(); }, [&] { return lastPendingVersion() == 2; }, 60s, 1s))
        << agent->log();
    EXPECT_TRUE(contains(agent->log(), "scope.awaiting_ack version=2\n")) << agent->log();

    // Both outputs of status say that collection waits for it, and no next pass.
    const ProcessResult text = status();
    EXPECT_TRUE(text.out.starts_with("State: Waiting for you to accept the firm's new scope (version 2)\n"))
        << text.out;
    EXPECT_TRUE(contains(text.out, "Background agent: running\n")) << text.out;
    EXPECT_TRUE(contains(text.out, "Next pass: none until you accept the firm's new scope (version 2)\n")) << text.out;
    const JSONValue json = JCS::parseText(status(true).out);
    EXPECT_EQ(json.member("state")->asString(), "Waiting for you to accept the firm's new scope (version 2)");
    EXPECT_EQ(json.member("scope_awaiting")->member("version")->asInt(), 2);
    EXPECT_EQ(json.member("scope_awaiting")->member("digest")->asString(), v2);
    EXPECT_TRUE(json.member("next_pass")->isNull());
    EXPECT_FALSE(listed("plan.txt"));

    // Accepted at the terminal while the agent runs: acknowledged to the
    // firm, and the agent, told, walks the new folder within seconds (no
    // poke, and its next timed pass an hour away).
    const ProcessResult accepted = run({"--ack-scope-digest", v2});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
    EXPECT_TRUE(accepted.out.ends_with("You accepted the firm's scope (version 2). The background collector (process " +
                                       std::to_string(agent->pid()) +
                                       ") collects under it now. See: orvo-collect status\n"))
        << accepted.out << accepted.err;
    ASSERT_TRUE(eventually([&] { return listed("plan.txt"); }, 30s)) << agent->log();
    EXPECT_TRUE(status().out.starts_with("State: Collecting\n")) << status().out;
    EXPECT_TRUE(JCS::parseText(status(true).out).member("scope_awaiting")->isNull());
    EXPECT_FALSE(agent->exitCode()) << agent->log();
}

// An agent started (at login) while the firm's new scope waits keeps running,
// says in status what it waits for, and collects once the custodian accepts
// it at the terminal.
TEST_F(TerminalAcceptanceProcess, AnAgentStartedWhileTheScopeWaitsCollectsOnceItIsAccepted) {
    server_->configure(R"({"pending_scope":)" + scopeWithRoots(2, R"("~/root/Cases","~/root/Desktop")") + "}");
    const std::string v2 = server_->scopeDigest();
    const auto agent = startAgent();
    const std::string waits =
        "Background agent: running, waiting: the firm's new scope (version 2) waits for your acceptance in ORVO "
        "Collector or at the terminal; the background collector collects once you accept it\n";
    ASSERT_TRUE(eventually([&] { return contains(status().out, waits) || agent->exitCode(); }, 60s))
        << status().out << agent->log();
    ASSERT_FALSE(agent->exitCode()) << agent->log();

    const ProcessResult accepted = run({"--ack-scope-digest", v2});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
    ASSERT_TRUE(eventually([&] { return listed("plan.txt"); }, 30s)) << agent->log();
    EXPECT_TRUE(status().out.starts_with("State: Collecting\n")) << status().out;
    EXPECT_FALSE(agent->exitCode()) << agent->log();
}

// An agent started while the firm's new scope waits tells the firm, by its
// heartbeat, that this computer is alive and which version waits, and takes
// the firm's word meanwhile as its loop would: a newer scope is the one it
// waits for, a rotation is carried out, a revocation wipes it.
TEST_F(TerminalAcceptanceProcess, AnAgentWaitingAtItsStartBeatsAndTakesTheFirmsWord) {
    server_->configure(R"({"pending_scope":)" + scopeWithRoots(2, R"("~/root/Cases","~/root/Desktop")") + "}");
    const auto agent = startAgent();
    const auto waits = [](int version) {
        return "Background agent: running, waiting: the firm's new scope (version " + std::to_string(version) +
               ") waits for your acceptance";
    };
    ASSERT_TRUE(eventually([&] { return lastPendingVersion() == 2 || agent->exitCode(); }, 60s)) << agent->log();
    ASSERT_FALSE(agent->exitCode()) << agent->log();
    EXPECT_TRUE(contains(status().out, waits(2))) << status().out;

    server_->configure(R"({"pending_scope":)" + scopeWithRoots(3, R"("~/root/Desktop")") + "}");
    server_->queueCommands(R"([{"type":"scope","command_id":"c-scope"}])");
    ASSERT_TRUE(eventuallyPoking([&] { poke(); }, [&] { return lastPendingVersion() == 3; }, 60s, 1s))
        << agent->log();
    EXPECT_TRUE(contains(status().out, waits(3))) << status().out;

    // A rotation is carried out meanwhile; the later beats are sent with the new credential.
    server_->queueCommands(R"([{"type":"rotate","command_id":"c-rotate"}])");
    ASSERT_TRUE(eventuallyPoking([&] { poke(); }, [&] { return contains(agent->log(), "credential.rotated\n"); }, 60s,
                                 1s))
        << agent->log();

    server_->queueCommands(R"([{"type":"revoke","command_id":"c-revoke"}])");
    ASSERT_TRUE(eventuallyPoking([&] { poke(); }, [&] { return agent->exitCode().has_value(); }, 60s, 1s))
        << agent->log();
    EXPECT_EQ(agent->exitCode(), 0) << agent->log();
    EXPECT_TRUE(contains(agent->log(), "revoke.wiped ")) << agent->log();
    EXPECT_TRUE(contains(status().out, "revoked")) << status().out;
    EXPECT_EQ(manifestsAccepted(), 1);
}

// The firm's server refuses the scope, or answers what cannot be read, while
// the agent waits (at its start, and when a scope command asks for it
// again): the agent goes on beating, says what failed and tries again, and
// takes the scope once it is given.
TEST_F(TerminalAcceptanceProcess, AnAgentWaitsOutAScopeItCannotFetch) {
    server_->configure(R"({"pending_scope":)" + scopeWithRoots(2, R"("~/root/Cases","~/root/Desktop")") + "}");
    server_->injectFault(R"({"route":"scope","status":403,"code":"forbidden","count":1000})");
    const auto agent = startAgent();
    const std::string server = "the firm's server at 127.0.0.1:" + std::to_string(server_->port());
    const auto failing = [&](const std::string& what) {
        return "Background agent: running, waiting: could not fetch the firm's scope: " + server + " " + what +
               "; the background collector tries again\n";
    };
    const auto waits = [](int version) {
        return "Background agent: running, waiting: the firm's new scope (version " + std::to_string(version) +
               ") waits for your acceptance";
    };
    ASSERT_TRUE(eventually([&] { return contains(agent->log(), "scope.fetch_failed reason=not_fetched attempt=2") ||
                                        agent->exitCode(); },
                           60s))
        << agent->log();
    ASSERT_FALSE(agent->exitCode()) << agent->log();
    EXPECT_TRUE(contains(status().out, failing("refused this computer (HTTP 403, forbidden)"))) << status().out;
    // Alive to the firm meanwhile, with no scope known to wait.
    EXPECT_TRUE(eventually([&] { return lastPendingVersion() == 0; }, 60s)) << agent->log();

    server_->clearFaults();
    ASSERT_TRUE(eventuallyPoking([&] { poke(); }, [&] { return lastPendingVersion() == 2; }, 60s, 1s))
        << agent->log();
    EXPECT_TRUE(contains(status().out, waits(2))) << status().out;

    server_->configure(R"({"pending_scope":)" + scopeWithRoots(3, R"("~/root/Desktop")") + "}");
    server_->injectFault(R"({"route":"scope","status":200,"text":"<html>maintenance</html>","count":1000})");
    server_->queueCommands(R"([{"type":"scope","command_id":"c-scope"}])");
    const std::string unreadable = failing("sent an answer that could not be read");
    ASSERT_TRUE(eventuallyPoking([&] { poke(); }, [&] { return contains(status().out, unreadable) || agent->exitCode(); },
                                 60s, 1s))
        << agent->log();
    ASSERT_FALSE(agent->exitCode()) << agent->log();

    server_->clearFaults();
    ASSERT_TRUE(eventuallyPoking([&] { poke(); }, [&] { return lastPendingVersion() == 3; }, 60s, 1s))
        << agent->log();
    EXPECT_TRUE(contains(status().out, waits(3))) << status().out;
    EXPECT_FALSE(agent->exitCode()) << agent->log();
    EXPECT_FALSE(contains(agent->log(), "could not fetch the scope\n")) << agent->log();
}

// The firm asks again for the scope accepted before: the agent holds its
// passes (a walk the firm asks for meanwhile waits), status says the firm
// asks again for that scope, not for a new one, and the heartbeat which
// version waits; accepted once more, the agent collects.
TEST_F(TerminalAcceptanceProcess, TheScopeAcceptedBeforeAskedForAgainHoldsThePasses) {
    const auto agent = startAgent();
    ASSERT_TRUE(eventually([&] { return manifestsAccepted() == 2 || agent->exitCode(); }, 60s)) << agent->log();
    const std::string v1 = server_->scopeDigest();

    const std::vector<std::int64_t> before = answered({});
    const std::int64_t asked = *std::max_element(before.begin(), before.end());
    server_->control("POST", "/scope/reask");
    server_->queueCommands(R"([{"type":"scope","command_id":"c-scope"}])");
    ASSERT_TRUE(eventuallyPoking([&] { poke(); }, [&] { return lastPendingVersion() == 1; }, 60s, 1s))
        << agent->log();
    writeFile(root_ / "Cases/later.txt", "added while the scope waits\n");
    user_->own(root_ / "Cases/later.txt");
    // The beat that acknowledges the walk comes after the agent's turn that held it.
    server_->queueCommands(R"([{"type":"walk","command_id":"c-walk"}])");
    ASSERT_TRUE(eventuallyPoking([&] { poke(); }, [&] { return acknowledgedAt("c-walk") > 0; }, 60s, 1s))
        << agent->log();
    ASSERT_TRUE(eventuallyPoking([&] { poke(); }, [&] { return answered("heartbeat").back() > acknowledgedAt("c-walk"); },
                                 60s, 1s));
    EXPECT_EQ(manifestScopesAfter(asked), std::vector<std::int64_t>{}) << agent->log();
    EXPECT_FALSE(listed("later.txt"));

    const std::string again = "Waiting for you to accept the firm's scope (version 1) again: the firm asks you to "
                              "accept it once more";
    const ProcessResult text = status();
    EXPECT_TRUE(text.out.starts_with("State: " + again + "\n")) << text.out;
    EXPECT_TRUE(contains(text.out, "Next pass: none until you accept the firm's scope (version 1) again\n")) << text.out;
    EXPECT_FALSE(contains(text.out, "new scope")) << text.out;
    const JSONValue json = JCS::parseText(status(true).out);
    EXPECT_EQ(json.member("state")->asString(), again);
    EXPECT_EQ(json.member("scope_awaiting")->member("digest")->asString(), v1);

    const ProcessResult accepted = run({"--ack-scope-digest", v1});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
    ASSERT_TRUE(eventually([&] { return listed("later.txt"); }, 30s)) << agent->log();
    EXPECT_TRUE(status().out.starts_with("State: Collecting\n")) << status().out;
    EXPECT_FALSE(agent->exitCode()) << agent->log();
}

// The firm's new scope, published while the agent uploads many files of a
// folder it leaves out, stops the pass in flight: once the agent has the
// command (before the beat that acknowledges it) no upload of that folder
// begins and no manifest goes out, and the new scope waits at once, not an
// interval later.
TEST_F(TerminalAcceptanceProcess, ANewScopeStopsThePassInFlight) {
    server_->configure(R"({"pending_scope":)" + scopeWithRoots(2, R"("~/root/Cases","~/root/Desktop")") + "}");
    const ProcessResult taken = run({"--ack-scope-digest", server_->scopeDigest()});
    ASSERT_EQ(taken.exitCode, 0) << taken.out << taken.err;
    constexpr int files = 40;
    for (int i = 0; i < files; ++i) {
        const fs::path file = root_ / "Desktop" / ("note-" + std::to_string(i) + ".txt");
        writeFile(file, "desktop note " + std::to_string(i) + "\n");
        user_->own(file);
    }
    // Slow uploads, one at a time: the pass is still sending when the firm's word comes.
    server_->injectFault(R"({"route":"upload_begin","delay_s":1,"count":1000})");
    const std::size_t uploadsBefore = answered("upload_begin").size();
    const auto agent = std::make_unique<AgentChild>(
        user_->as({binary, "--agent", "--state-dir", state_.string(), "--interval", "3600", "--uploads", "1"}),
        logs_.path());
    ASSERT_TRUE(eventually([&] { return answered("upload_begin").size() >= uploadsBefore + 3 || agent->exitCode(); },
                           60s))
        << agent->log();

    server_->configure(R"({"pending_scope":)" + scopeWithRoots(3, R"("~/root/Cases")") + "}");
    server_->queueCommands(R"([{"type":"scope","command_id":"c-scope"}])");
    ASSERT_TRUE(eventuallyPoking([&] { poke(); }, [&] { return acknowledgedAt("c-scope") > 0; }, 60s, 1s))
        << agent->log();
    const std::int64_t heard = acknowledgedAt("c-scope");
    ASSERT_TRUE(eventually([&] { return contains(agent->log(), "scope.awaiting_ack version=3\n"); }, 60s))
        << agent->log();
    server_->clearFaults();

    const std::vector<std::int64_t> begun = answered("upload_begin");
    EXPECT_LT(begun.size(), uploadsBefore + files) << agent->log();
    EXPECT_TRUE(std::none_of(begun.begin(), begun.end(), [&](std::int64_t seq) { return seq > heard; }))
        << agent->log();
    EXPECT_EQ(manifestScopesAfter(heard), std::vector<std::int64_t>{}) << agent->log();
    EXPECT_TRUE(contains(agent->log(), "scope.command_heard\n")) << agent->log();
    EXPECT_TRUE(status().out.starts_with("State: Waiting for you to accept the firm's new scope (version 3)\n"))
        << status().out;
    EXPECT_FALSE(agent->exitCode()) << agent->log();
}

// A start that fails says why in status, in words for the custodian, and a
// run at the terminal records what the agent needs.
TEST_F(TerminalAcceptanceProcess, AStartThatFailsIsSaidInStatusUntilAnAgentStarts) {
    // As an earlier release's terminal enrollment left it: no settings for the agent.
    const ProcessResult removed = runProcess(user_->as({"rm", (state_ / "agent.json").string()}));
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    const auto failed = startAgent();
    ASSERT_TRUE(eventually([&] { return failed->exitCode().has_value(); }, 30s)) << failed->log();
    EXPECT_EQ(failed->exitCode(), 2) << failed->log();
    const std::string why =
        "there are no settings for it on this computer yet; accept the firm's scope in ORVO Collector, or run "
        "orvo-collect once at the terminal with --root ~ --server <the firm's address>";
    EXPECT_TRUE(contains(status().out, "Background agent: not running (it could not start: " + why + ")\n"))
        << status().out;
    EXPECT_EQ(JCS::parseText(status(true).out).member("agent_start_failure")->asString(), why);

    const ProcessResult once = run({});
    ASSERT_EQ(once.exitCode, 0) << once.out << once.err;
    const auto agent = startAgent();
    ASSERT_TRUE(eventually([&] { return contains(status().out, "Background agent: running\n"); }, 60s))
        << status().out << agent->log();
    EXPECT_TRUE(JCS::parseText(status(true).out).member("agent_start_failure")->isNull());
}

// An agent that started and then waits for the firm's new scope has started:
// the failure of an earlier start is no longer why it is not running.
TEST_F(TerminalAcceptanceProcess, AnAgentThatStartedAndWaitedLeavesNoOlderStartFailure) {
    const ProcessResult removed = runProcess(user_->as({"rm", (state_ / "agent.json").string()}));
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    const auto failed = startAgent();
    ASSERT_TRUE(eventually([&] { return failed->exitCode().has_value(); }, 30s)) << failed->log();
    ASSERT_TRUE(contains(status().out, "it could not start")) << status().out;

    const ProcessResult once = run({});
    ASSERT_EQ(once.exitCode, 0) << once.out << once.err;
    server_->configure(R"({"pending_scope":)" + scopeWithRoots(2, R"("~/root/Cases","~/root/Desktop")") + "}");
    const auto agent = startAgent();
    ASSERT_TRUE(eventually([&] { return contains(status().out, "Background agent: running, waiting: ") || agent->exitCode(); },
                           60s))
        << status().out << agent->log();
    ::kill(agent->pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return agent->exitCode().has_value(); }, 30s)) << agent->log();
    const std::string text = status().out;
    EXPECT_FALSE(contains(text, "it could not start")) << text;
    EXPECT_TRUE(contains(text, "Background agent: not running (it ended: it was told to stop)\n")) << text;
    EXPECT_TRUE(JCS::parseText(status(true).out).member("agent_start_failure")->isNull());
}

// Accepted while the custodian's pause holds: the acceptance says the agent
// takes the scope, not that it collects now.
TEST_F(TerminalAcceptanceProcess, AnAcceptanceWhilePausedSaysThePauseStillHolds) {
    server_->configure(R"({"pending_scope":)" + scopeWithRoots(2, R"("~/root/Cases","~/root/Desktop")") + "}");
    const std::string v2 = server_->scopeDigest();
    const auto agent = startAgent();
    ASSERT_TRUE(eventually([&] { return contains(status().out, "Background agent: running, waiting: ") || agent->exitCode(); },
                           60s))
        << status().out << agent->log();
    const ProcessResult paused = runProcess(user_->as({binary, "pause", "--state-dir", state_.string()}));
    ASSERT_EQ(paused.exitCode, 0) << paused.out << paused.err;

    const ProcessResult accepted = run({"--ack-scope-digest", v2});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
    EXPECT_TRUE(accepted.out.ends_with("You accepted the firm's scope (version 2). The background collector (process " +
                                       std::to_string(agent->pid()) +
                                       ") takes it, but collection is paused on this computer and collects under it "
                                       "once the pause ends. See: orvo-collect status\n"))
        << accepted.out << accepted.err;
}

}  // namespace
}  // namespace orvo::test::terminal_acceptance
