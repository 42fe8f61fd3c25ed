// What every local time of a zone must be, whatever bytes it came from: a
// valid civil time (a month of 1 to 12, a day of that month, an hour, a
// minute, and a second up to 59 but for the leap seconds shown as :60 and
// on), no further from UTC than the zone's widest offset and its largest
// leap correction allow. A zone may declare any offset: the C library takes
// it as it is.
#pragma once

#include "zone.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace fuzz {

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
inline std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + day_of_era - 719'468;
}

inline bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

inline int days_in_month(std::int64_t year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return days[month - 1] + (month == 2 && is_leap_year(year));
}

// Checks the local time at `second`; aborts, for the fuzzer to keep the
// input, where it is not a valid civil time within `widest` seconds of UTC
// (and `leaps` more seconds shown at the end of a minute).
inline void check_local_time(const zone::Zone& zone, zone::Seconds second, std::int64_t widest, std::int64_t leaps) {
    const auto local = zone::local_time(zone, second);
    if (!local) return;  // beyond the calendar
    const bool valid = local->month >= 1 && local->month <= 12 && local->day >= 1 &&
                       local->day <= days_in_month(local->year, local->month) && local->hour >= 0 && local->hour <= 23 &&
                       local->minute >= 0 && local->minute <= 59 && local->second >= 0 && local->second <= 59 + leaps;
    if (!valid) std::abort();
    // Only the days are far from zero: the difference below cannot overflow
    // where the calendar holds the year.
    const std::int64_t shown = days_from_civil(local->year, local->month, local->day) * 86'400 + local->hour * 3'600 +
                               local->minute * 60 + std::min(local->second, 59);
    const std::int64_t from_utc = shown - second;
    if (from_utc > widest + 1 || from_utc < -widest - 1) std::abort();
}

// Instants that every zone is asked about: the calendar's edges, the
// 32-bit ones, and the years around now.
inline constexpr std::initializer_list<zone::Seconds> fixed_instants{INT64_MIN,
                                                                     -67'768'040'609'740'801,
                                                                     -67'768'040'609'740'800,
                                                                     -62'167'219'200,
                                                                     INT32_MIN - std::int64_t{1},
                                                                     INT32_MIN,
                                                                     -1,
                                                                     0,
                                                                     1,
                                                                     951'782'400,
                                                                     1'483'228'826,
                                                                     1'798'761'600,
                                                                     INT32_MAX,
                                                                     INT32_MAX + std::int64_t{1},
                                                                     67'768'036'191'676'799,
                                                                     67'768'036'191'676'800,
                                                                     INT64_MAX};

}  // namespace fuzz
