/*
 * Wraps libcurl's URL API: parse and resolve each load text into a fresh handle, and fromHandle
 * copies its parts into a URL. The unique_ptr deleter frees the handle on every return path. Text
 * holding a NUL is refused before curl sees it, because curl reads C strings and would stop at the
 * NUL.
 */
#include "OrvoCollectorKit/Client/URL.h"

#include <curl/curl.h>

#include <memory>

namespace orvo {
namespace {

struct HandleDeleter {
    void operator()(CURLU* h) const noexcept { curl_url_cleanup(h); }
};
using Handle = std::unique_ptr<CURLU, HandleDeleter>;

// Any scheme parses (the URL rule decides which may be used); the rest is curl's
// own RFC 3986 reading, which refuses spaces, control characters and relative text.
constexpr unsigned int parseFlags = CURLU_NON_SUPPORT_SCHEME;

// A part counts only when curl reports success with a value; the curl-allocated text is copied and
// then freed, and a missing port, query or fragment comes back absent.
std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned int flags = 0) {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
}

bool hasNUL(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

std::optional<URL> URL::fromHandle(void* raw) {
    auto* h = static_cast<CURLU*>(raw);
    URL url;
    auto text = part(h, CURLUPART_URL);
    auto scheme = part(h, CURLUPART_SCHEME);
    auto host = part(h, CURLUPART_HOST);
    // Text, scheme and host are required; lacking any of them there is no URL.
    if (!text || !scheme || !host) return std::nullopt;
    url.text_ = *text;
    url.scheme_ = *scheme;
    // ASCII lower-casing, independent of locale, so scheme tests such as "https" match "HTTPS".
    for (char& c : url.scheme_) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    url.host_ = *host;
    url.port_ = part(h, CURLUPART_PORT);
    url.path_ = part(h, CURLUPART_PATH).value_or("/");
    auto decoded = part(h, CURLUPART_PATH, CURLU_URLDECODE);
    // A path such as "/a%00b" decodes to a NUL byte and so gets no decoded form.
    if (decoded && !hasNUL(*decoded)) url.decodedPath_ = decoded;
    url.query_ = part(h, CURLUPART_QUERY);
    url.fragment_ = part(h, CURLUPART_FRAGMENT);
    url.hasUserInfo_ = part(h, CURLUPART_USER).has_value() || part(h, CURLUPART_PASSWORD).has_value();
    return url;
}

std::optional<URL> URL::parse(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    Handle h(curl_url());
    if (!h) return std::nullopt;
    const std::string owned(text);
    // curl needs a NUL-terminated string, so the view is copied first.
    if (curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), parseFlags) != CURLUE_OK) return std::nullopt;
    return fromHandle(h.get());
}

std::optional<URL> URL::resolve(std::string_view reference) const {
    if (reference.find('\0') != std::string_view::npos) return std::nullopt;
    Handle h(curl_url());
    if (!h) return std::nullopt;
    // The base is loaded from its normalised text so the reference resolves against exactly this
    // URL.
    if (curl_url_set(h.get(), CURLUPART_URL, text_.c_str(), parseFlags) != CURLUE_OK) return std::nullopt;
    // With a URL already in the handle, curl resolves a relative reference against it.
    const std::string owned(reference);
    if (curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), parseFlags) != CURLUE_OK) return std::nullopt;
    return fromHandle(h.get());
}

std::string percentEncodePathSegment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works byte by byte, so each byte of a multi-byte UTF-8 character is escaped alone: "é"
    // becomes "%C3%A9".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High nibble then low nibble in upper-case hex: a space (0x20) becomes "%20" and "/"
            // becomes "%2F".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    // "." and ".." are path steps, not names: escape their dots so the segment stays a name.
    if (out == "." || out == "..") {
        std::string escaped;
        for (std::size_t i = 0; i < out.size(); ++i) escaped += "%2E";
        return escaped;
    }
    return out;
}

}  // namespace orvo
