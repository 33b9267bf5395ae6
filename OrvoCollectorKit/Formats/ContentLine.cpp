/*
 * Turns values into iCalendar and vCard content-line text and reads such lines back. Writers pass
 * each value through escapeText, quoteParameter or verbatim, then hand the whole line to fold,
 * which cuts it into physical lines of at most 75 octets; refold runs unfold and then fold to
 * rewrite text another writer made. On the reading side, unfold joins continuations into logical
 * lines and split cuts one line into name, parameters and value, which Parts::parameter searches
 * from the end. Labels lose their markers and are lower-cased in ICU's root locale before
 * typeValues maps them to TYPE values.
 */
#include "OrvoCollectorKit/Formats/ContentLine.h"

#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include "OrvoCollectorKit/Formats/UnicodeText.h"

namespace orvo::ContentLine {

namespace {

// Markers around a built-in label; unwrapped strips them only when both are present.
constexpr std::string_view wrapOpen = "_$!<";
constexpr std::string_view wrapClose = ">!$_";
// Octets per physical line with CR LF not counted; a continuation's leading space counts.
constexpr std::size_t maxLineOctets = 75;

// Scalars that some readers take as the end of a line besides CR and LF.
bool isUnicodeLineSeparator(UChar32 c) { return c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isDroppedControl(UChar32 c) { return c < 0x20 || c == 0x7F || isUnicodeLineSeparator(c); }

// The size check keeps the markers from overlapping: "_$!<Home>!$_" gives "Home", and "_$!<>!$_"
// gives the empty string.
std::string unwrapped(const std::string& label) {
    if (label.size() >= wrapOpen.size() + wrapClose.size() && label.starts_with(wrapOpen) &&
        label.ends_with(wrapClose)) {
        return label.substr(wrapOpen.size(), label.size() - wrapOpen.size() - wrapClose.size());
    }
    return label;
}

// The root locale keeps the result the same whatever the process's locale is, and non-ASCII
// letters are lowered too.
std::string lowerCased(const std::string& text) {
    icu::UnicodeString u = UnicodeText::toUnicode(text);
    u.toLower(icu::Locale::getRoot());
    return UnicodeText::toUTF8(u);
}

}  // namespace

std::string escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Set after each CR so that the LF of a CR LF pair adds nothing: "a\r\nb" gives one "\n"
    // escape, while "a\n\nb" gives two.
    bool afterCR = false;
    UnicodeText::forEachScalar(text, [&](UChar32 c) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case ',': out += "\\,"; break;
            case ';': out += "\\;"; break;
            case '\r': out += "\\n"; break;
            case '\n':
                if (!afterCR) out += "\\n";
                break;
            default:
                // Other C0 controls and DEL reach neither branch and are dropped.
                if (isUnicodeLineSeparator(c)) {
                    out += "\\n";
                } else if (c >= 0x20 && c != 0x7F) {
                    UnicodeText::appendScalar(out, c);
                }
                break;
        }
        afterCR = (c == '\r');
    });
    return out;
}

std::string quoteParameter(std::string_view value) {
    std::string cleaned;
    cleaned.reserve(value.size());
    bool needsQuotes = false;
    // The test looks at every scalar: a delimiter followed by a combining mark
    // is still a delimiter to a reader, so it must be inside the quotes.
    UnicodeText::forEachScalar(value, [&](UChar32 c) {
        // The quoting test runs only on scalars that are kept, so a dropped control never forces
        // quotes.
        if (isDroppedControl(c) || c == '"') return;
        if (c == ':' || c == ';' || c == ',') needsQuotes = true;
        UnicodeText::appendScalar(cleaned, c);
    });
    // For example "home" is returned as it is, and "a,b" becomes "\"a,b\"".
    if (!needsQuotes) return cleaned;
    return "\"" + cleaned + "\"";
}

std::string verbatim(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    UnicodeText::forEachScalar(value, [&](UChar32 c) {
        if (!isDroppedControl(c)) UnicodeText::appendScalar(out, c);
    });
    return out;
}

std::string fold(std::string_view line) {
    std::string out;
    // Roughly three extra octets (CR LF and a space) per 72 input octets, plus the final CR LF;
    // only a capacity hint.
    out.reserve(line.size() + line.size() / 72 * 3 + 2);
    std::size_t count = 0;
    UnicodeText::forEachScalar(line, [&](UChar32 c) {
        if (c == '\r' || c == '\n' || isUnicodeLineSeparator(c)) return;
        const std::size_t n = static_cast<std::size_t>(U8_LENGTH(c));
        // For example, with 74 octets on the line and a three-octet scalar next, 74+3 > 75, so the
        // break comes before the scalar and the new line counts 1+3=4.
        if (count + n > maxLineOctets) {
            out += "\r\n ";
            count = 1;
        }
        UnicodeText::appendScalar(out, c);
        count += n;
    });
    out += "\r\n";
    return out;
}

std::string refold(std::string_view text) {
    std::string out;
    for (const std::string& line : unfold(text)) out += fold(line);
    return out;
}

std::vector<std::string> unfold(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(at, end - at);
        // Empty pieces never reach out, so a continuation after an empty line joins the line
        // before the empty one.
        if (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t') && !out.empty()) {
            out.back() += piece.substr(1);
        } else if (!piece.empty()) {
            out.emplace_back(piece);
        }
        at = end;
        // CR then LF is one line end; LF then CR is two, and the second yields an empty piece that
        // is skipped.
        if (at < text.size() && text[at] == '\r') ++at;
        if (at < text.size() && text[at] == '\n') ++at;
    }
    return out;
}

namespace {

bool isName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

// Only ASCII letters fold; every other byte must match exactly.
bool sameName(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// Walks from the back, so a parameter given twice yields its last value.
std::optional<std::string> Parts::parameter(std::string_view wanted) const {
    for (auto it = parameters.rbegin(); it != parameters.rend(); ++it)
        if (sameName(it->first, wanted)) return it->second;
    return std::nullopt;
}

// Quote characters are kept in the parts. For example, DTSTART;TZID="A:B":2020 gives the name
// DTSTART, the parameter TZID with the value "A:B" in its quotes, and the value 2020.
Parts split(std::string_view line) {
    Parts out;
    std::vector<std::string> parts(1);
    bool quoted = false;
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') quoted = !quoted;
        if (!quoted && c == ':') break;
        if (!quoted && c == ';') {
            parts.emplace_back();
            continue;
        }
        parts.back() += c;
    }
    // Without an unquoted ":" the line is not well formed and value stays empty, though name and
    // parameters are still filled.
    const bool ended = i < line.size();
    out.wellFormed = ended && isName(parts.front());
    out.name = std::move(parts.front());
    for (std::size_t p = 1; p < parts.size(); ++p) {
        const std::size_t equals = parts[p].find('=');
        if (equals == std::string::npos) {
            out.wellFormed = false;
            continue;
        }
        if (!isName(std::string_view(parts[p]).substr(0, equals))) out.wellFormed = false;
        // A parameter with a bad name is still stored, so callers must check wellFormed.
        out.parameters.emplace_back(parts[p].substr(0, equals), parts[p].substr(equals + 1));
    }
    if (ended) out.value = line.substr(i + 1);
    return out;
}

// Only one pair of quotes at both ends is removed; a lone "\"" is returned as it is.
std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

std::optional<std::string> unwrapLabel(const std::optional<std::string>& label) {
    if (!label || label->empty()) return std::nullopt;
    return unwrapped(*label);
}

std::optional<std::vector<std::string>> typeValues(const std::optional<std::string>& label, bool isPhone) {
    using List = std::vector<std::string>;
    // No label gives an empty list, meaning no TYPE parameter, rather than none.
    if (!label || label->empty()) return List{};
    // Labels match after unwrapping and lower-casing, so "_$!<Mobile>!$_" and "mobile" map alike.
    const std::string key = lowerCased(unwrapped(*label));
    if (key == "home") return List{"home"};
    if (key == "work") return List{"work"};
    if (key == "other") return List{};
    // Phone-only labels give none for other kinds of item, so they read as custom labels there.
    if (key == "mobile" || key == "iphone" || key == "cell") {
        if (isPhone) return List{"cell"};
        return std::nullopt;
    }
    if (key == "main") {
        if (isPhone) return List{"voice"};
        return std::nullopt;
    }
    if (key == "homefax" || key == "home fax") {
        if (isPhone) return List{"home", "fax"};
        return std::nullopt;
    }
    if (key == "workfax" || key == "work fax") {
        if (isPhone) return List{"work", "fax"};
        return std::nullopt;
    }
    if (key == "otherfax" || key == "other fax") {
        if (isPhone) return List{"fax"};
        return std::nullopt;
    }
    if (key == "pager") {
        if (isPhone) return List{"pager"};
        return std::nullopt;
    }
    // The reverse of the phone labels: home for non-phone items, none for phones.
    if (key == "homepage") {
        if (isPhone) return std::nullopt;
        return List{"home"};
    }
    return std::nullopt;
}

}  // namespace orvo::ContentLine
