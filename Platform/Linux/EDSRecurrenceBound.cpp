#include "Platform/Linux/EDSRecurrenceBound.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <libecal/libecal.h>

namespace orvo::EDSRecurrenceBound {

namespace {

struct Unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

// A clock time in the start's zone, counted in seconds as if it were UTC:
// libical steps a rule through the clock times of its start's zone.
using Clock = std::int64_t;
constexpr Clock secondsPerDay = 86'400;

Clock floorDiv(Clock a, Clock b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}
Clock floorMod(Clock a, Clock b) {
    return a - floorDiv(a, b) * b;
}

Clock clockOf(const ICalTime* t) {
    using namespace std::chrono;
    const year_month_day date{year(i_cal_time_get_year(t)), month(static_cast<unsigned>(i_cal_time_get_month(t))),
                              day(static_cast<unsigned>(i_cal_time_get_day(t)))};
    Clock out = static_cast<Clock>(sys_days(date).time_since_epoch().count()) * secondsPerDay;
    if (!i_cal_time_is_date(t))
        out += i_cal_time_get_hour(t) * 3'600 + i_cal_time_get_minute(t) * 60 + i_cal_time_get_second(t);
    return out;
}

// The values of one BY part of a rule (none: not given).
std::vector<int> values(GArray* array) {
    std::vector<int> out;
    if (!array) return out;
    for (guint i = 0; i < array->len && g_array_index(array, gshort, i) != I_CAL_RECURRENCE_ARRAY_MAX; ++i)
        out.push_back(g_array_index(array, gshort, i));
    g_array_unref(array);
    return out;
}

bool allows(const std::vector<int>& given, int value, int fromEnd) {
    return given.empty() || std::find(given.begin(), given.end(), value) != given.end() ||
           std::find(given.begin(), given.end(), fromEnd) != given.end();
}

// The values of a clock part a rule gives: those BY part lists within the
// part's range, each once; else every value (`every`) or the start's own.
std::vector<int> clockPart(std::vector<int> given, int last, bool every, int own) {
    std::erase_if(given, [last](int v) { return v < 0 || v > last; });
    std::sort(given.begin(), given.end());
    given.erase(std::unique(given.begin(), given.end()), given.end());
    if (!given.empty()) return given;
    if (!every) return {own};
    std::vector<int> all(static_cast<std::size_t>(last) + 1);
    for (int v = 0; v <= last; ++v) all[static_cast<std::size_t>(v)] = v;
    return all;
}

// One RRULE as counted: its parts, and its start's.
struct Rule {
    ICalRecurrenceFrequency frequency = I_CAL_NO_RECURRENCE;
    Clock interval = 1;
    std::int64_t count = 0;  // 0: none
    Clock start = 0;
    Clock until = 0;
    std::vector<int> months, monthDays, yearDays;
    std::vector<std::pair<int, int>> days;  // weekday (1 Sunday ... 7 Saturday), position (0: every one)
    bool byWeekNumber = false;
    int weekStart = 2;  // Monday
    std::vector<int> hours, minutes, seconds;  // those each day gives (the frequency's step aside)
    // The start's own day, in days since 1970.
    Clock startDay = 0;
    std::chrono::year_month_day startDate;
    int startWeekday = 1;
    // Clock steps past, counted against a budget (below).
    mutable std::int64_t steps = 0;
    // The occurrences of a whole day by where the frequency's step falls in it.
    mutable std::map<Clock, std::int64_t> wholeDays;

    Clock step() const {
        switch (frequency) {
            case I_CAL_SECONDLY_RECURRENCE: return interval;
            case I_CAL_MINUTELY_RECURRENCE: return interval * 60;
            case I_CAL_HOURLY_RECURRENCE: return interval * 3'600;
            default: return 0;
        }
    }

    // Whether a day's date passes the rule's day parts, the parts it takes
    // from its start, and its interval.
    bool letsThrough(Clock dayIndex) const {
        using namespace std::chrono;
        const sys_days day{days_t(dayIndex)};
        const year_month_day date(day);
        const int month = static_cast<int>(static_cast<unsigned>(date.month()));
        const int monthDay = static_cast<int>(static_cast<unsigned>(date.day()));
        const int lastOfMonth =
            static_cast<int>(static_cast<unsigned>(year_month_day_last(date.year(), month_day_last(date.month())).day()));
        const int yearDay = static_cast<int>((day - sys_days(date.year() / January / 1)).count()) + 1;
        const int daysInYear = date.year().is_leap() ? 366 : 365;
        const int weekday = static_cast<int>(std::chrono::weekday(day).c_encoding()) + 1;
        if (!allows(months, month, 0) || !allows(monthDays, monthDay, monthDay - lastOfMonth - 1) ||
            !allows(yearDays, yearDay, yearDay - daysInYear - 1))
            return false;
        if (!days.empty()) {
            const bool inMonth = frequency == I_CAL_MONTHLY_RECURRENCE ||
                                 (frequency == I_CAL_YEARLY_RECURRENCE && !months.empty());
            const bool inYear = frequency == I_CAL_YEARLY_RECURRENCE && months.empty() && !byWeekNumber;
            const bool any = std::any_of(days.begin(), days.end(), [&](const std::pair<int, int>& d) {
                if (d.first != weekday) return false;
                // A position other frequencies do not take: every such weekday.
                if (d.second == 0 || (!inMonth && !inYear)) return true;
                const int at = inMonth ? monthDay : yearDay;
                const int length = inMonth ? lastOfMonth : daysInYear;
                return d.second == (at - 1) / 7 + 1 || d.second == -((length - at) / 7 + 1);
            });
            if (!any) return false;
        }
        const int startMonth = static_cast<int>(static_cast<unsigned>(startDate.month()));
        const int startMonthDay = static_cast<int>(static_cast<unsigned>(startDate.day()));
        const bool dayParts = !days.empty() || !monthDays.empty() || !yearDays.empty() || byWeekNumber;
        switch (frequency) {
            case I_CAL_DAILY_RECURRENCE: return floorMod(dayIndex - startDay, interval) == 0;
            case I_CAL_WEEKLY_RECURRENCE: {
                if (days.empty() && weekday != startWeekday) return false;
                // Weeks begin on WKST.
                const auto weekOf = [this](Clock d) {
                    const int wd = static_cast<int>(std::chrono::weekday(sys_days{days_t(d)}).c_encoding()) + 1;
                    return floorDiv(d - floorMod(wd - weekStart, 7), 7);
                };
                return floorMod(weekOf(dayIndex) - weekOf(startDay), interval) == 0;
            }
            case I_CAL_MONTHLY_RECURRENCE: {
                if (!dayParts && monthDay != startMonthDay) return false;
                const Clock monthsApart = (static_cast<int>(date.year()) - static_cast<int>(startDate.year())) * 12 +
                                          month - startMonth;
                return floorMod(monthsApart, interval) == 0;
            }
            case I_CAL_YEARLY_RECURRENCE:
                if (!dayParts && (monthDay != startMonthDay || (months.empty() && month != startMonth))) return false;
                // A week of a year may begin in the year before: every year then.
                return byWeekNumber ||
                       floorMod(static_cast<int>(date.year()) - static_cast<int>(startDate.year()), interval) == 0;
            default: return true;
        }
    }

    // The occurrences on one day whose clock times lie from `lo` to `hi`.
    std::int64_t onDay(Clock dayIndex, Clock lo, Clock hi) const {
        const Clock dayStart = dayIndex * secondsPerDay;
        lo = std::max(lo, dayStart);
        hi = std::min(hi, dayStart + secondsPerDay - 1);
        if (lo > hi) return 0;
        const Clock period = step();
        const bool whole = lo == dayStart && hi == dayStart + secondsPerDay - 1;
        if (whole && period == 0)
            return static_cast<std::int64_t>(hours.size() * minutes.size() * seconds.size());
        const Clock phase = period == 0 ? 0 : floorMod(dayStart - start, period);
        if (whole)
            if (const auto found = wholeDays.find(phase); found != wholeDays.end()) return found->second;
        std::int64_t n = 0;
        for (const int h : hours) {
            const Clock hourStart = dayStart + h * 3'600;
            if (hourStart > hi || hourStart + 3'600 < lo) continue;
            if (frequency == I_CAL_HOURLY_RECURRENCE && floorMod(hourStart - (start - floorMod(start, 3'600)), period) != 0)
                continue;
            for (const int m : minutes) {
                ++steps;
                const Clock minuteStart = hourStart + m * 60;
                if (minuteStart > hi || minuteStart + 60 < lo) continue;
                if (frequency == I_CAL_MINUTELY_RECURRENCE && floorMod(minuteStart - (start - floorMod(start, 60)), period) != 0)
                    continue;
                if (frequency == I_CAL_SECONDLY_RECURRENCE && seconds.size() == 60) {
                    // Every second of the minute on the step, counted.
                    const Clock first = std::max(minuteStart, lo);
                    const Clock last = std::min(minuteStart + 59, hi);
                    if (first > last) continue;
                    const Clock firstOnStep = first + floorMod(start - first, period);
                    if (firstOnStep <= last) n += (last - firstOnStep) / period + 1;
                    continue;
                }
                for (const int s : seconds) {
                    const Clock at = minuteStart + s;
                    if (at < lo || at > hi) continue;
                    if (frequency == I_CAL_SECONDLY_RECURRENCE && floorMod(at - start, period) != 0) continue;
                    ++n;
                }
            }
        }
        if (whole && wholeDays.size() < 1'024) wholeDays.emplace(phase, n);
        return n;
    }

    // The occurrences from `lo` to `hi`, stopping once past `enough`; none
    // when more than `budget` clock steps would be needed to tell.
    std::optional<std::int64_t> between(Clock lo, Clock hi, std::int64_t enough, std::int64_t budget) const {
        std::int64_t n = 0;
        const std::int64_t stepsBefore = steps;
        for (Clock d = floorDiv(lo, secondsPerDay); d <= floorDiv(hi, secondsPerDay) && n <= enough; ++d) {
            if (steps - stepsBefore > budget) return std::nullopt;
            ++steps;
            if (letsThrough(d)) n += onDay(d, lo, hi);
        }
        return n;
    }

private:
    using days_t = std::chrono::days;
    using sys_days = std::chrono::sys_days;
};

// How many clock steps counting may take before an object's start to tell
// how much of its COUNT the window still holds: past it, the window is
// taken to hold all of it.
constexpr std::int64_t stepsBeforeTheWindow = 20'000'000;

// The occurrences of one rule after its start, from `lo` to `hi`.
std::int64_t occurrencesOf(const Rule& rule, Clock lo, Clock hi) {
    if (rule.frequency == I_CAL_NO_RECURRENCE) return 0;
    hi = std::min(hi, rule.until);
    lo = std::max(lo, rule.start + 1);
    if (lo > hi) return 0;
    std::int64_t left = listable;
    if (rule.count > 0) {
        // What of its COUNT was taken before the window (its start included).
        std::int64_t before = 0;
        if (rule.start < lo)
            before = rule.between(rule.start, lo - 1, rule.count, stepsBeforeTheWindow).value_or(0);
        if (before >= rule.count) return 0;
        left = std::min(left, rule.count - before);
    }
    const std::int64_t within = *rule.between(lo, hi, left, std::numeric_limits<std::int64_t>::max());
    return rule.count > 0 ? std::min(within, left) : within;
}

}  // namespace

std::int64_t mostOccurrences(ICalComponent* component, std::time_t from, std::time_t to, ICalTimezone* zone) {
    std::int64_t most = 1;  // its own start
    Ref<ICalTime> start(i_cal_component_get_dtstart(component));
    if (!start || i_cal_time_is_null_time(start.get())) return most;
    const bool utc = i_cal_time_is_utc(start.get());
    // An instant as a clock time of the start's zone; and how far off that
    // may be when the zone is not known.
    const Clock slack = utc || zone ? 0 : secondsPerDay;
    ICalTimezone* utcZone = i_cal_timezone_get_utc_timezone();
    const auto clockAt = [&](std::time_t instant) -> Clock {
        if (utc || !zone) return instant;
        Ref<ICalTime> t(i_cal_time_new_from_timet_with_zone(instant, FALSE, utcZone));
        return static_cast<Clock>(instant) + i_cal_timezone_get_utc_offset_of_utc_time(zone, t.get(), nullptr);
    };
    const Clock startClock = clockOf(start.get());
    // An occurrence lasting into the window meets it.
    Clock lasts = i_cal_time_is_date(start.get()) ? secondsPerDay : 0;
    if (Ref<ICalTime> end{i_cal_component_get_dtend(component)}; end && !i_cal_time_is_null_time(end.get())) {
        lasts = std::max<Clock>(0, clockOf(end.get()) - startClock);
        if (i_cal_time_is_utc(end.get()) != utc || i_cal_time_get_timezone(end.get()) != i_cal_time_get_timezone(start.get()))
            lasts += secondsPerDay;
    }
    const Clock lo = clockAt(from) - slack - lasts;
    const Clock hi = clockAt(to) + slack;

    using namespace std::chrono;
    for (Ref<ICalProperty> p{i_cal_component_get_first_property(component, I_CAL_ANY_PROPERTY)}; p && most <= listable;
         p.reset(i_cal_component_get_next_property(component, I_CAL_ANY_PROPERTY))) {
        const ICalPropertyKind kind = i_cal_property_isa(p.get());
        if (kind == I_CAL_RDATE_PROPERTY) {
            ++most;
            continue;
        }
        if (kind != I_CAL_RRULE_PROPERTY) continue;
        Ref<ICalRecurrence> recurrence{i_cal_property_get_rrule(p.get())};
        if (!recurrence) continue;
        ICalRecurrence* r = recurrence.get();
        Rule rule;
        rule.frequency = i_cal_recurrence_get_freq(r);
        rule.interval = std::max<Clock>(1, i_cal_recurrence_get_interval(r));
        rule.count = std::max<std::int64_t>(0, i_cal_recurrence_get_count(r));
        rule.start = startClock;
        rule.until = std::numeric_limits<Clock>::max();
        if (Ref<ICalTime> until{i_cal_recurrence_get_until(r)}; until && !i_cal_time_is_null_time(until.get())) {
            if (i_cal_time_is_date(until.get())) rule.until = clockOf(until.get()) + secondsPerDay - 1;
            else if (i_cal_time_is_utc(until.get()))
                rule.until = clockAt(static_cast<std::time_t>(clockOf(until.get()))) + slack;
            else rule.until = clockOf(until.get());
        }
        rule.months = values(i_cal_recurrence_get_by_month_array(r));
        rule.monthDays = values(i_cal_recurrence_get_by_month_day_array(r));
        rule.yearDays = values(i_cal_recurrence_get_by_year_day_array(r));
        for (const int day : values(i_cal_recurrence_get_by_day_array(r)))
            rule.days.emplace_back(i_cal_recurrence_day_day_of_week(static_cast<gshort>(day)),
                                   i_cal_recurrence_day_position(static_cast<gshort>(day)));
        rule.byWeekNumber = !values(i_cal_recurrence_get_by_week_no_array(r)).empty();
        if (const int wkst = i_cal_recurrence_get_week_start(r); wkst >= 1 && wkst <= 7) rule.weekStart = wkst;
        const Clock startDay = floorDiv(startClock, secondsPerDay);
        const Clock startTime = startClock - startDay * secondsPerDay;
        rule.startDay = startDay;
        rule.startDate = year_month_day(sys_days(days(startDay)));
        rule.startWeekday = static_cast<int>(weekday(sys_days(days(startDay))).c_encoding()) + 1;
        const int frequency = static_cast<int>(rule.frequency);
        const auto finer = [frequency](ICalRecurrenceFrequency than) { return frequency < static_cast<int>(than); };
        rule.hours = clockPart(values(i_cal_recurrence_get_by_hour_array(r)), 23, finer(I_CAL_DAILY_RECURRENCE),
                               static_cast<int>(startTime / 3'600));
        rule.minutes = clockPart(values(i_cal_recurrence_get_by_minute_array(r)), 59, finer(I_CAL_HOURLY_RECURRENCE),
                                 static_cast<int>(startTime % 3'600 / 60));
        rule.seconds = clockPart(values(i_cal_recurrence_get_by_second_array(r)), 59, finer(I_CAL_MINUTELY_RECURRENCE),
                                 static_cast<int>(startTime % 60));
        most += occurrencesOf(rule, lo, hi);
    }
    return most;
}

}  // namespace orvo::EDSRecurrenceBound
