#pragma once
// This computer's time zone as the C library takes it, from the system's
// time-zone database alone: TZ when it is set (a zone name, ":Area/City", a
// path of a compiled zone, or a POSIX rule such as "JST-9" or
// "CET-1CEST,M3.5.0,M10.5.0/3"), else /etc/localtime. Every spelling of one
// zone gives the same zone.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "OrvoCollectorKit/Formats/CalendarZone.h"

namespace orvo {

struct SystemTimeZone {
    // The zone of the system's database ("Asia/Tokyo"); none for a zone
    // made from a POSIX rule.
    std::optional<std::string> name;
    // Its VTIMEZONE, which gives its offsets.
    CalendarZone zone;

    // The zone `tz` names (as the TZ variable would; unset: the zone of
    // `localtime`). One that names nothing the system holds is UTC, as the C
    // library takes it.
    static SystemTimeZone of(const std::optional<std::string>& tz, const std::string& localtime = "/etc/localtime");
    // This process's zone: TZ, then /etc/localtime.
    static SystemTimeZone current();

    // The first instant (seconds since 1970, UTC) of the local day that
    // begins at `midnight` (that day's 00:00 counted as if in UTC): its local
    // midnight, or where a change of offset skips midnight, the change.
    std::int64_t startOfDay(std::int64_t midnight) const;
    // The same in a zone whose offset at an instant `offsetAt` gives.
    static std::int64_t startOfDay(std::int64_t midnight, const std::function<std::int64_t(std::int64_t)>& offsetAt);

    // A POSIX TZ rule as a VTIMEZONE named `text`: a standard offset, and a
    // summer offset with its two yearly changes ("Mm.w.d[/time]"; without
    // them the C library's United States rule). None when the text is not
    // such a rule or uses day-of-year changes.
    static std::optional<std::string> posixDefinition(std::string_view text);
};

}  // namespace orvo
