#include "Platform/Linux/EDSRecurrenceBound.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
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

// The days from `first` to `last` (UTC) that a rule's day parts (BYMONTH,
// BYMONTHDAY, BYYEARDAY, the weekdays of BYDAY) let through, told day by day
// by calendar arithmetic: libical's own iterator refuses some rules outright
// (a February 30th) and, for one no day matches, runs its years to their end
// within a single step. Stops once past `enough`.
std::int64_t daysLetThrough(ICalRecurrence* rule, std::chrono::sys_days first, std::chrono::sys_days last,
                            std::int64_t enough) {
    using namespace std::chrono;
    const std::vector<int> months = values(i_cal_recurrence_get_by_month_array(rule));
    const std::vector<int> monthDays = values(i_cal_recurrence_get_by_month_day_array(rule));
    const std::vector<int> yearDays = values(i_cal_recurrence_get_by_year_day_array(rule));
    std::vector<int> weekdays;  // 1 Sunday ... 7 Saturday; a position ("-1MO") counts every such weekday
    for (const int day : values(i_cal_recurrence_get_by_day_array(rule)))
        weekdays.push_back(i_cal_recurrence_day_day_of_week(static_cast<gshort>(day)));
    std::int64_t count = 0;
    for (sys_days day = first; day <= last && count <= enough; day += days(1)) {
        const year_month_day date(day);
        const int monthDay = static_cast<int>(static_cast<unsigned>(date.day()));
        const int lastOfMonth =
            static_cast<int>(static_cast<unsigned>(year_month_day_last(date.year(), month_day_last(date.month())).day()));
        const int yearDay = static_cast<int>((day - sys_days(date.year() / January / 1)).count()) + 1;
        const int daysInYear = date.year().is_leap() ? 366 : 365;
        const int dayOfWeek = static_cast<int>(weekday(day).c_encoding()) + 1;
        if (allows(months, static_cast<int>(static_cast<unsigned>(date.month())), 0) &&
            allows(monthDays, monthDay, monthDay - lastOfMonth - 1) &&
            allows(yearDays, yearDay, yearDay - daysInYear - 1) && allows(weekdays, dayOfWeek, 0))
            ++count;
    }
    return count;
}

// At most how many occurrences one rule gives from `from` to `to` (seconds):
// the days its day parts let through, times those one day can hold at its
// frequency and its BYHOUR, BYMINUTE and BYSECOND; no more than its COUNT.
// Counted, never listed, so a rule of every second costs no more than one
// of every year.
std::int64_t mostOccurrencesOf(ICalRecurrence* rule, time_t from, time_t to) {
    const ICalRecurrenceFrequency frequency = i_cal_recurrence_get_freq(rule);
    if (frequency == I_CAL_NO_RECURRENCE) return 0;
    const std::int64_t interval = std::max<std::int64_t>(1, i_cal_recurrence_get_interval(rule));
    const std::int64_t hours = static_cast<std::int64_t>(values(i_cal_recurrence_get_by_hour_array(rule)).size());
    const std::int64_t minutes = static_cast<std::int64_t>(values(i_cal_recurrence_get_by_minute_array(rule)).size());
    const std::int64_t seconds = static_cast<std::int64_t>(values(i_cal_recurrence_get_by_second_array(rule)).size());
    const auto given = [](std::int64_t n, std::int64_t otherwise) { return n > 0 ? n : otherwise; };
    std::int64_t perDay = 0;
    switch (frequency) {
        case I_CAL_SECONDLY_RECURRENCE:
            perDay = std::min((86'400 + interval - 1) / interval, given(hours, 24) * given(minutes, 60) * given(seconds, 60));
            break;
        case I_CAL_MINUTELY_RECURRENCE:
            perDay = std::min((1'440 + interval - 1) / interval, given(hours, 24) * given(minutes, 60)) * given(seconds, 1);
            break;
        case I_CAL_HOURLY_RECURRENCE:
            perDay = std::min((24 + interval - 1) / interval, given(hours, 24)) * given(minutes, 1) * given(seconds, 1);
            break;
        default: perDay = given(hours, 1) * given(minutes, 1) * given(seconds, 1); break;
    }
    // A day either side: an occurrence's zone moves it by less than a day.
    const auto first = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(from))) -
                       std::chrono::days(1);
    const auto last = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(to))) +
                      std::chrono::days(1);
    std::int64_t most = daysLetThrough(rule, first, last, listable / perDay + 1) * perDay;
    if (const gint count = i_cal_recurrence_get_count(rule); count > 0) most = std::min<std::int64_t>(most, count);
    return most;
}

}  // namespace

std::int64_t mostOccurrences(ICalComponent* component, std::time_t from, std::time_t to) {
    std::int64_t most = 1;  // its own start
    for (Ref<ICalProperty> p{i_cal_component_get_first_property(component, I_CAL_ANY_PROPERTY)}; p && most <= listable;
         p.reset(i_cal_component_get_next_property(component, I_CAL_ANY_PROPERTY))) {
        const ICalPropertyKind kind = i_cal_property_isa(p.get());
        if (kind == I_CAL_RDATE_PROPERTY) {
            ++most;
        } else if (kind == I_CAL_RRULE_PROPERTY) {
            if (Ref<ICalRecurrence> rule{i_cal_property_get_rrule(p.get())}) most += mostOccurrencesOf(rule.get(), from, to);
        }
    }
    return most;
}

}  // namespace orvo::EDSRecurrenceBound
