// What okaygate and okaygate-ready agree on: the probe tells from outside
// whether okaygate has passed its gate by these facts alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fcntl.h>

namespace okaygate {

// The marker whose successful open passes the gate, and how often it is
// checked until then.
inline constexpr const char* marker_path = "/etc/i_am_okay";
inline constexpr int retry_seconds = 10;

// okaygate's executable carries an ELF note in the package-metadata format
// (that systemd-coredump reads and `readelf -n` shows) whose JSON names it.
inline constexpr std::uint32_t package_note_type = 0xcafe1a7e;
inline constexpr std::array<char, 4> package_note_name{'F', 'D', 'O', '\0'};
inline constexpr std::string_view program_name = "okaygate";

// The descriptor rule. okaygate opens the marker close-on-exec and blocking
// and keeps it open; every other descriptor that it holds while it runs is
// either inherited (never close-on-exec, since it survived an exec) or one
// of its own opened non-blocking (the zone file, closed before the first
// check). So the gate has passed exactly when okaygate holds a descriptor
// that is close-on-exec and not non-blocking.
// O_NOCTTY: a marker that resolves to a terminal must never become the
// controlling terminal of a session leader (a ^C typed there would end it).
inline constexpr int marker_open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
constexpr bool is_marker_descriptor(int flags) { return (flags & O_CLOEXEC) != 0 && (flags & O_NONBLOCK) == 0; }
static_assert(is_marker_descriptor(marker_open_flags));

// Text built in a fixed buffer, with no allocation and no locale, so that
// it serves a signal handler too: a log line, a report, a path, a reason.
// What does not fit is dropped; the text always ends in a NUL.
template <std::size_t Capacity>
class Text {
public:
    Text& operator<<(std::string_view part) {
        for (const char c : part)
            if (size_ + 1 < bytes_.size()) bytes_[size_++] = c;
        bytes_[size_] = '\0';
        return *this;
    }

    Text& number(std::uint64_t value, int min_digits = 1, unsigned base = 10) {
        std::array<char, 24> digits{};
        std::size_t count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 || count < static_cast<std::size_t>(min_digits));
        while (count > 0) *this << std::string_view(&digits[--count], 1);
        return *this;
    }

    std::string_view view() const { return {bytes_.data(), size_}; }
    const char* c_str() const { return bytes_.data(); }
    bool empty() const { return size_ == 0; }

private:
    std::array<char, Capacity> bytes_{};
    std::size_t size_ = 0;
};

}  // namespace okaygate
