#include "OrvoCollectorAgent/Sources/SystemTimeZone.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvo {

namespace {

constexpr std::string_view zoneDatabaseFolder = "/usr/share/zoneinfo/";

bool posixDigit(char c) { return c >= '0' && c <= '9'; }
bool posixLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads a POSIX rule left to right.
struct PosixReader {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at == text.size(); }
    bool take(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // A zone abbreviation: three or more letters, or "<...>" of letters,
    // digits, "+" and "-".
    std::optional<std::string> name() {
        std::string out;
        if (take('<')) {
            while (at < text.size() && (posixLetter(text[at]) || posixDigit(text[at]) || text[at] == '+' || text[at] == '-'))
                out += text[at++];
            if (!take('>') || out.size() < 3) return std::nullopt;
            return out;
        }
        while (at < text.size() && posixLetter(text[at])) out += text[at++];
        if (out.size() < 3) return std::nullopt;
        return out;
    }
    std::optional<int> number(int digitsAtMost) {
        int out = 0, digits = 0;
        while (at < text.size() && posixDigit(text[at]) && digits < digitsAtMost) {
            out = out * 10 + (text[at++] - '0');
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        return out;
    }
    // [+-]hh[:mm[:ss]] in seconds.
    std::optional<int> duration() {
        int sign = 1;
        if (take('-')) sign = -1;
        else take('+');
        const auto hours = number(3);
        if (!hours) return std::nullopt;
        int seconds = *hours * 3600;
        if (take(':')) {
            const auto minutes = number(2);
            if (!minutes || *minutes > 59) return std::nullopt;
            seconds += *minutes * 60;
            if (take(':')) {
                const auto secs = number(2);
                if (!secs || *secs > 59) return std::nullopt;
                seconds += *secs;
            }
        }
        return sign * seconds;
    }
};

struct PosixChange {
    unsigned month = 0, week = 0, weekday = 0;
    int time = 7200;  // seconds after local midnight
};

std::optional<PosixChange> posixChange(PosixReader& r) {
    if (!r.take('M')) return std::nullopt;  // day-of-year forms are not read
    PosixChange out;
    const auto month = r.number(2);
    if (!month || *month < 1 || *month > 12 || !r.take('.')) return std::nullopt;
    const auto week = r.number(1);
    if (!week || *week < 1 || *week > 5 || !r.take('.')) return std::nullopt;
    const auto weekday = r.number(1);
    if (!weekday || *weekday > 6) return std::nullopt;
    out.month = static_cast<unsigned>(*month);
    out.week = static_cast<unsigned>(*week);
    out.weekday = static_cast<unsigned>(*weekday);
    if (r.take('/')) {
        const auto time = r.duration();
        // A change outside its own day cannot be written as a zone's start.
        if (!time || *time < 0 || *time >= 86400) return std::nullopt;
        out.time = *time;
    }
    return out;
}

// "+hhmm" or "+hhmmss" of seconds east of UTC; none beyond 23 hours.
std::optional<std::string> utcOffsetText(int east) {
    const char sign = east < 0 ? '-' : '+';
    const int magnitude = east < 0 ? -east : east;
    if (magnitude >= 24 * 3600) return std::nullopt;
    char out[16];
    if (magnitude % 60)
        std::snprintf(out, sizeof out, "%c%02d%02d%02d", sign, magnitude / 3600, magnitude / 60 % 60, magnitude % 60);
    else
        std::snprintf(out, sizeof out, "%c%02d%02d", sign, magnitude / 3600, magnitude / 60 % 60);
    return out;
}

// The first such change in 1970 as a local DTSTART, and its yearly rule.
std::pair<std::string, std::string> yearlyChange(const PosixChange& c) {
    using namespace std::chrono;
    static constexpr const char* codes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    const weekday day{c.weekday};
    const year_month_day date =
        c.week == 5 ? year_month_day(sys_days(year{1970} / month{c.month} / weekday_last{day}))
                    : year_month_day(sys_days(year{1970} / month{c.month} / weekday_indexed{day, c.week}));
    char start[32];
    std::snprintf(start, sizeof start, "1970%02u%02uT%02d%02d%02d", static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), c.time / 3600, c.time / 60 % 60, c.time % 60);
    const std::string position = c.week == 5 ? "-1" : std::to_string(c.week);
    return {start, "FREQ=YEARLY;BYMONTH=" + std::to_string(c.month) + ";BYDAY=" + position + codes[c.weekday]};
}

std::string posixTZID(std::string_view text) {
    std::string out = "POSIX/";
    for (const char c : text) out += posixLetter(c) || posixDigit(c) || c == '+' || c == '-' || c == '.' ? c : '_';
    return out;
}

std::optional<SystemTimeZone> zoneOfRule(std::string_view text) {
    const auto definition = SystemTimeZone::posixDefinition(text);
    if (!definition) return std::nullopt;
    auto zone = CalendarZone::stored(*definition);
    if (!zone) return std::nullopt;
    return SystemTimeZone{std::nullopt, std::move(*zone)};
}

SystemTimeZone utcZone() {
    auto zone = zoneOfRule("UTC0");
    if (!zone) throw std::logic_error("UTC as a POSIX rule is not read");
    zone->name = "UTC";
    return std::move(*zone);
}

std::optional<SystemTimeZone> namedZone(const std::string& name) {
    if (!CalendarZone::known(name)) return std::nullopt;
    auto zone = CalendarZone::system(name);
    if (!zone) return std::nullopt;
    return SystemTimeZone{name, std::move(*zone)};
}

// A compiled zone file: the zone of the database it is (found through its
// links), else the rule its footer gives for now on.
std::optional<SystemTimeZone> zoneOfFile(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path at = fs::path(path).lexically_normal();
    std::error_code error;
    for (int links = 0; links < 40; ++links) {
        const std::string shown = at.string();
        if (shown.rfind(zoneDatabaseFolder, 0) == 0) {
            std::string name = shown.substr(zoneDatabaseFolder.size());
            if (name.rfind("posix/", 0) == 0) name.erase(0, 6);
            if (auto zone = namedZone(name)) return zone;
        }
        if (!fs::is_symlink(at, error)) break;
        const fs::path target = fs::read_symlink(at, error);
        if (error) break;
        at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    while (bytes.size() <= (1u << 20) && file.read(buffer, sizeof buffer).gcount() > 0)
        bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (bytes.rfind("TZif", 0) != 0 || bytes.size() < 2 || bytes.back() != '\n') return std::nullopt;
    const std::size_t begin = bytes.rfind('\n', bytes.size() - 2);
    if (begin == std::string::npos) return std::nullopt;
    return zoneOfRule(std::string_view(bytes).substr(begin + 1, bytes.size() - begin - 2));
}

}  // namespace

std::optional<std::string> SystemTimeZone::posixDefinition(std::string_view text) {
    PosixReader r{text};
    const auto standardName = r.name();
    if (!standardName) return std::nullopt;
    const auto standardWest = r.duration();
    if (!standardWest) return std::nullopt;
    const auto standard = utcOffsetText(-*standardWest);
    if (!standard) return std::nullopt;
    std::string out = "BEGIN:VTIMEZONE\r\nTZID:" + posixTZID(text) + "\r\n";
    if (r.done()) {
        return out + "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:" + *standard + "\r\nTZOFFSETTO:" +
               *standard + "\r\nTZNAME:" + *standardName + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    }
    const auto summerName = r.name();
    if (!summerName) return std::nullopt;
    int summerWest = *standardWest - 3600;
    if (!r.done() && r.text[r.at] != ',') {
        const auto given = r.duration();
        if (!given) return std::nullopt;
        summerWest = *given;
    }
    const auto summer = utcOffsetText(-summerWest);
    if (!summer) return std::nullopt;
    // Without its changes, the C library's default rule (that of the United States).
    PosixChange begins{3, 2, 0, 7200}, ends{11, 1, 0, 7200};
    if (r.take(',')) {
        const auto first = posixChange(r);
        if (!first || !r.take(',')) return std::nullopt;
        const auto second = posixChange(r);
        if (!second) return std::nullopt;
        begins = *first;
        ends = *second;
    }
    if (!r.done()) return std::nullopt;
    const auto [summerStart, summerRule] = yearlyChange(begins);
    const auto [standardStart, standardRule] = yearlyChange(ends);
    out += "BEGIN:DAYLIGHT\r\nDTSTART:" + summerStart + "\r\nRRULE:" + summerRule + "\r\nTZOFFSETFROM:" + *standard +
           "\r\nTZOFFSETTO:" + *summer + "\r\nTZNAME:" + *summerName + "\r\nEND:DAYLIGHT\r\n";
    out += "BEGIN:STANDARD\r\nDTSTART:" + standardStart + "\r\nRRULE:" + standardRule + "\r\nTZOFFSETFROM:" + *summer +
           "\r\nTZOFFSETTO:" + *standard + "\r\nTZNAME:" + *standardName + "\r\nEND:STANDARD\r\n";
    return out + "END:VTIMEZONE\r\n";
}

SystemTimeZone SystemTimeZone::of(const std::optional<std::string>& tz, const std::string& localtime) {
    if (!tz) {
        if (auto zone = zoneOfFile(localtime)) return std::move(*zone);
        return utcZone();
    }
    std::string text = *tz;
    if (!text.empty() && text.front() == ':') text.erase(0, 1);
    if (text.empty()) return utcZone();
    if (text.front() == '/') {
        if (auto zone = zoneOfFile(text)) return std::move(*zone);
        return utcZone();
    }
    if (auto zone = namedZone(text)) return std::move(*zone);
    if (auto zone = zoneOfRule(text)) return std::move(*zone);
    return utcZone();
}

SystemTimeZone SystemTimeZone::current() {
    const char* tz = std::getenv("TZ");
    return of(tz ? std::optional<std::string>(tz) : std::nullopt);
}

std::int64_t SystemTimeZone::startOfDay(std::int64_t midnight) const {
    return startOfDay(midnight, [this](std::int64_t at) { return static_cast<std::int64_t>(zone.offset(at)); });
}

std::int64_t SystemTimeZone::startOfDay(std::int64_t midnight,
                                        const std::function<std::int64_t(std::int64_t)>& offsetAt) {
    constexpr std::int64_t day = 86'400;
    // The offsets in force around that day: midnight in each of them is a
    // candidate, and the earliest that falls within the day starts it.
    std::optional<std::int64_t> first;
    for (const std::int64_t probe : {midnight - 2 * day, midnight - offsetAt(midnight), midnight + 2 * day}) {
        const std::int64_t at = midnight - offsetAt(probe);
        const std::int64_t local = at + offsetAt(at);
        if (local >= midnight && local < midnight + day && (!first || at < *first)) first = at;
    }
    return first.value_or(midnight - offsetAt(midnight));
}

}  // namespace orvo
