#include "OrvoCollectorKit/Walk/HardExclusions.h"

#include "OrvoCollectorKit/Walk/PathNormalizer.h"

namespace orvo {

bool segmentMatches(std::string_view pattern, std::string_view segment) {
    // Most tests fail at the first byte: a pattern that starts with a literal
    // byte matches only a segment that starts with it.
    if (!pattern.empty() && pattern.front() != '*' && pattern.front() != '{' &&
        (segment.empty() || segment.front() != pattern.front()))
        return false;
    if (pattern == "{drive}") {
        if (segment.size() != 2 || segment[1] != ':') return false;
        char c = segment[0];
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    }
    if (pattern.find('*') == std::string_view::npos) return pattern == segment;

    // Greedy match that remembers only the last "*": when a later literal run
    // fails, that star takes one more character. Every literal run is a whole
    // UTF-8 sequence, so matching bytes gives the same answer as matching
    // Unicode scalars, and the cost stays O(pattern x segment).
    std::size_t p = 0, s = 0;
    std::size_t starP = std::string_view::npos, starS = 0;
    while (s < segment.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starS = s;
        } else if (p < pattern.size() && pattern[p] == segment[s]) {
            ++p;
            ++s;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            s = ++starS;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace HardExclusions {

const std::vector<ExclusionRule>& rules() {
    // Each rule names its macOS and Windows places, then its Linux ones (same
    // rule, same id; the version text does not change with them).
    static const std::vector<ExclusionRule> table = {
        {std::string(selfRule), {"~/library/application support/quintar collector", "~/appdata/local/quintar collector",
          "~/.local/share/quintar-collector"},
         {}},
        {std::string(osRule),
         {"/system", "/library", "/private", "/usr", "/bin", "/sbin", "/opt", "/cores", "/applications",
          "{drive}/windows", "{drive}/program files", "{drive}/program files (x86)", "{drive}/programdata",
          "{drive}/system volume information", "**/pagefile.sys", "**/hiberfil.sys", "**/swapfile.sys",
          "/etc", "/proc", "/sys", "/dev", "/run", "/boot", "/var", "/srv", "/snap", "/lib*"},
         {}},
        {std::string(otherUserRule),
         {"/users/*", "{drive}/users/*", "**/.trashes/*", "{drive}/$recycle.bin/*", "/home/*", "/root"},
         {"~", "/users/shared", "{drive}/users/public", "**/.trashes/{account}", "{drive}/$recycle.bin/{account}"}},
        {std::string(keychainRule),
         {"~/library/keychains", "**/*.keychain", "**/*.keychain-db", "~/appdata/roaming/microsoft/credentials",
          "~/appdata/local/microsoft/credentials", "~/appdata/roaming/microsoft/protect", "~/appdata/roaming/microsoft/crypto",
          "~/.local/share/keyrings", "~/.local/share/kwalletd", "~/.pki"},
         {}},
        {std::string(passwordManagerRule),
         {"~/library/group containers/*.com.1password", "~/library/containers/com.1password*",
          "~/library/application support/1password*", "~/library/application support/bitwarden", "~/appdata/local/1password",
          "~/appdata/roaming/bitwarden", "**/*.kdbx", "**/*.opvault", "**/*.agilekeychain", "**/login data",
          "**/login data for account", "**/logins.json", "**/key4.db", "~/.password-store", "~/.config/bitwarden",
          "~/.config/1password", "~/.config/keepassxc"},
         {}},
        {std::string(walletRule),
         {"**/wallet.dat", "~/.bitcoin", "~/.electrum", "~/.ethereum", "~/library/application support/bitcoin",
          "~/library/application support/electrum", "~/library/application support/exodus",
          "~/library/application support/ledger live", "~/appdata/roaming/bitcoin", "~/appdata/roaming/electrum",
          "~/appdata/roaming/exodus", "~/appdata/roaming/ledger live",
          "**/local extension settings/nkbihfbeogaeaoehlefnkodbefgpgknn", "~/.config/exodus", "~/.config/ledger live"},
         {}},
        {std::string(privateKeyRule), {"~/.ssh", "~/.gnupg", "~/.aws/credentials", "**/*.p12", "**/*.pfx", "**/*.ppk", "**/*.jks"}, {}},
    };
    return table;
}

const std::vector<std::string>& sensitiveFileGlobs() {
    static const std::vector<std::string> globs = {"*.keychain", "*.keychain-db", "*.kdbx", "*.opvault", "*.agilekeychain",
                                                   "*.p12", "*.pfx", "*.ppk", "*.jks"};
    return globs;
}

bool isSensitiveFileName(std::string_view name) {
    const std::string folded = PathNormalizer::foldText(name, true);
    for (const std::string& glob : sensitiveFileGlobs()) {
        if (segmentMatches(glob, folded)) return true;
    }
    return false;
}

namespace {

bool isLabelByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// privateKeyHeaderPattern, matched by hand: after "-----BEGIN " the longest
// run of label bytes must end in "PRIVATE KEY" or "PRIVATE KEY BLOCK" (both
// made of label bytes, so no shorter run can end there) and be followed by
// five hyphens. Bytes are compared as ISO 8859-1 characters, so any input is
// searchable.
bool hasPrivateKeyBoundary(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view dashes = "-----";
    std::size_t at = 0;
    while ((at = text.find(begin, at)) != std::string_view::npos) {
        std::size_t runStart = at + begin.size();
        std::size_t runEnd = runStart;
        while (runEnd < text.size() && isLabelByte(text[runEnd])) ++runEnd;
        std::string_view run = text.substr(runStart, runEnd - runStart);
        if ((endsWith(run, "PRIVATE KEY") || endsWith(run, "PRIVATE KEY BLOCK")) &&
            text.substr(runEnd, dashes.size()) == dashes) {
            return true;
        }
        at += 1;
    }
    return false;
}

bool hasPuttyHeader(std::string_view text) {
    std::size_t at = 0;
    while ((at = text.find(puttyKeyFilePrefix, at)) != std::string_view::npos) {
        if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') return true;
        at += 1;
    }
    return false;
}

}  // namespace

bool looksLikePrivateKey(std::string_view leading) {
    std::string_view text = leading.substr(0, sniffLength);
    return hasPrivateKeyBoundary(text) || hasPuttyHeader(text);
}

bool looksLikePrivateKey(const Bytes& leading) {
    return looksLikePrivateKey(std::string_view(reinterpret_cast<const char*>(leading.data()), leading.size()));
}

}  // namespace HardExclusions

}  // namespace orvo
