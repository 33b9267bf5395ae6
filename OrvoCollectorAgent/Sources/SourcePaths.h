#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Walk/FileSystemSource.h"

// Path and file helpers that several sources share.
namespace orvo::sourcepaths {

// Mail is copied in chunks of this size, and its first bytes up to headLimit
// are kept to read the headers from.
inline constexpr std::size_t copyChunk = 1048576;
inline constexpr std::size_t headLimit = 262144;

inline bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The name after the last slash (the whole path when it has none).
inline std::string lastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path before the last slash (empty when it has none).
inline std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A file's information, or nothing when it cannot be read for any reason.
inline std::optional<FileInfo> statOrNone(const FileSystemSource& fs, const std::string& path) {
    try {
        return fs.stat(path);
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
}

}  // namespace orvo::sourcepaths
