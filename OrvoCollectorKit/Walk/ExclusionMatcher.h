#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "OrvoCollectorKit/Walk/HardExclusions.h"

namespace orvo {

// The hard exclusions compiled for one home folder and account. Immutable
// once made; any number of threads may ask it at once. Fails closed: a path
// that cannot be normalised is reported "X-NORMALIZE" and so excluded.
// Paths, the home and the self folders are paths of this machine's file
// system (PathNormalizer::normalizeFileSystemPath): in a path from "/" a
// backslash belongs to its name, so no name can climb out of the folder it
// lies in, or pose as a path elsewhere.
class ExclusionMatcher {
public:
    using Segments = std::vector<std::string>;

    // A pattern with no literal segment (only "**", "*" globs, "{drive}").
    static constexpr std::uint32_t noLiteral = UINT32_MAX;

    struct CompiledRule {
        std::string id;
        std::vector<Segments> patterns;
        std::vector<Segments> exceptions;
        // For each pattern and exception: the index of one literal segment
        // that any path it matches must hold as a whole segment, or noLiteral.
        std::vector<std::uint32_t> patternLiterals;
        std::vector<std::uint32_t> exceptionLiterals;
        // For each pattern and exception: the tail X of a pattern "**/*X"
        // (X without "*"), which any segment ending in X matches; empty for
        // every other pattern, which is matched segment by segment.
        std::vector<std::string> patternTails;
        std::vector<std::string> exceptionTails;
        bool isSelf = false;
    };

    // `selfFolders` are further locations of the system's own state folder
    // (a `--state-dir`, as given and as resolved). Each is taken literally
    // (no placeholders or wildcards) and reported as "X-SELF" with everything
    // below it. A self folder that cannot be normalised cannot be evaluated,
    // so every path is then excluded as "X-SELF".
    ExclusionMatcher(std::optional<std::string> home, std::optional<std::string> accountID,
                     const std::vector<ExclusionRule>& rules,
                     const std::vector<std::string>& selfFolders = {});

    // The id of the first rule that excludes the path, "X-NORMALIZE" for a
    // path that cannot be normalised, nothing when the path may be collected.
    std::optional<std::string> match(std::string_view path) const;
    bool isExcluded(std::string_view path) const { return match(path).has_value(); }

    // Whether pattern[i...] matches path[j...] to the end of both ("**" is
    // zero or more whole segments, other segments by segmentMatches).
    // Memoised: O(|pattern| x |path|) segment tests at most, whatever the
    // number of "**" in a server-given pattern.
    static bool globMatch(const Segments& pattern, std::size_t i, const Segments& path, std::size_t j);

    // A path split at "/" with empty segments kept ("/a" -> "", "a").
    static Segments split(std::string_view text);

    const std::optional<std::string>& home() const { return home_; }
    const std::optional<std::string>& accountID() const { return accountID_; }
    const std::optional<std::string>& normalizedHome() const { return normalizedHome_; }
    const std::vector<CompiledRule>& compiled() const { return compiled_; }
    // Normalised, case-folded self folders (as segment lists).
    const std::vector<Segments>& selfFolders() const { return selfFolders_; }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    void chooseLiterals();
    void findTails();

    std::optional<std::string> home_;
    std::optional<std::string> accountID_;
    std::optional<std::string> normalizedHome_;
    std::vector<CompiledRule> compiled_;
    std::vector<Segments> selfFolders_;
    bool selfFolderUnknown_ = false;
    // The required literals of all patterns, each with its index. A path is
    // tried only against the patterns whose literal it holds (or that have none).
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> literals_;
    std::size_t longestLiteral_ = 0;
};

}  // namespace orvo
