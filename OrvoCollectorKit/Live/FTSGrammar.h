#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// The live query language "quintar-fts/1": leading filters, then an optional
// boolean expression of words, prefixes, phrases and groups. Parsing either
// gives a whole query or throws a Refusal with a reason and a position; the
// expression is rendered as an FTS5 MATCH operand in which every term is
// quoted, so nothing of the query text reaches FTS5's own syntax unquoted.
// Pure functions: no I/O, no state beyond the constants.
namespace FTSGrammar {

inline constexpr std::string_view name = "quintar-fts/1";
inline constexpr std::size_t maxBytes = 512;
inline constexpr int maxAtoms = 32;
inline constexpr int maxDepth = 8;
inline constexpr std::size_t maxValueLength = 256;

const std::set<std::string, std::less<>>& fields();
const std::set<std::string, std::less<>>& sourceKinds();
const std::set<std::string, std::less<>>& providers();

struct Filter {
    std::string field;
    std::string value;  // as written; a quoted value with its escapes resolved
    friend bool operator==(const Filter&, const Filter&) = default;
};

struct Disjunction;

struct Atom {
    enum class Case { word, phrase, prefix, group };

    Case kind = Case::word;
    std::string text;                           // word, phrase, prefix (without its asterisk)
    std::shared_ptr<const Disjunction> group;   // group only; never shared with a mutable owner

    static Atom word(std::string text) { return Atom{Case::word, std::move(text), nullptr}; }
    static Atom phrase(std::string text) { return Atom{Case::phrase, std::move(text), nullptr}; }
    static Atom prefix(std::string text) { return Atom{Case::prefix, std::move(text), nullptr}; }
    static Atom makeGroup(Disjunction disjunction);

    friend bool operator==(const Atom& a, const Atom& b);
};

struct Clause {
    bool negated = false;
    Atom atom;
    friend bool operator==(const Clause&, const Clause&) = default;
};

struct Conjunction {
    std::vector<Clause> clauses;
    friend bool operator==(const Conjunction&, const Conjunction&) = default;
};

struct Disjunction {
    std::vector<Conjunction> conjunctions;
    friend bool operator==(const Disjunction&, const Disjunction&) = default;
};

struct Query {
    std::vector<Filter> filters;
    std::optional<Disjunction> expression;

    // The MATCH text of the expression; none for a query of filters only.
    std::optional<std::string> match() const;
    friend bool operator==(const Query&, const Query&) = default;
};

class Refusal : public std::exception {
public:
    Refusal(std::string reason, std::int64_t offset) : reason_(std::move(reason)), offset_(offset) {}

    const std::string& reason() const noexcept { return reason_; }
    // Counted in Unicode scalar values from 0.
    std::int64_t offset() const noexcept { return offset_; }
    // "limit" for a result limit out of range, "grammar" for every other reason.
    std::string code() const { return reason_ == "limit" ? "limit" : "grammar"; }
    const char* what() const noexcept override { return reason_.c_str(); }

    friend bool operator==(const Refusal& a, const Refusal& b) {
        return a.reason_ == b.reason_ && a.offset_ == b.offset_;
    }

private:
    std::string reason_;
    std::int64_t offset_;
};

// Throws Refusal at the first breach.
Query parse(std::string_view text);
std::string compile(const Disjunction& disjunction);
std::string renderConjunction(const Conjunction& conjunction);
// The text as an FTS5 string literal.
std::string q(std::string_view text);
// Throws a "bad_filter_value" Refusal at the offset when the field does not allow the value.
void validateFilter(std::string_view field, std::string_view value, std::int64_t offset);

}  // namespace FTSGrammar
}  // namespace orvo
