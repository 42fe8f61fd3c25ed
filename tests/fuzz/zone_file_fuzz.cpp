// libFuzzer target: a zone file's bytes, as okaygate reads /etc/localtime
// (zone::from_tzif). Never a read outside them, an overflow or a loop: the
// sanitizers and libFuzzer's timeout tell. Every local time that a zone it
// accepts gives is valid and within its widest offset (zone_properties.hpp),
// at fixed instants and at the first and last transitions and leap
// seconds, each side of them.
#include "zone_properties.hpp"

#include <cstddef>
#include <cstdint>

namespace {

std::int64_t big_endian(const unsigned char* p, std::uint32_t bytes) {
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < bytes; ++i) value = value << 8 | p[i];
    // Signed, as wide as the field.
    return bytes == 4 ? static_cast<std::int32_t>(value) : static_cast<std::int64_t>(value);
}

std::int64_t magnitude(std::int64_t value) { return value < 0 ? -value : value; }

constexpr std::uint32_t looked_at = 32;  // transitions and leap seconds, at each end

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto zone = zone::from_tzif(data, size);
    if (!zone) return 0;  // refused: okaygate shows UTC
    const zone::FileView& z = zone->file;
    std::int64_t widest = 0, correction = 0;
    for (std::uint32_t type = 0; type < z.type_count; ++type)
        widest = std::max(widest, magnitude(big_endian(z.types + 6 * type, 4)));
    if (z.has_footer) widest = std::max({widest, magnitude(z.footer.offset[0]), magnitude(z.footer.offset[1])});
    if (z.remapped) widest = std::max({widest, magnitude(z.standard_offset), magnitude(z.daylight_offset)});
    for (std::uint32_t i = 0; i < z.leap_count; ++i)
        correction = std::max(correction, magnitude(big_endian(z.leaps + i * (z.width + 4) + z.width, 4)));
    widest += correction;

    for (const zone::Seconds second : fuzz::fixed_instants) fuzz::check_local_time(*zone, second, widest, z.leap_count);
    const auto around = [&](const unsigned char* table, std::uint32_t count, std::uint32_t stride) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (i == looked_at && count > 2 * looked_at) i = count - looked_at;
            const zone::Seconds at = big_endian(table + i * stride, z.width);
            for (const zone::Seconds step : {-1, 0, 1})
                if ((step < 0 && at > INT64_MIN) || (step > 0 && at < INT64_MAX) || step == 0)
                    fuzz::check_local_time(*zone, at + step, widest, z.leap_count);
        }
    };
    around(z.transitions, z.count, z.width);
    around(z.leaps, z.leap_count, z.width + 4);
    return 0;
}
