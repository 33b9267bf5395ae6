#pragma once
// Rows of hostile values for the fuzz targets of readers of SQLite stores,
// written into an in-memory database with the store's tables. The input:
// records split by 0x1E, fields by 0x1F; a record's first field names its
// table by one letter, the rest are its columns in order (missing ones NULL).
// A field that is a whole decimal number is written as an integer, else as text.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"

namespace orvo::fuzz {

// A table's name and how many columns a record fills, by its letter.
using SQLiteTables = std::map<char, std::pair<const char*, int>>;

inline SQLiteValue sqliteValueOf(const std::string& field) {
    if (!field.empty() && field.size() <= 20) {
        errno = 0;
        char* end = nullptr;
        const long long number = std::strtoll(field.c_str(), &end, 10);
        if (errno == 0 && end == field.c_str() + field.size() && field.front() != ' ')
            return SQLiteValue::integer(number);
    }
    return SQLiteValue::text(field);
}

inline std::vector<std::string> splitFields(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(separator, at), text.size());
        out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Writes the input's records into `db`; a row a table's constraints refuse is left out.
inline void insertRows(SQLiteDatabase& db, std::string_view input, const SQLiteTables& tables) {
    for (const std::string& record : splitFields(input, '\x1e')) {
        const std::vector<std::string> fields = splitFields(record, '\x1f');
        if (fields.front().empty()) continue;
        const auto table = tables.find(fields.front().front());
        if (table == tables.end()) continue;
        const auto& [name, columns] = table->second;
        std::vector<SQLiteValue> values;
        std::string marks;
        for (int i = 0; i < columns; ++i) {
            const std::size_t field = static_cast<std::size_t>(i) + 1;
            values.push_back(field < fields.size() ? sqliteValueOf(fields[field]) : SQLiteValue::null());
            marks += i ? ",?" : "?";
        }
        db.execute(std::string("INSERT OR IGNORE INTO ") + name + " VALUES (" + marks + ")", values);
    }
}

}  // namespace orvo::fuzz
