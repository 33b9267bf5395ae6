/*
 * Builds locator strings for items without a filesystem path. Most locators are a provider prefix
 * joined to the identifier exactly as given. Bookmark and export locators instead rebuild their
 * relative path from its non-empty "/"-separated parts, using the two helpers components and
 * joined.
 */
#include "OrvoCollectorKit/Walk/IOSLocator.h"

#include <vector>

namespace orvo::IOSLocator {

namespace {

// Empty parts are dropped, so leading, trailing and doubled slashes vanish: "/a//b/" gives {"a",
// "b"}, and "" or "///" gives nothing. The views point into path, so the caller's text must
// outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Rejoins the parts with exactly one "/" between them, and none at either end.
std::string joined(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out;
}

}  // namespace

std::string photokit(std::string_view assetIdentifier, std::string_view resourceName) {
    return "photokit:" + std::string(assetIdentifier) + "/" + std::string(resourceName);
}

std::string contacts(std::string_view contactIdentifier) { return "contacts:" + std::string(contactIdentifier); }

std::string eventkit(std::string_view eventIdentifier) { return "eventkit:" + std::string(eventIdentifier); }

// Rejects a path made only of slashes (no parts) and any "." or ".." part. Example: bookmark(3,
// "/docs//a.txt") gives "bookmark:3/docs/a.txt".
std::optional<std::string> bookmark(std::int64_t index, std::string_view relativePath) {
    if (index < 0) return std::nullopt;
    auto parts = components(relativePath);
    if (parts.empty()) return std::nullopt;
    for (std::string_view part : parts) {
        if (part == "." || part == "..") return std::nullopt;
    }
    return "bookmark:" + std::to_string(index) + "/" + joined(parts);
}

// An absent or empty member path leaves just "export:" and the name. Otherwise the member path is
// collapsed the same way, so "x//y" becomes "/x/y".
std::string export_(std::string_view exportName, const std::optional<std::string>& memberPath) {
    std::string out = "export:" + std::string(exportName);
    if (!memberPath || memberPath->empty()) return out;
    return out + "/" + joined(components(*memberPath));
}

}  // namespace orvo::IOSLocator
