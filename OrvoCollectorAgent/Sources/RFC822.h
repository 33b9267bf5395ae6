#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::RFC822 {

// (lower-case name, trimmed and unfolded value) in header-block order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The header block at the start of the bytes, up to the first empty line;
// lines without a colon are skipped. Accepts any bytes.
HeaderList headers(std::string_view bytes);

// The value of the first header with exactly this (lower-case) name.
std::optional<std::string> first(std::string_view name, const HeaderList& list);

// The Date header as RFC 3339 UTC text in whole seconds; absent when none of
// the accepted forms parses.
std::optional<std::string> date(const std::optional<std::string>& value);

// The addresses of a list: the text in angle brackets where there is one,
// else the whole trimmed part. Quoted commas do not split.
std::vector<std::string> addresses(const std::optional<std::string>& value);

// The text with its RFC 2047 encoded words decoded; a word that does not
// decode stays as written.
std::string decodeWords(const std::string& text);

// Trimmed of spaces, tabs and other space separators (not CR or LF).
std::string trim(std::string_view text);

}  // namespace orvo::RFC822
