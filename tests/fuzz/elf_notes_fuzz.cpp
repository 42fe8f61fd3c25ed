// libFuzzer target: an executable's ELF header, program headers and notes
// (probe::executable_in), read from a file of the fuzzer's bytes. Never a
// read outside what it reads. Any bytes: okaygate only where its note is
// there. An executable laid out as the fuzzer says (either word size,
// either byte order, any machine, notes before okaygate's, empty note
// segments before its own): okaygate exactly where its note lies within
// what the probe reads (16 headers, 4 note segments, 4 KiB of one), and
// never once the file is cut short anywhere before the note's end.
#include "identity.hpp"
#include "okaygate.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

namespace {

const int file = memfd_create("executable", MFD_CLOEXEC);

std::optional<probe::Executable> read_back(std::string_view bytes) {
    if (file < 0 || ftruncate(file, 0) != 0 || pwrite(file, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        abort();
    return probe::executable_in(file);
}

struct Writer {
    std::string& bytes;
    bool big;
    void put(std::size_t at, std::uint64_t value, int size) {
        if (bytes.size() < at + static_cast<std::size_t>(size)) bytes.resize(at + static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i)
            bytes[at + static_cast<std::size_t>(big ? size - 1 - i : i)] = static_cast<char>(value >> (8 * i));
    }
    void note(std::uint32_t type, std::string_view name, std::string_view description) {
        const std::size_t at = bytes.size();
        put(at, name.size(), 4);
        put(at + 4, description.size(), 4);
        put(at + 8, type, 4);
        bytes += name;
        bytes.resize((bytes.size() + 3) / 4 * 4);
        bytes += description;
        bytes.resize((bytes.size() + 3) / 4 * 4);
    }
};

constexpr std::string_view needle = "\"name\":\"okaygate\"";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (const auto any = read_back(raw); any && any->okaygate && raw.find(needle) == std::string_view::npos) abort();

    FuzzedDataProvider input(data, size);
    const bool wide = input.ConsumeBool(), big = input.ConsumeBool(), named = input.ConsumeBool();
    const auto machine = input.ConsumeIntegral<std::uint16_t>();
    const std::size_t entry_size = input.ConsumeBool() ? (wide ? 56 : 32) : input.ConsumeIntegralInRange<std::size_t>(0, 80);
    const auto entries = input.ConsumeIntegralInRange<std::size_t>(1, 24);
    const auto index = input.ConsumeIntegralInRange<std::size_t>(0, entries - 1);
    const auto empty_before = input.ConsumeIntegralInRange<std::size_t>(0, std::min<std::size_t>(index, 5));
    std::string bytes(64, '\0');
    Writer out{bytes, big};
    bytes.replace(0, 4,
                  "\x7f"
                  "ELF");
    bytes[4] = wide ? 2 : 1;
    bytes[5] = big ? 2 : 1;
    out.put(18, machine, 2);
    out.put(wide ? 32 : 28, 64, wide ? 8 : 4);
    out.put(wide ? 54 : 42, entry_size, 2);
    out.put(wide ? 56 : 44, entries, 2);
    bytes.resize((64 + entries * entry_size + 3) / 4 * 4);  // notes are aligned to 4 bytes, in the file too

    // The notes: some of other kinds first, then okaygate's.
    const std::size_t notes = bytes.size();
    for (auto count = input.ConsumeIntegralInRange(0, 4); count > 0; --count) {
        const auto type = input.ConsumeIntegral<std::uint32_t>();
        out.note(type == okaygate::package_note_type ? type ^ 1 : type, input.ConsumeRandomLengthString(12),
                 input.ConsumeRandomLengthString(1200));
    }
    const std::string description = "{\"type\":\"bin\"," + std::string(named ? needle : "\"name\":\"okaygatf\"") + "}";
    out.note(okaygate::package_note_type,
             std::string_view(okaygate::package_note_name.data(), okaygate::package_note_name.size()), description);
    const std::size_t note_end = bytes.size() - notes;
    const auto segment_size = input.ConsumeIntegralInRange<std::size_t>(0, note_end + 64);
    bytes.resize(notes + segment_size);

    const std::size_t at_entry = 64 + index * entry_size;
    const bool headers_read = entry_size >= (wide ? 56u : 32u) && entry_size <= 64;
    if (headers_read) {
        for (std::size_t i = 0; i < entries; ++i)
            out.put(64 + i * entry_size, i == index ? 4 : i >= index - empty_before && i < index ? 4 : 1, 4);
        out.put(at_entry + (wide ? 8 : 4), notes, wide ? 8 : 4);
        out.put(at_entry + (wide ? 32 : 16), segment_size, wide ? 8 : 4);
    }
    const bool seen = headers_read && index < 16 && empty_before < 4 && segment_size >= note_end && note_end <= 4096;

    const auto executable = read_back(bytes);
    if (!executable || executable->machine != machine || executable->okaygate != (seen && named)) abort();
    for (std::size_t cut = notes + note_end; executable->okaygate && cut-- > 0;) {
        if (ftruncate(file, static_cast<off_t>(cut)) != 0) abort();
        const auto part = probe::executable_in(file);
        if (part && part->okaygate) abort();
    }
    return 0;
}
