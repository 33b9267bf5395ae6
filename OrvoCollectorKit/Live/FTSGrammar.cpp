/*
 * Parses live query text into a Query made of leading field:value filters and an optional boolean
 * expression, then renders that expression back as FTS5 MATCH text. parse decodes the UTF-8 input
 * into scalars, and a Parser walks them by recursive descent: a Disjunction is split on OR, a
 * Conjunction on AND or plain adjacency, a Clause may carry one NOT, and an Atom is a word,
 * prefix, phrase or parenthesised group. Every breach throws a Refusal with a reason and a scalar
 * offset, so no partial query is ever returned. compile and renderConjunction quote every term
 * through q, and validateFilter checks values against the fixed kind, provider and date rules.
 */
#include "OrvoCollectorKit/Live/FTSGrammar.h"

#include <unicode/uchar.h>

#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::FTSGrammar {

using Set = std::set<std::string, std::less<>>;

// A lowercase name followed by a colon that is not in this set is not taken as a filter. The
// expression parser then reads it as a word, stops at the colon, and the query is refused as
// "syntax" at the colon.
const Set& fields() {
    static const Set s{"kind", "provider", "from", "to", "path", "before", "after"};
    return s;
}

const Set& sourceKinds() {
    static const Set s{"file", "message", "mail", "photo", "contact", "calendar_event", "note", "chat_export", "cache"};
    return s;
}

const Set& providers() {
    static const Set s{"fs",       "ntfs",   "imessage", "apple_mail", "outlook_mac",     "photokit", "notes",
                       "contacts", "eventkit", "whatsapp_export", "import", "dms",        "ios_files", "mediastore",
                       "saf",      "sms",    "pst",      "gmail",      "gdrive",          "graph_mail", "graph_files"};
    return s;
}

// Atom holds its Disjunction only through a pointer, because Disjunction is still incomplete where
// Atom is declared.
Atom Atom::makeGroup(Disjunction disjunction) {
    return Atom{Case::group, {}, std::make_shared<const Disjunction>(std::move(disjunction))};
}

// Groups compare by content, not by pointer. Two null groups are equal, and a null group never
// equals a non-null one.
bool operator==(const Atom& a, const Atom& b) {
    if (a.kind != b.kind || a.text != b.text) return false;
    if (a.kind != Atom::Case::group) return true;
    if (!a.group || !b.group) return a.group == b.group;
    return *a.group == *b.group;
}

namespace {

// Decides where a bare word ends and whether AND, OR or NOT stands alone as a keyword. It accepts
// underscore plus the Unicode letter and number categories, so "ORANGE" is not the keyword OR
// because the "A" after "OR" is a word scalar.
bool isWordScalar(char32_t c) {
    if (c == U'_') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool isControl(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }
bool isSpaceSeparator(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

// A bare filter value runs until an ASCII space, a quote, a parenthesis, any Unicode space, line
// or paragraph separator, or a control character. So "path:a/b" takes "a/b" whole, slashes
// included.
bool stopsBareValue(char32_t c) {
    if (c == U' ' || c == U'"' || c == U'(' || c == U')') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_CONTROL_CHAR:
            return true;
        default:
            return false;
    }
}

std::string utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) UTF8::append(out, c);
    return out;
}

// Lets maxValueLength be measured in Unicode scalars rather than bytes.
std::size_t scalarCount(std::string_view text) {
    std::size_t n = 0, i = 0;
    while (i < text.size()) {
        UTF8::next(text, i);
        ++n;
    }
    return n;
}

// s is the whole query as scalars and pos is the cursor that every parse method advances. Offsets
// given to Refusal are indexes into s, which is why they count scalars. atoms runs across filters
// and expression terms alike.
struct Parser {
    std::u32string s;
    std::size_t pos = 0;
    int atoms = 0;

    bool atEnd(std::size_t p) const { return p >= s.size(); }
    // Marked noreturn so that parseAtom can end in a refusal with no return statement after it.
    [[noreturn]] static void refuse(const char* reason, std::size_t at) {
        throw Refusal(reason, static_cast<std::int64_t>(at));
    }

    // Only U+0020 separates tokens. Any other Unicode space is not skipped and is refused as
    // syntax wherever it stands.
    std::size_t skipSpaces(std::size_t p) const {
        while (p < s.size() && s[p] == U' ') ++p;
        return p;
    }

    // The match is case-sensitive and must be followed by the end or a non-word scalar. So "or"
    // and "ORB" are plain words, while "OR(" is still the keyword.
    bool isKeyword(std::size_t p, std::u32string_view keyword) const {
        if (p + keyword.size() > s.size()) return false;
        if (std::u32string_view(s).substr(p, keyword.size()) != keyword) return false;
        const std::size_t after = p + keyword.size();
        return after == s.size() || !isWordScalar(s[after]);
    }

    // The counter is incremented before the check, so 32 atoms pass and the 33rd is refused.
    void countAtom(std::size_t at) {
        if (++atoms > maxAtoms) refuse("too_many_atoms", at);
    }

    Query parseQuery() {
        Query query;
        pos = skipSpaces(pos);
        while (true) {
            std::optional<Filter> filter = parseFilter();
            if (!filter) break;
            query.filters.push_back(std::move(*filter));
            if (atEnd(pos)) break;
            const std::size_t after = pos;
            pos = skipSpaces(pos);
            if (atEnd(pos) || pos == after) break;
        }
        if (!atEnd(pos)) {
            if (!query.filters.empty() && pos > 0 && s[pos - 1] != U' ') refuse("syntax", pos);
            query.expression = parseDisjunction(0);
            pos = skipSpaces(pos);
        }
        if (!atEnd(pos)) refuse("syntax", pos);
        // Empty or all-space input leaves neither filters nor an expression, so it is refused.
        if (query.filters.empty() && !query.expression) refuse("syntax", pos);
        return query;
    }

    // pos is left untouched when the text is not a recognised filter, so the expression parser
    // starts at the same place. A colon followed by a space or the end, as in "path: x", leaves an
    // empty bare value and is refused.
    std::optional<Filter> parseFilter() {
        std::size_t i = pos;
        while (i < s.size() && s[i] >= U'a' && s[i] <= U'z') ++i;
        if (atEnd(i) || s[i] != U':') return std::nullopt;
        std::string field = utf8(s.substr(pos, i - pos));
        if (!fields().contains(field)) return std::nullopt;
        pos = i + 1;
        countAtom(i + 1);
        std::string value;
        if (!atEnd(pos) && s[pos] == U'"') {
            value = parsePhrase();
        } else {
            std::size_t end = pos;
            while (end < s.size() && !stopsBareValue(s[end])) ++end;
            if (end == pos) refuse("syntax", pos);
            value = utf8(s.substr(pos, end - pos));
            pos = end;
        }
        // The length check runs on the value after escapes are resolved. Value errors are reported
        // at the offset just after the value.
        if (scalarCount(value) > maxValueLength) refuse("value_too_long", pos);
        validateFilter(field, value, static_cast<std::int64_t>(pos));
        return Filter{std::move(field), std::move(value)};
    }

    std::string parsePhrase() {
        if (atEnd(pos) || s[pos] != U'"') refuse("syntax", pos);
        std::u32string text;
        std::size_t i = pos + 1;
        while (true) {
            if (atEnd(i)) refuse("syntax", s.size());
            const char32_t c = s[i];
            if (c == U'\\') {
                if (atEnd(i + 1) || (s[i + 1] != U'\\' && s[i + 1] != U'"')) refuse("syntax", i);
                text.push_back(s[i + 1]);
                i += 2;
                continue;
            }
            if (c == U'"') {
                ++i;
                break;
            }
            if (isControl(c)) refuse("syntax", i);
            text.push_back(c);
            ++i;
        }
        pos = i;
        if (text.empty()) refuse("syntax", pos);
        bool blank = true;
        for (char32_t c : text)
            if (!isSpaceSeparator(c)) blank = false;
        if (blank) refuse("empty_phrase", pos);
        return utf8(text);
    }

    // OR needs at least one space on each side: "a OR" at the end, or "a OR(b)", is refused at the
    // spaces before OR. When no OR follows, pos goes back to p so the trailing spaces are left for
    // the caller, for instance for the group's skip before ")".
    Disjunction parseDisjunction(int depth) {
        Disjunction d;
        d.conjunctions.push_back(parseConjunction(depth));
        while (true) {
            const std::size_t p = pos;
            if (atEnd(p)) break;
            const std::size_t q = skipSpaces(p);
            if (q == p || !isKeyword(q, U"OR")) {
                pos = p;
                break;
            }
            const std::size_t r = q + 2;
            if (atEnd(r) || s[r] != U' ') refuse("syntax", p);
            pos = skipSpaces(r);
            d.conjunctions.push_back(parseConjunction(depth));
        }
        return d;
    }

    // At a NOT keyword at pos: moves past it and its spaces.
    void readNot() {
        // NOT needs at least one space after it and an atom after those spaces. "NOT" at the end,
        // "NOT " with nothing after, and "NOT(a)" are all refused.
        const std::size_t r = pos + 3;
        if (atEnd(r)) refuse("syntax", r);
        const std::size_t after = skipSpaces(r);
        if (atEnd(after)) refuse("syntax", s.size());
        if (after == r) refuse("syntax", r);
        pos = after;
    }

    // NOT binds to a single atom. Negating several terms needs a group, such as NOT (a b).
    Clause parseClause(int depth) {
        Clause clause;
        if (isKeyword(pos, U"NOT")) {
            readNot();
            clause.negated = true;
        }
        clause.atom = parseAtom(depth);
        return clause;
    }

    // Adjacent clauses are joined by an implicit AND, and an explicit AND follows the same spacing
    // rule as NOT. The loop stops at the end, at a missing space, at ")" or at OR, and puts pos
    // back before the spaces. A conjunction of only negated clauses, such as "NOT a NOT b", is
    // refused at its end, because renderConjunction needs a positive side for FTS5's binary NOT.
    Conjunction parseConjunction(int depth) {
        Conjunction c;
        c.clauses.push_back(parseClause(depth));
        std::size_t p = pos;
        while (true) {
            p = pos;
            if (atEnd(p)) break;
            std::size_t q = skipSpaces(p);
            if (atEnd(q) || q == p || s[q] == U')' || isKeyword(q, U"OR")) {
                pos = p;
                break;
            }
            if (isKeyword(q, U"AND")) {
                const std::size_t r = q + 3;
                if (atEnd(r)) refuse("syntax", r);
                const std::size_t after = skipSpaces(r);
                if (atEnd(after)) refuse("syntax", s.size());
                if (after == r) refuse("syntax", r);
                q = after;
            }
            pos = q;
            c.clauses.push_back(parseClause(depth));
        }
        bool allNegated = true;
        for (const Clause& clause : c.clauses)
            if (!clause.negated) allNegated = false;
        if (allNegated) refuse("not_without_positive", p);
        return c;
    }

    // A phrase counts as one atom. A group counts nothing itself; only its contents are counted.
    // The top level has depth 0 and each "(" adds one, so eight nested levels pass and a ninth is
    // refused as "too_deep".
    Atom parseAtom(int depth) {
        const std::size_t p = pos;
        if (atEnd(p)) refuse("syntax", p);
        const char32_t c = s[p];
        if (c == U'"') {
            countAtom(p);
            return Atom::phrase(parsePhrase());
        }
        if (c == U'(') {
            if (depth + 1 > maxDepth) refuse("too_deep", p);
            pos = skipSpaces(p + 1);
            Disjunction inner = parseDisjunction(depth + 1);
            pos = skipSpaces(pos);
            if (atEnd(pos) || s[pos] != U')') refuse("syntax", pos);
            ++pos;
            return Atom::makeGroup(std::move(inner));
        }
        // A keyword standing where a term is expected is refused, as in "AND a". A prefix needs
        // its asterisk directly after the word and at least two scalars before it: "ab*" passes,
        // "a*" is refused as "prefix_too_short", and "ab *" fails because "*" cannot start an
        // atom.
        if (isWordScalar(c)) {
            if (isKeyword(p, U"AND") || isKeyword(p, U"OR") || isKeyword(p, U"NOT")) refuse("syntax", p);
            std::size_t end = p;
            while (end < s.size() && isWordScalar(s[end])) ++end;
            countAtom(end);
            std::string word = utf8(s.substr(p, end - p));
            pos = end;
            if (!atEnd(pos) && s[pos] == U'*') {
                ++pos;
                if (end - p < 2) refuse("prefix_too_short", pos);
                return Atom::prefix(std::move(word));
            }
            return Atom::word(std::move(word));
        }
        refuse("syntax", p);
    }
};

// Every term goes out quoted, so no query text acts as FTS5 syntax. A prefix becomes its quoted
// text followed by " *", for example "ab" *.
std::string renderAtom(const Atom& atom) {
    switch (atom.kind) {
        case Atom::Case::word:
        case Atom::Case::phrase:
            return q(atom.text);
        case Atom::Case::prefix:
            return q(atom.text) + " *";
        case Atom::Case::group:
            return atom.group ? compile(*atom.group) : std::string();
    }
    return {};
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Accepts only YYYY-MM-DD written in digits and naming a real calendar day. The 10-byte check
// comes first, so a sign or a shorter field cannot slip through. February gets 29 days only in a
// leap year: a year divisible by 100 but not by 400 gets 28.
bool validDate(std::string_view v) {
    if (v.size() != 10) return false;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= v.size(); ++i) {
        if (i == v.size() || v[i] == '-') {
            parts.push_back(v.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 3 || parts[0].size() != 4 || parts[1].size() != 2 || parts[2].size() != 2) return false;
    int numbers[3];
    for (int k = 0; k < 3; ++k) {
        int n = 0;
        for (char ch : parts[k]) {
            if (ch < '0' || ch > '9') return false;
            n = n * 10 + (ch - '0');
        }
        numbers[k] = n;
    }
    const int year = numbers[0], month = numbers[1], day = numbers[2];
    if (month < 1 || month > 12 || day < 1) return false;
    int length = 31;
    if (month == 4 || month == 6 || month == 9 || month == 11) length = 30;
    if (month == 2) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        length = leap ? 29 : 28;
    }
    return day <= length;
}

}  // namespace

// The 512-byte limit is checked on the raw bytes before decoding and is reported at offset 0.
Query parse(std::string_view text) {
    if (text.size() > maxBytes) throw Refusal("too_long", 0);
    Parser parser;
    std::size_t i = 0;
    while (i < text.size()) parser.s.push_back(UTF8::next(text, i));
    return parser.parseQuery();
}

// Returns nothing for a query made only of filters.
std::optional<std::string> Query::match() const {
    if (!expression) return std::nullopt;
    return compile(*expression);
}

// Doubles each embedded quote, so a"b becomes "a""b". The loop works byte by byte, which is sound
// for UTF-8 because no byte of a multibyte sequence equals '"'.
std::string q(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

// Positive clauses are joined with AND and negated ones with OR, then combined as one NOT. For
// example, "a b NOT c NOT d" renders as (("a" AND "b") NOT ("c" OR "d")). A single clause on
// either side is left without parentheses.
std::string renderConjunction(const Conjunction& conjunction) {
    std::vector<std::string> positive, negated;
    for (const Clause& clause : conjunction.clauses)
        (clause.negated ? negated : positive).push_back(renderAtom(clause.atom));
    const std::string p = positive.size() == 1 ? positive.front() : "(" + joined(positive, " AND ") + ")";
    if (negated.empty()) return p;
    const std::string n = negated.size() == 1 ? negated.front() : "(" + joined(negated, " OR ") + ")";
    return "(" + p + " NOT " + n + ")";
}

// A single conjunction is returned unwrapped, while several are joined with OR inside parentheses,
// so "a OR b" gives ("a" OR "b").
std::string compile(const Disjunction& disjunction) {
    if (disjunction.conjunctions.size() == 1) return renderConjunction(disjunction.conjunctions.front());
    std::vector<std::string> parts;
    for (const Conjunction& c : disjunction.conjunctions) parts.push_back(renderConjunction(c));
    return "(" + joined(parts, " OR ") + ")";
}

// kind and provider must match a set member exactly, case included. before and after must be valid
// dates. from, to and path accept any value.
void validateFilter(std::string_view field, std::string_view value, std::int64_t offset) {
    bool ok = true;
    if (field == "kind") {
        ok = sourceKinds().contains(value);
    } else if (field == "provider") {
        ok = providers().contains(value);
    } else if (field == "before" || field == "after") {
        ok = validDate(value);
    }
    if (!ok) throw Refusal("bad_filter_value", offset);
}

}  // namespace orvo::FTSGrammar
