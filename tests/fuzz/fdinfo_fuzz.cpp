// libFuzzer target: /proc/PID/fdinfo/FD (probe::flags_from). Any bytes:
// never a read outside them. A record as the kernel writes it, for any
// kind of descriptor (some add lines that hold a "flags:" of their own):
// its flags read back exactly; cut short, either refused or read the
// same, and refused before the line feed after the flags.
#include "records.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static_cast<void>(probe::flags_from(std::string_view(reinterpret_cast<const char*>(data), size)));

    FuzzedDataProvider input(data, size);
    const auto flags = input.ConsumeIntegralInRange<int>(0, 0x7fffffff);
    char lines[160];
    const int length =
        std::snprintf(lines, sizeof lines, "pos:\t%lld\nflags:\t0%o\nmnt_id:\t%d\nino:\t%llu\n",
                      static_cast<long long>(input.ConsumeIntegral<std::int64_t>()), static_cast<unsigned>(flags),
                      input.ConsumeIntegral<int>(), static_cast<unsigned long long>(input.ConsumeIntegral<std::uint64_t>()));
    std::string record(lines, static_cast<std::size_t>(length));
    std::string rest = input.ConsumeRemainingBytesAsString();
    rest.erase(std::remove(rest.begin(), rest.end(), '\n'), rest.end());
    record += "fanotify flags:" + rest + "\n";
    const std::size_t needed = record.find('\n', record.find("flags:")) + 1;

    if (probe::flags_from(record) != flags) abort();
    for (std::size_t cut = 0; cut < record.size(); ++cut) {
        const auto part = probe::flags_from(std::string_view(record).substr(0, cut));
        if (part && (*part != flags || cut < needed)) abort();
    }
    return 0;
}
