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


// A content line's parts: its name in capitals, its parameters (names in
// capitals) and its value; none when the line is not a content line.
struct Line {
    std::string name;
    std::map<std::string, std::string> parameters;
    std::string value;
};

bool tokenName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
    return true;
}

std::optional<Line> contentLine(const std::string& text) {
    Line out;
    std::vector<std::string> parts(1);
    bool quoted = false;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') quoted = !quoted;
        if (!quoted && c == ':') break;
        if (!quoted && c == ';') {
            parts.emplace_back();
            continue;
        }
        parts.back() += c;
    }
    if (i == text.size() || quoted || !tokenName(parts.front())) return std::nullopt;
    out.name = upper(parts.front());
    for (std::size_t p = 1; p < parts.size(); ++p) {
        const std::size_t equals = parts[p].find('=');
        if (equals == std::string::npos || !tokenName(std::string_view(parts[p]).substr(0, equals))) return std::nullopt;
        out.parameters[upper(parts[p].substr(0, equals))] = parts[p].substr(equals + 1);
    }
    out.value = text.substr(i + 1);
    return out;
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
    const std::vector<std::string> lines = CalendarZone::logicalLines(text);
    if (lines.size() < 3) return false;
    std::size_t tzids = 0;
    std::size_t openRules = 0;
    parts = 0;
    std::optional<std::string> inside;  // "STANDARD" or "DAYLIGHT"
    std::map<std::string, int> seen;    // within the part
    for (std::size_t n = 0; n < lines.size(); ++n) {
        for (const char c : lines[n])
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
        const auto line = contentLine(lines[n]);
        if (!line) return false;
        const std::string value = upper(line->value);
        if (n == 0) {
            if (line->name != "BEGIN" || value != "VTIMEZONE") return false;
            continue;
        }
        if (n + 1 == lines.size()) {
            if (line->name != "END" || value != "VTIMEZONE" || inside) return false;
            continue;
        }
        if (line->name == "BEGIN") {
            if (inside || (value != "STANDARD" && value != "DAYLIGHT")) return false;
            inside = value;
            seen.clear();
            continue;
        }
        if (line->name == "END") {
            if (!inside || value != *inside) return false;
            if (seen["DTSTART"] != 1 || seen["TZOFFSETFROM"] != 1 || seen["TZOFFSETTO"] != 1) return false;
            inside.reset();
            ++parts;
            continue;
        }
        if (!inside) {
            if (line->name == "TZID") {
                if (line->value.empty()) return false;
                ++tzids;
            }
            continue;
        }
        ++seen[line->name];
        if (line->name == "DTSTART") {
            const auto type = line->parameters.find("VALUE");
            if (type != line->parameters.end() && upper(type->second) != "DATE-TIME") return false;
            if (line->parameters.contains("TZID") || !localDateTime(line->value)) return false;
        } else if (line->name == "TZOFFSETFROM" || line->name == "TZOFFSETTO") {
            if (!utcOffset(line->value)) return false;
        } else if (line->name == "RRULE") {
            bool open = false;
            if (seen["RRULE"] > 1 || !yearlyRule(line->value, open)) return false;
            if (open) ++openRules;
        } else if (line->name == "RDATE") {
            const auto type = line->parameters.find("VALUE");
            if (type != line->parameters.end() && upper(type->second) != "DATE-TIME") return false;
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

// libical's text of a component, as logical lines.
std::vector<std::string> writtenLines(icalcomponent* component) {
    char* text = icalcomponent_as_ical_string_r(component);
    if (!text) return {};
    std::vector<std::string> out = CalendarZone::logicalLines(text);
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
        if (found == written.end()) found = written.emplace(*name, writtenLines(icaltimezone_get_component(zone))).first;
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

std::vector<std::string> CalendarZone::logicalLines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(at, end - at);
        if (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t') && !out.empty()) {
            out.back() += piece.substr(1);
        } else if (!piece.empty()) {
            out.emplace_back(piece);
        }
        at = end;
        if (at < text.size() && text[at] == '\r') ++at;
        if (at < text.size() && text[at] == '\n') ++at;
    }
    return out;
}

}  // namespace orvo
