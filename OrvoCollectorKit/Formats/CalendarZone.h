#pragma once
// A time zone as iCalendar writes it (a VTIMEZONE) with the offsets it
// gives, read with libical: a zone of the system's time-zone database
// (/usr/share/zoneinfo, never a library's bundled copy), or a definition a
// calendar store keeps, taken only when it reads back whole.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

class CalendarZone {
public:
    // The system's zone a TZID stands for (ICalendarEvent::olsonName),
    // named `tzid` in its definition; none when the system knows no such zone.
    // Each observance whose rule ends is written as its list of onsets, which
    // every reader takes alike.
    static std::optional<CalendarZone> system(std::string_view tzid);
    // Whether the system's database holds a zone of exactly that name.
    static bool known(std::string_view name);

    // A VTIMEZONE a store keeps, or none unless it reads back whole: one
    // VTIMEZONE with one TZID and at least one STANDARD or DAYLIGHT part,
    // each with one start (a local date-time) and both offsets in their
    // forms, rules yearly only, every line a content line and every BEGIN
    // closed by its END. Names and the VALUE parameter are read without
    // regard to case.
    static std::optional<CalendarZone> stored(std::string_view text);

    // The logical lines of a text of content lines, as ContentLine::unfold
    // reads them (CR LF, LF or CR ends; a line beginning with a space or a
    // tab continues the one before), empty lines left out.
    static std::vector<std::string> logicalLines(std::string_view text);

    // The TZID as the definition names it.
    const std::string& tzid() const noexcept { return tzid_; }
    // The VTIMEZONE in folded content lines, each ending in CR LF.
    const std::string& definition() const noexcept { return definition_; }
    // Seconds east of UTC at a time given in seconds since 1970 (UTC).
    std::int32_t offset(std::int64_t utcSeconds) const;

private:
    struct Rules;
    std::shared_ptr<Rules> rules_;
    std::string tzid_;
    std::string definition_;
};

}  // namespace orvo
