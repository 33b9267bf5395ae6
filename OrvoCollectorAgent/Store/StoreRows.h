#pragma once
// Small readers of result cells shared by the queue store's sources.
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Store/SQLiteValue.h"

namespace orvo::StoreRows {

// The cell's text, or the fallback when the cell is not text.
inline std::string textOr(const SQLiteValue& cell, std::string fallback = {}) {
    if (const auto* s = cell.ifText()) return *s;
    return fallback;
}

// The text split on ",", empty pieces dropped.
inline std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) parts.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

inline std::string joinList(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ',';
        out += parts[i];
    }
    return out;
}

}  // namespace orvo::StoreRows
