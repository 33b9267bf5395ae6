/*
 * Small stateless helpers for the program: a text test of whether a path lies within a home
 * folder, the running executable's path, an OS version string, and lists of names and "name count"
 * phrases built from source kinds or count maps.
 */
#include "orvo_collect/ProgramSupport.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cctype>

namespace orvo::collect {

bool isInsideHome(const std::string& path, const std::string& home) {
    if (path == home) return true;
    if (home == "/") return path.starts_with("/");
    // Checking the character after the prefix keeps a home of "/Users/a" from holding "/Users/ab"
    // while still holding "/Users/a/x".
    return path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/';
}

std::string bundlePath() {
    std::array<char, 4096> buffer{};
    // readlink does not add a terminating zero. A result that fills the whole buffer may have been
    // cut short, so it gives empty, as a failure does.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string osVersion(int major, int minor, int patch) {
    std::string text = std::to_string(major) + "." + std::to_string(minor);
    // (14, 0, 0) gives "14.0"; (14, 2, 1) gives "14.2.1".
    if (patch != 0) text += "." + std::to_string(patch);
    return text;
}

std::vector<std::string> kindNames(std::span<const CollectorSourceKind> kinds) {
    std::vector<std::string> names;
    names.reserve(kinds.size());
    for (CollectorSourceKind kind : kinds) names.emplace_back(rawValue(kind));
    return names;
}

std::vector<std::string> providerNames(std::span<const CollectorSourceKind> kinds) {
    std::vector<std::string> names;
    names.reserve(kinds.size());
    for (CollectorSourceKind kind : kinds) names.emplace_back(provider(kind));
    return names;
}

std::vector<std::string> countPhrases(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
    std::vector<std::string> phrases;
    phrases.reserve(counts.size());
    for (const auto& [name, count] : counts) phrases.push_back(name + " " + std::to_string(count));
    return phrases;
}

std::vector<std::pair<std::string, std::int64_t>> sortedByName(const std::map<std::string, std::int64_t>& counts) {
    // std::map<std::string> already orders by plain byte comparison.
    return {counts.begin(), counts.end()};
}

}  // namespace orvo::collect
