#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorKit/Wire/Bytes.h"

namespace orvo {

// One built-in rule: the paths it covers and the paths inside them it leaves
// alone, in the pattern language of ExclusionMatcher ("~", "{account}",
// "{drive}", "*" within a segment, "**" as a whole segment, leading "/").
struct ExclusionRule {
    std::string id;
    std::vector<std::string> patterns;
    std::vector<std::string> exceptions;

    friend bool operator==(const ExclusionRule&, const ExclusionRule&) = default;
};

// Whether one pattern segment matches one path segment: "{drive}" matches a
// drive designator ("c:"), "*" any run of characters within the segment,
// anything else only itself. Runs in O(pattern x segment) whatever the
// pattern, so server-given patterns cannot make it backtrack exponentially.
bool segmentMatches(std::string_view pattern, std::string_view segment);

// The built-in rules that no scope can lift, and the two checks that go with
// them: sensitive file names anywhere and a sniff for private-key headers.
namespace HardExclusions {

inline constexpr std::string_view version = "quintar-exclusions/1";

// Rule ids, in the order the matcher tries them.
inline constexpr std::string_view selfRule = "X-SELF";
inline constexpr std::string_view osRule = "X-OS";
inline constexpr std::string_view otherUserRule = "X-OTHERUSER";
inline constexpr std::string_view keychainRule = "X-KEYCHAIN";
inline constexpr std::string_view passwordManagerRule = "X-PWMGR";
inline constexpr std::string_view walletRule = "X-WALLET";
inline constexpr std::string_view privateKeyRule = "X-PRIVKEY";
// Reported for a path that cannot be normalised (and is therefore excluded).
inline constexpr std::string_view normalizeRule = "X-NORMALIZE";

inline constexpr std::size_t sniffLength = 4096;
// PEM begin boundary of any private key (RFC 7468), and the OpenPGP armour of
// a private-key block. Matched case-sensitively.
inline constexpr std::string_view privateKeyHeaderPattern = "-----BEGIN [A-Z0-9 ]*PRIVATE KEY( BLOCK)?-----";
// First line of a PuTTY private-key file, up to the hyphen before its version.
inline constexpr std::string_view puttyKeyFilePrefix = "PuTTY-User-Key-File-";

// The seven rules, built once and shared.
const std::vector<ExclusionRule>& rules();
const std::vector<std::string>& sensitiveFileGlobs();

bool isSensitiveFileName(std::string_view name);
// Looks at the first sniffLength bytes only.
bool looksLikePrivateKey(const Bytes& leading);
bool looksLikePrivateKey(std::string_view leading);

}  // namespace HardExclusions

}  // namespace orvo
