#include "OrvoCollectorAgent/Sources/CalendarSource.h"

#include "OrvoCollectorKit/Walk/FileName.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <unordered_set>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "OrvoCollectorAgent/Sources/SourceStaging.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Wire/UTF8.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"

namespace orvo {

namespace {

using std::chrono::seconds;

// Days are taken from 0001-01-01 to 9999-12-31: one outside stands for the
// nearer of the two, so that an open-ended "9999-12-31" ends the window at
// the end of that day.
constexpr double earliestMilliseconds = -62'135'596'800'000.0;  // 0001-01-01T00:00:00Z
constexpr double latestMilliseconds = 253'402'214'400'000.0;    // 9999-12-31T00:00:00Z

CalendarTime fromSeconds(std::int64_t s) { return CalendarTime(std::chrono::duration_cast<CalendarTime::duration>(seconds(s))); }

// The UTC day of the event's start, "yyyy-MM-dd".
std::string startDay(const CalendarEvent& event) { return RFC3339::string(event.start).substr(0, 10); }

// The first 16 bytes of a locator's SHA-256: what the duplicate check keeps
// of each event, the same size whatever the locator's length (a locator
// alone costs some 140 bytes held in a set).
using LocatorDigest = std::array<unsigned char, 16>;

LocatorDigest locatorDigest(const std::string& locator) {
    const std::string hex = StreamingHasher::oneShot(std::string_view(locator));
    const auto nibble = [](char c) { return static_cast<unsigned char>(c <= '9' ? c - '0' : c - 'a' + 10); };
    LocatorDigest out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return out;
}

struct LocatorDigestHash {
    std::size_t operator()(const LocatorDigest& digest) const noexcept {
        std::size_t out = 0;
        std::memcpy(&out, digest.data(), sizeof out);
        return out;
    }
};

JSONValue strings(const std::vector<std::string>& items) {
    JSONValue::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.emplace_back(item);
    return JSONValue(std::move(out));
}

}  // namespace

std::optional<CalendarTime> CalendarSource::parseDay(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString(u"yyyy-MM-dd"), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return std::nullopt;
    format.adoptTimeZone(icu::TimeZone::createTimeZone(u"UTC"));
    // Proleptic Gregorian days throughout, as every other date here is
    // written: without this, days before October 1582 would be Julian.
    icu::GregorianCalendar calendar(icu::TimeZone::createTimeZone(u"UTC"), icu::Locale("en_US_POSIX"), status);
    calendar.setGregorianChange(-std::numeric_limits<double>::infinity(), status);
    if (U_FAILURE(status)) return std::nullopt;
    format.setCalendar(calendar);
    format.setLenient(false);
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    icu::ParsePosition position(0);
    const UDate when = format.parse(input, position);
    // The whole text must be the day, nothing before or after it.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
    const double clamped = std::clamp(static_cast<double>(when), earliestMilliseconds, latestMilliseconds);
    return CalendarTime(std::chrono::duration_cast<CalendarTime::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(clamped))));
}

std::string CalendarSource::locator(const CalendarEvent& event) {
    std::string out = "eventkit:" + event.identifier;
    if (event.recurrenceIDAsWritten) out += "#" + *event.recurrenceIDAsWritten;
    else if (event.recurrenceID) out += "#" + ICalendarEvent::utcStamp(*event.recurrenceID);
    return out;
}

JSONValue CalendarSource::attendeeJSON(const CalendarAttendee& attendee, bool withRole) {
    JSONObject out;
    if (attendee.name) out.set("name", JSONValue(*attendee.name));
    if (attendee.email) out.set("email", JSONValue(*attendee.email));
    if (withRole) {
        out.set("role", JSONValue(attendee.role));
        out.set("partstat", JSONValue(attendee.status));
    }
    return JSONValue(std::move(out));
}

JSONValue CalendarSource::record(const CalendarEvent& event) {
    JSONObject out;
    out.set("serializer", JSONValue(ICalendarEvent::format));
    out.set("derived_from", JSONValue("EKEventStore"));
    out.set("title", JSONValue(event.title));
    out.set("all_day", JSONValue(event.allDay));
    JSONValue::Array attendees;
    for (const auto& attendee : event.attendees) attendees.push_back(attendeeJSON(attendee, true));
    out.set("attendees", JSONValue(std::move(attendees)));
    std::vector<std::string> rules;
    for (const auto& rule : event.recurrence) rules.push_back(rule.rrule());
    out.set("recurrence", strings(rules));
    if (event.calendarTitle) out.set("calendar", JSONValue(*event.calendarTitle));
    if (event.location) out.set("location", JSONValue(*event.location));
    if (event.timeZone) out.set("time_zone", JSONValue(*event.timeZone));
    if (event.timeZoneDefinition) out.set("time_zone_definition", JSONValue(*event.timeZoneDefinition));
    if (event.status) out.set("status", JSONValue(*event.status));
    if (event.availability) out.set("availability", JSONValue(*event.availability));
    if (event.organizer) out.set("organizer", attendeeJSON(*event.organizer, false));
    if (event.recurrenceID) out.set("recurrence_id", JSONValue(RFC3339::string(*event.recurrenceID)));
    return JSONValue(std::move(out));
}

void CalendarSource::stage(const SourceContext& context, const CalendarEvent& event, SourceOutput& output) {
    // The store's own text where it keeps one: its zones, exceptions,
    // alarms and every property a rendering would lose stay as they are.
    const bool rendered = !event.storedText || event.textRendered;
    const std::string text = event.storedText ? *event.storedText : ICalendarEvent::render(event);
    JSONValue eventRecord = record(event);
    if (rendered) eventRecord.asObject().set("rendered", JSONValue(true));
    const std::string id = context.mintID();
    const std::string path =
        DerivedObject::write(Bytes(text.begin(), text.end()), context.stagingDirectory + "/calendar", id, "ics");
    output.contentRefs[id] = path;

    EntryTimes times{"provider", {{"start", RFC3339::string(event.start)}, {"end", RFC3339::string(event.end)}}};
    if (event.created) times.values["birthtime"] = RFC3339::string(*event.created);
    if (event.lastModified) times.values["mtime"] = RFC3339::string(*event.lastModified);
    std::optional<ManifestEntry::ProviderIds> providerIds;
    if (event.uid) providerIds = ManifestEntry::ProviderIds{{"calendar_uid", *event.uid}};

    output.entries.emplace_back(ManifestEntryFields{.entryId = id,
                                                    .observation = "present",
                                                    .source = {"calendar_event", std::string(provider)},
                                                    .locator = locator(event),
                                                    .providerIds = std::move(providerIds),
                                                    .size = static_cast<std::int64_t>(text.size()),
                                                    .sha256 = StreamingHasher::oneShot(std::string_view(text)),
                                                    .mime = std::string("text/calendar"),
                                                    .tier = Tier::T1,
                                                    .times = std::move(times),
                                                    .record = std::move(eventRecord),
                                                    .flags = std::vector<EntryFlag>{EntryFlag::derived}});
}

std::string CalendarSource::locator(const CalendarListItem& item) {
    // A segment of its own: a task or memo never takes an event's locator.
    const std::string segment = item.component == "VEVENT" ? "" : item.component == "VJOURNAL" ? "memos/" : "tasks/";
    return "eventkit:" + segment + (item.identifier ? *item.identifier : item.listUID + "/" + item.uid);
}

std::string CalendarSource::locatorPart(std::string_view text) {
    // A file's rule, with the separators of a store's locator escaped too.
    return FileName::locatorText(text, FileName::Percent::beforeHexDigits, "/#");
}

JSONValue CalendarSource::record(const CalendarListItem& item) {
    JSONObject out;
    out.set("serializer", JSONValue(ICalendarEvent::format));
    out.set("derived_from", JSONValue("EKEventStore"));
    out.set("component", JSONValue(item.component));
    if (item.summary) out.set("title", JSONValue(*item.summary));
    if (item.listTitle) out.set("calendar", JSONValue(*item.listTitle));
    if (item.status) out.set("status", JSONValue(*item.status));
    if (item.start) out.set("start", JSONValue(RFC3339::string(*item.start)));
    if (item.due) out.set("due", JSONValue(RFC3339::string(*item.due)));
    if (item.completed) out.set("completed", JSONValue(RFC3339::string(*item.completed)));
    if (item.timeZoneDefinition) out.set("time_zone_definition", JSONValue(*item.timeZoneDefinition));
    return JSONValue(std::move(out));
}

bool CalendarSource::inWindow(const CalendarListItem& item, CalendarTime start, CalendarTime end) {
    bool dated = false;
    for (const auto& date : {item.start, item.due, item.completed, item.created}) {
        if (!date) continue;
        if (*date >= start && *date < end) return true;
        dated = true;
    }
    return !dated;
}

void CalendarSource::stage(const SourceContext& context, const CalendarListItem& item, SourceOutput& output) {
    const std::string& text = item.storedText;
    const std::string id = context.mintID();
    const std::string path =
        DerivedObject::write(Bytes(text.begin(), text.end()), context.stagingDirectory + "/calendar", id, "ics");
    output.contentRefs[id] = path;

    EntryTimes times{"provider", {}};
    if (item.start) times.values["start"] = RFC3339::string(*item.start);
    if (item.due) times.values["due"] = RFC3339::string(*item.due);
    if (item.completed) times.values["completed"] = RFC3339::string(*item.completed);
    if (item.created) times.values["birthtime"] = RFC3339::string(*item.created);
    if (item.lastModified) times.values["mtime"] = RFC3339::string(*item.lastModified);
    std::optional<EntryTimes> entryTimes;
    if (!times.values.empty()) entryTimes = std::move(times);

    std::optional<ManifestEntry::ProviderIds> providerIds;
    if (!item.uid.empty()) providerIds = ManifestEntry::ProviderIds{{"calendar_uid", item.uid}};
    JSONValue itemRecord = record(item);
    if (item.textRendered) itemRecord.asObject().set("rendered", JSONValue(true));
    output.entries.emplace_back(ManifestEntryFields{.entryId = id,
                                                    .observation = "present",
                                                    .source = {"calendar_event", std::string(provider)},
                                                    .locator = locator(item),
                                                    .providerIds = std::move(providerIds),
                                                    .size = static_cast<std::int64_t>(text.size()),
                                                    .sha256 = StreamingHasher::oneShot(std::string_view(text)),
                                                    .mime = std::string("text/calendar"),
                                                    .tier = Tier::T1,
                                                    .times = std::move(entryTimes),
                                                    .record = std::move(itemRecord),
                                                    .flags = std::vector<EntryFlag>{EntryFlag::derived}});
}

std::pair<CalendarTime, CalendarTime> CalendarSource::window() const {
    CalendarTime start = fromSeconds(fallbackStartSeconds);
    if (const auto day = parseDay(context.dateStart.value_or(std::string(defaultStartDay)))) start = *day;
    CalendarTime end = now + seconds(defaultSpanSeconds);
    if (context.dateEnd) {
        if (const auto day = parseDay(*context.dateEnd)) end = *day + seconds(daySeconds);
    }
    return {start, end};
}

std::vector<UnlistedItems> CalendarSource::unlistedBy(const std::string& refusedLocator) {
    const std::string whole = "eventkit:";
    if (!refusedLocator.starts_with(whole)) return {};
    std::string_view list = std::string_view(refusedLocator).substr(whole.size());
    if (list.empty()) return {{std::string(provider), whole}};
    for (const std::string_view segment : {"tasks/", "memos/"})
        if (list.starts_with(segment)) list.remove_prefix(segment.size());
    // A list's part holds no "/" (locatorPart); an object's locator does.
    if (list.empty() || list.find('/') != std::string_view::npos) return {};
    std::vector<UnlistedItems> out;
    for (const char* segment : {"", "tasks/", "memos/"})
        out.push_back({std::string(provider), whole + segment + std::string(list) + "/"});
    return out;
}

SourceOutput CalendarSource::collect() const {
    SourceOutput output;
    if (!store) return output;
    // A list's file found empty where the ledger keeps items of that list is
    // no proof the list was emptied (a writer may have just cut it short).
    const auto ledgerHolds = context.ledgerHolds;
    const std::shared_ptr<const CalendarAdapter> pass =
        store->forOnePass([ledgerHolds](const std::string& listPart) {
            if (!ledgerHolds) return false;
            const std::vector<UnlistedItems> kinds = unlistedBy("eventkit:" + listPart);
            return std::any_of(kinds.begin(), kinds.end(),
                               [&](const UnlistedItems& items) { return ledgerHolds(items); });
        });
    const CalendarAdapter& reader = pass ? *pass : *store;

    // Named variables, not a structured binding: the lambdas below capture them.
    const std::pair<CalendarTime, CalendarTime> bounds = window();
    const CalendarTime start = bounds.first;
    const CalendarTime end = bounds.second;

    // The day window is applied before the duplicate check: the unedited
    // occurrences of a series share one locator, so an occurrence that began
    // before the first day (and overlaps it) must not take the series' place.
    const auto inDays = [this](const CalendarEvent& event) {
        const std::string day = startDay(event);
        if (context.dateStart && day < *context.dateStart) return false;
        if (context.dateEnd && day > *context.dateEnd) return false;
        return true;
    };

    // Each item's list is its place. Only a list read from a file of its own
    // is said read whole, with what the window left out of it named; one the
    // service answered proves nothing (it answers only what lies within the
    // window), and no item of it is said gone.
    const auto placeLast = [&output](const std::string& identifier) {
        if (!output.entries.empty())
            output.places[output.entries.back().entryId] = "calendar-list:" + identifier.substr(0, identifier.find('/'));
    };

    // Each event is staged as it is kept and handed on in batches, so that a
    // calendar of many thousand events is never held whole; only the
    // locators' digests of those kept stay for the duplicate check.
    std::unordered_set<LocatorDigest, LocatorDigestHash> seen;
    // The lists any event was answered from (their locator part and "/").
    std::set<std::string> answeredEvents;
    std::optional<std::string> lastAnswered;
    // A calendar that failed in one chunk is told once.
    std::vector<PIMStoreFailure> failures;
    const auto chunk = std::chrono::duration_cast<CalendarTime::duration>(seconds(chunkSeconds));
    const auto askEvents = [&](const CalendarAdapter& asked) {
        lastAnswered.reset();
        for (CalendarTime cursor = start; cursor < end;) {
            const CalendarTime chunkEnd = end - cursor > chunk ? cursor + chunk : end;
            asked.eachEvent(cursor, chunkEnd, [&](CalendarEvent&& event) {
                if (!lastAnswered || *lastAnswered != event.identifier.substr(0, event.identifier.find('/'))) {
                    lastAnswered = event.identifier.substr(0, event.identifier.find('/'));
                    answeredEvents.insert(*lastAnswered + "/");
                }
                // A stored object stands for its series: the store has said that
                // one of its occurrences begins within the chunk.
                if (!event.storedText && !inDays(event)) return;
                if (!seen.insert(locatorDigest(locator(event))).second) return;
                stage(context, event, output);
                placeLast(event.identifier);
                context.handOn(output);
            });
            for (PIMStoreFailure& failure : asked.failures())
                if (std::find(failures.begin(), failures.end(), failure) == failures.end())
                    failures.push_back(std::move(failure));
            cursor = chunkEnd;
        }
    };
    // An empty window holds nothing, not even an undated task.
    const auto askLists = [&](const CalendarAdapter& asked) {
        return start < end ? asked.listItems() : CalendarListItems{};
    };
    // The served lists that answered nothing at all, in any chunk or as a list.
    const auto answeredNothing = [&](const CalendarListItems& lists) {
        std::vector<std::string> parts;
        for (const std::string& part : lists.served) {
            const std::string within = part + "/";
            if (answeredEvents.contains(within)) continue;
            // One refused as a whole is named already.
            const UnlistedItems whole{std::string(provider), "eventkit:" + within};
            const auto refusesIt = [&](const PIMStoreFailure& failure) {
                const std::vector<UnlistedItems> left = unlistedBy(failure.locator);
                return std::find(left.begin(), left.end(), whole) != left.end();
            };
            if (std::any_of(failures.begin(), failures.end(), refusesIt) ||
                std::any_of(lists.failures.begin(), lists.failures.end(), refusesIt))
                continue;
            if (std::any_of(lists.items.begin(), lists.items.end(), [&](const CalendarListItem& item) {
                    return item.identifier && item.identifier->starts_with(within);
                }))
                continue;
            parts.push_back(part);
        }
        return parts;
    };

    askEvents(reader);
    CalendarListItems lists = askLists(reader);
    std::vector<std::string> unanswered = answeredNothing(lists);
    // The service may answer a list it has not filled yet with nothing: such
    // a list is asked once more, alone, after a short pause. One that answers
    // nothing again is empty.
    if (!unanswered.empty()) {
        if (const std::shared_ptr<const CalendarAdapter> again = reader.onlyLists(unanswered)) {
            const std::vector<std::string> asked = std::move(unanswered);
            std::this_thread::sleep_for(askAgainAfter);
            askEvents(*again);
            CalendarListItems second = askLists(*again);
            lists.items.insert(lists.items.end(), std::make_move_iterator(second.items.begin()),
                               std::make_move_iterator(second.items.end()));
            lists.failures.insert(lists.failures.end(), std::make_move_iterator(second.failures.begin()),
                                  std::make_move_iterator(second.failures.end()));
            const std::size_t empty = answeredNothing(lists).size();
            unanswered.clear();
            context.log.emit("calendar.lists_asked_again",
                             {{"lists", CollectorLogValue::count(static_cast<std::int64_t>(asked.size()))},
                              {"empty", CollectorLogValue::count(static_cast<std::int64_t>(empty))}});
        }
    }

    for (const CalendarListItem& item : lists.items) {
        if (!inWindow(item, start, end)) continue;
        stage(context, item, output);
        seen.insert(locatorDigest(locator(item)));
        if (item.identifier) placeLast(*item.identifier);
        context.handOn(output);
    }
    for (PIMStoreFailure& failure : lists.failures)
        if (std::find(failures.begin(), failures.end(), failure) == failures.end())
            failures.push_back(std::move(failure));
    for (const auto& [part, held] : lists.readWhole) {
        // Refused in any call of the pass (a chunk of events, its items): not read whole.
        const std::string within = "eventkit:" + part + "/";
        if (std::any_of(failures.begin(), failures.end(), [&](const PIMStoreFailure& failure) {
                const std::vector<UnlistedItems> left = unlistedBy(failure.locator);
                return std::any_of(left.begin(), left.end(),
                                   [&](const UnlistedItems& items) { return within.starts_with(items.prefix); });
            }))
            continue;
        output.readWhole.push_back("calendar-list:" + part);
        if (const auto own = lists.ownPaths.find(part); own != lists.ownPaths.end())
            output.placePaths.emplace("calendar-list:" + part, own->second);
        for (const std::string& itemLocator : held)
            if (!seen.contains(locatorDigest(itemLocator))) output.seenNotListed.push_back({std::string(provider), itemLocator});
    }
    // An object refused in one chunk of the window and staged from another
    // was collected whole: it is not refused too.
    std::erase_if(failures, [&](const PIMStoreFailure& failure) {
        return failure.locator.find('/') != std::string::npos && seen.contains(locatorDigest(failure.locator));
    });
    for (const PIMStoreFailure& failure : failures)
        for (UnlistedItems& items : unlistedBy(failure.locator)) output.unlisted.push_back(std::move(items));
    // A list the service answered nothing for, and that could not be asked
    // again, is not known to be empty: its items stay as they were.
    for (const std::string& part : unanswered)
        for (UnlistedItems& items : unlistedBy("eventkit:" + part)) output.unlisted.push_back(std::move(items));
    // Why, by name, where the store said more than a code.
    for (const PIMStoreFailure& failure : failures)
        if (!failure.said.empty() && context.sayLeftOut)
            context.sayLeftOut("Could not read " + failure.locator + ", " + failure.said + ".");
    for (ManifestEntry& refused : refusedEntries(failures, "calendar_event", std::string(provider), context)) {
        // An object refused alone keeps its list as its place, so that once
        // deleted from a list read whole it is proven gone; a list refused is no object.
        std::string_view within = std::string_view(refused.locator).substr(std::string_view("eventkit:").size());
        for (const std::string_view segment : {"tasks/", "memos/"})
            if (within.starts_with(segment)) within.remove_prefix(segment.size());
        if (const std::size_t slash = within.find('/'); slash != std::string_view::npos && slash > 0)
            output.places[refused.entryId] = "calendar-list:" + std::string(within.substr(0, slash));
        output.entries.push_back(std::move(refused));
    }
    return output;
}

}  // namespace orvo
