// libFuzzer target: /proc/PID/maps, read in parts of any size
// (probe::each_line) and line by line (probe::mapping_from). Never a read
// outside the input. Every whole line that fits the buffer is handed on, in
// order, and nothing else: no part of a line too long for it, no last line
// cut off before its line feed. A line as the kernel writes it is read
// back exactly when it maps a file from its start, and refused otherwise.
#include "records.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t buffer_size = 64;  // small, so that lines longer than it are common

void check_lines(FuzzedDataProvider& input, std::string_view text) {
    std::vector<std::string_view> expected;
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string_view::npos; from = end + 1)
        if (end - from < buffer_size) expected.push_back(text.substr(from, end - from));
    std::size_t at = 0, handed = 0;
    const auto read = [&](char* into, std::size_t room) -> long {
        if (room == 0) abort();  // a full buffer is never read into
        const std::size_t count = std::min({room, text.size() - at, input.ConsumeIntegralInRange<std::size_t>(1, room)});
        std::copy_n(text.data() + at, count, into);
        at += count;
        return static_cast<long>(count);
    };
    probe::each_line<buffer_size>(read, [&](std::string_view line) {
        if (handed == expected.size() || line != expected[handed]) abort();
        ++handed;
        static_cast<void>(probe::mapping_from(line));
        return true;
    });
    if (handed != expected.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string text = input.ConsumeRandomLengthString(4096);
    check_lines(input, text);

    // A line as the kernel's show_map_vma writes it: the path after the
    // 73rd column, with its line feeds shown as \012.
    const auto start = input.ConsumeIntegral<std::uint32_t>() & ~0xfffu;
    const auto offset = input.ConsumeBool() ? 0 : input.ConsumeIntegral<std::uint32_t>();
    const auto major = input.ConsumeIntegralInRange<unsigned>(0, 0xfff),
               minor = input.ConsumeIntegralInRange<unsigned>(0, 0xfffff);
    const auto inode = input.ConsumeBool() ? 0 : input.ConsumeIntegral<std::uint64_t>();
    // A path, a name such as [heap], or none.
    const int kind = input.ConsumeIntegralInRange(0, 2);
    std::string path = kind == 0 ? "" : kind == 1 ? "/" : "[";
    if (kind != 0)
        for (const char c : input.ConsumeRemainingBytesAsString()) path += c == '\n' ? std::string("\\012") : std::string(1, c);
    char fields[128];
    const int length = std::snprintf(fields, sizeof fields, "%08x-%08x r-xp %08x %02x:%02x %llu ", start, start + 0x1000, offset,
                                     major, minor, static_cast<unsigned long long>(inode));
    std::string line(fields, static_cast<std::size_t>(length));
    if (!path.empty()) line.append(line.size() < 73 ? 73 - line.size() : 0, ' ') += path;
    const auto mapping = probe::mapping_from(line);
    const bool file_from_start = offset == 0 && inode != 0 && path.starts_with('/');
    if (mapping.has_value() != file_from_start) abort();
    if (mapping && (mapping->major != major || mapping->minor != minor || mapping->inode != inode || mapping->path != path ||
                    mapping->range != std::string_view(line).substr(0, 17)))
        abort();
    return 0;
}
