// The server's commands carried out against a real queue database, read back
// with the sqlite3 tool: acknowledgements, effects and actions of every
// type, once-only delivery, the custodian's absolute pause, and failures.
#include "OrvoCollectorAgent/Heartbeat/CommandProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "OrvoCollectorAgent/Heartbeat/CollectorPolicy.h"
#include "OrvoCollectorAgent/Runtime/PauseController.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

using test::sqliteTool;

// Builds a command from JSON text. A null params pointer gives a command with no parameters, which
// is not the same as parameters that parse to JSON null.
CollectorCommand command(std::string id, std::string type, const char* params = nullptr) {
    return CollectorCommand{std::move(id), std::move(type),
                            params ? std::optional<JSONValue>(JCS::parseText(params)) : std::nullopt};
}

// A database with a fixed clock: 2025-12-14T10:00:05.120Z.
struct Database {
    // Members are initialised in declaration order: dir, then path inside it, then the store on
    // that path, then the processor sharing the store. Reordering them would open the store before
    // its path is set.
    test::TempDir dir;
    std::filesystem::path path = dir / "queue.sqlite";
    std::shared_ptr<CollectorStore> store = std::make_shared<CollectorStore>(path.string());
    // The processor reads the time through this callable. The fixed value makes received_at
    // predictable, and the stored text drops the trailing zero of the milliseconds (.120 becomes
    // .12).
    CommandProcessor processor{store, [] {
                                   return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'706'405'120));
                               }};

    // Runs SQL on the same file through the sqlite3 tool and returns the output: one line per row,
    // each ending in a newline, or "" when there are no rows.
    std::string sql(const std::string& text) { return sqliteTool(path, text); }
    std::string acks() {
        // ifnull shows a missing detail as '-', so "done -" means an acknowledgement with no
        // detail.
        return sql("SELECT command_id || ' ' || result || ' ' || ifnull(detail, '-') FROM command_acks ORDER BY rowid;");
    }
    std::string actions() {
        // Absent params show as NULL. Rowid order is the order in which actions were queued.
        return sql("SELECT command_id || ' ' || type || ' ' || ifnull(params, 'NULL') || ' ' || received_at "
                   "FROM pending_actions ORDER BY rowid;");
    }
    std::string meta() {
        // schema_version is left out, so only rows written by commands remain, sorted by key.
        return sql("SELECT key || '=' || value FROM meta WHERE key <> 'schema_version' ORDER BY key;");
    }
};

// One command type on a fresh database, with the outcome expected for it.
struct TypeCase {
    const char* type;
    const char* params;
    const char* ack;      // "result detail" of command "c1"
    const char* action;   // "" none, "wipe", or the queued type
    const char* meta;     // meta rows after it
};

// Each case gets its own database, so a flag set by one case cannot change another.
TEST(CommandProcessor, EveryTypeOnAFreshDatabase) {
    // What process stores for a policy that narrows the allowed tiers to T1: the default with only
    // that member changed.
    const char* policyT1 =
        "policy={\"allowed_tiers\":[\"T1\"],\"battery_tiers\":[\"T1\"],\"download_dataless\":false,"
        "\"metered_tiers\":[\"T1\"]}\n";
    // The cases show the rules of process. Every resume-like type is refused outright. revoke sets
    // revoked and is acknowledged as wiping. pause_by_firm stores a reason only when it is a
    // string. A portal pause id may be a number or a non-empty string. A portal resume with no
    // pause stored is done and writes nothing. The four work types become queued actions. Type
    // matching is exact: a different case, a trailing space, an empty type or an unknown name all
    // give unknown_command.
    const TypeCase cases[] = {
        {"resume", nullptr, "refused custodian_pause_absolute", "", ""},
        {"resume_by_custodian", "{}", "refused custodian_pause_absolute", "", ""},
        {"custodian_resume", nullptr, "refused custodian_pause_absolute", "", ""},
        {"unpause", nullptr, "refused custodian_pause_absolute", "", ""},
        {"resume_all", nullptr, "refused custodian_pause_absolute", "", ""},
        {"revoke", nullptr, "wiping -", "wipe", "revoked=1\n"},
        {"pause_by_firm", nullptr, "done -", "", "firm_paused=1\n"},
        {"pause_by_firm", R"({"reason":"litigation"})", "done -", "",
         "firm_pause_reason=litigation\nfirm_paused=1\n"},
        {"pause_by_firm", R"({"reason":7})", "done -", "", "firm_paused=1\n"},
        {"resume_by_firm", R"({"reason":"x"})", "done -", "", "firm_paused=0\n"},
        {"pause_by_custodian_portal", R"({"portal_pause_id":42})", "done -", "",
         "portal_pause_id=42\nportal_paused=1\n"},
        {"pause_by_custodian_portal", R"({"portal_pause_id":-7})", "done -", "",
         "portal_pause_id=-7\nportal_paused=1\n"},
        {"pause_by_custodian_portal", R"({"portal_pause_id":"pp-1"})", "done -", "",
         "portal_pause_id=pp-1\nportal_paused=1\n"},
        {"pause_by_custodian_portal", R"({"portal_pause_id":""})", "refused malformed_params", "", ""},
        {"pause_by_custodian_portal", R"({"portal_pause_id":true})", "refused malformed_params", "", ""},
        {"pause_by_custodian_portal", R"({"id":"pp-1"})", "refused malformed_params", "", ""},
        {"pause_by_custodian_portal", nullptr, "refused malformed_params", "", ""},
        {"resume_by_custodian_portal", R"({"portal_pause_id":"pp-1"})", "done -", "", ""},
        {"resume_by_custodian_portal", R"([1])", "refused malformed_params", "", ""},
        {"policy", R"({"allowed_tiers":["T1"]})", "done -", "", policyT1},
        {"policy", R"({"metered_tiers":["T1","T2"]})", "refused policy_loosens", "", ""},
        {"policy", R"({"state":"active"})", "refused custodian_pause_absolute", "", ""},
        {"policy", nullptr, "refused malformed_policy", "", ""},
        {"walk", R"({"kind":"delta"})", "done -", "walk", ""},
        {"snapshot", nullptr, "done -", "snapshot", ""},
        {"scope", nullptr, "done -", "scope", ""},
        {"rotate", nullptr, "done -", "rotate", ""},
        {"Walk", nullptr, "refused unknown_command", "", ""},
        {"walk ", nullptr, "refused unknown_command", "", ""},
        {"", nullptr, "refused unknown_command", "", ""},
        {"pause", nullptr, "refused unknown_command", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + (c.params ? c.params : "(none)"));
        Database db;
        // process takes one batch of commands and returns, in order, the actions the agent must
        // carry out.
        const auto actions = db.processor.process({command("c1", c.type, c.params)});
        const std::string action = c.action;
        if (action.empty()) {
            EXPECT_TRUE(actions.empty());
        } else if (action == "wipe") {
            // A wipe is returned so the agent acts on it now; it never becomes a pending_actions
            // row.
            EXPECT_EQ(actions, std::vector<AgentAction>{AgentAction::wipe()});
        } else {
            EXPECT_EQ(actions, std::vector<AgentAction>{AgentAction::queued(action)});
        }
        // One read of the database: the acknowledgement, the meta rows, and
        // the pending actions (only work commands become one).
        std::string expected = std::string("c1 ") + c.ack + "\n" + c.meta;
        // Only queued work adds a pending_actions row.
        if (!action.empty() && action != "wipe") expected += "action c1 " + action + "\n";
        // Three SELECTs run in one sqlite3 call and their outputs follow one another. That is why
        // expected is built as the ack, then the meta rows, then the action.
        EXPECT_EQ(db.sql("SELECT command_id || ' ' || result || ' ' || ifnull(detail, '-') FROM command_acks;"
                         "SELECT key || '=' || value FROM meta WHERE key <> 'schema_version' ORDER BY key;"
                         "SELECT 'action ' || command_id || ' ' || type FROM pending_actions;"),
                  expected);
    }
}

// process writes one acknowledgement per command id and skips any id already acknowledged, within
// one batch and across later batches.
TEST(CommandProcessor, EachCommandIsCarriedOutOnce) {
    Database db;
    // The second w1 arrives in the same batch with other params and is skipped, so the stored walk
    // keeps the first w1's absent params.
    const auto first = db.processor.process({command("w1", "walk"), command("w1", "walk", R"({"kind":"delta"})"),
                                             command("r1", "revoke"), command("s1", "snapshot")});
    EXPECT_EQ(first, (std::vector<AgentAction>{AgentAction::queued("walk"), AgentAction::wipe(),
                                               AgentAction::queued("snapshot")}));
    // Acks are written in command order, and the duplicate w1 gets no second row.
    EXPECT_EQ(db.acks(), "w1 done -\nr1 wiping -\ns1 done -\n");
    EXPECT_EQ(db.actions(), "w1 walk NULL 2025-12-14T10:00:05.12Z\ns1 snapshot NULL 2025-12-14T10:00:05.12Z\n");

    // Delivered again in a later answer: nothing happens, also to a removed
    // action or a revocation already acted upon.
    db.sql("DELETE FROM pending_actions; DELETE FROM meta WHERE key = 'revoked';");
    EXPECT_TRUE(db.processor.process({command("s1", "snapshot"), command("r1", "revoke")}).empty());
    EXPECT_EQ(db.actions(), "");
    EXPECT_EQ(db.meta(), "");

    // An acknowledgement written by anyone counts, whatever its result.
    db.sql("INSERT INTO command_acks(command_id, result, detail) VALUES('f1', 'refused', 'x');");
    EXPECT_TRUE(db.processor.process({command("f1", "pause_by_firm")}).empty());
    // PauseController reads the flags from the same store; the skipped command never set the firm
    // pause.
    EXPECT_FALSE(PauseController(db.store).flags().firmPaused);
}

// Either meta flag, custodian_paused or portal_paused, holds the device. Under it, work commands
// are neither queued nor acknowledged, so they come back in a later answer. Every resume type is
// refused except resume_by_firm, which only clears the firm's own flag.
TEST(CommandProcessor, NothingLiftsTheCustodiansPauseOrQueuesWorkUnderIt) {
    for (const char* hold : {"custodian_paused", "portal_paused"}) {
        SCOPED_TRACE(hold);
        Database db;
        db.sql(std::string("INSERT INTO meta VALUES('") + hold + "', '1');");
        std::vector<CollectorCommand> commands = {command("w1", "walk"), command("s1", "snapshot", R"({"a":1})"),
                                                  command("sc", "scope"), command("ro", "rotate")};
        for (const char* type : {"resume", "resume_by_custodian", "custodian_resume", "unpause", "resume_all",
                                 "resume_by_firm"})
            commands.push_back(command(std::string("x-") + type, type));
        // No action is returned for the whole batch.
        EXPECT_TRUE(db.processor.process(commands).empty());
        EXPECT_EQ(db.acks(),
                  "x-resume refused custodian_pause_absolute\nx-resume_by_custodian refused custodian_pause_absolute\n"
                  "x-custodian_resume refused custodian_pause_absolute\nx-unpause refused custodian_pause_absolute\n"
                  "x-resume_all refused custodian_pause_absolute\nx-resume_by_firm done -\n");
        EXPECT_EQ(db.actions(), "");
        // The hold is still in place after the refused resumes and the done resume_by_firm.
        EXPECT_TRUE(PauseController(db.store).flags().heldByCustodian());

        // Revocation is obeyed whatever the pause.
        EXPECT_EQ(db.processor.process({command("r1", "revoke")}), std::vector<AgentAction>{AgentAction::wipe()});
        EXPECT_TRUE(PauseController(db.store).flags().revoked);

        // After the pause ends, the same work commands are queued.
        db.sql(std::string("UPDATE meta SET value = '0' WHERE key = '") + hold + "';");
        EXPECT_EQ(db.processor.process(commands),
                  (std::vector<AgentAction>{AgentAction::queued("walk"), AgentAction::queued("snapshot"),
                                            AgentAction::queued("scope"), AgentAction::queued("rotate")}));
        // s1's params are stored as canonical text.
        EXPECT_EQ(db.actions(),
                  "w1 walk NULL 2025-12-14T10:00:05.12Z\ns1 snapshot {\"a\":1} 2025-12-14T10:00:05.12Z\n"
                  "sc scope NULL 2025-12-14T10:00:05.12Z\nro rotate NULL 2025-12-14T10:00:05.12Z\n");
    }

    // The firm's pause does not hold work back.
    Database db;
    // firm_paused alone does not hold work: the walk is queued and acknowledged.
    db.sql("INSERT INTO meta VALUES('firm_paused', '1');");
    EXPECT_EQ(db.processor.process({command("w1", "walk")}), std::vector<AgentAction>{AgentAction::queued("walk")});
    EXPECT_EQ(db.acks(), "w1 done -\n");
}

// A portal pause stores its id as text, and a resume lifts it only when its own id text matches.
// The number 42 and the string "42" therefore match. "41" is refused with portal_pause_mismatch
// and leaves the pause as it was.
TEST(CommandProcessor, PortalPauseAndResumeMatchTheirIdentifier) {
    Database db;
    // w1 arrives under the portal pause, gets no ack, and is processed again below.
    db.processor.process({command("p1", "pause_by_custodian_portal", R"({"portal_pause_id":42})"),
                          command("p2", "resume_by_custodian_portal", R"({"portal_pause_id":"41"})"),
                          command("w1", "walk")});
    EXPECT_EQ(db.acks(), "p1 done -\np2 refused portal_pause_mismatch\n");
    EXPECT_EQ(db.meta(), "portal_pause_id=42\nportal_paused=1\n");

    db.processor.process({command("p3", "resume_by_custodian_portal", R"({"portal_pause_id":"42"})"),
                          command("w1", "walk")});
    EXPECT_EQ(db.acks(), "p1 done -\np2 refused portal_pause_mismatch\np3 done -\nw1 done -\n");
    // The matching resume writes portal_paused=0 and removes portal_pause_id. The same w1 is then
    // queued and acknowledged.
    EXPECT_EQ(db.meta(), "portal_paused=0\n");
}

// Each policy command in a batch applies over the policy stored by the one before it, not over the
// default. A refused command leaves the stored policy unchanged.
TEST(CommandProcessor, PoliciesTightenOverTheStoredPolicy) {
    Database db;
    db.processor.process({command("a", "policy", R"({"allowed_tiers":["T1","T2"]})"),
                          command("b", "policy", R"({"max_parallel":4,"download_dataless":true})"),
                          command("c", "policy", R"({"allowed_tiers":["T1","T2","T3"]})"),
                          command("d", "policy", R"({"max_parallel":8})"),
                          command("e", "policy", R"({"resume":true,"server_keys":[]})")});
    // c would bring back T3 after a removed it, and d raises the limit of 4 set by b, so both
    // loosen. e is refused for its resume member before server_keys is looked at.
    EXPECT_EQ(db.acks(), "a done -\nb done -\nc refused policy_loosens\nd refused policy_loosens\n"
                         "e refused custodian_pause_absolute\n");
    const std::string stored =
        "{\"allowed_tiers\":[\"T1\",\"T2\"],\"battery_tiers\":[\"T1\"],\"download_dataless\":true,"
        "\"max_parallel\":4,\"metered_tiers\":[\"T1\"]}";
    EXPECT_EQ(db.meta(), "policy=" + stored + "\n");
    // load decodes the meta row and writes it back in exactly the same canonical text.
    EXPECT_EQ(CollectorPolicy::load(*db.store).canonicalText(), stored);
}

TEST(CommandProcessor, WorkParametersAreKeptAsCanonicalText) {
    Database db;
    db.processor.process({command("s1", "snapshot", R"( {"live_query_id":"q-1", "kind" : "live_query_freeze","n":[3,{"b":1,"a":"\u00e9"}]})"),
                          command("s2", "snapshot")});
    EXPECT_EQ(db.actions(),
              "s1 snapshot {\"kind\":\"live_query_freeze\",\"live_query_id\":\"q-1\",\"n\":[3,{\"a\":\"\xc3\xa9\",\"b\":1}]} "
              "2025-12-14T10:00:05.12Z\ns2 snapshot NULL 2025-12-14T10:00:05.12Z\n");
    // pendingActions reads the rows back and parses their params. A command with no params reads
    // back as no value.
    const auto pending = db.store->pendingActions();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].params, JCS::parseText(R"({"kind":"live_query_freeze","live_query_id":"q-1","n":[3,{"a":"é","b":1}]})"));
    EXPECT_EQ(pending[1].params, std::nullopt);
}

// Integers outside ±(2^53−1) are refused when a command arrives, because the store could not read
// them back. 2^53 and its negative are refused, while 2^53−1 is accepted.
TEST(CommandProcessor, ParametersTheStoreCouldNotReadBackAreRefusedOnArrival) {
    Database db;
    const JSONValue tooLarge(std::int64_t{9'007'199'254'740'992});  // 2^53
    const JSONValue largest(std::int64_t{9'007'199'254'740'991});
    // Builds a command whose params object holds one member, name, set to v.
    auto with = [](std::string id, std::string type, const char* name, const JSONValue& v) {
        JSONObject o;
        o.set(name, v);
        return CollectorCommand{std::move(id), std::move(type), JSONValue(std::move(o))};
    };
    // The refusal reason depends on the type. A too-large value is malformed_policy in a policy
    // and malformed_params elsewhere, including a portal pause id. An unknown type is refused as
    // unknown_command whatever its params hold.
    const auto actions = db.processor.process({
        with("w1", "walk", "n", tooLarge),
        with("w2", "walk", "n", JSONValue(-9'007'199'254'740'992LL)),
        with("p1", "policy", "max_parallel", JSONValue(std::int64_t{1} << 60)),
        with("f1", "pause_by_portal_typo", "n", tooLarge),
        with("pp", "pause_by_custodian_portal", "portal_pause_id", tooLarge),
        with("w3", "walk", "n", largest),
        with("p2", "policy", "daily_byte_budget", largest),
    });
    // Only w3 yields an action. p2 is applied but returns none.
    EXPECT_EQ(actions, std::vector<AgentAction>{AgentAction::queued("walk")});
    EXPECT_EQ(db.acks(), "w1 refused malformed_params\nw2 refused malformed_params\np1 refused malformed_policy\n"
                         "f1 refused unknown_command\npp refused malformed_params\nw3 done -\np2 done -\n");
    EXPECT_EQ(db.actions(), "w3 walk {\"n\":9007199254740991} 2025-12-14T10:00:05.12Z\n");
    // p2's budget is stored in full, and the refused p1 leaves maxParallel unset.
    EXPECT_EQ(CollectorPolicy::load(*db.store).dailyByteBudget, 9'007'199'254'740'991);
    EXPECT_EQ(CollectorPolicy::load(*db.store).maxParallel, std::nullopt);
    EXPECT_EQ(db.store->pendingActions().at(0).params, JCS::parseText(R"({"n":9007199254740991})"));
}

// Each command's effects and ack are written before the next command starts. When one throws, the
// commands before it stay done and those after it are not touched.
TEST(CommandProcessor, AStoreErrorStopsTheAnswerWhereItHappened) {
    Database db;
    // Without pending_actions, queuing the walk fails.
    db.sql("DROP TABLE pending_actions;");
    EXPECT_THROW(db.processor.process({command("f1", "pause_by_firm"), command("w1", "walk"),
                                       command("f2", "resume_by_firm")}),
                 SQLiteError);
    // f1 is done. w1 threw before its ack, and f2 never ran, so firm_paused stays 1.
    EXPECT_EQ(db.acks(), "f1 done -\n");
    EXPECT_EQ(db.meta(), "firm_paused=1\n");

    // On a closed store process throws SQLiteError. 21 is SQLite's SQLITE_MISUSE result code.
    db.store->close();
    try {
        db.processor.process({command("f3", "resume_by_firm")});
        FAIL() << "processed on a closed store";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code(), 21);
    }
}

// The revoked flag is written before the ack. If the ack fails, the flag stays and the redelivered
// command runs again. If the flag fails, no ack is written.
TEST(CommandProcessor, RevocationNeverLeavesAnAcknowledgementWithoutItsFlag) {
    {
        // The acknowledgement cannot be written: the flag is set all the same,
        // and the command comes back with the next answer.
        Database db;
        // This trigger aborts every insert into command_acks, so only the ack write fails.
        db.sql("CREATE TRIGGER no_acks BEFORE INSERT ON command_acks BEGIN SELECT RAISE(ABORT, 'full'); END;");
        EXPECT_THROW(db.processor.process({command("r1", "revoke")}), SQLiteError);
        EXPECT_EQ(db.meta(), "revoked=1\n");
        EXPECT_EQ(db.acks(), "");
        db.sql("DROP TRIGGER no_acks;");
        // No ack was recorded, so the redelivered r1 runs in full and returns the wipe again.
        EXPECT_EQ(db.processor.process({command("r1", "revoke")}), std::vector<AgentAction>{AgentAction::wipe()});
        EXPECT_EQ(db.acks(), "r1 wiping -\n");
    }
    {
        // The flag cannot be written: no "wiping" reaches the server.
        Database db;
        // This trigger aborts inserts into meta, so the revoked flag cannot be written.
        db.sql("CREATE TRIGGER no_meta BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'full'); END;");
        EXPECT_THROW(db.processor.process({command("r1", "revoke")}), SQLiteError);
        EXPECT_EQ(db.acks(), "");
    }
}

// portalPauseID turns params into the id text. An integer gives its decimal text and a non-empty
// string gives itself (a single space counts). Everything else gives no value: an empty string,
// null, an array, a root that is not an object, a bare string, and missing params.
TEST(CommandProcessor, PortalPauseIdentifiers) {
    struct Case {
        const char* params;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {R"({"portal_pause_id":42})", "42"},
        {R"({"portal_pause_id":0})", "0"},
        {R"({"portal_pause_id":-9007199254740991})", "-9007199254740991"},
        {R"({"portal_pause_id":" "})", " "},
        {R"({"portal_pause_id":""})", std::nullopt},
        {R"({"portal_pause_id":null})", std::nullopt},
        {R"({"portal_pause_id":["1"]})", std::nullopt},
        {R"([{"portal_pause_id":"1"}])", std::nullopt},
        {"\"42\"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params ? c.params : "(none)");
        // std::optional(...) deduces std::optional<JSONValue> by class template argument
        // deduction.
        EXPECT_EQ(CommandProcessor::portalPauseID(c.params ? std::optional(JCS::parseText(c.params)) : std::nullopt),
                  c.id);
    }
}

}  // namespace
}  // namespace orvo
