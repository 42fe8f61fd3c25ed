// Local time in a time zone, by the rules of the GNU C library (which
// `date` uses), its quirks included, so that both show the same: from a
// POSIX TZ string or from the bytes of a zone file (TZif, RFC 8536).
//
// Pure: values in, values out; no file, no environment, no global state,
// no output. What to read, and how much, is the caller's business.
//
// Return convention: a function that can fail returns std::optional, empty
// when it cannot give a value; nothing else reports a failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zone {

using Seconds = std::int64_t;

struct CivilTime {
    std::int64_t year;
    int month, day, hour, minute, second;
};

// When a POSIX TZ string's time changes, standard to daylight or back.
struct ChangeRule {
    enum Kind { day_from_zero, julian_day, month_week_day } kind = day_from_zero;  // n, Jn, Mm.w.d
    unsigned day = 0, week = 0, month = 0;
    Seconds time = 0;  // of day, local time before the change
};

// std offset [dst [offset] [,start[/time],end[/time]]]: the offsets east of
// UTC and rules of standard [0] and daylight [1] time.
struct PosixRules {
    std::array<Seconds, 2> offset{};
    std::array<ChangeRule, 2> rule{};
};

// A checked zone file, read in place: its bytes must outlive it. The
// version 2+ data where there is some.
struct FileView {
    const unsigned char* transitions;  // big-endian times, `width` bytes each
    const unsigned char* type_of;      // the type of each transition
    const unsigned char* types;        // 6 bytes each: offset, daylight, name
    const unsigned char* leaps;        // `width` + 4 bytes each
    const unsigned char* is_standard;  // per type, or none
    const unsigned char* is_universal;
    std::uint32_t count, type_count, leap_count, standard_count, universal_count, width;
    bool has_footer;
    PosixRules footer;  // for the times after the last transition
    // Daylight time named without rules: a rule file's transitions, moved
    // to the TZ string's own offsets.
    bool remapped;
    Seconds standard_offset, daylight_offset, rules_standard_offset;
};

struct Zone {
    enum class Kind { utc, posix, file } kind = Kind::utc;
    PosixRules posix{};
    FileView file{};
};

// A POSIX TZ string; what cannot be read of it stays UTC. It may name
// daylight time without rules ("CET-1CEST"): those rules then come from a
// rule file, where there is one (with_rules_of).
struct PosixZone {
    Zone zone;
    bool daylight_without_rules;
};
PosixZone from_posix(const char* tz);

// The bytes of a zone file, checked in full; empty if they are not one.
std::optional<Zone> from_tzif(const unsigned char* bytes, std::size_t size);

// A POSIX zone with daylight time named without rules, given the rules of
// a rule file (a zone from from_tzif); empty if that file holds fewer than
// two types of time.
std::optional<Zone> with_rules_of(const Zone& posix, const Zone& rules);

// The local date and time at `second` (since 1970, UTC); empty where the
// year lies beyond what the C library's calendar holds.
std::optional<CivilTime> local_time(const Zone& zone, Seconds second);

}  // namespace zone
