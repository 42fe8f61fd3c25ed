// libFuzzer target: /proc/devices (probe::serves_major). Any bytes: never
// a read outside them. A record as the kernel writes it, its two lists of
// any majors under any names: each kind's majors served exactly as its own
// list names them; cut short, never served where the whole record says
// not, and in the character devices' list, which the empty line ends,
// either no answer or the whole record's.
#include "records.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

// A list's lines as the kernel prints them ("%3d %s\n"), its majors kept.
std::string list_of(FuzzedDataProvider& input, std::set<unsigned>& majors) {
    std::string lines;
    for (auto count = input.ConsumeIntegralInRange(0, 12); count > 0; --count) {
        const auto major = input.ConsumeIntegralInRange<unsigned>(0, 4095);
        std::string name = input.ConsumeRandomLengthString(16);
        name.erase(std::remove(name.begin(), name.end(), '\n'), name.end());
        const std::string number = std::to_string(major);
        lines += std::string(3 - std::min<std::size_t>(3, number.size()), ' ') + number + " " + name + "\n";
        majors.insert(major);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    static_cast<void>(probe::serves_major(raw, true, 1));
    static_cast<void>(probe::serves_major(raw, false, 8));

    FuzzedDataProvider input(data, size);
    std::set<unsigned> character, block;
    const std::string record = "Character devices:\n" + list_of(input, character) + "\nBlock devices:\n" + list_of(input, block);
    constexpr std::string_view block_heading = "\nBlock devices:\n";
    const std::size_t block_list = record.find(block_heading);
    const auto major = input.ConsumeIntegralInRange<unsigned>(0, 4096);
    for (const bool is_character : {true, false}) {
        const std::set<unsigned>& listed = is_character ? character : block;
        const auto whole = probe::serves_major(record, is_character, major);
        if (whole != listed.contains(major)) abort();
        for (std::size_t cut = 0; cut < record.size(); ++cut) {
            const auto part = probe::serves_major(std::string_view(record).substr(0, cut), is_character, major);
            if (part == true && !*whole) abort();
            if (is_character && part && part != whole) abort();
            if (!is_character && cut < block_list + block_heading.size() && part) abort();
        }
    }
    return 0;
}
