/*
 * Tests `FreezePlan`. `make()` sorts (entry, outcome) pairs into members carrying digests and
 * withheld entries carrying reasons. `membersDigest()` hashes the "id:sha" lines, sorted by bytes
 * and joined by "|". `requestBody()` wraps that digest with the identifiers passed in.
 * `SortedMembersDigest` builds the same digest line by line from input already in byte order, and
 * the last test checks the digest with python3 as a separate reader.
 */
#include "OrvoCollectorKit/Walk/FreezePlan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "OrvoCollectorKit/Wire/CollectorDigest.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "tests/support/TestSupport.h"

using namespace orvo;
using Outcome = FreezePlan::Outcome;
using Reason = WithheldEntry::Reason;

namespace {

// The digest is optional so a test can make an entry without one, and observation defaults to
// "present" so only removed entries need saying.
ManifestEntry entry(const std::string& id, std::optional<std::string> sha, std::string observation = "present") {
    return ManifestEntry({.entryId = id,
                          .observation = std::move(observation),
                          .source = {"file", "fs"},
                          .locator = "/x/" + id,
                          .size = 1,
                          .sha256 = std::move(sha),
                          .tier = Tier::T1});
}

TEST(FreezePlan, NoPairsGiveTheDigestOfNothing) {
    const FreezePlan plan = FreezePlan::make({});
    EXPECT_TRUE(plan.members.empty());
    EXPECT_TRUE(plan.withheld.empty());
    const FreezeRequestBody body = plan.requestBody("dev", "walk", {}, std::nullopt);
    EXPECT_EQ(body.membersDigest, CollectorDigest::emptySHA256);
    EXPECT_FALSE(body.commandId.has_value());
    EXPECT_TRUE(JCS::parse(JCS::encodeCanonical(body)).member("command_id")->isNull());
}

TEST(FreezePlan, OutcomesDecideMembersAndWithheld) {
    const FreezePlan plan = FreezePlan::make({
        {entry("b", "bb"), Outcome::verified()},
        {entry("gone", "gg", "removed"), Outcome::verified()},      // not present: neither list
        {entry("nodigest", std::nullopt), Outcome::held()},          // withheld as unstable
        {entry("ab", "xx"), Outcome::withheld(Reason::transfer_failed)},
        {entry("a", "aa"), Outcome::held()},
        {entry("skip", "ss"), Outcome::notCounted()},
        {entry("a2", "zz"), Outcome::withheld(Reason::source_changed_before_transfer)},
        {entry("a", "aa"), Outcome::verified()},                     // a repeat is a second member
    });
    // A held entry with a digest joins the members just like a verified one, so "a" appears twice,
    // in input order. "skip" (notCounted) appears in neither list.
    EXPECT_EQ(plan.members, (std::vector<FreezePlan::Member>{{"b", "bb"}, {"a", "aa"}, {"a", "aa"}}));
    // Withheld entries come out sorted by entry id, not in input order.
    EXPECT_EQ(plan.withheld, (std::vector<WithheldEntry>{{"a2", Reason::source_changed_before_transfer},
                                                         {"ab", Reason::transfer_failed},
                                                         {"nodigest", Reason::unstable}}));
    // The digest sorts its lines, so both "a:aa" lines precede "b:bb" even though members keep
    // input order.
    EXPECT_EQ(plan.membersDigest(), CollectorDigest::sha256Hex("a:aa|a:aa|b:bb"));
}

// Member lines given one at a time in byte order digest as the whole list
// does; a line out of order is refused, so a wrong order never signs a digest.
TEST(FreezePlan, SortedMemberLinesDigestAsTheWholeListAndRefuseDisorder) {
    // Sorting whole lines puts "E:ee" first, then "e1-x:cc" and "e10:bb" before "e1:aa", since '-'
    // and '0' are below ':'. The two-byte id sorts last. The repeated "e1:aa" shows that equal
    // consecutive lines are accepted.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"e1", "aa"}, {"e10", "bb"}, {"e1-x", "cc"}, {"e1", "aa"}, {"\xc3\xa9", "dd"}, {"E", "ee"}};
    std::vector<std::string> lines;
    for (const auto& [id, sha] : members) lines.push_back(id + ":" + sha);
    std::sort(lines.begin(), lines.end());
    FreezePlan::SortedMembersDigest digest;
    for (const std::string& line : lines) EXPECT_TRUE(digest.add(line)) << line;
    EXPECT_EQ(digest.count(), members.size());
    // `membersDigest` gets the pairs in their original order, so the incremental result must equal
    // a digest that does its own sorting.
    EXPECT_EQ(digest.finish(), CollectorDigest::membersDigest(members));

    FreezePlan::SortedMembersDigest nothing;
    // With no lines added, the result is the digest of empty input.
    EXPECT_EQ(nothing.finish(), CollectorDigest::emptySHA256);

    FreezePlan::SortedMembersDigest disordered;
    EXPECT_TRUE(disordered.add("e1:aa"));
    EXPECT_FALSE(disordered.add("e10:bb"));  // '0' sorts before ':'
    // A refused line is not counted, so the count stays at the lines accepted.
    EXPECT_EQ(disordered.count(), 1u);
}

// Equality ignores member order, but it counts repeats and compares the withheld list.
TEST(FreezePlan, EqualityIgnoresMemberOrderButNotRepeats) {
    FreezePlan one{{{"b", "x"}, {"a", "y"}}, {}};
    FreezePlan two{{{"a", "y"}, {"b", "x"}}, {}};
    FreezePlan three{{{"a", "y"}, {"b", "x"}, {"b", "x"}}, {}};
    EXPECT_EQ(one, two);
    EXPECT_FALSE(one == three);
    EXPECT_FALSE(one == (FreezePlan{{{"b", "x"}, {"a", "y"}}, {{"c", Reason::unstable}}}));
    EXPECT_EQ(Outcome::withheld(Reason::unstable), Outcome::withheld(Reason::unstable));
    EXPECT_FALSE(Outcome::withheld(Reason::unstable) == Outcome::withheld(Reason::transfer_failed));
    EXPECT_FALSE(Outcome::held() == Outcome::verified());
}

TEST(FreezePlan, RequestBodyCheckedByAnIndependentReader) {
    ORVO_REQUIRE_PEER(test::commandExists("python3"), "python3 is the independent reader");
    FreezePlan plan;
    // One member has a one-character digest and one has a non-ASCII id, so the checked digest is
    // not limited to 64-character hex values or ASCII ids.
    plan.members = {{"0190-b", std::string(64, 'b')}, {"0190-a", std::string(64, 'a')}, {"0190-\xC3\xA9", "e"}};
    plan.withheld = {{"b", Reason::unstable}, {"a", Reason::transfer_failed}, {"ab", Reason::unstable}};
    const FreezeRequestBody body = plan.requestBody("dev-1", "walk-1", {"m0", "m1"}, std::string("cmd-7"));
    EXPECT_EQ(body.spec, "quintar-collector/1");
    EXPECT_EQ(body.kind, "freeze_request");
    EXPECT_EQ(body.manifestIds, (std::vector<std::string>{"m0", "m1"}));
    EXPECT_EQ(body.commandId, "cmd-7");
    std::vector<std::string> order;
    for (const auto& w : body.withheld) order.push_back(w.entryId);
    // The body lists withheld entries by id: "a" < "ab" < "b".
    EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b"}));

    // The script encodes and sorts the lines, then hashes them joined by "|", repeating the digest
    // rule without using the C++ code.
    const char* script = R"PY(
import hashlib, json, sys
members = json.loads(sys.argv[1]); body = json.loads(sys.stdin.read())
lines = sorted((m[0] + ":" + m[1]).encode() for m in members)
print(hashlib.sha256(b"|".join(lines)).hexdigest() == body["members_digest"])
)PY";
    JSONValue::Array members;
    for (const auto& m : plan.members) members.push_back(JSONValue(JSONValue::Array{m.entryID, m.sha256}));
    const auto r = test::runProcess({"python3", "-c", script, JCS::canonicalString(JSONValue(members))},
                                    JCS::encodeCanonical(body));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "True\n");
}

}  // namespace
