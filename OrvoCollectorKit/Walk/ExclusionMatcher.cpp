#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <utility>

#include "OrvoCollectorKit/Walk/PathNormalizer.h"

namespace orvo {

namespace {

// Expands "~" and "{account}"; nothing when a placeholder cannot be filled.
std::optional<std::string> expand(const std::string& pattern, const std::optional<std::string>& normalizedHome,
                                  const std::optional<std::string>& account) {
    std::string text = pattern;
    if (text == "~" || text.rfind("~/", 0) == 0) {
        if (!normalizedHome) return std::nullopt;
        text = *normalizedHome + text.substr(1);
    }
    constexpr std::string_view placeholder = "{account}";
    if (text.find(placeholder) != std::string::npos) {
        if (!account || account->empty()) return std::nullopt;
        std::string out;
        std::size_t at = 0, found;
        while ((found = text.find(placeholder, at)) != std::string::npos) {
            out.append(text, at, found - at);
            out += *account;
            at = found + placeholder.size();
        }
        out.append(text, at, std::string::npos);
        text = std::move(out);
    }
    return text;
}

std::vector<ExclusionMatcher::Segments> compileAll(const std::vector<std::string>& patterns,
                                                   const std::optional<std::string>& normalizedHome,
                                                   const std::optional<std::string>& account) {
    std::vector<ExclusionMatcher::Segments> out;
    for (const std::string& pattern : patterns) {
        if (auto expanded = expand(pattern, normalizedHome, account)) {
            ExclusionMatcher::Segments segments = ExclusionMatcher::split(*expanded);
            segments.emplace_back("**");  // covers the named entry and everything below it
            out.push_back(std::move(segments));
        }
    }
    return out;
}

// Whether pattern[i...] matches path[j...] to the end of both; the path's
// segments may be texts or views.
template <class PathSegments>
bool globMatchSegments(const ExclusionMatcher::Segments& pattern, std::size_t i, const PathSegments& path,
                       std::size_t j) {
    if (i > pattern.size() || j > path.size()) return false;
    // Walk without branching while no "**" is met (the usual case).
    while (i < pattern.size() && pattern[i] != "**") {
        if (j == path.size() || !segmentMatches(pattern[i], path[j])) return false;
        ++i;
        ++j;
    }
    if (i == pattern.size()) return j == path.size();
    bool onlyStars = true;
    for (std::size_t k = i; k < pattern.size(); ++k) onlyStars = onlyStars && pattern[k] == "**";
    if (onlyStars) return true;

    // "**", then literal segments, then "**" (such as "**/wallet.dat" and
    // everything below it): the literals must match one run of consecutive
    // segments anywhere in the rest of the path.
    if (pattern.back() == "**") {
        bool innerStars = false;
        for (std::size_t k = i + 1; k + 1 < pattern.size(); ++k) innerStars = innerStars || pattern[k] == "**";
        if (!innerStars) {
            const std::size_t literals = pattern.size() - i - 2;
            for (std::size_t start = j; start + literals <= path.size(); ++start) {
                std::size_t m = 0;
                while (m < literals && segmentMatches(pattern[i + 1 + m], path[start + m])) ++m;
                if (m == literals) return true;
            }
            return false;
        }
    }

    // From here on: a table over (pattern index, path index), filled from the
    // ends backwards, so every pair is decided once. Small tables (every
    // hard rule against an ordinary path) live on the stack.
    const std::size_t np = pattern.size(), ns = path.size();
    const std::size_t width = ns + 1;
    const std::size_t cells = (np + 1) * width;
    std::array<char, 512> small;
    std::vector<char> large;
    char* table = small.data();
    if (cells > small.size()) {
        large.resize(cells);
        table = large.data();
    }
    std::fill(table, table + cells, char{0});
    auto at = [&](std::size_t a, std::size_t b) -> char& { return table[a * width + b]; };
    at(np, ns) = 1;
    for (std::size_t a = np; a-- > i;) {
        for (std::size_t b = ns + 1; b-- > j;) {
            if (pattern[a] == "**") {
                // Zero segments, or one segment and "**" again.
                at(a, b) = at(a + 1, b) || (b < ns && at(a, b + 1));
            } else {
                at(a, b) = b < ns && at(a + 1, b + 1) && segmentMatches(pattern[a], path[b]);
            }
        }
    }
    return at(i, j) != 0;
}

// Whether some segment ends in `tail`: what "**/*X/**" asks ("*X" matches
// exactly the segments that end in X when X holds no "*").
template <class PathSegments>
bool anySegmentEndsWith(const PathSegments& path, std::string_view tail) {
    for (const auto& segment : path) {
        if (segment.size() >= tail.size() && segment.back() == tail.back() &&
            std::string_view(segment).substr(segment.size() - tail.size()) == tail)
            return true;
    }
    return false;
}

// Whether any pattern matches; a pattern whose required literal the path
// does not hold (its bit in `present` clear) cannot, and is not tried.
template <class PathSegments>
bool anyMatches(const std::vector<ExclusionMatcher::Segments>& patterns, const std::vector<std::uint32_t>& literals,
                const std::vector<std::string>& tails, const std::vector<std::uint64_t>& present,
                const PathSegments& path) {
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        const std::uint32_t literal = literals[k];
        if (literal != ExclusionMatcher::noLiteral && ((present[literal / 64] >> (literal % 64)) & 1u) == 0) continue;
        if (!tails[k].empty() ? anySegmentEndsWith(path, tails[k]) : globMatchSegments(patterns[k], 0, path, 0))
            return true;
    }
    return false;
}

// X of a pattern "**/*X/**" where X is not empty and holds no "*"; empty
// for any other pattern.
std::string tailOf(const ExclusionMatcher::Segments& pattern) {
    if (pattern.size() != 3 || pattern[0] != "**" || pattern[2] != "**") return {};
    const std::string& middle = pattern[1];
    if (middle.size() < 2 || middle.front() != '*' || middle.find('*', 1) != std::string::npos) return {};
    return middle.substr(1);
}

// A segment that matches only a path segment equal to it (see segmentMatches).
bool isLiteral(const std::string& segment) {
    return segment != "**" && segment != "{drive}" && segment.find('*') == std::string::npos;
}

template <class PathSegments>
bool hasPrefix(const PathSegments& path, const ExclusionMatcher::Segments& prefix) {
    if (prefix.size() > path.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        if (path[k] != prefix[k]) return false;
    }
    return true;
}

// The normalised, case-folded form of an absolute path that is plain ASCII
// with no empty, "." or ".." part and no trailing slash: its lower-case
// copy, which is what the normaliser makes of it. Nothing for any other path.
bool foldPlainPath(std::string_view path, std::string& out) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
    out.resize(path.size());
    std::size_t partStart = 1;
    for (std::size_t k = 0; k < path.size(); ++k) {
        const char c = path[k];
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        if (c == '/' && k > 0) {
            const std::string_view part = path.substr(partStart, k - partStart);
            if (part.empty() || part == "." || part == "..") return false;
            partStart = k + 1;
        }
        out[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view last = path.substr(partStart);
    return !(last == "." || last == "..");
}

// A path split at "/" as views into it, empty segments kept.
void splitViews(std::string_view text, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

ExclusionMatcher::ExclusionMatcher(std::optional<std::string> home, std::optional<std::string> accountID,
                                   const std::vector<ExclusionRule>& rules, const std::vector<std::string>& selfFolders)
    : home_(std::move(home)), accountID_(std::move(accountID)) {
    if (home_) {
        try {
            normalizedHome_ = PathNormalizer::normalizeFileSystemPath(*home_, true);
        } catch (const PathNormalizer::Rejection&) {
            normalizedHome_.reset();
        }
    }
    std::optional<std::string> account;
    if (accountID_) account = PathNormalizer::foldText(*accountID_, true);

    for (const ExclusionRule& rule : rules) {
        compiled_.push_back(CompiledRule{rule.id, compileAll(rule.patterns, normalizedHome_, account),
                                         compileAll(rule.exceptions, normalizedHome_, account), {}, {}, {}, {}, false});
    }
    chooseLiterals();
    findTails();
    for (const std::string& folder : selfFolders) {
        try {
            Segments segments = split(PathNormalizer::normalizeFileSystemPath(folder, true));
            // "/" splits into two empty segments; as a prefix it is the root itself.
            if (segments.size() == 2 && segments[0].empty() && segments[1].empty()) segments.pop_back();
            selfFolders_.push_back(std::move(segments));
        } catch (const PathNormalizer::Rejection&) {
            selfFolderUnknown_ = true;
        }
    }
}

void ExclusionMatcher::chooseLiterals() {
    // Each pattern is filtered by its rarest literal: the one fewest patterns
    // hold, so that common parents ("library", "application support") and
    // the home's own segments, which nearly every walked path holds, are
    // chosen only when a pattern has nothing else. Longer breaks ties. The
    // empty segment (the root's) is never chosen.
    std::map<std::string, std::size_t, std::less<>> uses;
    auto count = [&](const Segments& pattern) {
        std::vector<std::string_view> seen;
        for (const std::string& segment : pattern) {
            if (segment.empty() || !isLiteral(segment)) continue;
            if (std::find(seen.begin(), seen.end(), segment) != seen.end()) continue;
            seen.push_back(segment);
            ++uses[segment];
        }
    };
    for (const CompiledRule& rule : compiled_) {
        for (const Segments& pattern : rule.patterns) count(pattern);
        for (const Segments& pattern : rule.exceptions) count(pattern);
    }
    const Segments home = normalizedHome_ ? split(*normalizedHome_) : Segments{};
    auto choose = [&](const Segments& pattern) -> std::uint32_t {
        const std::string* best = nullptr;
        std::tuple<bool, std::size_t, std::size_t> bestRank;
        for (const std::string& segment : pattern) {
            if (segment.empty() || !isLiteral(segment)) continue;
            const bool inHome = std::find(home.begin(), home.end(), segment) != home.end();
            // Lower is better: outside the home, fewer uses, longer.
            const std::tuple<bool, std::size_t, std::size_t> rank{inHome, uses.find(segment)->second,
                                                                  SIZE_MAX - segment.size()};
            if (best == nullptr || rank < bestRank) {
                best = &segment;
                bestRank = rank;
            }
        }
        if (best == nullptr) return noLiteral;
        const auto [at, added] = literals_.try_emplace(*best, static_cast<std::uint32_t>(literals_.size()));
        if (added) longestLiteral_ = std::max(longestLiteral_, best->size());
        return at->second;
    };
    for (CompiledRule& rule : compiled_) {
        for (const Segments& pattern : rule.patterns) rule.patternLiterals.push_back(choose(pattern));
        for (const Segments& pattern : rule.exceptions) rule.exceptionLiterals.push_back(choose(pattern));
    }
}

void ExclusionMatcher::findTails() {
    // Asked of every walked path: the patterns with no literal to filter them
    // by are mostly "**/*.kdbx" and the like, answered by a suffix test on
    // each segment instead of a glob match.
    for (CompiledRule& rule : compiled_) {
        for (const Segments& pattern : rule.patterns) rule.patternTails.push_back(tailOf(pattern));
        for (const Segments& pattern : rule.exceptions) rule.exceptionTails.push_back(tailOf(pattern));
        rule.isSelf = rule.id == HardExclusions::selfRule;
    }
}

ExclusionMatcher::Segments ExclusionMatcher::split(std::string_view text) {
    Segments out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool ExclusionMatcher::globMatch(const Segments& pattern, std::size_t i, const Segments& path, std::size_t j) {
    return globMatchSegments(pattern, i, path, j);
}

std::optional<std::string> ExclusionMatcher::match(std::string_view path) const {
    // Asked for every walked item: per thread, the folded path and its
    // segments reuse their storage.
    thread_local std::string normalized;
    thread_local std::vector<std::string_view> segments;
    if (!foldPlainPath(path, normalized)) {
        try {
            normalized = PathNormalizer::normalizeFileSystemPath(path, true);
        } catch (const PathNormalizer::Rejection&) {
            return std::string(HardExclusions::normalizeRule);
        }
    }
    splitViews(normalized, segments);

    if (selfFolderUnknown_) return std::string(HardExclusions::selfRule);
    bool selfMatched = false;
    for (const Segments& folder : selfFolders_) {
        if (hasPrefix(segments, folder)) selfMatched = true;
    }

    // Which required literals the path holds, one bit each.
    thread_local std::vector<std::uint64_t> present;
    present.assign((literals_.size() + 63) / 64, 0);
    for (const std::string_view segment : segments) {
        if (segment.empty() || segment.size() > longestLiteral_) continue;
        const auto found = literals_.find(segment);
        if (found != literals_.end()) present[found->second / 64] |= std::uint64_t{1} << (found->second % 64);
    }

    for (const CompiledRule& rule : compiled_) {
        if (rule.isSelf && selfMatched) {
            // The state folder itself is never lifted by an exception.
            return rule.id;
        }
        if (anyMatches(rule.patterns, rule.patternLiterals, rule.patternTails, present, segments) &&
            !anyMatches(rule.exceptions, rule.exceptionLiterals, rule.exceptionTails, present, segments))
            return rule.id;
    }
    if (selfMatched) return std::string(HardExclusions::selfRule);
    return std::nullopt;
}

}  // namespace orvo
