// libFuzzer target: a POSIX TZ string, as okaygate reads $TZ
// (zone::from_posix). Never a read outside it, an overflow or a loop: the
// sanitizers and libFuzzer's timeout tell. Every local time that it gives
// is valid and within its widest offset (zone_properties.hpp), at fixed
// instants and through a few years, leap years and 2038 among them.
#include "zone_properties.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string tz(reinterpret_cast<const char*>(data), size);  // up to its first NUL, as the environment holds it
    const zone::PosixZone posix = zone::from_posix(tz.c_str());
    const auto magnitude = [](std::int64_t value) { return value < 0 ? -value : value; };
    const std::int64_t widest = std::max(magnitude(posix.zone.posix.offset[0]), magnitude(posix.zone.posix.offset[1]));
    for (const zone::Seconds second : fuzz::fixed_instants) fuzz::check_local_time(posix.zone, second, widest, 0);
    constexpr zone::Seconds day = 86'400;
    for (const std::int64_t year : {1900, 1969, 2000, 2024, 2026, 2037, 2038, 2100}) {
        const zone::Seconds start = fuzz::days_from_civil(year, 1, 1) * day;
        // Every three days and a quarter: each hour of the day in turn.
        for (zone::Seconds second = start - day; second < start + 367 * day; second += 3 * day + day / 4)
            fuzz::check_local_time(posix.zone, second, widest, 0);
    }
    return 0;
}
