/*
 * Checks the query grammar parser from both sides. Texts it refuses must carry the expected reason
 * and byte offset. Texts it accepts must compile to the expected match text, with each term quoted
 * and each operator spelled out. Further tests compare parsed filters and expression trees
 * directly, show that spacing leaves a parsed query unchanged, and check the refusal codes and
 * helper lists. Each table runs every case and reports each failing text, rather than stopping at
 * the first.
 */
#include "OrvoCollectorKit/Live/FTSGrammar.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo {
namespace {

using namespace FTSGrammar;

// Joins n copies of s with sep between them, so repeat("w", 3, " ") gives "w w w".
std::string repeat(const std::string& s, int n, const std::string& sep = "") {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? sep : "") + s;
    return out;
}

struct RefusalCase {
    std::string text;
    std::string reason;
    // Byte offset into text at which the refusal must be reported.
    std::int64_t offset;
};

TEST(FTSGrammar, RefusalsCarryTheReasonAndTheExactOffset) {
    // Nine opening parentheses; the refusal points at the ninth, at offset 8, while eight levels
    // parse in the next test.
    const std::string nested9 = repeat("(", 9) + "a" + repeat(")", 9);
    // Offsets are bytes; "   " fails at 3, its end. A filter counts as an atom: 32 words alone
    // parse, repeat("w", 33, " ") is 65 bytes and fails at 65, and "kind:mail " with 32 words
    // fails while with 31 words it is accepted below.
    const std::vector<RefusalCase> cases = {
        {"", "syntax", 0},
        {"   ", "syntax", 3},
        {std::string(513, 'a'), "too_long", 0},
        {repeat("\xC3\xA9", 257), "too_long", 0},  // 257 characters, 514 bytes
        {"kind:\"mail\"word", "syntax", 11},
        {"report kind:mail", "syntax", 11},
        {"kind:", "syntax", 5},
        {"kind:email", "bad_filter_value", 10},
        {"kind:\"\"", "syntax", 7},
        {"kind:\"  \"", "empty_phrase", 9},
        {"before:2023-02-29", "bad_filter_value", 17},
        {"after:2024-2-01", "bad_filter_value", 15},
        {"after:24-02-01x", "bad_filter_value", 15},
        {"after:+024-02-01", "bad_filter_value", 16},
        {"after:2024-13-01", "bad_filter_value", 16},
        {"after:2023-04-31", "bad_filter_value", 16},
        {"provider:FS", "bad_filter_value", 11},
        {"NOT final", "not_without_positive", 9},
        {"NOT NOT final", "syntax", 4},
        {"e-mail", "syntax", 1},
        {"a*", "prefix_too_short", 2},
        {"a OR", "syntax", 1},
        {"a AND", "syntax", 5},
        {"a AND ", "syntax", 6},
        {"OR a", "syntax", 0},
        {"AND", "syntax", 0},
        {"a OR(b)", "syntax", 1},
        {"NOT", "syntax", 3},
        {"NOT ", "syntax", 4},
        {"NOT(a)", "syntax", 3},
        {nested9, "too_deep", 8},
        {repeat("w", 33, " "), "too_many_atoms", 65},
        {"kind:mail " + repeat("w", 32, " "), "too_many_atoms", 10 + 63},
        {repeat("w", 32, " ") + " \"p\"", "too_many_atoms", 64},
        {"e\xCC\x81", "syntax", 1},
        {"a\tb", "syntax", 1},
        {"\"a\tb\"", "syntax", 2},
        {"\"a\\nb\"", "syntax", 2},
        {"\"abc", "syntax", 4},
        {"\"abc\\", "syntax", 4},
        {"()", "syntax", 1},
        {"(a", "syntax", 2},
        {"a)", "syntax", 1},
        {"Kind:mail", "syntax", 4},
        {"path:" + std::string(257, 'x'), "value_too_long", 262},
        {"a NOT b NOT", "syntax", 11},
        {"(NOT a)", "not_without_positive", 6},
        {"a OR NOT b", "not_without_positive", 10},
        {"a -b", "syntax", 2},
        {"\"\"", "syntax", 2},
        {"\"\xE2\x80\x83\"", "empty_phrase", 3},  // an em space only
    };
    // A case that parses counts as a failure; a refusal must match on reason and offset, and every
    // reason in this table must map to the code "grammar".
    for (const RefusalCase& c : cases) {
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const Refusal& r) {
            EXPECT_EQ(r.reason(), c.reason) << c.text;
            EXPECT_EQ(r.offset(), c.offset) << c.text;
            EXPECT_EQ(r.code(), "grammar");
        }
    }
}

struct MatchCase {
    std::string text;
    // Empty means the query holds only filters and yields no match text.
    std::optional<std::string> match;
};

TEST(FTSGrammar, AcceptedTextsCompileToQuotedMatchTexts) {
    // Eight levels of nesting are accepted and collapse to the bare term.
    const std::string nested8 = repeat("(", 8) + "a" + repeat(")", 8);
    // The cases show NOT terms gathered into one OR after a single NOT ("a b c NOT d NOT e"), OR
    // binding looser than the implied AND ("a OR b c"), operators recognized only in uppercase and
    // as whole words, a prefix written as its quoted stem followed by *, and an escaped quote in a
    // phrase doubled in the output.
    const std::vector<MatchCase> cases = {
        {"kind:mail budget report", "(\"budget\" AND \"report\")"},
        {"\"quarterly forecast\" OR (memo* NOT final)", "(\"quarterly forecast\" OR (\"memo\" * NOT \"final\"))"},
        {"a b c NOT d NOT e", "((\"a\" AND \"b\" AND \"c\") NOT (\"d\" OR \"e\"))"},
        {"\"say \\\"hi\\\"\"", "\"say \"\"hi\"\"\""},
        {"word", "\"word\""},
        {"(word)", "\"word\""},
        {"final NOT memo", "(\"final\" NOT \"memo\")"},
        {"a AND NOT b", "(\"a\" NOT \"b\")"},
        {"a AND b", "(\"a\" AND \"b\")"},
        {"ab*", "\"ab\" *"},
        {"ANDROID android and or not", "(\"ANDROID\" AND \"android\" AND \"and\" AND \"or\" AND \"not\")"},
        {"a ANDx ORb", "(\"a\" AND \"ANDx\" AND \"ORb\")"},
        {"a OR b c", "(\"a\" OR (\"b\" AND \"c\"))"},
        {"  a   OR   b  ", "(\"a\" OR \"b\")"},
        {"(a OR b) c", "((\"a\" OR \"b\") AND \"c\")"},
        {nested8, "\"a\""},
        {"snake_case caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC 42", "(\"snake_case\" AND \"caf\xC3\xA9\" AND \"\xE6\x97\xA5\xE6\x9C\xAC\" AND \"42\")"},
        {"\"a*b) OR NEAR(x\"", "\"a*b) OR NEAR(x\""},
        {"\"  padded \"", "\"  padded \""},
        {"kind:mail", std::nullopt},
        {"kind:mail provider:apple_mail", std::nullopt},
        {"after:2024-02-29", std::nullopt},
        {"after:2000-02-29 before:1900-03-01", std::nullopt},
        {"path:/Users/Shared/Reports x", "\"x\""},
        {repeat("w", 32, " "), "(" + repeat("\"w\"", 32, " AND ") + ")"},
        {"kind:mail " + repeat("w", 31, " "), "(" + repeat("\"w\"", 31, " AND ") + ")"},
        {std::string(512, 'a'), "\"" + std::string(512, 'a') + "\""},
    };
    // A refusal here is reported with its reason and offset, so the failing case can be found.
    for (const MatchCase& c : cases) {
        try {
            EXPECT_EQ(parse(c.text).match(), c.match) << c.text;
        } catch (const Refusal& r) {
            ADD_FAILURE() << c.text << ": " << r.reason() << " at " << r.offset();
        }
    }
}

TEST(FTSGrammar, FiltersAndTreeAreKeptAsWritten) {
    // All filters come before the first term; both path filters are kept in order, and the quoted
    // from value loses its backslash escape.
    Query query = parse("kind:mail path:\"a b\" path:/Users/Shared/Reports from:\"x\\\\y\" budget NOT memo*");
    ASSERT_EQ(query.filters.size(), 4u);
    EXPECT_EQ(query.filters[0], (Filter{"kind", "mail"}));
    EXPECT_EQ(query.filters[1], (Filter{"path", "a b"}));
    EXPECT_EQ(query.filters[2], (Filter{"path", "/Users/Shared/Reports"}));
    EXPECT_EQ(query.filters[3], (Filter{"from", "x\\y"}));
    ASSERT_TRUE(query.expression);
    // Each Clause pairs a negation flag with an atom; "memo*" after NOT becomes a negated prefix
    // atom.
    Conjunction expected{{Clause{false, Atom::word("budget")}, Clause{true, Atom::prefix("memo")}}};
    EXPECT_EQ(*query.expression, Disjunction{{expected}});

    Query grouped = parse("\"quarterly forecast\" OR (memo* NOT final)");
    ASSERT_EQ(grouped.expression->conjunctions.size(), 2u);
    // The second alternative is one clause whose atom is the parenthesized group, which holds a
    // disjunction of its own.
    const Atom& group = grouped.expression->conjunctions[1].clauses[0].atom;
    ASSERT_EQ(group.kind, Atom::Case::group);
    EXPECT_EQ(*group.group,
              (Disjunction{{Conjunction{{Clause{false, Atom::prefix("memo")}, Clause{true, Atom::word("final")}}}}}));
    // Extra spaces inside and around the group give an equal query, while one changed word gives a
    // different one.
    EXPECT_EQ(grouped, parse("\"quarterly forecast\"   OR (  memo*   NOT   final  )"));
    EXPECT_NE(grouped, parse("\"quarterly forecast\" OR (memo* NOT finals)"));

    // A filter after the first term reads as a word and fails at its colon; a
    // bare filter value may hold colons, slashes, asterisks and hyphens.
    EXPECT_EQ(parse("from:a:b/c*-d").filters[0].value, "a:b/c*-d");
}

TEST(FTSGrammar, RefusalCodeKeepsTheLimitApart) {
    // Only the reason "limit" keeps a code of its own; other reasons, such as too_deep here, fall
    // under "grammar".
    EXPECT_EQ(Refusal("limit", 0).code(), "limit");
    EXPECT_EQ(Refusal("too_deep", 3).code(), "grammar");
    // q wraps the text in double quotes and doubles each quote inside it.
    EXPECT_EQ(q("a\"b"), "\"a\"\"b\"");
    // These counts fix the lengths of the field, source kind and provider lists; adding or
    // removing an entry means updating them.
    EXPECT_EQ(fields().size(), 7u);
    EXPECT_EQ(sourceKinds().size(), 9u);
    EXPECT_EQ(providers().size(), 21u);
    // The from filter takes any value, while kind values are matched case-sensitively, so "Mail"
    // is refused where "mail" parses.
    EXPECT_NO_THROW(validateFilter("from", "anything at all", 3));
    EXPECT_THROW(validateFilter("kind", "Mail", 3), Refusal);
}

}  // namespace
}  // namespace orvo
