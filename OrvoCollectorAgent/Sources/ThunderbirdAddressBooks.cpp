#include "OrvoCollectorAgent/Sources/ThunderbirdAddressBooks.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>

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
    } catch (const std::logic_error&) {  // not a number, or out of range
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

CalendarTime fromMicroseconds(std::int64_t value) { return CalendarTime(std::chrono::microseconds(value)); }

// A time Thunderbird keeps (microseconds since 1970, and a zone: "UTC",
// "floating", or an Olson name) as a property's parameters and value: in
// UTC, as a floating time or date, or in its own zone with its TZID.
std::string tbTime(std::int64_t micros, const std::string& zone, bool date) {
    std::int64_t seconds = micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0);
    const bool utc = zone == "UTC" || zone == "utc" || zone == "Etc/UTC";
    std::string prefix = ":";
    std::string suffix;
    if (!utc && zone != "floating") {
        icu::UnicodeString name = icu::UnicodeString::fromUTF8(zone);
        std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(name));
        icu::UnicodeString id;
        tz->getID(id);
        if (id == icu::UnicodeString(u"Etc/Unknown")) {
            suffix = "Z";
        } else {
            UErrorCode status = U_ZERO_ERROR;
            std::int32_t raw = 0, dst = 0;
            tz->getOffset(static_cast<UDate>(seconds) * 1000.0, false, raw, dst, status);
            if (U_SUCCESS(status)) seconds += (raw + dst) / 1000;
            prefix = ";TZID=" + ContentLine::quoteParameter(zone) + ":";
        }
    } else if (utc && !date) {
        suffix = "Z";
    }
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&at, &tm);
    char text[32];
    if (date) {
        std::snprintf(text, sizeof text, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return ";VALUE=DATE:" + std::string(text);
    }
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return prefix + text + suffix;
}

// The record's form of an RRULE value Thunderbird keeps.
CalendarRecurrence ruleOf(const std::string& value) {
    CalendarRecurrence rule("");
    std::size_t at = 0;
    while (at <= value.size()) {
        const std::size_t end = std::min(value.find(';', at), value.size());
        const std::string part = value.substr(at, end - at);
        const std::size_t equals = part.find('=');
        if (equals != std::string::npos) {
            const std::string name = part.substr(0, equals);
            const std::string item = part.substr(equals + 1);
            try {
                if (name == "FREQ") rule.frequency = item;
                if (name == "INTERVAL") rule.interval = std::stoll(item);
                if (name == "COUNT") rule.count = std::stoll(item);
            } catch (const std::logic_error&) {
                // A part that is not a number leaves the rule without it.
            }
        }
        at = end + 1;
    }
    return rule;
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
            } catch (const FileSystemError&) {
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

namespace {

bool hasTable(SQLiteDatabase& db, const char* name) {
    return !db.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {SQLiteValue(std::string(name))})
                .empty();
}

}  // namespace

std::vector<ThunderbirdAddressBooks::ContactList> ThunderbirdAddressBooks::lists(SQLiteDatabase& db,
                                                                                 const std::string& bookID) {
    std::vector<ContactList> out;
    if (!hasTable(db, "lists")) return out;
    std::map<std::string, std::vector<std::string>> cardsOf;
    if (hasTable(db, "list_cards"))
        for (const SQLiteRow& row : db.query("SELECT list, card FROM list_cards ORDER BY list, card")) {
            if (row.size() < 2) continue;
            const auto list = row[0].textValue();
            const auto card = row[1].textValue();
            if (list && card) cardsOf[*list].push_back(*card);
        }
    for (const SQLiteRow& row : db.query("SELECT uid, name, nickName, description FROM lists ORDER BY uid")) {
        if (row.size() < 4) continue;
        const auto uid = row[0].textValue();
        if (!uid) continue;
        const std::string name = row[1].textValue().value_or("");
        const std::string nickname = row[2].textValue().value_or("");
        const std::string description = row[3].textValue().value_or("");
        std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\n";
        text += ContentLine::fold("FN:" + ContentLine::escapeText(name));
        if (!nickname.empty()) text += ContentLine::fold("NICKNAME:" + ContentLine::escapeText(nickname));
        if (!description.empty()) text += ContentLine::fold("NOTE:" + ContentLine::escapeText(description));
        ContactList list{VCardContact(bookID + "/" + *uid), {}};
        for (const std::string& card : cardsOf[*uid]) {
            text += ContentLine::fold("MEMBER:urn:uuid:" + ContentLine::verbatim(card));
            list.members.push_back(bookID + "/" + card);
        }
        text += ContentLine::fold("UID:" + ContentLine::verbatim(*uid));
        text += "END:VCARD\r\n";
        list.card.storedName = name;
        list.card.storedText = std::move(text);
        out.push_back(std::move(list));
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
            std::vector<ContactList> groups;
            {
                const SQLiteQueryCopy query(store, folder + "/query", context.cloner.get());
                SQLiteDatabase db(query.database(), true);
                contacts = cards(db, book.id);
                groups = lists(db, book.id);
            }
            for (const VCardContact& contact : contacts) ContactsSource::stage(context, contact, output);
            for (const ContactList& group : groups) {
                ContactsSource::stage(context, group.card, output);
                // The group's text is ours, made from the list's rows.
                JSONObject& record = output.entries.back().record->asObject();
                record.set("rendered", JSONValue(true));
                record.set("kind", JSONValue("group"));
                JSONValue::Array members;
                for (const std::string& member : group.members) members.emplace_back(member);
                record.set("members", JSONValue(std::move(members)));
            }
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

void ThunderbirdCalendars::collect(SourceOutput& output, CalendarTime start, CalendarTime end) const {
    const auto found = ThunderbirdAddressBooks{context}.profileFiles({"calendar-data"}, isLocalCalendar);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const ThunderbirdAddressBooks::Book& calendar = found[i];
        const std::string folder = context.stagingDirectory + "/calendar/thunderbird-" + std::to_string(i + 1);
        try {
            if (!context.cloner) throw FileSystemError("ENOTSUP");
            const StagedSQLiteStore store = StagedSQLiteStore::stage(calendar.path, folder, *context.cloner);
            SourceOutput cache = context.cacheEntry(std::string(CalendarSource::provider), "application/vnd.sqlite3", store);
            const bool hashed = !cache.entries.empty() && cache.entries.front().sha256.has_value();
            for (ManifestEntry& entry : cache.entries) {
                if (entry.locator.rfind(calendar.path, 0) == 0)
                    entry.locator = calendar.shown + entry.locator.substr(calendar.path.size());
                output.entries.push_back(std::move(entry));
            }
            for (auto& [id, path] : cache.contentRefs) output.contentRefs.emplace(id, path);
            if (!hashed) continue;
            std::vector<CalendarEvent> read;
            {
                const SQLiteQueryCopy query(store, folder + "/query", context.cloner.get());
                SQLiteDatabase db(query.database(), true);
                read = events(db, calendar.id.substr(0, calendar.id.rfind("/calendar-data/")));
            }
            for (const CalendarEvent& event : read) {
                const bool repeats = !event.recurrence.empty() || event.recurrenceID;
                if (event.start >= end || (!repeats && event.start < start)) continue;
                CalendarSource::stage(context, event, output);
            }
        } catch (const FileSystemError& e) {
            output.entries.push_back(refusedBook(context, calendar.shown, e.code(), CalendarSource::provider));
        } catch (const SQLiteError& e) {
            output.entries.push_back(
                refusedBook(context, calendar.shown, "SQLITE_" + std::to_string(e.code()), CalendarSource::provider));
        }
    }
}

std::vector<CalendarEvent> ThunderbirdCalendars::events(SQLiteDatabase& db, const std::string& calendarID) {
    std::vector<CalendarEvent> out;
    const std::set<std::string> columns = db.columns("cal_events");
    for (const char* needed : {"cal_id", "id", "event_start", "event_end", "event_start_tz", "event_end_tz",
                               "recurrence_id", "recurrence_id_tz", "flags", "title"})
        if (!columns.contains(needed)) return out;
    const auto optional = [&](const char* name) { return columns.contains(name) ? std::string(name) : std::string("NULL"); };
    // Each item's lines, by (calendar, item, recurrence id or "").
    using Key = std::tuple<std::string, std::string, std::string>;
    std::map<Key, std::vector<std::string>> lines;
    const auto gather = [&](const std::string& table, const std::string& text) {
        const std::set<std::string> have = db.columns(table);
        if (!have.contains("item_id") || !have.contains("cal_id")) return;
        const std::string rid = have.contains("recurrence_id") ? "recurrence_id" : "NULL";
        for (const SQLiteRow& row : db.query("SELECT cal_id, item_id, " + rid + ", " + text + " FROM " + table +
                                             " ORDER BY rowid")) {
            const auto value = row[3].textValue();
            if (!value) continue;
            lines[{row[0].textValue().value_or(""), row[1].textValue().value_or(""),
                   row[2].isNull() ? std::string() : std::to_string(row[2].int64Value().value_or(0))}]
                .push_back(*value);
        }
    };
    if (db.columns("cal_recurrence").contains("icalString")) gather("cal_recurrence", "icalString");
    if (db.columns("cal_properties").contains("key"))
        gather("cal_properties", "key || ':' || value");
    if (db.columns("cal_attendees").contains("icalString")) gather("cal_attendees", "icalString");
    if (db.columns("cal_alarms").contains("icalString")) gather("cal_alarms", "icalString");

    const std::string sql = "SELECT cal_id, id, title, flags, event_start, event_end, event_start_tz, event_end_tz, "
                            "recurrence_id, recurrence_id_tz, " + optional("privacy") + ", " + optional("ical_status") +
                            ", " + optional("priority") + ", " + optional("event_stamp") + ", " +
                            optional("time_created") + ", " + optional("last_modified") +
                            " FROM cal_events ORDER BY cal_id, id, recurrence_id IS NOT NULL, recurrence_id";
    std::map<std::pair<std::string, std::string>, std::size_t> byItem;
    for (const SQLiteRow& row : db.query(sql)) {
        const std::string cal = row[0].textValue().value_or("");
        const std::string uid = row[1].textValue().value_or("");
        const std::int64_t flags = row[3].int64Value().value_or(0);
        const bool allDay = (flags & 8) != 0;
        // A flag and a value rather than an optional: g++ 12 under
        // ThreadSanitizer takes the optional's copy for uninitialised.
        const bool hasRid = !row[8].isNull();
        const std::int64_t rid = row[8].int64Value().value_or(0);
        const std::string startZone = row[6].textValue().value_or("UTC");
        const std::string endZone = row[7].textValue().value_or(startZone);
        const std::int64_t startAt = row[4].int64Value().value_or(0);
        const std::int64_t endAt = row[5].int64Value().value_or(startAt);

        std::string component = "BEGIN:VEVENT\r\n";
        const auto add = [&](const std::string& line) { component += ContentLine::fold(line); };
        add("UID:" + uid);
        if (!row[13].isNull()) add("DTSTAMP" + tbTime(row[13].int64Value().value_or(0), "UTC", false));
        if (hasRid) add("RECURRENCE-ID" + tbTime(rid, row[9].textValue().value_or("UTC"), (flags & 512) != 0));
        add("DTSTART" + tbTime(startAt, startZone, allDay));
        add("DTEND" + tbTime(endAt, endZone, allDay));
        if (const auto title = row[2].textValue()) add("SUMMARY:" + ContentLine::escapeText(*title));
        if (const auto privacy = row[10].textValue(); privacy && !privacy->empty()) add("CLASS:" + ContentLine::verbatim(*privacy));
        if (const auto status = row[11].textValue(); status && !status->empty()) add("STATUS:" + ContentLine::verbatim(*status));
        if (const auto priority = row[12].int64Value(); priority && *priority > 0) add("PRIORITY:" + std::to_string(*priority));
        if (!row[14].isNull()) add("CREATED" + tbTime(row[14].int64Value().value_or(0), "UTC", false));
        if (!row[15].isNull()) add("LAST-MODIFIED" + tbTime(row[15].int64Value().value_or(0), "UTC", false));
        // Rules, properties, attendees and alarms as Thunderbird keeps their lines.
        if (const auto kept = lines.find({cal, uid, hasRid ? std::to_string(rid) : std::string()}); kept != lines.end())
            for (const std::string& line : kept->second) {
                component += line;
                if (!sourcepaths::endsWith(line, "\n")) component += "\r\n";
            }
        component += "END:VEVENT\r\n";

        const auto key = std::make_pair(cal, uid);
        if (const auto seen = byItem.find(key); seen != byItem.end()) {
            // An edited occurrence: inside its series' object.
            std::string& text = *out[seen->second].storedText;
            text.insert(text.size() - std::string_view("END:VCALENDAR\r\n").size(), component);
            continue;
        }
        CalendarEvent event(calendarID + "/" + cal + "/" + uid, fromMicroseconds(startAt), fromMicroseconds(endAt));
        event.uid = uid;
        event.title = row[2].textValue().value_or("");
        event.allDay = allDay;
        if (startZone != "floating" && startZone != "UTC" && startZone != "utc") event.timeZone = startZone;
        if (hasRid) event.recurrenceID = fromMicroseconds(rid);
        if (const auto kept = lines.find({cal, uid, std::string()}); kept != lines.end() && !hasRid)
            for (const std::string& line : kept->second)
                if (line.rfind("RRULE:", 0) == 0) event.recurrence.push_back(ruleOf(line.substr(6)));
        event.storedText = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(ICalendarEvent::productIDLine) +
                           "\r\n" + component + "END:VCALENDAR\r\n";
        event.textRendered = true;
        byItem[key] = out.size();
        out.push_back(std::move(event));
    }
    return out;
}


}  // namespace orvo
