// libFuzzer target: a zone file's bytes, as okaygate reads /etc/localtime
// (zone::from_tzif). Never a read outside them, an overflow or a loop: the
// sanitizers and libFuzzer's timeout tell. Every local time that a zone it
// accepts gives is valid and within its widest offset (zone_properties.hpp),
// at fixed instants and at the first and last transitions and leap
// seconds, each side of them.
#include "zone_properties.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto zone = zone::from_tzif(data, size);
    if (zone) fuzz::check_file_zone(*zone);  // else refused: okaygate shows UTC
    return 0;
}
