// libFuzzer target: /proc/PID/stat (probe::stat_from). Any bytes: never a
// read outside them. A record as the kernel writes it, for a process named
// anything (")", spaces, line feeds): read back exactly; and cut short
// anywhere before the separator after its start time, never taken.
#include "records.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static_cast<void>(probe::stat_from(std::string_view(reinterpret_cast<const char*>(data), size)));

    FuzzedDataProvider input(data, size);
    const auto pid = input.ConsumeIntegralInRange<std::uint32_t>(1, 4'194'304);
    const std::string name = input.ConsumeRandomLengthString(15);  // the kernel's TASK_COMM_LEN, less its NUL
    const char state = input.PickValueInArray({'R', 'S', 'D', 'Z', 'T', 't', 'X', 'I'});
    const auto parent = input.ConsumeIntegralInRange<std::uint32_t>(0, 4'194'304);
    const auto started = input.ConsumeIntegral<std::uint64_t>();
    std::string record = std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(parent);
    for (int field = 5; field <= 52; ++field) {
        const std::int64_t value = field == 22 ? static_cast<std::int64_t>(started) : input.ConsumeIntegral<std::int32_t>();
        record += " " + (field == 22 ? std::to_string(started) : std::to_string(value));
    }
    record += "\n";
    const auto stat = probe::stat_from(record);
    if (!stat || stat->state != state || stat->parent != static_cast<pid_t>(parent) || stat->started != started) abort();

    // Cut short: through field 22 and the space after it, nothing is taken.
    // (A cut inside the name leaves at most 15 bytes after a ")": too few
    // for twenty fields.)
    std::size_t needed = record.rfind(')');
    for (int field = 3; field <= 23; ++field) needed = record.find(' ', needed + 1);
    ++needed;
    for (std::size_t cut = 0; cut < record.size(); ++cut) {
        const auto part = probe::stat_from(std::string_view(record).substr(0, cut));
        if (cut < needed && part) abort();
        if (part && (part->state != state || part->parent != stat->parent || part->started != started)) abort();
    }
    return 0;
}
