#pragma once
#include <cstdint>
#include <ctime>

typedef struct _ICalComponent ICalComponent;

namespace orvo::EDSRecurrenceBound {

// The most occurrences one object may have within one window asked: libecal
// builds every occurrence of a window before it looks at its cancellable, so
// a rule repeating every second or minute would hold the pass for hours and
// fill memory. 50,000 is an event every hour for the four-year chunks the
// pass asks (35,064), or every day for over a century; what repeats more
// often is no meeting a person keeps, and libecal lists 50,000 within
// seconds.
inline constexpr std::int64_t listable = 50'000;

// At most how many occurrences a calendar component's rules (RRULEs, RDATEs
// and its own start) give from `from` to `to` (seconds since 1970), counted
// and never listed, so that a rule of every second costs no more than one of
// every year: for each RRULE the days its day parts let through, times what
// one day holds at its frequency and its BYHOUR, BYMINUTE and BYSECOND, no
// more than its COUNT. Stops adding once past `listable`.
std::int64_t mostOccurrences(ICalComponent* component, std::time_t from, std::time_t to);

}  // namespace orvo::EDSRecurrenceBound
