// The firm's transfer policy: tightening-only application of policy
// commands, the stored canonical form, and loading from a real database.
#include "OrvoCollectorAgent/Heartbeat/CollectorPolicy.h"

#include <gtest/gtest.h>

#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo {
namespace {

// The stored form of the default policy. Keys are in sorted order, tier arrays are sorted, and
// both limits (max_parallel, daily_byte_budget) are left out while unset. Several cases below
// expect exactly this text when a command leaves the default unchanged.
constexpr const char* defaultText =
    R"({"allowed_tiers":["T1","T2","T3"],"battery_tiers":["T1"],"download_dataless":false,"metered_tiers":["T1"]})";

// Parses the optional text of a command's parameters. A null pointer gives no value at all, which
// apply refuses as malformed_policy (the "absent" case). This is a different input from the text
// "null", which parses to a JSON null.
std::optional<JSONValue> json(const char* text) {
    if (!text) return std::nullopt;
    return JCS::parseText(text);
}

// Checks the default members and how canonicalText treats limits. Unset limits are left out, but a
// zero budget is written: dailyByteBudget 0 appears as "daily_byte_budget":0.
TEST(CollectorPolicy, DefaultAndItsStoredForm) {
    const CollectorPolicy policy = CollectorPolicy::defaultPolicy();
    EXPECT_EQ(policy.allowedTiers, (std::set<Tier>{Tier::T1, Tier::T2, Tier::T3}));
    EXPECT_EQ(policy.meteredTiers, std::set<Tier>{Tier::T1});
    EXPECT_EQ(policy.batteryTiers, std::set<Tier>{Tier::T1});
    EXPECT_FALSE(policy.downloadDataless);
    EXPECT_EQ(policy.maxParallel, std::nullopt);
    EXPECT_EQ(policy.dailyByteBudget, std::nullopt);
    EXPECT_EQ(policy.canonicalText(), defaultText);

    // Only some members are set here, yet the expected text still shows battery_tiers ["T1"]. So a
    // default-constructed policy starts with the same battery set as defaultPolicy().
    CollectorPolicy limited;
    // The tiers are inserted as T3, T1 but written as ["T1","T3"], because std::set<Tier> keeps
    // them ordered.
    limited.allowedTiers = {Tier::T3, Tier::T1};
    // An empty metered set is written as [] rather than left out, unlike an unset limit.
    limited.meteredTiers = {};
    limited.downloadDataless = true;
    limited.maxParallel = 2;
    limited.dailyByteBudget = 0;
    EXPECT_EQ(limited.canonicalText(),
              R"({"allowed_tiers":["T1","T3"],"battery_tiers":["T1"],"daily_byte_budget":0,)"
              R"("download_dataless":true,"max_parallel":2,"metered_tiers":[]})");
    // A round trip: decode of json() gives back an equal policy, so no member is lost between the
    // two.
    EXPECT_EQ(CollectorPolicy::decode(limited.json()), limited);
}

// One apply scenario. In every case below exactly one of refusal and result is set.
struct ApplyCase {
    const char* name;
    const char* current;  // the stored text of the policy in force; null for the default
    const char* params;   // null: the command has no parameters
    const char* refusal;  // null: applied
    const char* result;   // the applied policy's stored text
};

TEST(CollectorPolicy, ApplyOnlyTightens) {
    // Starting policies shared by several cases. t12 already narrows the allowed tiers to T1 and
    // T2, and max4 already limits max_parallel to 4. Both are partial texts that decode completes
    // from the default.
    const char* t12 = R"({"allowed_tiers":["T1","T2"]})";
    const char* max4 = R"({"max_parallel":4})";
    // The cases trace the rules of apply. A tier set may only shrink: order and duplicates do not
    // matter, unknown elements are dropped, and a member that is not an array keeps the current
    // set. A limit may only be set or lowered; max_parallel must be above 0 and the budget at
    // least 0, and null cannot remove a limit. One loosening member refuses the whole command,
    // even beside a valid narrowing. download_dataless goes both ways and is ignored unless it is
    // a boolean. Custodian members refuse even as null and are checked before unsupported ones,
    // and unknown members are ignored.
    const ApplyCase cases[] = {
        {"narrow the allowed tiers", nullptr, R"({"allowed_tiers":["T1","T2"]})", nullptr,
         R"({"allowed_tiers":["T1","T2"],"battery_tiers":["T1"],"download_dataless":false,"metered_tiers":["T1"]})"},
        {"bring a tier back", t12, R"({"allowed_tiers":["T1","T2","T3"]})", "policy_loosens", nullptr},
        {"equal set", t12, R"({"allowed_tiers":["T2","T1","T2"]})", nullptr,
         R"({"allowed_tiers":["T1","T2"],"battery_tiers":["T1"],"download_dataless":false,"metered_tiers":["T1"]})"},
        {"unknown elements are skipped", nullptr, R"({"allowed_tiers":["T1","T4",7,{"t":"T2"},"t2"]})", nullptr,
         R"({"allowed_tiers":["T1"],"battery_tiers":["T1"],"download_dataless":false,"metered_tiers":["T1"]})"},
        {"empty array allows nothing", nullptr, R"({"allowed_tiers":[]})", nullptr,
         R"({"allowed_tiers":[],"battery_tiers":["T1"],"download_dataless":false,"metered_tiers":["T1"]})"},
        {"metered beyond the default", nullptr, R"({"metered_tiers":["T1","T2"]})", "policy_loosens", nullptr},
        {"battery beyond the default after a valid narrowing", nullptr,
         R"({"allowed_tiers":["T1"],"battery_tiers":["T1","T3"]})", "policy_loosens", nullptr},
        {"a tier set that is not an array keeps the set", t12, R"({"allowed_tiers":"T1","metered_tiers":null})",
         nullptr,
         R"({"allowed_tiers":["T1","T2"],"battery_tiers":["T1"],"download_dataless":false,"metered_tiers":["T1"]})"},
        {"max_parallel 0", nullptr, R"({"max_parallel":0})", "policy_loosens", nullptr},
        {"max_parallel -1", nullptr, R"({"max_parallel":-1})", "policy_loosens", nullptr},
        {"first max_parallel", nullptr, R"({"max_parallel":4})", nullptr,
         R"({"allowed_tiers":["T1","T2","T3"],"battery_tiers":["T1"],"download_dataless":false,"max_parallel":4,"metered_tiers":["T1"]})"},
        {"raise max_parallel", max4, R"({"max_parallel":8})", "policy_loosens", nullptr},
        {"lower max_parallel", max4, R"({"max_parallel":2})", nullptr,
         R"({"allowed_tiers":["T1","T2","T3"],"battery_tiers":["T1"],"download_dataless":false,"max_parallel":2,"metered_tiers":["T1"]})"},
        {"max_parallel as a string is ignored", max4, R"({"max_parallel":"9","download_dataless":1})", nullptr,
         R"({"allowed_tiers":["T1","T2","T3"],"battery_tiers":["T1"],"download_dataless":false,"max_parallel":4,"metered_tiers":["T1"]})"},
        {"a limit cannot be removed", max4, R"({"max_parallel":null})", nullptr,
         R"({"allowed_tiers":["T1","T2","T3"],"battery_tiers":["T1"],"download_dataless":false,"max_parallel":4,"metered_tiers":["T1"]})"},
        {"a raised limit with a valid narrowing", max4, R"({"allowed_tiers":["T1"],"max_parallel":5})",
         "policy_loosens", nullptr},
        {"zero budget", nullptr, R"({"daily_byte_budget":0})", nullptr,
         R"({"allowed_tiers":["T1","T2","T3"],"battery_tiers":["T1"],"daily_byte_budget":0,"download_dataless":false,"metered_tiers":["T1"]})"},
        {"negative budget", nullptr, R"({"daily_byte_budget":-5})", "policy_loosens", nullptr},
        {"raised budget", R"({"daily_byte_budget":100})", R"({"daily_byte_budget":101})", "policy_loosens", nullptr},
        {"dataless on", nullptr, R"({"download_dataless":true})", nullptr,
         R"({"allowed_tiers":["T1","T2","T3"],"battery_tiers":["T1"],"download_dataless":true,"metered_tiers":["T1"]})"},
        {"dataless off again", R"({"download_dataless":true})", R"({"download_dataless":false})", nullptr, defaultText},
        {"state with a tier change", nullptr, R"({"state":"active","allowed_tiers":["T1"]})",
         "custodian_pause_absolute", nullptr},
        {"custodian_paused even as null", nullptr, R"({"custodian_paused":null})", "custodian_pause_absolute", nullptr},
        {"resume_custodian", nullptr, R"({"resume_custodian":false})", "custodian_pause_absolute", nullptr},
        {"paused_by_custodian", nullptr, R"({"paused_by_custodian":true})", "custodian_pause_absolute", nullptr},
        {"server_keys with a tier change", nullptr, R"({"server_keys":[],"allowed_tiers":["T1"]})",
         "unsupported_member", nullptr},
        {"exclusions_version", nullptr, R"({"exclusions_version":"x"})", "unsupported_member", nullptr},
        {"custodian check comes first", nullptr, R"({"resume":true,"server_keys":[]})", "custodian_pause_absolute",
         nullptr},
        {"empty object", t12, "{}", nullptr,
         R"({"allowed_tiers":["T1","T2"],"battery_tiers":["T1"],"download_dataless":false,"metered_tiers":["T1"]})"},
        {"unknown members are ignored", nullptr, R"({"colour":"blue"})", nullptr, defaultText},
        {"null", nullptr, "null", "malformed_policy", nullptr},
        {"array", nullptr, R"([{"max_parallel":1}])", "malformed_policy", nullptr},
        {"string", nullptr, R"("strict")", "malformed_policy", nullptr},
        {"absent", nullptr, nullptr, "malformed_policy", nullptr},
    };
    // Each case builds its own current policy, so no case depends on another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null current stands for the default policy. Otherwise the stored text is decoded, and
        // members it lacks come from the default.
        const CollectorPolicy current =
            c.current ? CollectorPolicy::decode(JCS::parseText(c.current)) : CollectorPolicy::defaultPolicy();
        const auto outcome = current.apply(json(c.params));
        if (c.refusal) {
            // Comparing against Outcome::refused checks the outcome's case and its reason string
            // together.
            EXPECT_EQ(outcome, CollectorPolicy::Outcome::refused(c.refusal));
        } else {
            // ASSERT ends this case before policy() is read from an outcome that was refused. The
            // streamed reason shows why it was refused.
            ASSERT_EQ(outcome.outcomeCase(), CollectorPolicy::Outcome::Case::applied) << outcome.reason();
            EXPECT_EQ(outcome.policy().canonicalText(), c.result);
        }
    }
}

// tierSet gives no value for anything but an array. For an array it gives the ordered set of
// recognised names, with duplicates collapsed. decode falls back to the default for each member on
// its own when that member is missing or has the wrong type.
TEST(CollectorPolicy, TierSetsAndDecodingFallBackMemberByMember) {
    EXPECT_EQ(CollectorPolicy::tierSet(std::nullopt), std::nullopt);
    EXPECT_EQ(CollectorPolicy::tierSet(JSONValue("T1")), std::nullopt);
    EXPECT_EQ(CollectorPolicy::tierSet(JSONValue::object()), std::nullopt);
    // An array holding only unknown or non-string elements gives an empty set, not no value. In a
    // policy command that means "allow nothing" (the "unknown elements are skipped" and "empty
    // array" cases).
    EXPECT_EQ(CollectorPolicy::tierSet(json(R"(["x",1,null])")), std::set<Tier>{});
    EXPECT_EQ(CollectorPolicy::tierSet(json(R"(["T3","T1","T3"])")), (std::set<Tier>{Tier::T1, Tier::T3}));

    // Roots that are not objects, and an object whose members all have the wrong type, decode to
    // the default. For example, "max_parallel":"3" is a string, so the limit stays unset, and true
    // is not read as a budget.
    for (const char* text : {"null", "[]", "\"policy\"", "3", "{}",
                             R"({"allowed_tiers":"T1","metered_tiers":{},"download_dataless":"yes","max_parallel":"3","daily_byte_budget":true})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CollectorPolicy::decode(JCS::parseText(text)), CollectorPolicy::defaultPolicy());
    }
    // Decoding does not judge: a stored wider set or a zero limit is taken as stored.
    const auto decoded = CollectorPolicy::decode(JCS::parseText(R"({"metered_tiers":["T1","T2","T3"],"max_parallel":0})"));
    // Both values here would be refused by apply as policy_loosens: a metered set wider than the
    // default and max_parallel 0. decode keeps them as stored.
    EXPECT_EQ(decoded.meteredTiers, (std::set<Tier>{Tier::T1, Tier::T2, Tier::T3}));
    EXPECT_EQ(decoded.maxParallel, 0);
}

TEST(CollectorPolicy, LoadsWhatTheDatabaseHolds) {
    test::TempDir dir;
    // The database file sits in a temporary directory that is removed together with dir.
    const auto db = dir / "queue.sqlite";
    CollectorStore store(db.string());
    // A new store has no policy row, so load gives the default.
    EXPECT_EQ(CollectorPolicy::load(store), CollectorPolicy::defaultPolicy());

    struct Case {
        const char* stored;
        const char* loaded;
    };
    // Every stored text overwrites the same 'policy' row, so a case that falls back to the default
    // cannot be masked by an earlier value. The second case shows a budget of 2^53−1 kept exactly
    // through storage and load.
    const Case cases[] = {
        {R"({"allowed_tiers":["T2"]})",
         R"({"allowed_tiers":["T2"],"battery_tiers":["T1"],"download_dataless":false,"metered_tiers":["T1"]})"},
        {R"({"allowed_tiers":[],"max_parallel":3,"daily_byte_budget":9007199254740991})",
         R"({"allowed_tiers":[],"battery_tiers":["T1"],"daily_byte_budget":9007199254740991,"download_dataless":false,"max_parallel":3,"metered_tiers":["T1"]})"},
        // Texts the strict parser refuses load as the default.
        {"{not json", defaultText},
        {R"({"allowed_tiers":["T1"],"max_parallel":1.5})", defaultText},
        {R"({"allowed_tiers":["T1"],"allowed_tiers":["T2"]})", defaultText},
        {R"({"allowed_tiers":["T1"]} x)", defaultText},
        {"", defaultText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The row is written through a separate sqlite3 connection, not through the store. ON
        // CONFLICT(key) turns the insert into an upsert. The texts hold no single quote, so they
        // can be placed straight into the SQL literal.
        test::sqliteTool(db, std::string("INSERT INTO meta VALUES('policy', '") + c.stored +
                                 "') ON CONFLICT(key) DO UPDATE SET value = excluded.value;");
        // load reads the row afresh on each call, so it sees what the tool has just written.
        EXPECT_EQ(CollectorPolicy::load(store).canonicalText(), c.loaded);
    }

    // On a closed store load throws SQLiteError instead of returning the default. Only unreadable
    // text, not a failing database, gives the default.
    store.close();
    EXPECT_THROW(CollectorPolicy::load(store), SQLiteError);
}

}  // namespace
}  // namespace orvo
