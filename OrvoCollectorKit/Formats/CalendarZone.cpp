#include "OrvoCollectorKit/Formats/CalendarZone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libical/ical.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "OrvoCollectorKit/Formats/ContentLine.h"
#include "OrvoCollectorKit/Formats/ICalendarEvent.h"
#include "OrvoCollectorKit/Wire/UTF8.h"

namespace orvo {

struct CalendarZone::Rules {
    icaltimezone* zone = nullptr;
    bool owned = false;  // a stored zone; the system's belong to libical

    Rules() = default;
    Rules(const Rules&) = delete;
    Rules& operator=(const Rules&) = delete;
    ~Rules() {
        if (owned && zone) icaltimezone_free(zone, 1);
    }
};

namespace {

// The folder libical reads the system's zones from on this system.
constexpr std::string_view zoneFolder = "/usr/share/zoneinfo";

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A name of the zone database: segments of letters, digits, "_", "+" and
// "-" joined by "/", none empty or leading with a dot, so that it can only
// name a file within the folder.
bool zoneFileName(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    std::size_t segment = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            if (i == segment) return false;
            segment = i + 1;
            continue;
        }
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !isDigit(c) && c != '_' && c != '+' && c != '-') return false;
    }
    return true;
}

// libical's zone of the system's database by that name: only for a regular
// file of the folder that is a compiled zone (no device, pipe or other file
// reaches libical).
icaltimezone* systemZone(std::string_view name) {
    if (!zoneFileName(name)) return nullptr;
    const std::string path = std::string(zoneFolder) + "/" + std::string(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    char magic[4] = {};
    const bool compiled = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, magic, 4) == 4 &&
                          std::memcmp(magic, "TZif", 4) == 0;
    ::close(fd);
    if (!compiled) return nullptr;
    icaltimezone* zone = icaltimezone_get_builtin_timezone(std::string(name).c_str());
    // libical answers "UTC" with its own zone, which has no definition.
    if (zone == icaltimezone_get_utc_timezone()) zone = icaltimezone_get_builtin_timezone("Etc/UTC");
    if (!zone || !icaltimezone_get_component(zone)) return nullptr;
    return zone;
}


int number(std::string_view digits) {
    int out = 0;
    for (const char c : digits) out = out * 10 + (c - '0');
    return out;
}

// A local DATE-TIME ("yyyymmddThhmmss") of years 1 to 9999.
bool localDateTime(std::string_view value) {
    if (value.size() != 15 || value[8] != 'T') return false;
    for (std::size_t i = 0; i < value.size(); ++i)
        if (i != 8 && !isDigit(value[i])) return false;
    const int year = number(value.substr(0, 4)), month = number(value.substr(4, 2)), day = number(value.substr(6, 2));
    const int hour = number(value.substr(9, 2)), minute = number(value.substr(11, 2)), second = number(value.substr(13, 2));
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

// A UTC-OFFSET ("+hhmm" or "+hhmmss").
bool utcOffset(std::string_view value) {
    if ((value.size() != 5 && value.size() != 7) || (value[0] != '+' && value[0] != '-')) return false;
    for (std::size_t i = 1; i < value.size(); ++i)
        if (!isDigit(value[i])) return false;
    return number(value.substr(1, 2)) <= 23 && number(value.substr(3, 2)) <= 59 &&
           (value.size() == 5 || number(value.substr(5, 2)) <= 59);
}

// A zone's yearly rule; `open` when it has neither COUNT nor UNTIL.
bool yearlyRule(const std::string& value, bool& open) {
    bool yearly = false;
    open = true;
    std::size_t at = 0;
    while (at <= value.size()) {
        const std::size_t end = std::min(value.find(';', at), value.size());
        const std::string part = upper(value.substr(at, end - at));
        if (part.rfind("FREQ=", 0) == 0) {
            if (part != "FREQ=YEARLY") return false;
            yearly = true;
        }
        if (part.rfind("COUNT=", 0) == 0 || part.rfind("UNTIL=", 0) == 0) open = false;
        if (part.rfind("UNTIL=", 0) == 0 && part.size() >= 10 && part.compare(6, 4, "0000") == 0) return false;
        at = end + 1;
    }
    if (!yearly) return false;
    const icalrecurrencetype rule = icalrecurrencetype_from_string(value.c_str());
    icalerror_clear_errno();
    return rule.freq == ICAL_YEARLY_RECURRENCE;
}

// The checks a stored definition passes before libical reads it.
bool wholeDefinition(std::string_view text, std::size_t& parts) {
    if (text.find('\0') != std::string_view::npos || !UTF8::isValid(text)) return false;
    const std::vector<std::string> lines = ContentLine::unfold(text);
    if (lines.size() < 3) return false;
    std::size_t tzids = 0;
    std::size_t openRules = 0;
    parts = 0;
    std::optional<std::string> inside;  // "STANDARD" or "DAYLIGHT"
    std::map<std::string, int> seen;    // within the part
    for (std::size_t n = 0; n < lines.size(); ++n) {
        for (const char c : lines[n])
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
        const ContentLine::Parts read = ContentLine::split(lines[n]);
        if (!read.wellFormed) return false;
        const ContentLine::Parts* line = &read;
        const std::string name = upper(read.name);
        const std::string value = upper(read.value);
        if (n == 0) {
            if (name != "BEGIN" || value != "VTIMEZONE") return false;
            continue;
        }
        if (n + 1 == lines.size()) {
            if (name != "END" || value != "VTIMEZONE" || inside) return false;
            continue;
        }
        if (name == "BEGIN") {
            if (inside || (value != "STANDARD" && value != "DAYLIGHT")) return false;
            inside = value;
            seen.clear();
            continue;
        }
        if (name == "END") {
            if (!inside || value != *inside) return false;
            if (seen["DTSTART"] != 1 || seen["TZOFFSETFROM"] != 1 || seen["TZOFFSETTO"] != 1) return false;
            inside.reset();
            ++parts;
            continue;
        }
        if (!inside) {
            if (name == "TZID") {
                if (line->value.empty()) return false;
                ++tzids;
            }
            continue;
        }
        ++seen[name];
        if (name == "DTSTART") {
            const auto type = line->parameter("VALUE");
            if (type && upper(*type) != "DATE-TIME") return false;
            if (line->parameter("TZID") || !localDateTime(line->value)) return false;
        } else if (name == "TZOFFSETFROM" || name == "TZOFFSETTO") {
            if (!utcOffset(line->value)) return false;
        } else if (name == "RRULE") {
            bool open = false;
            if (seen["RRULE"] > 1 || !yearlyRule(line->value, open)) return false;
            if (open) ++openRules;
        } else if (name == "RDATE") {
            const auto type = line->parameter("VALUE");
            if (type && upper(*type) != "DATE-TIME") return false;
            std::size_t at = 0;
            while (at <= line->value.size()) {
                const std::size_t end = std::min(line->value.find(',', at), line->value.size());
                if (!localDateTime(std::string_view(line->value).substr(at, end - at))) return false;
                at = end + 1;
            }
        }
    }
    // A real zone has some hundred parts at most and two rules without end.
    return tzids == 1 && parts >= 1 && parts <= 1000 && openRules <= 8;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += ContentLine::fold(line);
    return out;
}

// Each observance whose rule ends (UNTIL or COUNT) written as its onsets, a
// DTSTART and an RDATE for each: readers built on python-dateutil (vobject)
// compare the rule's end, a UTC time, with local onsets and lose the last
// onset of every zone east of UTC (an hour off until its next change), and
// python's icalendar refuses such an end. ical.js takes no DTSTART as an
// onset of an observance that lists RDATEs, so the DTSTART is listed too.
// A rule that would list more onsets than any zone has is left as it is.
void listOnsets(icalcomponent* zone) {
    constexpr std::size_t mostOnsets = 1000;
    for (const icalcomponent_kind kind : {ICAL_XSTANDARD_COMPONENT, ICAL_XDAYLIGHT_COMPONENT}) {
        for (icalcomponent* part = icalcomponent_get_first_component(zone, kind); part;
             part = icalcomponent_get_next_component(zone, kind)) {
            icalproperty* start = icalcomponent_get_first_property(part, ICAL_DTSTART_PROPERTY);
            icalproperty* from = icalcomponent_get_first_property(part, ICAL_TZOFFSETFROM_PROPERTY);
            if (!start || !from) continue;
            const icaltimetype first = icalproperty_get_dtstart(start);
            std::vector<icaltimetype> onsets{first};
            if (icalproperty* rule = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY)) {
                icalrecurrencetype recurrence = icalproperty_get_rrule(rule);
                const icaltimetype until = recurrence.until;
                if (icaltime_is_null_time(until) && recurrence.count == 0) continue;  // a rule without end
                recurrence.until = icaltime_null_time();
                const std::int64_t offsetFrom = icalproperty_get_tzoffsetfrom(from);
                icalrecur_iterator* it = icalrecur_iterator_new(recurrence, first);
                if (!it) continue;
                bool cut = false;
                for (icaltimetype at = icalrecur_iterator_next(it); !icaltime_is_null_time(at);
                     at = icalrecur_iterator_next(it)) {
                    if (icaltime_compare(at, first) <= 0) continue;
                    // The onset in UTC (its local time less the offset before it) against the rule's end.
                    if (!icaltime_is_null_time(until) &&
                        static_cast<std::int64_t>(icaltime_as_timet(at)) - offsetFrom >
                            static_cast<std::int64_t>(icaltime_as_timet(until)))
                        break;
                    if (onsets.size() == mostOnsets) {
                        cut = true;
                        break;
                    }
                    onsets.push_back(at);
                }
                icalrecur_iterator_free(it);
                icalerror_clear_errno();
                if (cut) continue;
                icalcomponent_remove_property(part, rule);
                icalproperty_free(rule);
            } else if (!icalcomponent_get_first_property(part, ICAL_RDATE_PROPERTY)) {
                continue;  // one onset, its DTSTART
            }
            bool listed = false;
            for (icalproperty* rdate = icalcomponent_get_first_property(part, ICAL_RDATE_PROPERTY); rdate;
                 rdate = icalcomponent_get_next_property(part, ICAL_RDATE_PROPERTY))
                listed = listed || icaltime_compare(icalproperty_get_rdate(rdate).time, first) == 0;
            for (std::size_t n = listed ? 1 : 0; n < onsets.size(); ++n) {
                const icaltimetype& at = onsets[n];
                icaldatetimeperiodtype value{};
                value.time = at;
                value.period = icalperiodtype_null_period();
                icalcomponent_add_property(part, icalproperty_new_rdate(value));
            }
        }
    }
}

// libical's text of a component, as logical lines.
std::vector<std::string> writtenLines(icalcomponent* component) {
    char* text = icalcomponent_as_ical_string_r(component);
    if (!text) return {};
    std::vector<std::string> out = ContentLine::unfold(text);
    icalmemory_free_buffer(text);
    return out;
}

}  // namespace

bool CalendarZone::known(std::string_view name) { return systemZone(name) != nullptr; }

std::optional<CalendarZone> CalendarZone::system(std::string_view tzid) {
    const auto name = ICalendarEvent::olsonName(tzid);
    if (!name) return std::nullopt;
    icaltimezone* zone = systemZone(*name);
    if (!zone) return std::nullopt;
    // Written once per zone and kept: libical's zones are shared by every
    // thread, and their text never changes while the program runs.
    static std::mutex mutex;
    static std::map<std::string, std::vector<std::string>> written;
    std::vector<std::string> lines;
    {
        const std::lock_guard lock(mutex);
        auto found = written.find(*name);
        if (found == written.end()) {
            icalcomponent* copy = icalcomponent_new_clone(icaltimezone_get_component(zone));
            listOnsets(copy);
            found = written.emplace(*name, writtenLines(copy)).first;
            icalcomponent_free(copy);
        }
        lines = found->second;
    }
    if (lines.empty()) return std::nullopt;
    CalendarZone out;
    out.rules_ = std::make_shared<Rules>();
    out.rules_->zone = zone;
    out.tzid_ = std::string(tzid);
    std::vector<std::string> kept;
    bool named = false;
    for (const std::string& line : lines) {
        // The zone is named as the calendar names it; libical's own
        // location line says nothing a reader needs.
        if (line.rfind("X-LIC-LOCATION", 0) == 0) continue;
        if (!named && line.rfind("TZID", 0) == 0 && line.size() > 4 && (line[4] == ':' || line[4] == ';')) {
            kept.push_back("TZID:" + ContentLine::verbatim(tzid));
            named = true;
            continue;
        }
        kept.push_back(line);
    }
    out.definition_ = joinLines(kept);
    return out;
}

std::optional<CalendarZone> CalendarZone::stored(std::string_view text) {
    std::size_t parts = 0;
    if (!wholeDefinition(text, parts)) return std::nullopt;
    icalcomponent* parsed = icalparser_parse_string(std::string(text).c_str());
    icalerror_clear_errno();
    if (!parsed) return std::nullopt;
    const auto ruleParts = [&] {
        return static_cast<std::size_t>(icalcomponent_count_components(parsed, ICAL_XSTANDARD_COMPONENT) +
                                        icalcomponent_count_components(parsed, ICAL_XDAYLIGHT_COMPONENT));
    };
    if (icalcomponent_isa(parsed) != ICAL_VTIMEZONE_COMPONENT || icalcomponent_count_errors(parsed) != 0 ||
        ruleParts() != parts) {
        icalcomponent_free(parsed);
        return std::nullopt;
    }
    auto rules = std::make_shared<Rules>();
    rules->zone = icaltimezone_new();
    rules->owned = true;
    if (!rules->zone || !icaltimezone_set_component(rules->zone, parsed)) {
        icalcomponent_free(parsed);
        icalerror_clear_errno();
        return std::nullopt;
    }
    const char* tzid = icaltimezone_get_tzid(rules->zone);
    if (!tzid || !*tzid) return std::nullopt;
    CalendarZone out;
    out.rules_ = std::move(rules);
    out.tzid_ = tzid;
    // libical's own writing of what it read: names in capitals, values in
    // their forms, so that every reader reads the zone libical read.
    out.definition_ = joinLines(writtenLines(icaltimezone_get_component(out.rules_->zone)));
    if (out.definition_.empty()) return std::nullopt;
    return out;
}

std::int32_t CalendarZone::offset(std::int64_t utcSeconds) const {
    icaltimetype at = icaltime_from_timet_with_zone(static_cast<time_t>(utcSeconds), 0, icaltimezone_get_utc_timezone());
    int daylight = 0;
    const int seconds = icaltimezone_get_utc_offset_of_utc_time(rules_->zone, &at, &daylight);
    icalerror_clear_errno();
    return seconds;
}

std::vector<std::string> CalendarZone::logicalLines(std::string_view text) { return ContentLine::unfold(text); }

}  // namespace orvo
