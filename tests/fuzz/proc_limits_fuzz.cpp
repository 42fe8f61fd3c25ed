// libFuzzer target: /proc/PID/limits (probe::open_files_limit_from). Any
// bytes: never a read outside them. A record as the kernel writes it,
// every limit any number or unlimited: the soft limit of open files read
// back exactly, none where it is unlimited; cut short, refused before the
// line feed after its row, and read the same after it.
#include "records.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Each row's name and unit, as the kernel lists them.
constexpr std::string_view rows[][2] = {
    {"Max cpu time", "seconds"},    {"Max file size", "bytes"},      {"Max data size", "bytes"},
    {"Max stack size", "bytes"},    {"Max core file size", "bytes"}, {"Max resident set", "bytes"},
    {"Max processes", "processes"}, {"Max open files", "files"},     {"Max locked memory", "bytes"},
    {"Max address space", "bytes"}, {"Max file locks", "locks"},     {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"}, {"Max nice priority", ""},       {"Max realtime priority", ""},
    {"Max realtime timeout", "us"}};

// A limit as the kernel prints it: a number, or "unlimited" for ~0.
std::string limit_text(std::uint64_t limit) { return limit == UINT64_MAX ? "unlimited" : std::to_string(limit); }

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static_cast<void>(probe::open_files_limit_from(std::string_view(reinterpret_cast<const char*>(data), size)));

    FuzzedDataProvider input(data, size);
    std::string record =
        padded("Limit", 25) + " " + padded("Soft Limit", 20) + " " + padded("Hard Limit", 20) + " " + padded("Units", 10) + "\n";
    std::optional<std::uint64_t> expected;
    std::size_t needed = 0;
    for (const auto& [name, unit] : rows) {
        const auto soft = input.ConsumeBool() ? UINT64_MAX : input.ConsumeIntegral<std::uint64_t>();
        const auto hard = input.ConsumeBool() ? UINT64_MAX : input.ConsumeIntegral<std::uint64_t>();
        record += padded(std::string(name), 25) + " " + padded(limit_text(soft), 20) + " " + padded(limit_text(hard), 20) + " " +
                  (unit.empty() ? "" : padded(std::string(unit), 10)) + "\n";
        if (name == "Max open files") {
            if (soft != UINT64_MAX) expected = soft;
            needed = record.size();
        }
    }

    if (probe::open_files_limit_from(record) != expected) abort();
    for (std::size_t cut = 0; cut < record.size(); ++cut) {
        const auto part = probe::open_files_limit_from(std::string_view(record).substr(0, cut));
        if (cut < needed ? part.has_value() : part != expected) abort();
    }
    return 0;
}
