// libFuzzer target: daylight time named without rules, which takes a rule
// file's transitions (zone::with_rules_of), as okaygate reads $TZ and then
// $TZDIR/posixrules, a folder that a container may hold: a TZ string up to
// the first line feed, then the rule file's bytes. Never a read outside
// them, an overflow or a loop, however far the string's offsets move the
// file's transitions (the sanitizers and libFuzzer's timeout tell). A file
// of two types or more gives a zone, and every local time of it is valid
// and within its widest offset (zone_properties.hpp).
#include "zone_properties.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t end = std::min(bytes.find('\n'), size);
    const std::string tz(bytes.substr(0, end));  // up to its first NUL, as the environment holds it
    const std::size_t file = std::min(size, end + 1);
    const zone::PosixZone posix = zone::from_posix(tz.c_str());
    const auto rules = zone::from_tzif(data + file, size - file);
    if (!rules) return 0;  // no rule file: the string's own default rules
    const auto ruled = zone::with_rules_of(posix.zone, *rules);
    if (ruled.has_value() != (rules->file.type_count >= 2)) abort();
    if (ruled) fuzz::check_file_zone(*ruled);
    return 0;
}
