/*
 * Implements case-insensitive header matching and the header name and value checks. HTTPHeaders
 * keeps its fields in a vector in the order they were added. set, value and contains all compare
 * names through equalsIgnoringASCIICase, so "ETag" and "etag" are one name.
 */
#include "OrvoCollectorKit/Client/HTTPSession.h"

#include <algorithm>

namespace orvo {

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, and every other byte compares exactly, so no locale affects
        // matching and bytes outside ASCII never match a different byte.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool isValidHeaderName(std::string_view name) noexcept {
    if (name.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

bool isValidHeaderValue(std::string_view value) noexcept {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end the view at the
    // NUL, and a value holding NUL would then pass.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void HTTPHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HTTPHeaders::set(std::string name, std::string value) {
    // Every field of that name is erased before one field is appended, so a name that sat earlier
    // now appears once, at the end.
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringASCIICase(f.first, name); });
    fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    for (const auto& f : fields_)
        if (equalsIgnoringASCIICase(f.first, name)) return f.second;
    return std::nullopt;
}

}  // namespace orvo
