#pragma once
#include <cstdint>
#include <ctime>

typedef struct _ICalComponent ICalComponent;
typedef struct _ICalTimezone ICalTimezone;

namespace orvo::EDSRecurrenceBound {

// The most occurrences one object may have within one window asked: libecal
// builds every occurrence of a window before it looks at its cancellable, so
// a rule repeating every second or minute would hold the pass for hours and
// fill memory. 50,000 is an event every hour for the four-year chunks the
// pass asks (35,064), or every day for over a century; what repeats more
// often is no meeting a person keeps, and libecal lists 50,000 within
// seconds.
inline constexpr std::int64_t listable = 50'000;

// How many occurrences a calendar component's rules (RRULEs, RDATEs and its
// own start) give that meet the window from `from` to `to` (seconds since
// 1970; an occurrence that began before it and lasts into it included),
// counted and never listed, so that a rule of every second costs no more
// than one of every year. Each RRULE is counted from DTSTART on, up to its
// UNTIL and its COUNT, day by day: the days its day parts (BYMONTH,
// BYMONTHDAY, BYYEARDAY, BYDAY with its positions) and its interval let
// through, and on each the times its frequency, BYHOUR, BYMINUTE and
// BYSECOND give within the window. Exact for such rules; for the parts it
// does not follow (BYWEEKNO, BYSETPOS, EXDATE) and an unknown zone it
// counts more, never fewer. Stops once past `listable`.
// `zone`: the zone the start's clock time is in (its TZID's, or this
// computer's for a floating time or a date); none, a start in UTC is exact
// and any other is taken a day either side of the window.
std::int64_t mostOccurrences(ICalComponent* component, std::time_t from, std::time_t to, ICalTimezone* zone = nullptr);

}  // namespace orvo::EDSRecurrenceBound
