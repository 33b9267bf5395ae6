#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// Locators of items that have no path of their own: a provider prefix, ":"
// and the provider's identifier, inserted as given (nothing escaped). Only
// the path parts of bookmark and export locators are cleaned.
namespace IOSLocator {

std::string photokit(std::string_view assetIdentifier, std::string_view resourceName);
std::string contacts(std::string_view contactIdentifier);
std::string eventkit(std::string_view eventIdentifier);
// Nothing for a negative index, or a path that names nothing or holds "." or "..".
std::optional<std::string> bookmark(std::int64_t index, std::string_view relativePath);
// "export:" and the name, then "/" and the member path when one is given.
// (`export` is a C++ keyword, hence the underscore.)
std::string export_(std::string_view exportName, const std::optional<std::string>& memberPath = std::nullopt);

}  // namespace IOSLocator

}  // namespace orvo
