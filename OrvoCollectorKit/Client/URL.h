#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// An absolute URL as libcurl's URL parser reads it. Parsing refuses relative
// references, spaces and control characters; any scheme with an authority parses
// (whether a scheme may be used is isAllowedServerURL's decision).
class URL {
public:
    static std::optional<URL> parse(std::string_view text);

    // Resolves a reference (absolute, or relative such as a bare path) against
    // this URL, as a browser would; absent when the result is no URL.
    std::optional<URL> resolve(std::string_view reference) const;

    const std::string& text() const noexcept { return text_; }         // normalised absolute text
    const std::string& scheme() const noexcept { return scheme_; }     // lower case
    const std::string& host() const noexcept { return host_; }         // IPv6 literals keep their brackets
    const std::optional<std::string>& port() const noexcept { return port_; }
    const std::string& path() const noexcept { return path_; }         // as written (percent escapes kept)
    const std::optional<std::string>& decodedPath() const noexcept { return decodedPath_; }
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }  // as written
    bool hasUserInfo() const noexcept { return hasUserInfo_; }

    friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

private:
    URL() = default;
    static std::optional<URL> fromHandle(void* handle);

    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<std::string> port_;
    std::string path_;
    std::optional<std::string> decodedPath_;  // absent when the path decodes to a NUL
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    bool hasUserInfo_ = false;
};

// Percent-encodes text as one URL path segment: everything but the unreserved
// characters (A-Z a-z 0-9 - . _ ~) is escaped, "/" included, so an identifier
// from the server or the store can never add or climb a path segment.
std::string percentEncodePathSegment(std::string_view text);

}  // namespace orvo
