/*
 * Finds the address-book databases in each Thunderbird profile, snapshots each one into the
 * staging area, and turns its rows into contact entries. collect goes through books(), which is
 * built on profileFiles; calendars reuse profileFiles with other subpaths. It stages each file,
 * merges the resulting cache entries into the output and, only when the first of them carries a
 * hash, opens a query copy of the snapshot. From that copy, cards() and lists() read the rows. If
 * copying or SQLite fails, the book becomes a refused entry together with an unlisted locator
 * prefix for its cards.
 */
#include "OrvoCollectorAgent/Sources/ThunderbirdAddressBooks.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorAgent/Sources/ContactsSource.h"
#include "OrvoCollectorAgent/Sources/LocalMailStores.h"
#include "OrvoCollectorAgent/Sources/SQLiteQueryCopy.h"
#include "OrvoCollectorAgent/Sources/SourcePaths.h"
#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorAgent/Sources/StagedSQLiteStore.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorKit/Formats/ContentLine.h"
#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

namespace {

using sourcepaths::endsWith;
using sourcepaths::lastComponent;

// Whole names only: "abook-2.sqlite" matches, while "abook.sqlite-wal" and
// "abook-2.sqlite-journal" do not. rfind(…, 0) == 0 is a starts-with test.
bool isBookFile(const std::string& name) {
    return name == "abook.sqlite" || name == "history.sqlite" ||
           (name.rfind("abook-", 0) == 0 && endsWith(name, ".sqlite"));
}

}  // namespace

// The prefix is "contacts:", then the book's id and "/", which is exactly how cards() begins every
// card identifier it makes for this book.
UnlistedItems ThunderbirdAddressBooks::cardsOf(const Book& book) {
    // The refusal names the file; its cards are "contacts:<book>/...".
    return {std::string(ContactsSource::provider), "contacts:" + book.id + "/"};
}

ManifestEntry ThunderbirdAddressBooks::refused(const SourceContext& context, const std::string& locator,
                                               const std::string& code, std::string_view provider) {
    // Each call mints a new entry id. The record holds nothing but the error code, so the entry
    // carries no content of the file.
    return ManifestEntry({.entryId = context.mintID(),
                          .observation = "present",
                          .source = {"cache", std::string(provider)},
                          .locator = locator,
                          .tier = Tier::T3,
                          .record = JSONValue(JSONObject{{"error", JSONValue(code)}}),
                          .flags = {EntryFlag::refused}});
}

namespace {

// A missing property, text that is not a number, or a value outside int all give 0. Callers only
// act on values above 0, so 0 reads as absent. std::stoi takes a leading number, so "12abc" gives
// 12.
int propertyNumber(const std::map<std::string, std::string>& properties, const char* name) {
    const auto found = properties.find(name);
    if (found == properties.end()) return 0;
    try {
        return std::stoi(found->second);
    } catch (const std::logic_error&) {  // not a number, or out of range
        return 0;
    }
}

// "yyyymmdd", or "--mmdd" without a year: a date as vCard writes it.
std::string dayText(int year, int month, int day) {
    // A year of 0 or below gives the yearless form. For example, (1990, 3, 7) gives "19900307" and
    // (0, 3, 7) gives "--0307". The 64-byte buffer holds any int values.
    char text[64];
    if (year > 0) {
        std::snprintf(text, sizeof text, "%04d%02d%02d", year, month, day);
    } else {
        std::snprintf(text, sizeof text, "--%02d%02d", month, day);
    }
    return text;
}

// "X-MOZILLA-" and a property's name in capitals, other characters than
// letters and digits as hyphens.
std::string otherName(const std::string& name) {
    // Letters are upper-cased and digits kept. Each run of other bytes, non-ASCII included,
    // becomes one hyphen, but none at the start and none at the end. "_AimScreenName" gives
    // "X-MOZILLA-AIMSCREENNAME" and "Foo.bar" gives "X-MOZILLA-FOO-BAR".
    std::string out;
    for (const char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += c;
        } else if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return "X-MOZILLA-" + out;
}

// A card without a stored vCard, from the properties Thunderbird keeps for
// it: every property kept, those vCard 4 has no property for as X- lines.
void fromProperties(VCardContact& card, const std::map<std::string, std::string>& properties) {
    // DisplayName and _vCard are used up in advance because cards() already handles them. get adds
    // every name it is asked for, present or not, to `used`. The loop at the end then writes only
    // the properties nothing above asked for.
    std::set<std::string> used{"DisplayName", "_vCard"};
    const auto get = [&](const char* name) {
        used.insert(name);
        const auto found = properties.find(name);
        return found == properties.end() ? std::string() : found->second;
    };
    card.givenName = get("FirstName");
    card.familyName = get("LastName");
    card.nickname = get("NickName");
    card.organization = get("Company");
    card.department = get("Department");
    card.jobTitle = get("JobTitle");
    // PrimaryEmail gets no type (its empty label becomes nullopt), and SecondEmail is typed
    // "other". Empty values add nothing.
    for (const auto& [name, label] : {std::pair{"PrimaryEmail", ""}, std::pair{"SecondEmail", "other"}})
        if (!get(name).empty()) card.emails.push_back({*label ? std::optional<std::string>(label) : std::nullopt, get(name)});
    for (const auto& [name, label] : {std::pair{"CellularNumber", "mobile"}, std::pair{"HomePhone", "home"},
                                      std::pair{"WorkPhone", "work"}, std::pair{"FaxNumber", "work fax"},
                                      std::pair{"PagerNumber", "pager"}})
        if (!get(name).empty()) card.phones.push_back({std::string(label), get(name)});
    // Address and Address2 are joined by a newline into one street. The address is kept only if at
    // least one of its parts is non-empty.
    for (const auto& [prefix, label] : {std::pair{"Home", "home"}, std::pair{"Work", "work"}}) {
        const std::string p(prefix);
        std::string street = get((p + "Address").c_str());
        if (const std::string more = get((p + "Address2").c_str()); !more.empty())
            street += (street.empty() ? "" : "\n") + more;
        VCardAddress address{std::string(label), street, get((p + "City").c_str()), get((p + "State").c_str()),
                             get((p + "ZipCode").c_str()), get((p + "Country").c_str())};
        if (!street.empty() || !address.city.empty() || !address.region.empty() || !address.postalCode.empty() ||
            !address.country.empty())
            card.addresses.push_back(std::move(address));
    }
    for (const auto& [name, label] : {std::pair{"WebPage1", "work"}, std::pair{"WebPage2", "home"}})
        if (!get(name).empty()) card.urls.push_back({std::string(label), get(name)});
    // A birthday needs both a month and a day above 0, and the year is optional. The three names
    // count as used only in that case. Otherwise, for example BirthMonth "5" with no BirthDay,
    // they fall to the final loop as "X-MOZILLA-BIRTHMONTH:5".
    if (const int month = propertyNumber(properties, "BirthMonth"), day = propertyNumber(properties, "BirthDay"); month > 0 && day > 0) {
        VCardContact::Birthday birthday;
        if (const int year = propertyNumber(properties, "BirthYear"); year > 0) birthday.year = year;
        birthday.month = month;
        birthday.day = day;
        card.birthday = birthday;
        used.insert({"BirthYear", "BirthMonth", "BirthDay"});
    }
    if (const std::string notes = get("Notes"); !notes.empty()) card.note = notes;
    using ContentLine::escapeText;
    if (const int month = propertyNumber(properties, "AnniversaryMonth"), day = propertyNumber(properties, "AnniversaryDay");
        month > 0 && day > 0) {
        // A missing or zero AnniversaryYear gives the "--mmdd" form. As with the birthday, the
        // three names are marked used only when a line is written.
        card.otherLines.push_back("ANNIVERSARY:" + dayText(propertyNumber(properties, "AnniversaryYear"), month, day));
        used.insert({"AnniversaryYear", "AnniversaryMonth", "AnniversaryDay"});
    }
    if (const std::string spouse = get("SpouseName"); !spouse.empty())
        card.otherLines.push_back("RELATED;TYPE=spouse;VALUE=text:" + escapeText(spouse));
    if (const std::string category = get("Category"); !category.empty())
        card.otherLines.push_back("CATEGORIES:" + escapeText(category));
    // The screen name is taken verbatim rather than escaped, because it is part of a URI value.
    if (const std::string aim = get("_AimScreenName"); !aim.empty())
        card.otherLines.push_back("IMPP:aim:" + ContentLine::verbatim(aim));
    // substr(10) removes the 10 characters of "X-MOZILLA-", so "Custom1" is written as
    // "X-CUSTOM1". Any property left after this point goes out under its otherName with an escaped
    // value, unless the value is empty.
    for (const char* custom : {"Custom1", "Custom2", "Custom3", "Custom4"})
        if (const std::string value = get(custom); !value.empty())
            card.otherLines.push_back("X-" + otherName(custom).substr(10) + ":" + escapeText(value));
    // Every other property, as Thunderbird names it.
    for (const auto& [name, value] : properties)
        if (!used.contains(name) && !value.empty()) card.otherLines.push_back(otherName(name) + ":" + escapeText(value));
}

}  // namespace

// The one subpath "" means the profile folder itself, so only files lying directly in it are
// considered.
std::vector<ThunderbirdAddressBooks::Book> ThunderbirdAddressBooks::books() const {
    return profileFiles({""}, isBookFile);
}

std::vector<ThunderbirdAddressBooks::Book> ThunderbirdAddressBooks::profileFiles(
    const std::vector<std::string>& below, bool (*wanted)(const std::string&)) const {
    std::vector<Book> out;
    // With no file system in the context, there are no books.
    if (!context.fs) return out;
    SourceOutput ignored;  // a profile that cannot be reached is the mail source's to report
    // Built once for all profiles. Any candidate path that the hard exclusions match is skipped.
    const ExclusionMatcher matcher(context.home, context.accountID, HardExclusions::rules());
    for (const LocalMailStores::Profile& profile : LocalMailStores{context}.profiles(ignored)) {
        // This is the profile's shown path below its base, with leading slashes stripped. It
        // becomes the middle of each Book id: client, "/", this, "/" and the file's path in the
        // profile.
        std::string relative = profile.shown.substr(profile.base.size());
        while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
        for (const std::string& sub : below) {
            const std::string folder = sub.empty() ? profile.path : profile.path + "/" + sub;
            std::vector<std::string> names;
            // A folder that cannot be listed is passed over without any report.
            try {
                names = context.fs->listDirectory(folder);
            } catch (const FileSystemError&) {
                continue;
            }
            // Sorting gives name order inside each folder, so books and their staging numbers come
            // out in the same order on every run.
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                // `wanted` sees the path below the profile, such as "calendar-data/local.sqlite",
                // not just the bare name.
                const std::string inProfile = sub.empty() ? name : sub + "/" + name;
                if (!wanted(inProfile)) continue;
                const std::string path = profile.path + "/" + inProfile;
                if (matcher.match(path)) continue;
                const auto info = sourcepaths::statOrNone(*context.fs, path);
                // Anything that cannot be stat'ed, or that is not a regular file, is skipped. This
                // includes directories that happen to be named like a book.
                if (!info || info->kind != FileKind::file) continue;
                out.push_back({profile.shown + "/" + inProfile, path, profile.client + "/" + relative + "/" + inProfile});
            }
        }
    }
    return out;
}

// Grouping by card in a std::map puts cards in the byte order of their uids. A repeated (card,
// name) pair keeps the value of the last row read.
std::vector<VCardContact> ThunderbirdAddressBooks::cards(SQLiteDatabase& db, const std::string& bookID) {
    std::map<std::string, std::map<std::string, std::string>> byCard;
    // A uid as stored: two that differ in a byte that is not UTF-8 are two cards.
    for (const SQLiteRow& row : db.query("SELECT card, name, value FROM properties", {}, {0})) {
        // Short rows and rows whose card or name is not text are skipped. A null value is stored
        // as "".
        if (row.size() < 3) continue;
        const auto card = row[0].textValue();
        const auto name = row[1].textValue();
        if (!card || !name) continue;
        byCard[*card][*name] = row[2].textValue().value_or("");
    }
    std::vector<VCardContact> out;
    for (const auto& [uid, properties] : byCard) {
        // locatorPart maps the uid into the identifier one to one, so two uids never share an
        // identifier.
        VCardContact card(bookID + "/" + CalendarSource::locatorPart(uid));
        // An empty DisplayName leaves storedName unset.
        if (const auto name = properties.find("DisplayName"); name != properties.end() && !name->second.empty())
            card.storedName = name->second;
        // Thunderbird keeps each card's whole vCard; older books only the
        // properties.
        if (const auto vcard = properties.find("_vCard"); vcard != properties.end() && !vcard->second.empty()) {
            // When a vCard is stored, it is used as it is, and the card's other properties are not
            // rendered.
            card.storedText = vcard->second;
        } else {
            fromProperties(card, properties);
        }
        out.push_back(std::move(card));
    }
    return out;
}

namespace {

// The name is bound as a parameter and looked up in sqlite_master among tables only.
bool hasTable(SQLiteDatabase& db, const char* name) {
    return !db.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {SQLiteValue(std::string(name))})
                .empty();
}

}  // namespace

std::vector<ThunderbirdAddressBooks::ContactList> ThunderbirdAddressBooks::lists(SQLiteDatabase& db,
                                                                                 const std::string& bookID) {
    std::vector<ContactList> out;
    // Without a "lists" table there are no lists. Without "list_cards", each list still appears,
    // just with no members.
    if (!hasTable(db, "lists")) return out;
    std::map<std::string, std::vector<std::string>> cardsOf;
    if (hasTable(db, "list_cards"))
        for (const SQLiteRow& row : db.query("SELECT list, card FROM list_cards ORDER BY list, card", {}, {0, 1})) {
            if (row.size() < 2) continue;
            const auto list = row[0].textValue();
            const auto card = row[1].textValue();
            if (list && card) cardsOf[*list].push_back(*card);
        }
    for (const SQLiteRow& row : db.query("SELECT uid, name, nickName, description FROM lists ORDER BY uid", {}, {0})) {
        if (row.size() < 4) continue;
        const auto uid = row[0].textValue();
        if (!uid) continue;
        const std::string name = row[1].textValue().value_or("");
        const std::string nickname = row[2].textValue().value_or("");
        const std::string description = row[3].textValue().value_or("");
        // The group's lines are CRLF-terminated, and each property is folded by ContentLine::fold.
        std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\n";
        text += ContentLine::fold("FN:" + ContentLine::escapeText(name));
        if (!nickname.empty()) text += ContentLine::fold("NICKNAME:" + ContentLine::escapeText(nickname));
        if (!description.empty()) text += ContentLine::fold("NOTE:" + ContentLine::escapeText(description));
        // Named as a list: a card may have the same uid.
        ContactList list{VCardContact(bookID + "/lists/" + CalendarSource::locatorPart(*uid)), {}};
        // MEMBER text goes through UTF8::lossy, but the member identifier uses the uid's stored
        // bytes through locatorPart, the same way cards() names that card.
        for (const std::string& card : cardsOf[*uid]) {
            text += ContentLine::fold("MEMBER:urn:uuid:" + ContentLine::verbatim(UTF8::lossy(card)));
            list.members.push_back(bookID + "/" + CalendarSource::locatorPart(card));
        }
        // The UID is written last, after all the members.
        text += ContentLine::fold("UID:" + ContentLine::verbatim(UTF8::lossy(*uid)));
        text += "END:VCARD\r\n";
        // storedName is the list's name even when it is empty, unlike a card's DisplayName.
        list.card.storedName = name;
        list.card.storedText = std::move(text);
        out.push_back(std::move(list));
    }
    return out;
}

// Books are handled one at a time. A failure refuses only its own book, and the loop carries on
// with the next one.
void ThunderbirdAddressBooks::collect(SourceOutput& output) const {
    const std::vector<Book> found = books();
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Book& book = found[i];
        // The folder is numbered by the book's position, i + 1, so each book stages into its own
        // folder.
        const std::string folder = context.stagingDirectory + "/contacts/thunderbird-" + std::to_string(i + 1);
        try {
            // Without a cloner nothing can be staged, and the book is refused with code "ENOTSUP".
            if (!context.cloner) throw FileSystemError("ENOTSUP");
            const StagedSQLiteStore store = StagedSQLiteStore::stage(book.path, folder, *context.cloner);
            SourceOutput cache = context.cacheEntry(std::string(ContactsSource::provider), "application/vnd.sqlite3", store);
            // The snapshot is named where its owner keeps it.
            for (ManifestEntry& entry : cache.entries)
                if (entry.locator.rfind(book.path, 0) == 0) entry.locator = book.shown + entry.locator.substr(book.path.size());
            // Cards are read only when the first cache entry carries a sha256. Otherwise the
            // snapshot's entries are kept and the book's cards are listed as unlisted.
            const bool hashed = !cache.entries.empty() && cache.entries.front().sha256.has_value();
            for (ManifestEntry& entry : cache.entries) output.entries.push_back(std::move(entry));
            // emplace and std::map::merge both leave any existing key alone, so earlier books'
            // references and places win on a clash.
            for (auto& [id, path] : cache.contentRefs) output.contentRefs.emplace(id, path);
            output.places.merge(cache.places);
            output.placePaths.merge(cache.placePaths);
            if (!hashed) {
                output.unlisted.push_back(cardsOf(book));
                continue;
            }
            std::vector<VCardContact> contacts;
            std::vector<ContactList> groups;
            {
                // The block closes the database and its query copy before any contact is staged.
                const SQLiteQueryCopy query(store, folder + "/query", context.cloner.get());
                SQLiteDatabase db(query.database(), true);
                contacts = cards(db, book.id);
                groups = lists(db, book.id);
            }
            // Every card and list of the book was read: the book (its file) is read
            // whole, even with no card left in it.
            const std::string place = "thunderbird-book:" + book.path;
            // Every entry appended from this index on belongs to this book and is given its place
            // at 361.
            const std::size_t first = output.entries.size();
            for (const VCardContact& contact : contacts) ContactsSource::stage(context, contact, output);
            for (const ContactList& group : groups) {
                // The group's extra fields are written onto output.entries.back(), which is taken
                // to be the entry that ContactsSource::stage just appended.
                ContactsSource::stage(context, group.card, output);
                // The group's text is ours, made from the list's rows.
                JSONObject& record = output.entries.back().record->asObject();
                record.set("rendered", JSONValue(true));
                record.set("kind", JSONValue("group"));
                JSONValue::Array members;
                for (const std::string& member : group.members) members.emplace_back(member);
                record.set("members", JSONValue(std::move(members)));
            }
            // Cards and lists alike get the book's place, which is keyed by the live path, not the
            // shown one.
            for (std::size_t at = first; at < output.entries.size(); ++at) output.places[output.entries[at].entryId] = place;
            // The place is declared read whole, and 363 maps it to the live file.
            output.readWhole.push_back(place);
            output.placePaths.emplace(place, book.path);
        } catch (const FileSystemError& e) {
            // The refusal carries the file-system error's code, and the cards are listed as
            // unlisted under the book's prefix.
            output.entries.push_back(refused(context, book.shown, e.code(), ContactsSource::provider));
            output.unlisted.push_back(cardsOf(book));
        } catch (const SQLiteError& e) {
            // SQLite's numeric result code is written as "SQLITE_" followed by the number, for
            // example "SQLITE_11".
            output.entries.push_back(refused(context, book.shown, "SQLITE_" + std::to_string(e.code()), ContactsSource::provider));
            output.unlisted.push_back(cardsOf(book));
        }
    }
}


}  // namespace orvo
