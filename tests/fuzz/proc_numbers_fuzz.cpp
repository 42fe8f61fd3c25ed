// libFuzzer target: the text helpers that every /proc record is read with
// (probe::leading_number, whole_number, pid_of, part_of). Any bytes, any
// base from 2 to 16, any bounds: never a read outside the text, and each
// answer the same as a plain reference's, worked out in 128 bits: the
// leading digits of the base and their value, nothing where there is no
// digit or the value passes 64 bits; a pid only for a decimal name from 1
// to the kernel's limit; a part always inside the text.
#include "records.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

unsigned digit_of(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
    return 99;
}

std::optional<probe::Number> reference(std::string_view text, unsigned base) {
    unsigned __int128 value = 0;
    std::size_t length = 0;
    for (; length < text.size() && digit_of(text[length]) < base; ++length) {
        value = value * base + digit_of(text[length]);
        if (value > UINT64_MAX) return std::nullopt;
    }
    if (length == 0) return std::nullopt;
    return probe::Number{static_cast<std::uint64_t>(value), length};
}

void check(std::string_view text, unsigned base) {
    const auto got = probe::leading_number(text, base), want = reference(text, base);
    if (got.has_value() != want.has_value() || (got && (got->value != want->value || got->length != want->length))) abort();
    const auto whole = probe::whole_number(text, base);
    const bool is_whole = want && want->length == text.size();
    if (whole.has_value() != is_whole || (whole && *whole != want->value)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    check(raw, 10);
    const auto decimal = reference(raw, 10);
    const bool a_pid = decimal && decimal->length == raw.size() && decimal->value >= 1 && decimal->value <= 4'194'304;
    const auto pid = probe::pid_of(raw);
    if (pid.has_value() != a_pid || (pid && static_cast<std::uint64_t>(*pid) != decimal->value)) abort();

    FuzzedDataProvider input(data, size);
    const auto base = input.ConsumeIntegralInRange<unsigned>(2, 16);
    const auto from = input.ConsumeIntegral<std::size_t>(), count = input.ConsumeIntegral<std::size_t>();
    const std::string text = input.ConsumeRemainingBytesAsString();
    check(text, base);
    const std::string_view part = probe::part_of(text, from, count);
    const std::size_t start = std::min(from, text.size());
    if (part.data() != text.data() + start || part.size() != std::min(count, text.size() - start)) abort();
    return 0;
}
