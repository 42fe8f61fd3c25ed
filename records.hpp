// The records that the kernel writes in /proc (about a process, and its
// list of drivers), read as text, and the text helpers that they are read
// with: values in, values out, no I/O. A process may name itself anything
// (")", spaces, line feeds), and a record read while it changes, or cut
// short, is refused rather than read in part: every field that is taken
// must be there whole, with what the kernel writes after it. Reading them
// is probe.hpp's, above this.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace probe {

// Part of a text, clamped to it (substr would throw, and this program has
// no exceptions).
std::string_view part_of(std::string_view text, std::size_t from, std::size_t count = std::string_view::npos);

// The whole number that `text` starts with, in `base` (up to 16): its
// value and how many characters it took; nullopt where it starts with no
// digit or the number does not fit. One parser for every number that the
// probe reads, small in every executable.
struct Number {
    std::uint64_t value;
    std::size_t length;
};
std::optional<Number> leading_number(std::string_view text, unsigned base = 10);
// The same, where the number must be the whole text.
std::optional<std::uint64_t> whole_number(std::string_view text, unsigned base = 10);

// A pid from a decimal name ("123"), as /proc lists them.
std::optional<pid_t> pid_of(std::string_view name);

// /proc/PID/stat: "pid (name) state parent ... started ...", the fields
// counted from the last ")": the state, parent and start time of a process.
struct Stat {
    char state;  // 'Z' (or 'X'): it has ended, not yet reaped by its parent
    pid_t parent;
    std::uint64_t started;  // in clock ticks since boot: tells a reused pid
};
constexpr bool has_ended(const Stat& stat) { return stat.state == 'Z' || stat.state == 'X'; }
std::optional<Stat> stat_from(std::string_view record);

// okaygate's rights for its opens, from /proc/PID/status, with its ids as
// the user namespace of whoever reads the file numbers them.
inline constexpr std::size_t max_groups = 256;  // more are refused: they could not all be taken on
struct Rights {
    std::uint64_t uid = 0, gid = 0;  // its file-system ids
    std::array<gid_t, max_groups> groups{};
    std::size_t group_count = 0;
    std::uint64_t capabilities = 0;  // effective
};
std::optional<Rights> rights_from(std::string_view record);

// One line of /proc/PID/maps, without its line feed: a file mapped from
// its start (offset 0, an inode, a path); nullopt for anything else.
struct Mapping {
    std::string_view range;  // "00400000-00407000"
    unsigned major = 0, minor = 0;
    std::uint64_t inode = 0;
    std::string_view path;  // the name that the kernel shows for it
};
std::optional<Mapping> mapping_from(std::string_view line);

// Each whole line of a text read in parts, without its line feed, handed
// to `each(line)` until it returns false: `read(into, room)` puts up to
// `room` bytes at `into` and says how many (0 at the end, less on an
// error). A line longer than the buffer of `Size` bytes is skipped whole,
// never handed on in parts, and so is a last line cut off before its line
// feed: no part of a line ever stands for a line.
template <std::size_t Size, typename Read, typename Each>
void each_line(const Read& read, const Each& each) {
    std::array<char, Size> buffer{};
    std::size_t held = 0;
    bool skipping = false;  // the rest of a line too long for the buffer
    for (;;) {
        const auto got = read(buffer.data() + held, buffer.size() - held);
        if (got <= 0) return;
        held += static_cast<std::size_t>(got);
        std::string_view lines(buffer.data(), held);
        for (std::size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1)) {
            if (skipping) {
                skipping = false;
            } else if (!each(part_of(lines, 0, end))) {
                return;
            }
        }
        if (lines.size() == buffer.size()) {
            skipping = true;
            held = 0;
        } else {
            held = lines.size();
            if (lines.data() != buffer.data()) std::copy(lines.begin(), lines.end(), buffer.begin());
        }
    }
}

// The open flags of a descriptor, from /proc/PID/fdinfo/FD.
std::optional<int> flags_from(std::string_view record);

// The soft limit of a process's open files, from /proc/PID/limits: its
// "Max open files" line, whole, the limit followed by the hard one;
// nullopt where it is unlimited, or the line is not there whole.
std::optional<std::uint64_t> open_files_limit_from(std::string_view record);

// Whether /proc/devices lists a driver for `major` among the character
// devices (or the block devices): a whole line of that list, the number
// and the driver's name; nullopt where the list is not there whole.
std::optional<bool> serves_major(std::string_view record, bool character, std::uint64_t major);

}  // namespace probe
