#include "Platform/Linux/EDSCalendarAdapter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <libecal/libecal.h>

#include "OrvoCollectorAgent/Sources/CustodianStorePath.h"
#include "OrvoCollectorAgent/Sources/EKCalendarAdapter.h"
#include "OrvoCollectorAgent/Sources/SystemTimeZone.h"
#include "OrvoCollectorKit/Walk/ErrnoName.h"
#include "OrvoCollectorKit/Formats/ContentLine.h"
#include "Platform/Linux/EDSRecurrenceBound.h"
#include "Platform/Linux/EDSStoredCalendar.h"
#include "Platform/Linux/EvolutionDataServer.h"

namespace orvo {

namespace {

using namespace EvolutionDataServer;

struct Unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

std::optional<std::string> present(const char* value) {
    if (!value) return std::nullopt;
    return std::string(value);
}

// A calendar time holds the years 1 to 9999: 0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59Z. Checked before the multiplication into microseconds.
constexpr time_t earliestSeconds = -62'135'596'800;
constexpr time_t latestSeconds = 253'402'300'799;

CalendarTime fromSeconds(time_t seconds) {
    if (seconds < earliestSeconds || seconds > latestSeconds) throw EDSCalendarAdapter::TimeOutOfRange();
    return CalendarTime(std::chrono::seconds(seconds));
}

// A date or date-time as written, whose own year lies outside 1 to 9999 (a
// year 0 that libical counts a day off, one of five digits no reader takes).
void checkYear(const ICalTime* value) {
    if (!value || i_cal_time_is_null_time(value)) return;
    const gint year = i_cal_time_get_year(value);
    if (year < 1 || year > 9999) throw EDSCalendarAdapter::TimeOutOfRange();
}

// Every date and date-time a component and its parts (alarms, zone rules)
// write, recurrence ends included: one outside the years 1 to 9999 refuses
// the whole object, so that none reaches a staged text.
void checkWrittenYears(ICalComponent* component) {
    for (Ref<ICalProperty> p{i_cal_component_get_first_property(component, I_CAL_ANY_PROPERTY)}; p;
         p.reset(i_cal_component_get_next_property(component, I_CAL_ANY_PROPERTY))) {
        Ref<ICalValue> value(i_cal_property_get_value(p.get()));
        if (!value) continue;
        const auto period = [](ICalPeriod* held) {
            Ref<ICalPeriod> owned(held);
            if (!owned) return;
            Ref<ICalTime> from(i_cal_period_get_start(owned.get()));
            Ref<ICalTime> to(i_cal_period_get_end(owned.get()));
            checkYear(from.get());
            checkYear(to.get());
        };
        switch (i_cal_value_isa(value.get())) {
            case I_CAL_DATE_VALUE: {
                Ref<ICalTime> t(i_cal_value_get_date(value.get()));
                checkYear(t.get());
                break;
            }
            case I_CAL_DATETIME_VALUE: {
                Ref<ICalTime> t(i_cal_value_get_datetime(value.get()));
                checkYear(t.get());
                break;
            }
            case I_CAL_DATETIMEDATE_VALUE: {
                Ref<ICalTime> t(i_cal_value_get_datetimedate(value.get()));
                checkYear(t.get());
                break;
            }
            case I_CAL_PERIOD_VALUE: period(i_cal_value_get_period(value.get())); break;
            case I_CAL_DATETIMEPERIOD_VALUE: {
                Ref<ICalDatetimeperiod> both(i_cal_value_get_datetimeperiod(value.get()));
                if (!both) break;
                Ref<ICalTime> t(i_cal_datetimeperiod_get_time(both.get()));
                checkYear(t.get());
                period(i_cal_datetimeperiod_get_period(both.get()));
                break;
            }
            case I_CAL_TRIGGER_VALUE: {
                Ref<ICalTrigger> trigger(i_cal_value_get_trigger(value.get()));
                if (!trigger) break;
                Ref<ICalTime> t(i_cal_trigger_get_time(trigger.get()));
                checkYear(t.get());
                break;
            }
            case I_CAL_RECUR_VALUE: {
                Ref<ICalRecurrence> rule(i_cal_value_get_recur(value.get()));
                if (!rule) break;
                Ref<ICalTime> until(i_cal_recurrence_get_until(rule.get()));
                checkYear(until.get());
                break;
            }
            default: break;
        }
    }
    for (Ref<ICalComponent> c{i_cal_component_get_first_component(component, I_CAL_ANY_COMPONENT)}; c;
         c.reset(i_cal_component_get_next_component(component, I_CAL_ANY_COMPONENT)))
        checkWrittenYears(c.get());
}

time_t toSeconds(CalendarTime time) {
    return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
}

// "%04d%02d%02d" of a date's own year, month and day.
std::string dayText(const ICalTime* value) {
    gint year = 0, month = 0, day = 0;
    i_cal_time_get_date(value, &year, &month, &day);
    char out[40];
    std::snprintf(out, sizeof out, "%04d%02d%02d", year, month, day);
    return out;
}

// The zone's Olson name: libical's built-in zones carry a prefix in their
// TZID, a calendar's own VTIMEZONE may only have a TZID. None for a date or a
// floating time.
std::optional<std::string> zoneName(ICalComponent* component, const EDSCalendarAdapter::ZoneLookup& zones) {
    Ref<ICalProperty> property(i_cal_component_get_first_property(component, I_CAL_DTSTART_PROPERTY));
    if (!property) return std::nullopt;
    Ref<ICalTime> value(i_cal_property_get_dtstart(property.get()));
    if (!value || i_cal_time_is_date(value.get())) return std::nullopt;
    if (i_cal_time_is_utc(value.get())) return std::string("UTC");
    gchar* tzidText = i_cal_property_get_parameter_as_string(property.get(), "TZID");
    if (!tzidText) return std::nullopt;
    std::string tzid(tzidText);
    g_free(tzidText);
    if (ICalTimezone* zone = zones(tzid)) {
        if (const char* location = i_cal_timezone_get_location(zone); location && *location) return std::string(location);
    }
    constexpr std::string_view prefix = "/freeassociation.sourceforge.net/";
    if (tzid.rfind(prefix, 0) == 0) return tzid.substr(prefix.size());
    return tzid;
}

std::optional<CalendarTime> propertyTime(ICalComponent* component, ICalPropertyKind kind, ICalTimezone* local) {
    Ref<ICalProperty> property(i_cal_component_get_first_property(component, kind));
    if (!property) return std::nullopt;
    Ref<ICalTime> value(kind == I_CAL_CREATED_PROPERTY ? i_cal_property_get_created(property.get())
                                                       : i_cal_property_get_lastmodified(property.get()));
    if (!value || i_cal_time_is_null_time(value.get())) return std::nullopt;
    return EDSCalendarAdapter::time(value.get(), local);
}

std::optional<std::string> parameter(ICalProperty* property, const char* name) {
    gchar* value = i_cal_property_get_parameter_as_string(property, name);
    if (!value) return std::nullopt;
    std::string out(value);
    g_free(value);
    return out;
}

// A participant in the calendar store's own numbering, so that the mapping
// (roles, answers, the mailto address) is the one every calendar store gets.
EventKitParticipant participant(ICalProperty* property, const char* address) {
    EventKitParticipant out;
    out.url = present(address);
    out.name = parameter(property, "CN");
    const std::string role = parameter(property, "ROLE").value_or("");
    out.participantRole = role == "CHAIR" ? 3 : role == "OPT-PARTICIPANT" ? 2 : role == "NON-PARTICIPANT" ? 4 : 1;
    const std::string answer = parameter(property, "PARTSTAT").value_or("");
    out.participantStatus = answer == "ACCEPTED"    ? 2
                            : answer == "DECLINED"  ? 3
                            : answer == "TENTATIVE" ? 4
                            : answer == "DELEGATED" ? 5
                                                    : 1;
    return out;
}

std::vector<std::int64_t> numbers(GArray* array) {
    std::vector<std::int64_t> out;
    if (!array) return out;
    for (guint i = 0; i < array->len; ++i) {
        const gshort value = g_array_index(array, gshort, i);
        if (value == I_CAL_RECURRENCE_ARRAY_MAX) break;
        out.push_back(value);
    }
    g_array_unref(array);
    return out;
}

// This computer's zone (or the one given, spelled as TZ would be) for
// libical: the system's zone of its name, else one made from its rule.
struct LocalZone {
    Ref<ICalTimezone> made;
    ICalTimezone* zone = nullptr;
};

LocalZone localZone(const std::optional<std::string>& name) {
    const SystemTimeZone system = name ? SystemTimeZone::of(name) : SystemTimeZone::current();
    LocalZone out;
    if (system.name) out.zone = i_cal_timezone_get_builtin_timezone(system.name->c_str());
    if (!out.zone) {
        Ref<ICalComponent> definition(i_cal_component_new_from_string(system.zone.definition().c_str()));
        out.made.reset(i_cal_timezone_new());
        if (definition && i_cal_timezone_set_component(out.made.get(), definition.get())) out.zone = out.made.get();
    }
    if (!out.zone) out.zone = i_cal_timezone_get_utc_timezone();
    return out;
}

struct Occurrence {
    Ref<ICalTime> start;
    Ref<ICalTime> end;
};

gboolean collectOccurrence(ICalComponent*, ICalTime* start, ICalTime* end, gpointer data, GCancellable*, GError**) {
    auto* out = static_cast<std::vector<Occurrence>*>(data);
    out->push_back({Ref<ICalTime>(i_cal_time_clone(start)), Ref<ICalTime>(i_cal_time_clone(end))});
    return TRUE;
}

// A component's own start and end as stored, each in the zone its TZID
// names; an end it does not give is its start (a date: the day after).
std::pair<Ref<ICalTime>, Ref<ICalTime>> ownTimes(ICalComponent* component, const EDSCalendarAdapter::ZoneLookup& zones) {
    const auto zoned = [&](ICalPropertyKind kind) -> Ref<ICalTime> {
        Ref<ICalProperty> property(i_cal_component_get_first_property(component, kind));
        if (!property) return nullptr;
        Ref<ICalTime> value(kind == I_CAL_DTSTART_PROPERTY ? i_cal_property_get_dtstart(property.get())
                                                           : i_cal_property_get_dtend(property.get()));
        if (!value || i_cal_time_is_null_time(value.get())) return nullptr;
        if (!i_cal_time_is_utc(value.get()) && !i_cal_time_is_date(value.get())) {
            if (const auto tzid = parameter(property.get(), "TZID"))
                if (ICalTimezone* zone = zones(*tzid)) i_cal_time_set_timezone(value.get(), zone);
        }
        return value;
    };
    Ref<ICalTime> start = zoned(I_CAL_DTSTART_PROPERTY);
    if (!start) start.reset(i_cal_component_get_dtstart(component));
    Ref<ICalTime> end = zoned(I_CAL_DTEND_PROPERTY);
    if (!end) {
        Ref<ICalTime> computed(i_cal_component_get_dtend(component));
        if (computed && !i_cal_time_is_null_time(computed.get())) {
            if (start && !i_cal_time_is_utc(computed.get()) && !i_cal_time_is_date(computed.get()))
                i_cal_time_set_timezone(computed.get(), i_cal_time_get_timezone(start.get()));
            end = std::move(computed);
        } else {
            end.reset(i_cal_time_clone(start.get()));
        }
    }
    return {std::move(start), std::move(end)};
}

// The TZIDs the component's properties name, each once, in their order.
void namedZones(ICalComponent* component, std::vector<std::string>& out) {
    for (Ref<ICalProperty> p{i_cal_component_get_first_property(component, I_CAL_ANY_PROPERTY)}; p;
         p.reset(i_cal_component_get_next_property(component, I_CAL_ANY_PROPERTY))) {
        if (auto tzid = parameter(p.get(), "TZID"); tzid && std::find(out.begin(), out.end(), *tzid) == out.end())
            out.push_back(std::move(*tzid));
    }
}

std::string componentText(ICalComponent* component) {
    gchar* text = i_cal_component_as_ical_string(component);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

bool hasProperty(ICalComponent* component, ICalPropertyKind kind) {
    return Ref<ICalProperty>(i_cal_component_get_first_property(component, kind)) != nullptr;
}

// A zone's text when it reads back whole: libical takes it again unchanged,
// with its TZID and rules that each give their start and offsets, no part it
// could not read, and every year from 1 to 9999. None otherwise.
std::optional<std::string> wholeZoneText(ICalComponent* definition) {
    std::string text = componentText(definition);
    Ref<ICalComponent> again(i_cal_component_new_from_string(text.c_str()));
    if (!again || i_cal_component_isa(again.get()) != I_CAL_VTIMEZONE_COMPONENT) return std::nullopt;
    if (componentText(again.get()) != text || !hasProperty(again.get(), I_CAL_TZID_PROPERTY) ||
        hasProperty(again.get(), I_CAL_XLICERROR_PROPERTY))
        return std::nullopt;
    int rules = 0;
    for (Ref<ICalComponent> c{i_cal_component_get_first_component(again.get(), I_CAL_ANY_COMPONENT)}; c;
         c.reset(i_cal_component_get_next_component(again.get(), I_CAL_ANY_COMPONENT))) {
        const ICalComponentKind kind = i_cal_component_isa(c.get());
        if (kind != I_CAL_XSTANDARD_COMPONENT && kind != I_CAL_XDAYLIGHT_COMPONENT) return std::nullopt;
        if (!hasProperty(c.get(), I_CAL_DTSTART_PROPERTY) || !hasProperty(c.get(), I_CAL_TZOFFSETFROM_PROPERTY) ||
            !hasProperty(c.get(), I_CAL_TZOFFSETTO_PROPERTY) || hasProperty(c.get(), I_CAL_XLICERROR_PROPERTY))
            return std::nullopt;
        ++rules;
    }
    if (rules == 0) return std::nullopt;
    try {
        checkWrittenYears(again.get());
    } catch (const EDSCalendarAdapter::TimeOutOfRange&) {
        return std::nullopt;
    }
    return text;
}

// The system's zone (tzdata, through libical's built-in zones) a stored zone
// stands for, by its TZID or its location; none when the system knows none.
ICalTimezone* systemZone(ICalTimezone* stored, const std::string& tzid) {
    if (ICalTimezone* system = i_cal_timezone_get_builtin_timezone_from_tzid(tzid.c_str())) return system;
    const char* location = stored ? i_cal_timezone_get_location(stored) : nullptr;
    std::string name = location && *location ? location : tzid;
    constexpr std::string_view prefix = "/freeassociation.sourceforge.net/";
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
    return i_cal_timezone_get_builtin_timezone(name.c_str());
}

// That zone written under the stored TZID that the object's times name.
std::optional<std::string> systemZoneText(ICalTimezone* stored, const std::string& tzid) {
    ICalTimezone* system = systemZone(stored, tzid);
    if (!system) return std::nullopt;
    Ref<ICalComponent> definition(i_cal_timezone_get_component(system));
    if (!definition) return std::nullopt;
    Ref<ICalComponent> copy(i_cal_component_clone(definition.get()));
    Ref<ICalProperty> id(i_cal_component_get_first_property(copy.get(), I_CAL_TZID_PROPERTY));
    if (!id) return std::nullopt;
    i_cal_property_set_tzid(id.get(), tzid.c_str());
    return componentText(copy.get());
}

// The calendar object as the store keeps it: the VTIMEZONEs its parts name,
// then the parts (the series first, its edited occurrences after), each as
// the store gives its text.
struct ObjectText {
    std::string text;
    // The definitions of the zones left out, as the calendar gives them.
    std::optional<std::string> zonesLeftOut;
};

ObjectText objectText(const std::vector<ICalComponent*>& parts, const std::string& calendarTitle,
                      const EDSCalendarAdapter::ZoneLookup& zones) {
    ObjectText object;
    std::string& out = object.text;
    out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    out += ICalendarEvent::storedProductIDLine;
    out += "\r\n";
    if (!calendarTitle.empty()) out += ContentLine::fold("X-WR-CALNAME:" + ContentLine::escapeText(calendarTitle));
    std::vector<std::string> tzids;
    for (ICalComponent* part : parts) namedZones(part, tzids);
    for (const std::string& tzid : tzids) {
        ICalTimezone* zone = zones(tzid);
        if (!zone) continue;
        // The calendar's own zone as it keeps it when it reads back whole;
        // else the system's under the same TZID; else none, its definition
        // kept in the record (the times were taken as libical reads it).
        Ref<ICalComponent> definition(i_cal_timezone_get_component(zone));
        if (!definition) continue;
        const char* own = i_cal_timezone_get_tzid(zone);
        if (own && tzid == own) {
            if (auto text = wholeZoneText(definition.get())) {
                out += *text;
                continue;
            }
        }
        if (auto system = systemZoneText(zone, tzid)) {
            out += *system;
        } else {
            object.zonesLeftOut = object.zonesLeftOut.value_or("") + componentText(definition.get());
        }
    }
    for (ICalComponent* part : parts) out += componentText(part);
    out += "END:VCALENDAR\r\n";
    return object;
}

// A date-time property of a task or memo as a point in time, in the zone its
// TZID names; none when the component has no such property.
std::optional<CalendarTime> zonedTime(ICalComponent* component, ICalPropertyKind kind, ICalTimezone* local,
                                      const EDSCalendarAdapter::ZoneLookup& zones) {
    Ref<ICalProperty> property(i_cal_component_get_first_property(component, kind));
    if (!property) return std::nullopt;
    Ref<ICalTime> value;
    switch (kind) {
        case I_CAL_DTSTART_PROPERTY: value.reset(i_cal_property_get_dtstart(property.get())); break;
        case I_CAL_DUE_PROPERTY: value.reset(i_cal_property_get_due(property.get())); break;
        case I_CAL_COMPLETED_PROPERTY: value.reset(i_cal_property_get_completed(property.get())); break;
        case I_CAL_CREATED_PROPERTY: value.reset(i_cal_property_get_created(property.get())); break;
        default: value.reset(i_cal_property_get_lastmodified(property.get())); break;
    }
    if (!value || i_cal_time_is_null_time(value.get())) return std::nullopt;
    if (!i_cal_time_is_utc(value.get()) && !i_cal_time_is_date(value.get())) {
        if (const auto tzid = parameter(property.get(), "TZID"))
            if (ICalTimezone* zone = zones(*tzid)) i_cal_time_set_timezone(value.get(), zone);
    }
    return EDSCalendarAdapter::time(value.get(), local);
}

// STATUS as written ("COMPLETED", "NEEDS-ACTION", "FINAL" ...).
std::optional<std::string> storedStatus(ICalComponent* component) {
    Ref<ICalProperty> property(i_cal_component_get_first_property(component, I_CAL_STATUS_PROPERTY));
    if (!property) return std::nullopt;
    gchar* value = i_cal_property_get_value_as_string(property.get());
    if (!value) return std::nullopt;
    std::string out(value);
    g_free(value);
    return out;
}

// Opens one calendar, task list or memo list within the call limit, with
// this computer's zone as the default for times without one.
Ref<ECalClient> connectCalendarClient(ESource* source, ECalClientSourceType type, ICalTimezone* local,
                                      const std::string& what) {
    Ref<ECalClient> client;
    {
        const Deadline deadline(callLimit);
        GError* error = nullptr;
        EClient* opened = e_cal_client_connect_sync(source, type, noConnectWait, deadline.cancellable(), &error);
        if (!opened) throw failure(error, deadline, what + " did not open");
        client.reset(E_CAL_CLIENT(opened));
    }
    e_cal_client_set_default_timezone(client.get(), local);
    return client;
}

// A zone made from a stored definition (a copy of it), or none when libical
// cannot take it.
Ref<ICalTimezone> zoneFrom(ICalComponent* definition) {
    Ref<ICalComponent> copy(i_cal_component_clone(definition));
    Ref<ICalTimezone> zone(i_cal_timezone_new());
    if (!copy || !i_cal_timezone_set_component(zone.get(), copy.get())) return nullptr;
    return zone;
}

// The zone a TZID names in a calendar read from its stored file: the
// calendar's own VTIMEZONE when it reads back whole, else the system's zone
// it stands for, else the stored one as libical reads it; a TZID the file
// defines no zone for names the system's zone of that TZID. Each TZID is
// looked up once.
EDSCalendarAdapter::ZoneLookup storedZonesOf(std::shared_ptr<const EDSStoredCalendar> file) {
    struct Held {
        std::map<std::string, ICalTimezone*> known;
        std::vector<Ref<ICalTimezone>> made;
    };
    auto held = std::make_shared<Held>();
    return [file = std::move(file), held](const std::string& tzid) -> ICalTimezone* {
        if (const auto found = held->known.find(tzid); found != held->known.end()) return found->second;
        ICalTimezone* zone = nullptr;
        if (const EDSStoredCalendar::Part definition = file->zone(tzid)) {
            if (Ref<ICalTimezone> own = zoneFrom(definition.get())) {
                zone = own.get();
                held->made.push_back(std::move(own));
                if (!wholeZoneText(definition.get()))
                    if (ICalTimezone* system = systemZone(zone, tzid)) zone = system;
            }
        }
        if (!zone) zone = systemZone(nullptr, tzid);
        held->known[tzid] = zone;
        return zone;
    };
}

// The zone a TZID names in a calendar read through the service, which may
// answer with a zone of its own in place of the one stored: the system's
// zone of that TZID, else the calendar's as the service gives it (its own
// when it reads back whole). Each TZID is looked up once.
EDSCalendarAdapter::ZoneLookup zonesOf(ECalClient* client) {
    auto known = std::make_shared<std::map<std::string, ICalTimezone*>>();
    return [client, known](const std::string& tzid) -> ICalTimezone* {
        if (const auto found = known->find(tzid); found != known->end()) return found->second;
        ICalTimezone* zone = systemZone(nullptr, tzid);
        if (!zone) {
            const Deadline deadline(callLimit);
            GError* error = nullptr;
            if (!e_cal_client_get_timezone_sync(client, tzid.c_str(), &zone, deadline.cancellable(), &error))
                zone = nullptr;
            g_clear_error(&error);
        }
        (*known)[tzid] = zone;
        return zone;
    };
}

// One object as read: a series with its edited occurrences, or one object
// without a UID, and its part of the locator.
struct ReadObject {
    std::string uid;  // empty: none stored
    std::string key;
    std::string component;  // empty: the kind read for; else another kind the file holds
    std::vector<ICalComponent*> parts;  // the series first
    std::vector<Ref<ICalComponent>> held;
};

// What a calendar, task or memo list holds, and the zones its objects name.
struct CalendarContents {
    Ref<ECalClient> client;  // when read through the service; outlives `zones`
    std::vector<ReadObject> objects;  // as the service answered
    // Read from its stored file: the objects of `kind` (and with
    // `otherKinds` those of the other kinds after them, each keyed under its
    // kind so that none takes the locator of an object of the list's own
    // kind), read one at a time as each() hands them on.
    std::shared_ptr<const EDSStoredCalendar> file;
    std::string_view kind;
    bool otherKinds = false;
    EDSCalendarAdapter::ZoneLookup zones;

    // Hands every object to `each` in order; an object read from the file is
    // let go once `each` returns.
    void each(const std::function<void(const ReadObject&)>& each) const {
        if (!file) {
            for (const ReadObject& object : objects) each(object);
            return;
        }
        static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
            {"VEVENT", "vevent/"}, {"VTODO", "vtodo/"}, {"VJOURNAL", "vjournal/"}};
        // Named variables, not a structured binding: the lambda below captures them.
        for (const auto& kindAndPrefix : kinds) {
            const std::string_view component = kindAndPrefix.first;
            const std::string_view prefix = kindAndPrefix.second;
            const bool own = component == kind;
            if (!own && !otherKinds) continue;
            file->forEachObject(component, [&](EDSStoredCalendar::Object&& object) {
                ReadObject read{std::move(object.uid), own ? std::move(object.key) : std::string(prefix) + object.key,
                                own ? std::string() : std::string(component), {}, {}};
                for (EDSStoredCalendar::Part& part : object.parts) {
                    read.parts.push_back(part.get());
                    read.held.emplace_back(part.release());
                }
                each(read);
            });
        }
    }
};

// The stamp of an open file that tells whether it held still over a read.
bool sameStamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool sameTextIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether a file's text (as the reader takes it: up to its first NUL) ends
// a calendar: its last line, unfolded and past trailing white space, is
// END:VCALENDAR. A text cut short by a writer never does. Lines break as
// libical breaks them: at "\n", and at "\r" where no "\n" follows.
bool endsCalendar(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    if (last == std::string_view::npos) return false;
    text = text.substr(0, last + 1);
    const std::size_t lastNewline = text.rfind('\n');
    std::string line;
    for (;;) {
        std::size_t newline = text.rfind('\n');
        if (const std::size_t cr = text.rfind('\r');
            cr != std::string_view::npos && (lastNewline == std::string_view::npos || cr > lastNewline))
            newline = cr;
        std::string_view physical = newline == std::string_view::npos ? text : text.substr(newline + 1);
        if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
        const bool continued = !physical.empty() && (physical[0] == ' ' || physical[0] == '\t');
        line.insert(0, continued ? physical.substr(1) : physical);
        if (!continued || newline == std::string_view::npos) break;
        text = text.substr(0, newline);
    }
    return sameTextIgnoringCase(line, "END:VCALENDAR");
}

// What a read of a local list's file may need of its pass: how to wait
// before the file is looked at again, and whether the walks before read
// objects of its list (so that a file found empty is not taken for an
// empty list).
struct Rereading {
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<bool()> listedBefore;
};

Rereading rereadingOf(const EDSCalendarAdapter::Pause& pause, const CalendarAdapter::ListedBefore& listedBefore,
                      const std::string& listPart) {
    Rereading out{pause, nullptr};
    if (listedBefore) out.listedBefore = [&listedBefore, listPart] { return listedBefore(listPart); };
    return out;
}

// A local source's own file as one read found it: its calendar, or that it
// is not there (the service speaks for it), is left out under a hard
// exclusion, or was refused (an errno name).
struct StoredFile {
    enum class State { none, excluded, read, refused };
    State state = State::none;
    std::shared_ptr<const EDSStoredCalendar> calendar;
    bool blank = false;  // nothing but white space: an empty calendar
    std::string code;

    // A text that does not end a calendar, or is blank where the walks
    // before read objects, is a writer's half: read again after this pause
    // while the file moves (its inode, size or times), at most this often.
    static constexpr std::chrono::milliseconds pauseBeforeAgain{100};
    static constexpr int readsAgain = 10;

    // Reads the file at `path`: where it resolves, when that is the
    // custodian's and under no hard exclusion (CustodianStorePath), only a
    // text that held still over its read and is whole (above); else refused
    // with "EAGAIN", neither whole nor empty being known.
    static StoredFile read(const std::string& path, const Rereading& rereading) {
        StoredFile out;
        const auto refused = [&](int error) {
            out.state = State::refused;
            out.code = ErrnoName::name(error);
            return out;
        };
        // HOME as this process has it now (GLib keeps the first it saw).
        const char* home = std::getenv("HOME");
        if (!home || !*home) home = g_get_home_dir();
        const CustodianStorePath where =
            CustodianStorePath::of(path, home ? home : "/", std::to_string(::getuid()));
        if (where.verdict == CustodianStorePath::Verdict::excluded) {
            out.state = State::excluded;
            return out;
        }
        if (where.verdict == CustodianStorePath::Verdict::refused) {
            if (where.code == "ENOENT") return out;
            out.state = State::refused;
            out.code = where.code;
            return out;
        }
        struct stat homeStat {};
        if (!home || ::stat(home, &homeStat) != 0) return refused(EPERM);
        std::optional<bool> listedBefore;
        for (int round = 0;; ++round) {
            Snapshot taken = snapshot(where.path, homeStat);
            if (taken.error == ENOENT && round == 0) return out;
            if (taken.error != 0 && taken.error != ENOENT) return refused(taken.error);
            const bool blank = taken.steady && taken.text.find_first_not_of(" \t\r\n") == std::string::npos;
            if (blank && !listedBefore) listedBefore = rereading.listedBefore && rereading.listedBefore();
            const auto taking = [&] {
                out.state = State::read;
                out.blank = blank;
                out.calendar = std::make_shared<const EDSStoredCalendar>(std::move(taken.text));
                return out;
            };
            if (taken.steady && !blank && endsCalendar(taken.text)) return taking();
            if (round == readsAgain) break;
            if (rereading.pause) rereading.pause(pauseBeforeAgain);
            else std::this_thread::sleep_for(pauseBeforeAgain);
            struct stat now {};
            const bool gone = ::lstat(where.path.c_str(), &now) != 0;
            if (taken.steady && !gone && sameStamp(taken.stamp, now)) {
                // A blank file is an empty list only once it held still over
                // the pause too (a writer rewriting it in place empties it
                // first), and never where the walks before listed objects.
                if (blank && !*listedBefore) return taking();
                // A half that held still over the pause is all there is.
                break;
            }
        }
        return refused(EAGAIN);
    }

private:
    struct Snapshot {
        int error = 0;
        bool steady = false;  // the file held still over the read
        std::string text;
        struct stat stamp {};
    };

    // One read of the file: its text and stamp where it held still over a
    // read (a few tries).
    static Snapshot snapshot(const std::string& path, const struct stat& homeStat) {
        Snapshot out;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) {
            // A link put in the resolved path's place since it was resolved.
            out.error = errno == ELOOP ? EPERM : errno;
            return out;
        }
        const std::unique_ptr<int, void (*)(int*)> closing(new int(fd), [](int* held) {
            ::close(*held);
            delete held;
        });
        constexpr int tries = 3;
        for (int attempt = 0; attempt < tries; ++attempt) {
            struct stat before {};
            if (::fstat(fd, &before) != 0) {
                out.error = errno;
                return out;
            }
            if (!S_ISREG(before.st_mode)) {
                out.error = S_ISDIR(before.st_mode) ? EISDIR : EINVAL;
                return out;
            }
            if (before.st_uid != homeStat.st_uid) {
                out.error = EPERM;
                return out;
            }
            std::string text;
            text.reserve(static_cast<std::size_t>(before.st_size));
            char buffer[65536];
            for (off_t at = 0;;) {
                const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
                if (n == 0) break;
                if (n < 0) {
                    if (errno == EINTR) continue;
                    out.error = errno;
                    return out;
                }
                text.append(buffer, static_cast<std::size_t>(n));
                at += n;
            }
            struct stat after {};
            if (::fstat(fd, &after) != 0) {
                out.error = errno;
                return out;
            }
            out.stamp = after;
            if (!sameStamp(before, after)) continue;
            out.steady = true;
            out.text = std::move(text);
            return out;
        }
        return out;
    }
};

}  // namespace

// The files of one pass, each read once by whichever call of the pass first
// needs it.
struct EDSPassFiles {
    std::mutex mutex;
    std::map<std::string, StoredFile> byPath;

    StoredFile of(const std::string& path, const Rereading& rereading) {
        std::lock_guard lock(mutex);
        if (const auto found = byPath.find(path); found != byPath.end()) return found->second;
        return byPath.emplace(path, StoredFile::read(path, rereading)).first->second;
    }
};

namespace {

bool hasRecurrenceID(ICalComponent* component) {
    return Ref<ICalProperty>(i_cal_component_get_first_property(component, I_CAL_RECURRENCEID_PROPERTY)) != nullptr;
}

// The objects of one kind ("VEVENT", "VTODO", "VJOURNAL") of a source. A
// local source is read from its stored file alone, so that what the service
// fills in as it loads an object never reaches a staged text, and a file the
// service itself would not open (several VCALENDARs) is still read; any
// other is opened through the service (`connect`) and asked (`query`; with
// `bySeries`, each object found then fetched whole). With `otherKinds`, a
// stored file's objects of the other kinds follow (a file placed by hand may
// hold events in a task list), each keyed under its kind so that none takes
// the locator of an object of the list's own kind. A stored file that is
// there is never handed to the service, whose own reading of a file being
// rewritten answers some calls and fails others: only a list whose file is
// not there yet is asked of it.
CalendarContents contentsOf(const std::function<Ref<ECalClient>()>& connect, ESource* source, const char* extension,
                            std::string_view component, std::string_view kind, const char* query, bool bySeries,
                            const std::string& what, EDSPassFiles* files, const Rereading& rereading,
                            bool otherKinds = false) {
    CalendarContents out;
    StoredFile stored;
    if (const auto path = EDSStoredCalendar::path(source, extension, component))
        stored = files ? files->of(*path, rereading) : StoredFile::read(*path, rereading);
    if (stored.state == StoredFile::State::refused) throw EDSError(stored.code, what + " could not be read");
    // Under a hard exclusion: left out, and never asked of the service that would read it.
    if (stored.state == StoredFile::State::excluded) return out;
    auto file = stored.calendar;
    // An empty file is an empty calendar; a whole text that holds none is no calendar.
    if (file && !file->holdsCalendar() && !stored.blank) throw EDSError("EBADMSG", what + " holds no calendar");
    if (file) {
        out.kind = kind;
        out.otherKinds = otherKinds;
        out.zones = storedZonesOf(file);
        out.file = std::move(file);
        return out;
    }
    out.client = connect();
    ECalClient* client = out.client.get();
    out.zones = zonesOf(client);
    GSList* found = nullptr;
    {
        const Deadline deadline(callLimit);
        GError* error = nullptr;
        if (!e_cal_client_get_object_list_sync(client, query, &found, deadline.cancellable(), &error))
            throw failure(error, deadline, what + " could not be read");
    }
    std::vector<Ref<ICalComponent>> listed;
    for (GSList* item = found; item; item = item->next) listed.emplace_back(static_cast<ICalComponent*>(item->data));
    g_slist_free(found);  // the references now belong to `listed`
    std::map<std::string, std::size_t> byUID;
    const auto add = [&](Ref<ICalComponent> part) {
        const std::string id = text(i_cal_component_get_uid(part.get()));
        const auto [at, added] = byUID.emplace(id, out.objects.size());
        if (added) out.objects.push_back({id, CalendarSource::locatorPart(id), {}, {}, {}});
        ReadObject& object = out.objects[at->second];
        if (!hasRecurrenceID(part.get()) && (object.parts.empty() || hasRecurrenceID(object.parts.front())))
            object.parts.insert(object.parts.begin(), part.get());
        else
            object.parts.push_back(part.get());
        object.held.push_back(std::move(part));
    };
    if (!bySeries) {
        for (Ref<ICalComponent>& part : listed) add(std::move(part));
        return out;
    }
    std::vector<std::string> uids;
    for (const Ref<ICalComponent>& part : listed) {
        const std::string id = text(i_cal_component_get_uid(part.get()));
        if (std::find(uids.begin(), uids.end(), id) == uids.end()) uids.push_back(id);
    }
    for (const std::string& id : uids) {
        GSList* parts = nullptr;
        const Deadline deadline(callLimit);
        GError* error = nullptr;
        if (!e_cal_client_get_objects_for_uid_sync(client, id.c_str(), &parts, deadline.cancellable(), &error))
            throw failure(error, deadline, what + " could not be read");
        for (GSList* item = parts; item; item = item->next) {
            auto* fetched = E_CAL_COMPONENT(item->data);
            add(Ref<ICalComponent>(i_cal_component_clone(e_cal_component_get_icalcomponent(fetched))));
        }
        g_slist_free_full(parts, g_object_unref);
    }
    return out;
}

// What tells an edited occurrence without its series in its locator, as
// the event staged for it has it (CalendarSource::locator): "#" and its
// RECURRENCE-ID in UTC where that is one instant wherever this computer
// is, else as written. None when it has none. Throws TimeOutOfRange.
std::string occurrenceSuffix(ICalComponent* part, ICalTimezone* local, const EDSCalendarAdapter::ZoneLookup& zones) {
    if (const auto written = EDSCalendarAdapter::recurrenceIDAsWritten(part, zones)) return "#" + *written;
    if (const auto id = EDSCalendarAdapter::recurrenceID(part, local, zones)) return "#" + ICalendarEvent::utcStamp(*id);
    return {};
}

// The locator of an event read as `object`: an edited occurrence without
// its series is told by its RECURRENCE-ID, as the event staged for it is
// (CalendarSource::locator), when that can be told.
std::string objectLocator(const std::string& listPart, const ReadObject& object, ICalTimezone* local,
                          const EDSCalendarAdapter::ZoneLookup& zones) {
    std::string out = "eventkit:" + listPart + "/" + object.key;
    if (!object.parts.empty() && std::all_of(object.parts.begin(), object.parts.end(), hasRecurrenceID)) {
        try {
            out += occurrenceSuffix(object.parts.front(), local, zones);
        } catch (const EDSCalendarAdapter::TimeOutOfRange&) {
        }
    }
    return out;
}

bool hasStart(ICalComponent* component) {
    return Ref<ICalProperty>(i_cal_component_get_first_property(component, I_CAL_DTSTART_PROPERTY)) != nullptr;
}

// The same lookup for libecal's expansion of a series.
ICalTimezone* resolveZone(const gchar* tzid, gpointer lookup, GCancellable*, GError**) {
    return tzid ? (*static_cast<const EDSCalendarAdapter::ZoneLookup*>(lookup))(tzid) : nullptr;
}

gboolean stopAtFirst(ICalComponent*, ICalTime*, ICalTime*, gpointer data, GCancellable*, GError**) {
    *static_cast<bool*>(data) = true;
    return FALSE;
}

static_assert(std::is_same_v<EDSCalendarAdapter::Expansion, decltype(&e_cal_recur_generate_instances_sync)>);

// An object whose occurrences cannot be listed: refused alone, with why in
// plain words for the person whose calendar it is.
class OccurrencesNotListed : public EDSError {
public:
    OccurrencesNotListed(const EDSError& cause, std::string why) : EDSError(cause), why_(std::move(why)) {}
    const std::string& why() const noexcept { return why_; }

private:
    std::string why_;
};

// 50,000: a count as a person reads it.
std::string grouped(std::int64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// libecal's expansion of a series failed, or ran past the call limit.
OccurrencesNotListed expansionFailed(GError* error, const Deadline& deadline, const std::string& where) {
    const EDSError cause = failure(error, deadline, where + " could not be expanded");
    return {cause, cause.code() == "ETIMEDOUT"
                       ? "its occurrences could not be listed within the " + std::to_string(callLimit.count()) +
                             " seconds a calendar may take to answer"
                       : "the calendar library could not list its occurrences"};
}

// An event as the person whose calendar it is knows it: its summary and UID
// (control characters shown as spaces, so it stays one line), in its calendar.
std::string ownersName(const ReadObject& object, const std::string& calendarTitle) {
    const auto oneLine = [](std::string text) {
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        return text;
    };
    std::string out = "the event";
    if (!object.parts.empty())
        if (const char* summary = i_cal_component_get_summary(object.parts.front()); summary && *summary)
            out += " \"" + oneLine(summary) + "\"";
    if (!object.uid.empty()) out += " (UID " + oneLine(object.uid) + ")";
    return out + " in the calendar \"" + oneLine(calendarTitle) + "\"";
}

// Refuses a part that could have more than EDSRecurrenceBound::listable
// occurrences within the window, before libecal is asked to list them.
void checkRepeatsListable(ICalComponent* part, time_t from, time_t to, const std::string& where,
                          const EDSCalendarAdapter::ZoneLookup& zones, ICalTimezone* local) {
    // The zone its start's clock times are in: its TZID's, else this
    // computer's for a floating time or a date (none in UTC, or not known).
    ICalTimezone* zone = nullptr;
    if (Ref<ICalProperty> property{i_cal_component_get_first_property(part, I_CAL_DTSTART_PROPERTY)}) {
        Ref<ICalTime> value(i_cal_property_get_dtstart(property.get()));
        if (value && !i_cal_time_is_utc(value.get())) {
            const auto tzid = i_cal_time_is_date(value.get()) ? std::nullopt : parameter(property.get(), "TZID");
            zone = tzid ? zones(*tzid) : local;
        }
    }
    if (EDSRecurrenceBound::mostOccurrences(part, from, to, zone) > EDSRecurrenceBound::listable) {
        const std::string why = "it repeats too often for its occurrences to be listed (more than " +
                                grouped(EDSRecurrenceBound::listable) + " times in the dates asked)";
        throw OccurrencesNotListed(EDSError("E2BIG", where + ": " + why), why);
    }
}


// Whether a series has any occurrence at all, from the year 1 to 9999.
bool hasOccurrence(ICalComponent* master, const EDSCalendarAdapter::ZoneLookup& zones, ICalTimezone* local,
                   const Deadline& deadline, const std::string& where, EDSCalendarAdapter::Expansion expansion) {
    Ref<ICalTime> first(i_cal_time_new_from_string("00010101T000000Z"));
    Ref<ICalTime> last(i_cal_time_new_from_string("99991231T235959Z"));
    bool found = false;
    GError* error = nullptr;
    if (!expansion(master, first.get(), last.get(), stopAtFirst, &found, resolveZone,
                   const_cast<EDSCalendarAdapter::ZoneLookup*>(&zones), local, deadline.cancellable(), &error)) {
        // Stopped at the first occurrence: the answer, not a failure.
        if (found) {
            g_clear_error(&error);
            return true;
        }
        throw expansionFailed(error, deadline, where);
    }
    return found;
}

}  // namespace

EDSCalendarAdapter::EDSCalendarAdapter(std::optional<std::string> timeZone, Pause pause, Expansion expansion)
    : timeZone_(std::move(timeZone)),
      pause_(std::move(pause)),
      expansion_(expansion ? expansion : e_cal_recur_generate_instances_sync) {}

std::shared_ptr<const CalendarAdapter> EDSCalendarAdapter::forOnePass(ListedBefore listedBefore) const {
    auto pass = std::make_shared<EDSCalendarAdapter>(timeZone_, pause_, expansion_);
    pass->files_ = std::make_shared<EDSPassFiles>();
    pass->listedBefore_ = std::move(listedBefore);
    return pass;
}

std::shared_ptr<const CalendarAdapter> EDSCalendarAdapter::onlyLists(std::vector<std::string> parts) const {
    auto some = std::make_shared<EDSCalendarAdapter>(timeZone_, pause_, expansion_);
    some->files_ = files_;
    some->listedBefore_ = listedBefore_;
    some->only_ = std::move(parts);
    return some;
}


bool EDSCalendarAdapter::reads(const std::string& listPart) const {
    return !only_ || std::find(only_->begin(), only_->end(), listPart) != only_->end();
}

CalendarTime EDSCalendarAdapter::time(const ICalTime* value, ICalTimezone* local) {
    checkYear(value);
    // A date starts where its day starts in `local`, as every store's all-day
    // events do; libical would take a midnight a change of offset skips for
    // the hour before it, in the day before.
    if (i_cal_time_is_date(value) && local) {
        using namespace std::chrono;
        const year_month_day date{year(i_cal_time_get_year(value)), month(static_cast<unsigned>(i_cal_time_get_month(value))),
                                  day(static_cast<unsigned>(i_cal_time_get_day(value)))};
        const std::int64_t midnight = duration_cast<seconds>(sys_days(date).time_since_epoch()).count();
        ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
        return fromSeconds(static_cast<time_t>(SystemTimeZone::startOfDay(midnight, [local, utc](std::int64_t at) {
            Ref<ICalTime> instant(i_cal_time_new_from_timet_with_zone(static_cast<time_t>(at), 0, utc));
            return static_cast<std::int64_t>(i_cal_timezone_get_utc_offset_of_utc_time(local, instant.get(), nullptr));
        })));
    }
    ICalTimezone* zone = i_cal_time_is_utc(value) ? i_cal_timezone_get_utc_timezone() : nullptr;
    if (!zone && !i_cal_time_is_date(value)) zone = i_cal_time_get_timezone(value);
    if (!zone) zone = local;
    return fromSeconds(i_cal_time_as_timet_with_zone(value, zone));
}

CalendarRecurrence EDSCalendarAdapter::recurrence(ICalRecurrence* rule) {
    CalendarRecurrence out(text(i_cal_recurrence_frequency_to_string(i_cal_recurrence_get_freq(rule))));
    out.interval = i_cal_recurrence_get_interval(rule);
    if (const gint count = i_cal_recurrence_get_count(rule); count > 0) {
        out.count = count;
    } else {
        Ref<ICalTime> until(i_cal_recurrence_get_until(rule));
        // An UNTIL that is a date ends with that day in the series' zone;
        // taken here at midnight UTC of it.
        if (until && !i_cal_time_is_null_time(until.get()))
            out.until = time(until.get(), i_cal_timezone_get_utc_timezone());
    }
    if (GArray* days = i_cal_recurrence_get_by_day_array(rule)) {
        for (guint i = 0; i < days->len; ++i) {
            const gshort day = g_array_index(days, gshort, i);
            if (day == I_CAL_RECURRENCE_ARRAY_MAX) break;
            const int weekday = i_cal_recurrence_day_day_of_week(day);  // 1 Sunday ... 7 Saturday
            const int position = i_cal_recurrence_day_position(day);
            if (weekday < 1 || weekday > 7) continue;
            out.byDay.push_back({position == 0 ? std::nullopt : std::optional<std::int64_t>(position),
                                 std::string(EKCalendarAdapter::weekdayCodes[static_cast<std::size_t>(weekday - 1)])});
        }
        g_array_unref(days);
    }
    out.byMonthDay = numbers(i_cal_recurrence_get_by_month_day_array(rule));
    out.byMonth = numbers(i_cal_recurrence_get_by_month_array(rule));
    out.byYearDay = numbers(i_cal_recurrence_get_by_year_day_array(rule));
    out.byWeekNo = numbers(i_cal_recurrence_get_by_week_no_array(rule));
    out.bySetPos = numbers(i_cal_recurrence_get_by_set_pos_array(rule));
    return out;
}

CalendarEvent EDSCalendarAdapter::event(ICalComponent* component, const ICalTime* start, const ICalTime* end,
                                        bool detached, const std::string& calendarUID,
                                        const std::string& calendarTitle, ICalTimezone* local,
                                        const ZoneLookup& zones) {
    const std::string uid = text(i_cal_component_get_uid(component));
    CalendarEvent out(calendarUID + "/" + uid, time(start, local), time(end, local));
    out.uid = uid;
    out.calendarTitle = calendarTitle;
    out.title = text(i_cal_component_get_summary(component));
    out.location = present(i_cal_component_get_location(component));
    out.notes = present(i_cal_component_get_description(component));
    if (Ref<ICalProperty> url{i_cal_component_get_first_property(component, I_CAL_URL_PROPERTY)})
        out.url = present(i_cal_property_get_url(url.get()));
    out.allDay = i_cal_time_is_date(start);
    if (out.allDay) {
        out.startDay = dayText(start);
        // DTEND of a date is the day after the last; a day at least.
        if (i_cal_time_is_date(end) && i_cal_time_compare_date_only(end, start) > 0) {
            out.endDay = dayText(end);
        } else {
            Ref<ICalTime> next(i_cal_time_clone(start));
            i_cal_time_adjust(next.get(), 1, 0, 0, 0);
            out.endDay = dayText(next.get());
        }
    }
    out.timeZone = zoneName(component, zones);
    switch (i_cal_component_get_status(component)) {
        case I_CAL_STATUS_CONFIRMED: out.status = "CONFIRMED"; break;
        case I_CAL_STATUS_TENTATIVE: out.status = "TENTATIVE"; break;
        case I_CAL_STATUS_CANCELLED: out.status = "CANCELLED"; break;
        default: break;
    }
    if (Ref<ICalProperty> transp{i_cal_component_get_first_property(component, I_CAL_TRANSP_PROPERTY)}) {
        const ICalPropertyTransp value = i_cal_property_get_transp(transp.get());
        if (value == I_CAL_TRANSP_TRANSPARENT || value == I_CAL_TRANSP_TRANSPARENTNOCONFLICT) out.availability = "free";
        else if (value == I_CAL_TRANSP_OPAQUE || value == I_CAL_TRANSP_OPAQUENOCONFLICT) out.availability = "busy";
    }
    if (Ref<ICalProperty> organizer{i_cal_component_get_first_property(component, I_CAL_ORGANIZER_PROPERTY)})
        out.organizer = EKCalendarAdapter::attendee(
            participant(organizer.get(), i_cal_property_get_organizer(organizer.get())));
    for (Ref<ICalProperty> p{i_cal_component_get_first_property(component, I_CAL_ATTENDEE_PROPERTY)}; p;
         p.reset(i_cal_component_get_next_property(component, I_CAL_ATTENDEE_PROPERTY)))
        out.attendees.push_back(EKCalendarAdapter::attendee(participant(p.get(), i_cal_property_get_attendee(p.get()))));
    if (detached) {
        out.recurrenceID = recurrenceID(component, local, zones);
        out.recurrenceIDAsWritten = recurrenceIDAsWritten(component, zones);
    } else {
        for (Ref<ICalProperty> p{i_cal_component_get_first_property(component, I_CAL_RRULE_PROPERTY)}; p;
             p.reset(i_cal_component_get_next_property(component, I_CAL_RRULE_PROPERTY))) {
            Ref<ICalRecurrence> rule(i_cal_property_get_rrule(p.get()));
            if (rule) out.recurrence.push_back(recurrence(rule.get()));
        }
    }
    out.created = propertyTime(component, I_CAL_CREATED_PROPERTY, local);
    out.lastModified = propertyTime(component, I_CAL_LASTMODIFIED_PROPERTY, local);
    return out;
}

std::optional<CalendarTime> EDSCalendarAdapter::recurrenceID(ICalComponent* component, ICalTimezone* local,
                                                            const ZoneLookup& zones) {
    Ref<ICalProperty> property(i_cal_component_get_first_property(component, I_CAL_RECURRENCEID_PROPERTY));
    if (!property) return std::nullopt;
    Ref<ICalTime> value(i_cal_property_get_recurrenceid(property.get()));
    if (!value || i_cal_time_is_null_time(value.get())) return std::nullopt;
    ICalTimezone* zone = local;
    if (!i_cal_time_is_utc(value.get()) && !i_cal_time_is_date(value.get())) {
        if (gchar* tzid = i_cal_property_get_parameter_as_string(property.get(), "TZID")) {
            if (ICalTimezone* named = zones(tzid)) zone = named;
            g_free(tzid);
        }
    }
    return time(value.get(), zone);
}

std::optional<std::string> EDSCalendarAdapter::recurrenceIDAsWritten(ICalComponent* component, const ZoneLookup& zones) {
    Ref<ICalProperty> property(i_cal_component_get_first_property(component, I_CAL_RECURRENCEID_PROPERTY));
    if (!property) return std::nullopt;
    Ref<ICalTime> value(i_cal_property_get_recurrenceid(property.get()));
    if (!value || i_cal_time_is_null_time(value.get()) || i_cal_time_is_utc(value.get())) return std::nullopt;
    checkYear(value.get());
    if (!i_cal_time_is_date(value.get())) {
        if (const auto tzid = parameter(property.get(), "TZID"); tzid && zones(*tzid)) return std::nullopt;
    }
    std::string out = dayText(value.get());
    if (!i_cal_time_is_date(value.get())) {
        char clock[16];
        std::snprintf(clock, sizeof clock, "T%02d%02d%02d", i_cal_time_get_hour(value.get()),
                      i_cal_time_get_minute(value.get()), i_cal_time_get_second(value.get()));
        out += clock;
    }
    return out;
}

std::vector<CalendarEvent> EDSCalendarAdapter::events(CalendarTime start, CalendarTime end) const {
    std::vector<CalendarEvent> out;
    eachEvent(start, end, [&out](CalendarEvent&& event) { out.push_back(std::move(event)); });
    return out;
}

void EDSCalendarAdapter::eachEvent(CalendarTime start, CalendarTime end, const EventVisitor& visit) const {
    std::vector<PIMStoreFailure> failed;
    const LocalZone localZoneHeld = localZone(timeZone_);
    ICalTimezone* local = localZoneHeld.zone;
    ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
    const time_t from = toSeconds(start);
    const time_t to = toSeconds(end);
    try {
        const Registry registry = openRegistry();
        for (const Source& source : sources(registry.get(), E_SOURCE_EXTENSION_CALENDAR)) {
            const std::string calendarUID = uid(source.get());
            const std::string calendarPart = CalendarSource::locatorPart(calendarUID);
            if (!reads(calendarPart)) continue;
            const std::string title = displayName(source.get());
            // The events of the last try, even a failed one: what was read stays.
            std::vector<CalendarEvent> calendarEvents;
            std::vector<PIMStoreFailure> calendarRefused;
            try {
                retryingWhileTheFactoryEnds([&] {
                    calendarEvents.clear();
                    calendarRefused.clear();
                    const std::string where = "calendar " + calendarUID;
                    const auto connect = [&] {
                        return connectCalendarClient(source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, local, where);
                    };

                    // The objects with anything in the window (the service's
                    // query, or every object of a stored file), each a series
                    // whole (the master and its edited occurrences), expanded
                    // by the library.
                    gchar* isoFrom = isodate_from_time_t(from);
                    gchar* isoTo = isodate_from_time_t(to);
                    gchar* query = g_strdup_printf("(occur-in-time-range? (make-time \"%s\") (make-time \"%s\"))",
                                                   isoFrom, isoTo);
                    g_free(isoFrom);
                    g_free(isoTo);
                    const std::unique_ptr<gchar, void (*)(gpointer)> heldQuery(query, g_free);
                    const CalendarContents contents =
                        contentsOf(connect, source.get(), E_SOURCE_EXTENSION_CALENDAR, "calendar", "VEVENT", query,
                                   true, where, files_.get(), rereadingOf(pause_, listedBefore_, calendarPart));
                    const ZoneLookup& zones = contents.zones;
                    // A file's objects are read one at a time and never
                    // asked again: each event goes on as it is read.
                    const bool handOnAtOnce = contents.file != nullptr;

                    Ref<ICalTime> windowStart(i_cal_time_new_from_timet_with_zone(from, FALSE, utc));
                    Ref<ICalTime> windowEnd(i_cal_time_new_from_timet_with_zone(to, FALSE, utc));
                    contents.each([&](const ReadObject& object) {
                        std::optional<CalendarEvent> taken;
                        try {
                            ICalComponent* master = nullptr;
                            std::vector<ICalComponent*> edited;
                            for (ICalComponent* part : object.parts) {
                                if (hasRecurrenceID(part)) {
                                    edited.push_back(part);
                                } else if (!master) {
                                    master = part;
                                }
                            }
                            if (!master && edited.empty()) return;
                            ICalComponent* first = master ? master : edited.front();
                            // Without a start it has no time: kept with the tasks (listItems).
                            if (!hasStart(first)) return;
                            const Deadline deadline(callLimit);
                            // The occurrences an edited one replaces, by their original start.
                            std::set<time_t> replaced;
                            for (ICalComponent* part : edited) {
                                if (const auto rid = recurrenceID(part, local, zones)) replaced.insert(toSeconds(*rid));
                            }
                            // The occurrences of one part within the window.
                            const auto expand = [&](ICalComponent* part) {
                                std::vector<Occurrence> found;
                                if (!hasStart(part)) return found;
                                checkRepeatsListable(part, from, to, where, zones, local);
                                GError* expandError = nullptr;
                                if (!expansion_(part, windowStart.get(), windowEnd.get(), collectOccurrence, &found,
                                                resolveZone, const_cast<ZoneLookup*>(&zones), local,
                                                deadline.cancellable(), &expandError)) {
                                    throw expansionFailed(expandError, deadline, where);
                                }
                                return found;
                            };
                            // The series is taken when one of its occurrences
                            // (edited or not) begins within the window.
                            const auto begins = [&](const Occurrence& o) {
                                const CalendarTime at = time(o.start.get(), local);
                                return at >= start && at < end;
                            };
                            bool inWindow = false;
                            if (master) {
                                for (const Occurrence& o : expand(master)) {
                                    if (replaced.contains(toSeconds(time(o.start.get(), local)))) continue;
                                    if ((inWindow = begins(o))) break;
                                }
                                // A series whose rules leave it no occurrence at
                                // all (an UNTIL before its start, its start
                                // excluded) is still the store's object: its
                                // own start places it.
                                // (Asked only where that start lies in the window.)
                                if (!inWindow) {
                                    const auto [ownStart, ownEnd] = ownTimes(master, zones);
                                    const CalendarTime at = time(ownStart.get(), local);
                                    inWindow = at >= start && at < end &&
                                               !hasOccurrence(master, zones, local, deadline, where, expansion_);
                                }
                            }
                            for (ICalComponent* part : edited) {
                                if (inWindow) break;
                                const std::vector<Occurrence> found = expand(part);
                                inWindow = !found.empty() && begins(found.front());
                            }
                            if (inWindow) {
                                std::vector<ICalComponent*> ordered;
                                if (master) ordered.push_back(master);
                                ordered.insert(ordered.end(), edited.begin(), edited.end());
                                for (ICalComponent* part : ordered) checkWrittenYears(part);
                                // Described by its own first part, staged as the store keeps it.
                                const auto [ownStart, ownEnd] = ownTimes(first, zones);
                                CalendarEvent stored = event(first, ownStart.get(), ownEnd.get(), !master, calendarUID,
                                                             title, local, zones);
                                stored.identifier = calendarPart + "/" + object.key;
                                if (object.uid.empty()) stored.uid.reset();
                                ObjectText whole = objectText(ordered, title, zones);
                                stored.storedText = std::move(whole.text);
                                stored.timeZoneDefinition = std::move(whole.zonesLeftOut);
                                taken = std::move(stored);
                            }
                        } catch (const TimeOutOfRange& e) {
                            calendarRefused.push_back({objectLocator(calendarPart, object, local, zones), TimeOutOfRange::code,
                                                       ownersName(object, title) + ": " + e.what()});
                        } catch (const OccurrencesNotListed& e) {
                            // Its occurrences could not be told (too many, the
                            // library failed, or ran past the call limit): this
                            // object alone is refused, under the locator it
                            // would have, and said why by name; the calendar's
                            // others are read, and those handed on already stand.
                            calendarRefused.push_back({objectLocator(calendarPart, object, local, zones), e.code(),
                                                       ownersName(object, title) + ": " + e.why()});
                        } catch (const EDSError& e) {
                            calendarRefused.push_back({objectLocator(calendarPart, object, local, zones), e.code()});
                        }
                        if (!taken) return;
                        if (handOnAtOnce) visit(std::move(*taken));
                        else calendarEvents.push_back(std::move(*taken));
                    });
                });
            } catch (const EDSError& e) {
                failed.push_back({"eventkit:" + calendarPart, e.code()});
            }
            failed.insert(failed.end(), calendarRefused.begin(), calendarRefused.end());
            for (CalendarEvent& event : calendarEvents) visit(std::move(event));
        }
    } catch (const EDSError& e) {
        failed.push_back({"eventkit:", e.code()});
    }
    std::lock_guard lock(mutex_);
    failures_ = std::move(failed);
}

namespace {

// What a list read from its file is on this computer: the folder of the
// service's own file (removed whole with the list), or the file of its own
// the list names.
std::string listPlace(const std::string& file, const char* folder) {
    const std::string own = std::string(e_get_user_data_dir()) + "/" + folder + "/";
    return file.starts_with(own) ? file.substr(0, file.rfind('/')) : file;
}

}  // namespace

CalendarListItems EDSCalendarAdapter::listItems() const {
    struct ListKind {
        const char* extension;
        ECalClientSourceType type;
        const char* component;
        const char* folder;   // of the service's own files
        const char* segment;  // of the locator
        const char* query;
    };
    // Events without a start have no time to be found by: they are kept as
    // tasks are, under their calendar's locators.
    static constexpr ListKind kinds[] = {
        {E_SOURCE_EXTENSION_TASK_LIST, E_CAL_CLIENT_SOURCE_TYPE_TASKS, "VTODO", "tasks", "tasks/", "#t"},
        {E_SOURCE_EXTENSION_MEMO_LIST, E_CAL_CLIENT_SOURCE_TYPE_MEMOS, "VJOURNAL", "memos", "memos/", "#t"},
        {E_SOURCE_EXTENSION_CALENDAR, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, "VEVENT", "calendar", "",
         "(not (has-start?))"},
    };
    CalendarListItems out;
    const LocalZone localZoneHeld = localZone(timeZone_);
    ICalTimezone* local = localZoneHeld.zone;
    try {
        const Registry registry = openRegistry();
        for (const ListKind& kind : kinds) {
            const bool events = std::string_view(kind.component) == "VEVENT";
            for (const Source& source : sources(registry.get(), kind.extension)) {
                const std::string listUID = uid(source.get());
                const std::string listPart = CalendarSource::locatorPart(listUID);
                if (!reads(listPart)) continue;
                const std::string title = displayName(source.get());
                const std::string where = events ? "calendar " + listUID : std::string(kind.folder) + " " + listUID;
                // The items of the last try, even a failed one: what was read stays.
                std::vector<CalendarListItem> listItems;
                std::vector<PIMStoreFailure> listRefused;
                // Read from its own file: the locator of every object it holds.
                std::optional<std::vector<std::string>> held;
                try {
                    retryingWhileTheFactoryEnds([&] {
                        listItems.clear();
                        listRefused.clear();
                        held.reset();
                        const auto connect = [&] { return connectCalendarClient(source.get(), kind.type, local, where); };
                        const CalendarContents contents =
                            contentsOf(connect, source.get(), kind.extension, kind.folder, kind.component,
                                       kind.query, false, where, files_.get(),
                                       rereadingOf(pause_, listedBefore_, listPart), true);
                        // The service's answer alone cannot tell an empty list from one it has not filled yet.
                        if (contents.client.get() &&
                            std::find(out.served.begin(), out.served.end(), listPart) == out.served.end())
                            out.served.push_back(listPart);
                        if (contents.file) held.emplace();
                        const ZoneLookup& zones = contents.zones;
                        contents.each([&](const ReadObject& object) {
                            if (object.parts.empty()) return;
                            ICalComponent* first = object.parts.front();
                            if (events && object.component.empty() && hasStart(first)) {
                                // Found by events(), under the locator it gives.
                                if (!held) return;
                                std::string locator = "eventkit:" + listPart + "/" + object.key;
                                if (std::all_of(object.parts.begin(), object.parts.end(), hasRecurrenceID)) {
                                    try {
                                        locator += occurrenceSuffix(first, local, zones);
                                    } catch (const TimeOutOfRange&) {
                                        return;  // refused by events() by name
                                    }
                                }
                                held->push_back(std::move(locator));
                                return;
                            }
                            CalendarListItem item;
                            item.component = object.component.empty() ? kind.component : object.component;
                            item.listUID = listUID;
                            item.uid = object.uid;
                            item.identifier = listPart + "/" + object.key;
                            if (held) held->push_back(CalendarSource::locator(item));
                            item.listTitle = title;
                            item.summary = present(i_cal_component_get_summary(first));
                            item.status = storedStatus(first);
                            try {
                                for (ICalComponent* part : object.parts) checkWrittenYears(part);
                                item.start = zonedTime(first, I_CAL_DTSTART_PROPERTY, local, zones);
                                item.due = zonedTime(first, I_CAL_DUE_PROPERTY, local, zones);
                                item.completed = zonedTime(first, I_CAL_COMPLETED_PROPERTY, local, zones);
                                item.created = zonedTime(first, I_CAL_CREATED_PROPERTY, local, zones);
                                item.lastModified = zonedTime(first, I_CAL_LASTMODIFIED_PROPERTY, local, zones);
                            } catch (const TimeOutOfRange&) {
                                listRefused.push_back({CalendarSource::locator(item), TimeOutOfRange::code});
                                return;
                            }
                            ObjectText whole = objectText(object.parts, title, zones);
                            item.storedText = std::move(whole.text);
                            item.timeZoneDefinition = std::move(whole.zonesLeftOut);
                            listItems.push_back(std::move(item));
                        });
                    });
                    if (held) {
                        std::vector<std::string>& all = out.readWhole[listPart];
                        all.insert(all.end(), std::make_move_iterator(held->begin()),
                                   std::make_move_iterator(held->end()));
                        if (const auto file = EDSStoredCalendar::path(source.get(), kind.extension, kind.folder))
                            out.ownPaths.emplace(listPart, listPlace(*file, kind.folder));
                    }
                } catch (const EDSError& e) {
                    out.failures.push_back({"eventkit:" + std::string(kind.segment) + listPart, e.code()});
                }
                out.failures.insert(out.failures.end(), listRefused.begin(), listRefused.end());
                out.items.insert(out.items.end(), std::make_move_iterator(listItems.begin()),
                                 std::make_move_iterator(listItems.end()));
            }
        }
    } catch (const EDSError& e) {
        out.failures.push_back({"eventkit:", e.code()});
    }
    return out;
}

std::vector<PIMStoreFailure> EDSCalendarAdapter::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

}  // namespace orvo
