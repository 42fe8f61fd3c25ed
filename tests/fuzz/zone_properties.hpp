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
#include <limits>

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

// A big-endian field of a zone file, signed, as wide as the field.
inline std::int64_t big_endian(const unsigned char* p, std::uint32_t bytes) {
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < bytes; ++i) value = value << 8 | p[i];
    return bytes == 4 ? static_cast<std::int32_t>(value) : static_cast<std::int64_t>(value);
}

inline std::int64_t magnitude(std::int64_t value) { return value < 0 ? -value : value; }

// Checks a zone of a file (from_tzif, or with_rules_of and its moved
// transitions) at the fixed instants and each side of its first and last
// transitions and leap seconds, where they lie in the file and where the
// zone's own offsets move them to: no instant is out of its reach.
inline void check_file_zone(const zone::Zone& zone) {
    constexpr std::uint32_t looked_at = 32;  // transitions and leap seconds, at each end
    const zone::FileView& z = zone.file;
    std::int64_t widest = 0, correction = 0;
    for (std::uint32_t type = 0; type < z.type_count; ++type)
        widest = std::max(widest, magnitude(big_endian(z.types + 6 * type, 4)));
    if (z.has_footer) widest = std::max({widest, magnitude(z.footer.offset[0]), magnitude(z.footer.offset[1])});
    if (z.remapped) widest = std::max({widest, magnitude(z.standard_offset), magnitude(z.daylight_offset)});
    for (std::uint32_t i = 0; i < z.leap_count; ++i)
        correction = std::max(correction, magnitude(big_endian(z.leaps + i * (z.width + 4) + z.width, 4)));
    widest += correction;

    for (const zone::Seconds second : fixed_instants) check_local_time(zone, second, widest, z.leap_count);
    const std::initializer_list<zone::Seconds> moves =
        z.remapped ? std::initializer_list<zone::Seconds>{0, z.daylight_offset, z.standard_offset - z.rules_standard_offset}
                   : std::initializer_list<zone::Seconds>{0};
    const auto around = [&](const unsigned char* table, std::uint32_t count, std::uint32_t stride) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (i == looked_at && count > 2 * looked_at) i = count - looked_at;
            const zone::Seconds at = big_endian(table + i * stride, z.width);
            for (const zone::Seconds move : moves)
                for (const zone::Seconds step : {-1, 0, 1}) {
                    zone::Seconds second = 0;
                    if (!__builtin_add_overflow(at, move + step, &second)) check_local_time(zone, second, widest, z.leap_count);
                }
        }
    };
    around(z.transitions, z.count, z.width);
    around(z.leaps, z.leap_count, z.width + 4);
}

}  // namespace fuzz
