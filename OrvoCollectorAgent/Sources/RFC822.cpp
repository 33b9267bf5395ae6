/*
 * Parses mail headers with ICU. It splits a header block into lower-cased name/value pairs with
 * folded lines joined, finds the first value for a name, converts a Date value to RFC 3339 text,
 * splits an address list into bare addresses and decodes RFC 2047 encoded words. Text passes
 * through ICU UnicodeString for case mapping, regular expressions and date parsing, and comes back
 * as UTF-8. The functions are free and keep no state between calls.
 */
#include "OrvoCollectorAgent/Sources/RFC822.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

#include "OrvoCollectorKit/Wire/Base64URL.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo::RFC822 {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isWhiteSpace(char32_t c) {
    // Tab and Unicode space separators count as white space; CR and LF do not, because they are
    // not space separators.
    return c == '\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Unicode's default lower-case mapping, as for any other text: a header
// name or charset is not always plain ASCII.
std::string lowerCased(std::string_view text) {
    icu::UnicodeString u = unicode(text);
    // The root locale gives the language-neutral mapping, independent of the user's locale.
    u.toLower(icu::Locale::getRoot());
    return utf8(u);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> decodePayload(const std::string& charset, char encoding, const std::string& payload) {
    std::string bytes;
    if (encoding == 'B') {
        const auto decoded = Base64::decode(payload);
        // A payload that fails to decode makes the whole word undecodable, so the caller keeps the
        // word's raw text.
        if (!decoded) return std::nullopt;
        bytes.assign(decoded->begin(), decoded->end());
    } else {
        for (std::size_t i = 0; i < payload.size(); ++i) {
            const char c = payload[i];
            // In Q encoding '_' stands for a space and "=XY" for the byte with hex value XY. An
            // '=' without two hex digits after it is kept as is, so "caf=C3=A9" gives the bytes c,
            // a, f, 0xC3, 0xA9.
            if (c == '_') {
                bytes.push_back(' ');
            } else if (c == '=' && i + 2 < payload.size() && hexDigit(payload[i + 1]) >= 0 &&
                       hexDigit(payload[i + 2]) >= 0) {
                bytes.push_back(static_cast<char>(hexDigit(payload[i + 1]) * 16 + hexDigit(payload[i + 2])));
                i += 2;
            } else {
                bytes.push_back(c);
            }
        }
    }
    // For Latin-1 each byte becomes the code point of the same value, appended as UTF-8, so 0xE9
    // becomes "é". Every other charset name is treated as UTF-8 and fails when its bytes are not
    // valid UTF-8.
    if (charset == "iso-8859-1" || charset == "latin1") {
        std::string text;
        for (const char b : bytes) UTF8::append(text, static_cast<unsigned char>(b));
        return text;
    }
    if (!UTF8::isValid(bytes)) return std::nullopt;
    return bytes;
}

}  // namespace

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Steps one code point at a time. begin ends at the start of the first non-white code point,
    // or at the end of the text when it is all white space.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (!isWhiteSpace(UTF8::next(text, i))) {
            begin = at;
            break;
        }
        begin = i;
    }
    if (begin >= text.size()) return {};
    for (std::size_t i = begin; i < text.size();) {
        // end moves to just past each non-white code point, so the last such code point sets the
        // cut.
        if (!isWhiteSpace(UTF8::next(text, i))) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

HeaderList headers(std::string_view bytes) {
    // Invalid UTF-8 is replaced first, so the line splitting and ICU calls below always see valid
    // text.
    const std::string text = UTF8::lossy(bytes);
    HeaderList list;
    std::size_t start = 0;
    // With "<=", text that ends in a newline still gets one more pass, whose empty line then ends
    // the loop.
    while (start <= text.size()) {
        std::size_t lineEnd = text.find('\n', start);
        const bool last = lineEnd == std::string::npos;
        if (last) lineEnd = text.size();
        std::string_view line(text.data() + start, lineEnd - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first empty line ends the header block; nothing after it is read.
        if (line.empty()) break;
        // A folded line is joined to the previous value with one space. A line starting with white
        // space before any header falls through and is treated like an ordinary line.
        if ((line.front() == ' ' || line.front() == '\t') && !list.empty()) {
            list.back().second += ' ';
            list.back().second += trim(line);
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            list.emplace_back(lowerCased(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        }
        if (last) break;
        start = lineEnd + 1;
    }
    return list;
}

std::optional<std::string> first(std::string_view name, const HeaderList& list) {
    // The name must be passed lower-cased to match; with duplicate headers, the first one wins.
    for (const auto& [key, value] : list)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<std::string> date(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    icu::UnicodeString text = unicode(*value);
    {
        UErrorCode s = U_ZERO_ERROR;
        // Strips one trailing parenthesised comment, with the white space around it, because none
        // of the patterns would accept it.
        icu::RegexMatcher matcher(u"\\s*\\([^)]*\\)\\s*$", text, 0, s);
        if (U_SUCCESS(s)) {
            icu::UnicodeString replaced = matcher.replaceFirst(u"", s);
            if (U_SUCCESS(s)) text = replaced;
        }
    }
    // Tried in order; the first pattern that consumes the whole text wins.
    static constexpr const char16_t* patterns[] = {
        u"EEE, dd MMM yyyy HH:mm:ss Z",
        u"dd MMM yyyy HH:mm:ss Z",
        u"EEE, dd MMM yyyy HH:mm Z",
        u"EEE, d MMM yyyy HH:mm:ss Z",
    };
    // en_US_POSIX fixes English day and month names whatever the user's locale is.
    const icu::Locale posix("en_US_POSIX");
    for (const char16_t* pattern : patterns) {
        UErrorCode s = U_ZERO_ERROR;
        icu::SimpleDateFormat format(icu::UnicodeString(pattern), posix, s);
        if (U_FAILURE(s)) continue;
        // UTC is only the fallback zone; the Z field in the text still supplies the offset.
        format.adoptTimeZone(icu::TimeZone::createTimeZone(u"UTC"));
        icu::ParsePosition position(0);
        const UDate when = format.parse(text, position);
        // A partial parse is rejected: the pattern must consume every character.
        if (position.getErrorIndex() >= 0 || position.getIndex() != text.length()) continue;
        // UDate counts milliseconds since the epoch; floor drops the fraction toward the earlier
        // second, negative values included.
        const double seconds = std::floor(when / 1000.0);
        return RFC3339::format(static_cast<std::int64_t>(seconds), 0);
    }
    return std::nullopt;
}

std::vector<std::string> addresses(const std::optional<std::string>& value) {
    std::vector<std::string> result;
    if (!value || value->empty()) return result;
    // Starts with one empty part. A comma inside quotes or angle brackets does not split, so `"X,
    // Y" <a@b>, c@d` gives two parts.
    std::vector<std::string> parts(1);
    bool quoted = false;
    bool angled = false;
    for (const char c : *value) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '<') {
            angled = true;
        } else if (!quoted && c == '>') {
            angled = false;
        } else if (c == ',' && !quoted && !angled) {
            parts.emplace_back();
            continue;
        }
        // Quote marks and brackets are kept in the part, so the extraction below can still find
        // the brackets.
        parts.back() += c;
    }
    for (const std::string& raw : parts) {
        const std::string part = trim(raw);
        // The last bracket pair is used and the display name is dropped. A part without brackets
        // is kept whole once trimmed, and empty parts such as those from ",," are skipped.
        const std::size_t open = part.rfind('<');
        const std::size_t close = part.rfind('>');
        if (open != std::string::npos && close != std::string::npos && close > open) {
            result.push_back(part.substr(open + 1, close - open - 1));
        } else if (!part.empty()) {
            result.push_back(part);
        }
    }
    return result;
}

std::string decodeWords(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = unicode(text);
    // The groups are the charset, the encoding letter and the payload, which cannot contain '?'.
    icu::RegexMatcher matcher(u"=\\?([^?]+)\\?([BbQq])\\?([^?]*)\\?=", input, 0, status);
    if (U_FAILURE(status)) return text;
    std::string result;
    std::int32_t position = 0;
    bool matched = false;
    while (matcher.find(status) && U_SUCCESS(status)) {
        const std::int32_t start = matcher.start(status);
        const std::int32_t end = matcher.end(status);
        const std::string gap = utf8(input.tempSubStringBetween(position, start));
        // White space between two adjacent encoded words is dropped, while text before the first
        // word and non-blank gaps are kept, so "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab".
        if (!matched || !trim(gap).empty()) result += gap;
        matched = true;
        const std::string charset = lowerCased(utf8(matcher.group(1, status)));
        const std::string letter = utf8(matcher.group(2, status));
        // The pattern admits only B or Q, so any letter that is not B or b means Q.
        const char encoding = letter == "b" || letter == "B" ? 'B' : 'Q';
        const std::string payload = utf8(matcher.group(3, status));
        if (const auto decoded = decodePayload(charset, encoding, payload)) {
            result += *decoded;
        } else {
            // An undecodable word is copied through exactly as written.
            result += utf8(input.tempSubStringBetween(start, end));
        }
        position = end;
    }
    if (!matched) return text;
    // The text after the last encoded word is appended unchanged.
    result += utf8(input.tempSubString(position));
    return result;
}

}  // namespace orvo::RFC822
