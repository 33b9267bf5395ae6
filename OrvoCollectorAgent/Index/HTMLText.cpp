/*
 * Turns HTML into trimmed text lines in two passes over the input decoded to code points. The
 * first pass drops tags and script or style content, writes a newline for each block tag and
 * resolves character references through the helpers here. The second pass splits on newlines,
 * trims each line and joins the non-empty ones. The two tables are read-only and built once, on
 * first use.
 */
#include "OrvoCollectorAgent/Index/HTMLText.h"

#include <unicode/uchar.h>

#include <optional>
#include <vector>

#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::HTMLText {

const std::map<std::string, std::string, std::less<>>& entities() {
    // Keys must stay lower-case: namedEntity lower-cases the reference before the lookup, so
    // "&AMP;" and "&amp;" both give "&".
    static const std::map<std::string, std::string, std::less<>> table{
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
    return table;
}

const std::set<std::string, std::less<>>& blockTags() {
    static const std::set<std::string, std::less<>> tags{"p",  "div", "br", "li", "tr",    "h1", "h2",        "h3",
                                                         "h4", "h5",  "h6", "table", "ul", "ol", "blockquote"};
    return tags;
}

namespace {

bool isBlockTag(std::string_view name) { return blockTags().contains(name); }

std::optional<std::u32string> namedEntity(const std::u32string& name) {
    std::string lower;
    for (char32_t c : name) UTF8::append(lower, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    const auto found = entities().find(lower);
    if (found == entities().end()) return std::nullopt;
    std::u32string replacement;
    for (std::size_t i = 0; i < found->second.size();) replacement.push_back(UTF8::next(found->second, i));
    return replacement;
}

std::optional<char32_t> numericEntity(std::u32string_view body) {
    unsigned base = 10;
    // A leading x or X selects hex, so "x41" and "65" both give U+0041. A '+' after it is skipped,
    // and a body left empty, such as in "&#x;", resolves to nothing.
    if (!body.empty() && (body[0] == U'x' || body[0] == U'X')) {
        base = 16;
        body.remove_prefix(1);
    }
    if (!body.empty() && body[0] == U'+') body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char32_t c : body) {
        unsigned digit;
        if (c >= U'0' && c <= U'9') digit = c - U'0';
        else if (base == 16 && c >= U'a' && c <= U'f') digit = c - U'a' + 10;
        else if (base == 16 && c >= U'A' && c <= U'F') digit = c - U'A' + 10;
        else return std::nullopt;
        value = value * base + digit;
        // Checked after each digit, before the next multiply, so the running value stays below
        // 2^36 and a long run of digits is rejected rather than wrapping.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    // Code points above U+10FFFF and surrogates are not scalar values, so such references stay as
    // literal text.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(value);
}

bool isInlineSpace(char32_t c) {
    // Newline is not included, so trimming never joins lines. Space separators include U+0020 and
    // no-break space.
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

}  // namespace

std::string strip(std::string_view html) {
    std::u32string s;
    s.reserve(html.size());
    for (std::size_t i = 0; i < html.size();) s.push_back(UTF8::next(html, i));

    std::u32string out;
    out.reserve(s.size());
    std::optional<std::string> skipping;
    std::size_t nextGt = 0;  // the first ">" at or after the last search; s.size() when there is none
    bool gtKnown = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = s[i];
        if (c == U'<') {
            // The position of the next '>' is reused for every '<' before it, so text with many
            // '<' and no '>' is scanned once. In "a<b<c", the first search reaches the end and the
            // second '<' reuses it.
            if (!gtKnown || nextGt <= i) {
                nextGt = i + 1;
                while (nextGt < s.size() && s[nextGt] != U'>') ++nextGt;
                gtKnown = true;
            }
            // A '<' with no later '>' is not a tag and is copied as text.
            if (nextGt < s.size()) {
                std::size_t k = i + 1;
                const bool closing = k < nextGt && s[k] == U'/';
                while (k < nextGt && s[k] == U'/') ++k;
                std::string name;
                while (k < nextGt && u_isalnum(static_cast<UChar32>(s[k]))) {
                    UTF8::append(name, static_cast<char32_t>(u_tolower(static_cast<UChar32>(s[k]))));
                    ++k;
                }
                // Inside script or style, only the matching closing tag matters, and block tags
                // add no newline.
                if (!skipping) {
                    if (!closing && (name == "script" || name == "style")) {
                        skipping = name;
                    } else if (isBlockTag(name)) {
                        out.push_back(U'\n');
                    }
                } else if (closing && name == *skipping) {
                    skipping.reset();
                }
                i = nextGt + 1;
                continue;
            }
        }
        if (skipping) {
            ++i;
            continue;
        }
        if (c == U'&') {
            std::size_t semicolon = std::u32string::npos;
            // The ';' must come within nine code points of the '&'. This bounds the work per '&'
            // and admits references of up to eight characters.
            for (std::size_t k = i + 1; k < s.size() && k < i + 10; ++k)
                if (s[k] == U';') {
                    semicolon = k;
                    break;
                }
            if (semicolon != std::u32string::npos) {
                const std::u32string ref = s.substr(i + 1, semicolon - i - 1);
                std::optional<std::u32string> r;
                if (!ref.empty() && ref[0] == U'#') {
                    if (const auto scalar = numericEntity(std::u32string_view(ref).substr(1)))
                        r = std::u32string(1, *scalar);
                } else {
                    r = namedEntity(ref);
                }
                // An unknown or malformed reference leaves the '&' to be copied as text, and
                // scanning resumes at the next code point.
                if (r) {
                    out += *r;
                    i = semicolon + 1;
                    continue;
                }
            }
        }
        out.push_back(c);
        ++i;
    }

    std::string result;
    std::size_t start = 0;
    // The <= also visits the segment after the last newline. For example, "<p> a </p>" gives "\n a
    // \n", whose segments "", " a " and "" yield only "a".
    while (start <= out.size()) {
        std::size_t end = out.find(U'\n', start);
        if (end == std::u32string::npos) end = out.size();
        std::size_t a = start, b = end;
        while (a < b && isInlineSpace(out[a])) ++a;
        while (b > a && isInlineSpace(out[b - 1])) --b;
        if (a < b) {
            if (!result.empty()) result.push_back('\n');
            for (std::size_t k = a; k < b; ++k) UTF8::append(result, out[k]);
        }
        start = end + 1;
    }
    return result;
}

}  // namespace orvo::HTMLText
