#include "OrvoCollectorKit/Client/EnrollmentLink.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string_view>

#include "OrvoCollectorKit/Client/CollectorClientError.h"
#include "OrvoCollectorKit/Client/URL.h"

namespace orvo {
namespace {

// Unicode white space and line breaks (U+0020, tabs, CR, LF, U+0085, U+00A0,
// U+2028, ...), like the platform's whitespace-and-newlines set.
bool isSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string_view trim(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(p, next, length, c);
        if (!isSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(p, start, previous, c);
        if (!isSpace(c)) break;
        end = previous;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool isTokenCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

namespace EnrollmentLink {

SecretText parse(const SecretText& link) {
    const auto refuse = [] { return CollectorClientError::invalidEnrollmentLink(); };
    const std::string_view text = trim(link.reveal());

    // Only the part before the fragment goes through the URL parser, which keeps
    // plain copies of what it reads; the token is read from the link itself.
    const auto hash = text.find('#');
    if (hash == std::string_view::npos) throw refuse();
    const std::string_view beforeFragment = text.substr(0, hash);
    const std::string_view fragment = text.substr(hash + 1);

    const auto url = URL::parse(beforeFragment);
    if (!url) throw refuse();
    if (url->scheme() != "https") throw refuse();
    if (url->host().empty()) throw refuse();
    if (url->decodedPath() != "/collect") throw refuse();
    // A "?" before the fragment starts a query, even an empty one.
    if (url->query() || beforeFragment.find('?') != std::string_view::npos) throw refuse();

    constexpr std::string_view prefix = "t=xzr_";
    if (fragment.substr(0, prefix.size()) != prefix) throw refuse();
    const std::string_view token = fragment.substr(2);
    if (token.size() < 5) throw refuse();
    for (char c : token)
        if (!isTokenCharacter(c)) throw refuse();
    return SecretText(token.data(), token.size());
}

}  // namespace EnrollmentLink
}  // namespace orvo
