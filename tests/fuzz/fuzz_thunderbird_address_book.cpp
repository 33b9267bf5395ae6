// Rows of a Thunderbird address book of hostile values, in the tables
// Thunderbird keeps (in memory): every card and every list is one contact
// with an identifier no other has (a list's never a card's, ids that differ
// only in a byte that is not UTF-8 two), a list names its members as their
// cards are named, and a list's rendered text is UTF-8.
//
// The input: records split by 0x1E, fields by 0x1F; a record's first field
// names its table ("p" properties, "l" lists, "m" list_cards), the rest are
// its columns in order. A field that is a whole decimal number is written as
// an integer, else as text.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Sources/ThunderbirdAddressBooks.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "FuzzSQLiteRows.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace {

constexpr const char* schema[] = {
    "CREATE TABLE properties (card TEXT, name TEXT, value TEXT)",
    "CREATE TABLE lists (uid TEXT PRIMARY KEY, name TEXT, nickName TEXT, description TEXT)",
    "CREATE TABLE list_cards (list TEXT, card TEXT, PRIMARY KEY(list, card))",
};

// The table a record's first field names and how many columns it fills.
const orvo::fuzz::SQLiteTables tables = {
    {'p', {"properties", 3}}, {'l', {"lists", 4}}, {'m', {"list_cards", 2}}};

std::int64_t count(orvo::SQLiteDatabase& db, const std::string& sql) {
    return db.query(sql).at(0).at(0).int64Value().value_or(-1);
}

// The book's name, "/", then one locator part: no "/" of its own.
bool onePart(const std::string& identifier, std::string_view prefix) {
    return identifier.starts_with(prefix) && identifier.find('/', prefix.size()) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    orvo::SQLiteDatabase db(":memory:", false);
    for (const char* sql : schema) db.execute(sql);
    orvo::fuzz::insertRows(db, input, tables);
    const std::vector<orvo::VCardContact> cards = orvo::ThunderbirdAddressBooks::cards(db, "fuzz");
    const std::vector<orvo::ThunderbirdAddressBooks::ContactList> lists = orvo::ThunderbirdAddressBooks::lists(db, "fuzz");

    std::set<std::string> identifiers;
    for (const orvo::VCardContact& card : cards) {
        if (!onePart(card.identifier, "fuzz/")) __builtin_trap();
        if (!identifiers.insert(card.identifier).second) __builtin_trap();
    }
    for (const auto& list : lists) {
        if (!onePart(list.card.identifier, "fuzz/lists/")) __builtin_trap();
        if (!identifiers.insert(list.card.identifier).second) __builtin_trap();
        if (!list.card.storedText || !orvo::UTF8::isValid(*list.card.storedText)) __builtin_trap();
        for (const std::string& member : list.members)
            if (!onePart(member, "fuzz/")) __builtin_trap();
    }
    // One contact per uid as stored: a card's rows with a name, every list.
    if (static_cast<std::int64_t>(cards.size()) !=
        count(db, "SELECT COUNT(DISTINCT CAST(card AS BLOB)) FROM properties WHERE card IS NOT NULL AND name IS NOT NULL"))
        __builtin_trap();
    if (static_cast<std::int64_t>(lists.size()) != count(db, "SELECT COUNT(*) FROM lists WHERE uid IS NOT NULL"))
        __builtin_trap();
    return 0;
}
