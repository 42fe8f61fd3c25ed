#include "zone.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace zone {

namespace {

constexpr Seconds seconds_per_day = 86'400;
constexpr Seconds seconds_per_hour = 3'600;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One number as the C library's "%hu" reads it: blanks, a sign, digits,
// the value cut to 16 bits.
bool scan_short(const char*& p, unsigned& value) {
    const char* q = p;
    while (is_blank(*q)) ++q;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    if (!is_digit(*q)) return false;
    std::uint64_t v = 0;
    bool overflow = false;
    for (; is_digit(*q); ++q) {
        overflow = overflow || v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10;
        v = v * 10 + static_cast<unsigned>(*q - '0');
    }
    if (overflow) v = std::numeric_limits<std::uint64_t>::max();
    value = static_cast<std::uint16_t>(negative && !overflow ? 0 - v : v);
    p = q;
    return true;
}

// hh[:mm[:ss]]: how many parts were read; `p` goes past the last one.
int scan_clock(const char*& p, unsigned& hours, unsigned& minutes, unsigned& seconds) {
    const std::array<unsigned*, 3> parts{&hours, &minutes, &seconds};
    const char* q = p;
    int read = 0;
    for (unsigned* part : parts) {
        if (read > 0 && *q++ != ':') break;
        if (!scan_short(q, *part)) break;
        p = q;
        ++read;
    }
    return read;
}

// A zone name: three letters or more, or <...> of three or more letters,
// digits and signs.
bool parse_name(const char*& p) {
    const char* q = p;
    while (is_letter(*q)) ++q;
    if (q - p >= 3) {
        p = q;
        return true;
    }
    if (*p != '<') return false;
    q = p + 1;
    while (is_letter(*q) || is_digit(*q) || *q == '+' || *q == '-') ++q;
    if (*q != '>' || q - p - 1 < 3) return false;
    p = q + 1;
    return true;
}

// A zone's offset, west of UTC as written: hours up to 24, minutes and
// seconds up to 59. Daylight time without one is an hour ahead.
bool parse_offset(const char*& p, int which, PosixRules& zone) {
    if (which == 0 && *p != '+' && *p != '-' && !is_digit(*p)) return false;
    const int sign = *p == '-' ? 1 : -1;
    if (*p == '+' || *p == '-') ++p;
    unsigned hours = 0, minutes = 0, seconds = 0;
    if (scan_clock(p, hours, minutes, seconds) > 0) {
        zone.offset[which] = sign * static_cast<Seconds>(std::min(seconds, 59u) + std::min(minutes, 59u) * 60 +
                                                         std::min(hours, 24u) * seconds_per_hour);
    } else if (which == 0) {
        zone.offset[0] = 0;
        return false;
    } else {
        zone.offset[1] = zone.offset[0] + seconds_per_hour;
    }
    return true;
}

// ,start[/time] or ,end[/time]; none at all means the rules of the United
// States. As in the C library, a rule that fails part way keeps what it read.
bool parse_rule(const char*& p, int which, PosixRules& zone) {
    ChangeRule& rule = zone.rule[which];
    const char* q = p + (*p == ',');
    if (*q == 'J' || is_digit(*q)) {
        rule.kind = *q == 'J' ? ChangeRule::julian_day : ChangeRule::day_from_zero;
        if (rule.kind == ChangeRule::julian_day && !is_digit(*++q)) return false;
        std::uint64_t day = 0;
        for (; is_digit(*q) && day <= 365; ++q) day = day * 10 + static_cast<unsigned>(*q - '0');
        if (day > 365 || (rule.kind == ChangeRule::julian_day && day == 0)) return false;
        rule.day = static_cast<unsigned>(day);
    } else if (*q == 'M') {
        rule.kind = ChangeRule::month_week_day;
        ++q;
        if (!scan_short(q, rule.month) || *q++ != '.' || !scan_short(q, rule.week) || *q++ != '.' || !scan_short(q, rule.day) ||
            rule.month < 1 || rule.month > 12 || rule.week < 1 || rule.week > 5 || rule.day > 6)
            return false;
    } else if (*q == '\0') {
        rule = which == 0 ? ChangeRule{ChangeRule::month_week_day, 0, 2, 3} : ChangeRule{ChangeRule::month_week_day, 0, 1, 11};
    } else {
        return false;
    }
    if (*q != '\0' && *q != '/' && *q != ',') return false;
    if (*q == '/') {
        // Cut after its slash: the rule fails with the time it had, 00:00.
        if (*++q == '\0') return false;
        const bool negative = *q == '-';
        q += negative;
        unsigned hours = 2, minutes = 0, seconds = 0;
        scan_clock(q, hours, minutes, seconds);
        rule.time = (negative ? -1 : 1) * (Seconds{hours} * seconds_per_hour + Seconds{minutes} * 60 + seconds);
    } else {
        rule.time = 2 * seconds_per_hour;
    }
    p = q;
    return true;
}

// Reads a POSIX TZ string; what cannot be read stays UTC. Returns whether
// it names daylight time without rules, whose rules then come from the
// rule file if there is one.
bool parse_posix_zone(const char* p, PosixRules& zone) {
    zone = {};
    bool without_rules = false;
    if (!parse_name(p) || !parse_offset(p, 0, zone)) return false;
    if (*p == '\0') {
        zone.offset[1] = zone.offset[0];
        return false;
    }
    if (parse_name(p)) {
        parse_offset(p, 1, zone);
        without_rules = *p == '\0' || (p[0] == ',' && p[1] == '\0');
    }
    if (parse_rule(p, 0, zone)) parse_rule(p, 1, zone);
    return without_rules;
}

// The calendar, proleptic Gregorian.
bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days before each month, and the year's length: the common year's row,
// then the leap year's, back to back as in the C library.
constexpr std::size_t months_row = 13;
constexpr std::array<int, 2 * months_row> days_before_month{
    0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366,
};

// Days before `month` (1 to 12) in a common or leap year. A rule that
// failed part way keeps a month out of range, and the C library then reads
// its table wherever that month points: for month 0 the entry before the
// row (the common row's year length in a leap year, 0 before the table),
// past the table a value that puts the change after the year's end. The
// same here, without reading outside the table.
int days_before(bool leap, std::int64_t month) {
    constexpr int after_any_year = 366;
    const std::int64_t at = static_cast<std::int64_t>(leap) * static_cast<std::int64_t>(months_row) + month - 1;
    if (at < 0) return 0;
    if (at >= static_cast<std::int64_t>(days_before_month.size())) return after_any_year;
    return days_before_month[static_cast<std::size_t>(at)];
}

// `second` shifted by `offset`, as a date and time of day; empty where the
// year lies beyond what the C library's calendar holds (its year - 1900
// must fit an int).
std::optional<CivilTime> to_civil(Seconds second, Seconds offset) {
    std::int64_t days = second / seconds_per_day;
    Seconds rest = second % seconds_per_day + offset;
    while (rest < 0) rest += seconds_per_day, --days;
    while (rest >= seconds_per_day) rest -= seconds_per_day, ++days;
    // Days since 1970-01-01 to a date, in eras of 400 years.
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const int month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    const std::int64_t year = year_of_era + era * 400 + (month <= 2);
    if (year - 1900 != static_cast<int>(year - 1900)) return std::nullopt;
    return CivilTime{year,
                     month,
                     static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1),
                     static_cast<int>(rest / seconds_per_hour),
                     static_cast<int>(rest / 60 % 60),
                     static_cast<int>(rest % 60)};
}

// When a rule changes the time in `year` (the year of the instant in UTC).
// As in the C library, a year up to 1970 counts its days from 1970.
Seconds change_time(const ChangeRule& rule, std::int64_t year, Seconds offset) {
    Seconds t = 0;
    if (year > 1970)
        t = ((year - 1970) * 365 + ((year - 1) / 4 - 1970 / 4) - ((year - 1) / 100 - 1970 / 100) +
             ((year - 1) / 400 - 1970 / 400)) *
            seconds_per_day;
    const bool leap = is_leap_year(year);
    switch (rule.kind) {
    case ChangeRule::julian_day: t += (static_cast<Seconds>(rule.day) - 1 + (rule.day >= 60 && leap)) * seconds_per_day; break;
    case ChangeRule::day_from_zero: t += static_cast<Seconds>(rule.day) * seconds_per_day; break;
    case ChangeRule::month_week_day: {
        const std::int64_t month = rule.month;
        t += days_before(leap, month) * seconds_per_day;
        // Zeller's congruence: the weekday of the month's first day.
        const std::int64_t m1 = (rule.month + 9) % 12 + 1;
        const std::int64_t y = rule.month <= 2 ? year - 1 : year;
        std::int64_t weekday = ((26 * m1 - 2) / 10 + 1 + y % 100 + y % 100 / 4 + y / 100 / 4 - 2 * (y / 100)) % 7;
        if (weekday < 0) weekday += 7;
        std::int64_t day = static_cast<std::int64_t>(rule.day) - weekday;
        if (day < 0) day += 7;
        const int month_length = days_before(leap, month + 1) - days_before(leap, month);
        for (unsigned week = 1; week < rule.week && day + 7 < month_length; ++week) day += 7;
        t += day * seconds_per_day;
        break;
    }
    }
    return t - offset + rule.time;
}

// The offset east of UTC at `second` under POSIX rules; empty where the
// year is beyond the calendar.
std::optional<Seconds> posix_offset(const PosixRules& zone, Seconds second) {
    const std::optional<CivilTime> utc = to_civil(second, 0);
    if (!utc) return std::nullopt;
    const Seconds to_daylight = change_time(zone.rule[0], utc->year, zone.offset[0]);
    const Seconds to_standard = change_time(zone.rule[1], utc->year, zone.offset[1]);
    const bool daylight =
        to_daylight > to_standard ? second < to_standard || second >= to_daylight : second >= to_daylight && second < to_standard;
    return zone.offset[daylight];
}

std::uint32_t big_endian(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
Seconds signed_time(const unsigned char* p, std::uint32_t width) {
    if (width == 4) return static_cast<std::int32_t>(big_endian(p));
    return static_cast<Seconds>(std::uint64_t{big_endian(p)} << 32 | big_endian(p + 4));
}
std::int32_t type_offset(const FileView& z, unsigned type) {
    return static_cast<std::int32_t>(big_endian(z.types + std::size_t{6} * type));
}
bool type_is_daylight(const FileView& z, unsigned type) { return z.types[6 * type + 4] != 0; }
bool flag_of(const unsigned char* flags, std::uint32_t count, unsigned type) { return type < count && flags[type] != 0; }

// `time` moved by `shift`, held at the ends of the range: a rule file may
// put a transition next to them, which no move may carry past.
Seconds moved(Seconds time, Seconds shift) {
    Seconds sum = 0;
    if (!__builtin_add_overflow(time, shift, &sum)) return sum;
    return shift < 0 ? std::numeric_limits<Seconds>::min() : std::numeric_limits<Seconds>::max();
}

// A transition's time; for remapped rules, moved as the C library moves it.
Seconds transition_time(const FileView& z, std::uint32_t i) {
    const Seconds raw = signed_time(z.transitions + std::size_t{i} * z.width, z.width);
    if (!z.remapped) return raw;
    const unsigned type = z.type_of[i];
    if (flag_of(z.is_universal, z.universal_count, type)) return raw;
    const bool after_daylight = i > 0 && type_is_daylight(z, z.type_of[i - 1]);
    if (after_daylight && !flag_of(z.is_standard, z.standard_count, type)) return moved(raw, z.daylight_offset);
    return moved(raw, z.standard_offset - z.rules_standard_offset);
}

}  // namespace

std::optional<Zone> from_tzif(const unsigned char* bytes, std::size_t size) {
    constexpr std::size_t header_size = 44;
    struct Counts {
        std::uint64_t universal, standard, leap, time, type, chars;
    };
    const auto counts_at = [&](std::size_t at) -> std::optional<Counts> {
        if (size < header_size || at > size - header_size ||
            std::string_view(reinterpret_cast<const char*>(bytes + at), 4) != "TZif")
            return std::nullopt;
        const unsigned char* p = bytes + at + 20;
        return Counts{big_endian(p),      big_endian(p + 4),  big_endian(p + 8),
                      big_endian(p + 12), big_endian(p + 16), big_endian(p + 20)};
    };
    const auto data_size = [](const Counts& c, std::uint64_t width) {
        return c.time * (width + 1) + c.type * 6 + c.chars + c.leap * (width + 4) + c.standard + c.universal;
    };
    std::optional<Counts> first = counts_at(0);
    // More indicators than types, in either header, is no zone file.
    const auto consistent = [](const Counts& c) { return c.standard <= c.type && c.universal <= c.type; };
    if (!first || !consistent(*first)) return std::nullopt;
    Counts c = *first;
    const unsigned char version = bytes[4];
    if (version != 0 && (version < '2' || version > '4')) return std::nullopt;
    std::size_t at = header_size;
    std::uint32_t width = 4;
    if (version != 0) {
        const std::uint64_t skip = data_size(c, 4);
        const std::optional<Counts> second = skip > size - at ? std::nullopt : counts_at(at + static_cast<std::size_t>(skip));
        if (!second) return std::nullopt;
        c = *second;
        at += static_cast<std::size_t>(skip) + header_size;
        width = 8;
    }
    if (c.type == 0 || c.type > 256 || !consistent(c) || data_size(c, width) > size - at) return std::nullopt;
    Zone zone{Zone::Kind::file};
    FileView& z = zone.file;
    z.width = width;
    z.count = static_cast<std::uint32_t>(c.time);
    z.type_count = static_cast<std::uint32_t>(c.type);
    z.leap_count = static_cast<std::uint32_t>(c.leap);
    z.standard_count = static_cast<std::uint32_t>(c.standard);
    z.universal_count = static_cast<std::uint32_t>(c.universal);
    z.transitions = bytes + at;
    z.type_of = z.transitions + c.time * width;
    z.types = z.type_of + c.time;
    const unsigned char* const names = z.types + c.type * 6;
    z.leaps = names + c.chars;
    z.is_standard = z.leaps + c.leap * (width + 4);
    z.is_universal = z.is_standard + c.standard;
    const unsigned char* const end = z.is_universal + c.universal;

    for (std::uint32_t i = 0; i < z.count; ++i)
        if (z.type_of[i] >= z.type_count || (i > 0 && transition_time(z, i) <= transition_time(z, i - 1))) return std::nullopt;
    for (std::uint32_t type = 0; type < z.type_count; ++type)
        if (z.types[6 * type + 4] > 1 || z.types[6 * type + 5] > c.chars) return std::nullopt;

    // The footer: a line feed, a TZ string, a line feed. Version 2 data with
    // no room for one is refused, as the C library refuses it.
    if (width == 8) {
        const std::size_t left = static_cast<std::size_t>(bytes + size - end);
        if (left < 2) return std::nullopt;
        if (*end == '\n') {
            std::array<char, 256> text{};
            const std::size_t length = std::min(left - 2, text.size() - 1);
            std::copy(end + 1, end + 1 + length, text.begin());
            z.has_footer = text[0] != '\0';
            // Daylight time named without rules (a footer cut short after
            // its "," or ",M") is no zone: the C library's answer for it
            // changes from one call to the next (the first keeps daylight
            // time all year, and loads the rule file in place of the zone
            // file's own data for every call after it).
            if (parse_posix_zone(text.data(), z.footer)) return std::nullopt;
        }
    }
    return zone;
}

namespace {

// The C library's choice of the rule file's standard offset: that of the
// last transition into standard time.
Seconds last_standard_offset(const FileView& z) {
    for (std::uint32_t i = z.count; i-- > 0;)
        if (!type_is_daylight(z, z.type_of[i])) return type_offset(z, z.type_of[i]);
    return type_offset(z, 0);
}

}  // namespace

PosixZone from_posix(const char* tz) {
    PosixZone posix{{Zone::Kind::posix}, false};
    posix.daylight_without_rules = parse_posix_zone(tz, posix.zone.posix);
    return posix;
}

std::optional<Zone> with_rules_of(const Zone& posix, const Zone& rules) {
    if (rules.kind != Zone::Kind::file || rules.file.type_count < 2) return std::nullopt;
    Zone zone = rules;
    zone.file.remapped = true;
    zone.file.standard_offset = posix.posix.offset[0];
    zone.file.daylight_offset = posix.posix.offset[1];
    zone.file.rules_standard_offset = last_standard_offset(rules.file);
    return zone;
}

// As the C library's localtime() gives it.
std::optional<CivilTime> local_time(const Zone& zone, Seconds second) {
    if (zone.kind == Zone::Kind::utc) return to_civil(second, 0);
    if (zone.kind == Zone::Kind::posix) {
        const std::optional<Seconds> offset = posix_offset(zone.posix, second);
        return offset ? to_civil(second, *offset) : std::nullopt;
    }

    const FileView& z = zone.file;
    Seconds offset = 0;
    const auto offset_of = [&z](unsigned type) -> Seconds {
        if (!z.remapped) return type_offset(z, type);
        return type_is_daylight(z, type) ? z.daylight_offset : z.standard_offset;
    };
    if (z.count == 0 || second < transition_time(z, 0)) {
        unsigned type = 0;  // the first standard-time type, else the first
        while (type < z.type_count && type_is_daylight(z, type)) ++type;
        offset = offset_of(z.remapped || type == z.type_count ? 0 : type);
    } else if (second >= transition_time(z, z.count - 1)) {
        const std::optional<Seconds> by_footer = z.has_footer ? posix_offset(z.footer, second) : std::nullopt;
        offset = by_footer ? *by_footer : offset_of(z.type_of[z.count - 1]);
    } else {
        std::uint32_t low = 0, high = z.count - 1;  // time(low) <= second < time(high)
        while (high - low > 1) {
            const std::uint32_t middle = low + (high - low) / 2;
            (second < transition_time(z, middle) ? high : low) = middle;
        }
        offset = offset_of(z.type_of[low]);
    }

    // Leap seconds ("right/" zones): the last correction in force, and the
    // inserted second itself shown as :60.
    const auto leap = [&z](std::uint32_t i) { return z.leaps + std::size_t{i} * (z.width + 4); };
    const auto time_of = [&](std::uint32_t i) { return signed_time(leap(i), z.width); };
    const auto correction_of = [&](std::uint32_t i) { return static_cast<std::int32_t>(big_endian(leap(i) + z.width)); };
    Seconds correction = 0;
    int inserted = 0;
    for (std::uint32_t i = z.leap_count; i-- > 0;) {
        const Seconds at = time_of(i);
        if (second < at) continue;
        correction = correction_of(i);
        if (second == at && correction > (i == 0 ? 0 : correction_of(i - 1))) {
            inserted = 1;
            // One after the other: a second apart, each correcting one more
            // (asked without overflow, whatever times a file declares).
            const auto follows = [&](std::uint32_t j) {
                return time_of(j - 1) < time_of(j) && time_of(j) - 1 == time_of(j - 1) &&
                       std::int64_t{correction_of(j)} - 1 == correction_of(j - 1);
            };
            for (std::uint32_t j = i; j > 0 && follows(j); --j) ++inserted;
        }
        break;
    }
    std::optional<CivilTime> local = to_civil(second, offset - correction);
    if (local) local->second += inserted;
    return local;
}

}  // namespace zone
