#include "OrvoCollectorAgent/Sources/ThunderbirdAddressBooks.h"

#include <algorithm>
#include <map>

#include "OrvoCollectorAgent/Sources/CalendarSource.h"
#include "OrvoCollectorAgent/Sources/ContactsSource.h"
#include "OrvoCollectorAgent/Sources/LocalMailStores.h"
#include "OrvoCollectorAgent/Sources/SQLiteQueryCopy.h"
#include "OrvoCollectorAgent/Sources/SourcePaths.h"
#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorAgent/Sources/StagedSQLiteStore.h"
#include "OrvoCollectorAgent/Store/SQLiteDatabase.h"
#include "OrvoCollectorAgent/Store/SQLiteError.h"
#include "OrvoCollectorKit/Walk/ExclusionMatcher.h"
#include "OrvoCollectorKit/Walk/FileSystemError.h"
#include "OrvoCollectorKit/Walk/HardExclusions.h"

namespace orvo {

namespace {

using sourcepaths::endsWith;
using sourcepaths::lastComponent;

bool isLocalCalendar(const std::string& path) { return path == "calendar-data/local.sqlite"; }

bool isBookFile(const std::string& name) {
    return name == "abook.sqlite" || name == "history.sqlite" ||
           (name.rfind("abook-", 0) == 0 && endsWith(name, ".sqlite"));
}

ManifestEntry refusedBook(const SourceContext& context, const std::string& locator, const std::string& code,
                          std::string_view provider = ContactsSource::provider) {
    return ManifestEntry({.entryId = context.mintID(),
                          .observation = "present",
                          .source = {"cache", std::string(provider)},
                          .locator = locator,
                          .tier = Tier::T3,
                          .record = JSONValue(JSONObject{{"error", JSONValue(code)}}),
                          .flags = {EntryFlag::refused}});
}

int propertyNumber(const std::map<std::string, std::string>& properties, const char* name) {
    const auto found = properties.find(name);
    if (found == properties.end()) return 0;
    try {
        return std::stoi(found->second);
    } catch (...) {
        return 0;
    }
}

// A card without a stored vCard, from the properties Thunderbird keeps for it.
void fromProperties(VCardContact& card, const std::map<std::string, std::string>& properties) {
    const auto get = [&](const char* name) {
        const auto found = properties.find(name);
        return found == properties.end() ? std::string() : found->second;
    };
    card.givenName = get("FirstName");
    card.familyName = get("LastName");
    card.nickname = get("NickName");
    card.organization = get("Company");
    card.department = get("Department");
    card.jobTitle = get("JobTitle");
    for (const auto& [name, label] : {std::pair{"PrimaryEmail", ""}, std::pair{"SecondEmail", "other"}})
        if (!get(name).empty()) card.emails.push_back({*label ? std::optional<std::string>(label) : std::nullopt, get(name)});
    for (const auto& [name, label] : {std::pair{"CellularNumber", "mobile"}, std::pair{"HomePhone", "home"},
                                      std::pair{"WorkPhone", "work"}, std::pair{"FaxNumber", "work fax"},
                                      std::pair{"PagerNumber", "pager"}})
        if (!get(name).empty()) card.phones.push_back({std::string(label), get(name)});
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
    if (const int month = propertyNumber(properties, "BirthMonth"), day = propertyNumber(properties, "BirthDay"); month > 0 && day > 0) {
        VCardContact::Birthday birthday;
        if (const int year = propertyNumber(properties, "BirthYear"); year > 0) birthday.year = year;
        birthday.month = month;
        birthday.day = day;
        card.birthday = birthday;
    }
    if (const std::string notes = get("Notes"); !notes.empty()) card.note = notes;
}

}  // namespace

std::vector<ThunderbirdAddressBooks::Book> ThunderbirdAddressBooks::books() const {
    return profileFiles({""}, isBookFile);
}

std::vector<ThunderbirdAddressBooks::Book> ThunderbirdAddressBooks::profileFiles(
    const std::vector<std::string>& below, bool (*wanted)(const std::string&)) const {
    std::vector<Book> out;
    if (!context.fs) return out;
    SourceOutput ignored;  // a profile that cannot be reached is the mail source's to report
    const ExclusionMatcher matcher(context.home, context.accountID, HardExclusions::rules());
    for (const LocalMailStores::Profile& profile : LocalMailStores{context}.profiles(ignored)) {
        std::string relative = profile.shown.substr(profile.base.size());
        while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
        for (const std::string& sub : below) {
            const std::string folder = sub.empty() ? profile.path : profile.path + "/" + sub;
            std::vector<std::string> names;
            try {
                names = context.fs->listDirectory(folder);
            } catch (...) {
                continue;
            }
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                const std::string inProfile = sub.empty() ? name : sub + "/" + name;
                if (!wanted(inProfile)) continue;
                const std::string path = profile.path + "/" + inProfile;
                if (matcher.match(path)) continue;
                const auto info = sourcepaths::statOrNone(*context.fs, path);
                if (!info || info->kind != FileKind::file) continue;
                out.push_back({profile.shown + "/" + inProfile, path, profile.client + "/" + relative + "/" + inProfile});
            }
        }
    }
    return out;
}

std::vector<VCardContact> ThunderbirdAddressBooks::cards(SQLiteDatabase& db, const std::string& bookID) {
    std::map<std::string, std::map<std::string, std::string>> byCard;
    for (const SQLiteRow& row : db.query("SELECT card, name, value FROM properties")) {
        if (row.size() < 3) continue;
        const auto card = row[0].textValue();
        const auto name = row[1].textValue();
        if (!card || !name) continue;
        byCard[*card][*name] = row[2].textValue().value_or("");
    }
    std::vector<VCardContact> out;
    for (const auto& [uid, properties] : byCard) {
        VCardContact card(bookID + "/" + uid);
        if (const auto name = properties.find("DisplayName"); name != properties.end() && !name->second.empty())
            card.storedName = name->second;
        // Thunderbird keeps each card's whole vCard; older books only the
        // properties.
        if (const auto vcard = properties.find("_vCard"); vcard != properties.end() && !vcard->second.empty()) {
            card.storedText = vcard->second;
        } else {
            fromProperties(card, properties);
        }
        out.push_back(std::move(card));
    }
    return out;
}

void ThunderbirdAddressBooks::collect(SourceOutput& output) const {
    const std::vector<Book> found = books();
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Book& book = found[i];
        const std::string folder = context.stagingDirectory + "/contacts/thunderbird-" + std::to_string(i + 1);
        try {
            if (!context.cloner) throw FileSystemError("ENOTSUP");
            const StagedSQLiteStore store = StagedSQLiteStore::stage(book.path, folder, *context.cloner);
            SourceOutput cache = context.cacheEntry(std::string(ContactsSource::provider), "application/vnd.sqlite3", store);
            // The snapshot is named where its owner keeps it.
            for (ManifestEntry& entry : cache.entries)
                if (entry.locator.rfind(book.path, 0) == 0) entry.locator = book.shown + entry.locator.substr(book.path.size());
            const bool hashed = !cache.entries.empty() && cache.entries.front().sha256.has_value();
            for (ManifestEntry& entry : cache.entries) output.entries.push_back(std::move(entry));
            for (auto& [id, path] : cache.contentRefs) output.contentRefs.emplace(id, path);
            if (!hashed) continue;
            std::vector<VCardContact> contacts;
            {
                const SQLiteQueryCopy query(store, folder + "/query", context.cloner.get());
                SQLiteDatabase db(query.database(), true);
                contacts = cards(db, book.id);
            }
            for (const VCardContact& contact : contacts) ContactsSource::stage(context, contact, output);
        } catch (const FileSystemError& e) {
            output.entries.push_back(refusedBook(context, book.shown, e.code()));
        } catch (const SQLiteError& e) {
            output.entries.push_back(refusedBook(context, book.shown, "SQLITE_" + std::to_string(e.code())));
        }
    }
}

bool ThunderbirdCalendars::any() const {
    return !ThunderbirdAddressBooks{context}.profileFiles({"calendar-data"}, isLocalCalendar).empty();
}

void ThunderbirdCalendars::collect(SourceOutput& output) const {
    const auto found = ThunderbirdAddressBooks{context}.profileFiles({"calendar-data"}, isLocalCalendar);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const ThunderbirdAddressBooks::Book& calendar = found[i];
        const std::string folder = context.stagingDirectory + "/calendar/thunderbird-" + std::to_string(i + 1);
        try {
            if (!context.cloner) throw FileSystemError("ENOTSUP");
            const StagedSQLiteStore store = StagedSQLiteStore::stage(calendar.path, folder, *context.cloner);
            SourceOutput cache = context.cacheEntry(std::string(CalendarSource::provider), "application/vnd.sqlite3", store);
            for (ManifestEntry& entry : cache.entries) {
                if (entry.locator.rfind(calendar.path, 0) == 0)
                    entry.locator = calendar.shown + entry.locator.substr(calendar.path.size());
                output.entries.push_back(std::move(entry));
            }
            for (auto& [id, path] : cache.contentRefs) output.contentRefs.emplace(id, path);
        } catch (const FileSystemError& e) {
            output.entries.push_back(refusedBook(context, calendar.shown, e.code(), CalendarSource::provider));
        }
    }
}

}  // namespace orvo
