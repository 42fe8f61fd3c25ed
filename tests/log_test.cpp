// The log line: its exact bytes, and the time zone that shapes its header.
#include "gate.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

using namespace gate;

namespace {

// A minimal zone file as zic writes it (TZif version 2): one zone type, no
// transitions, in the 32-bit block and again in the 64-bit block, then the
// POSIX rule for the times after the last transition.
void write_zone_file(const std::filesystem::path& path, std::int32_t utc_offset, const std::string& abbreviation) {
    const auto be32 = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    };
    std::string block = "TZif2";
    block.append(15, '\0');                           // reserved
    for (const std::uint32_t count : {0u, 0u, 0u, 0u, 1u, static_cast<std::uint32_t>(abbreviation.size() + 1)})
        be32(block, count);                           // isut, isstd, leap, time, type, char counts
    be32(block, static_cast<std::uint32_t>(utc_offset));
    block += '\0';                                    // not daylight saving time
    block += '\0';                                    // abbreviation index
    block += abbreviation + '\0';
    const long hours = -utc_offset / 3600, minutes = std::abs(utc_offset) / 60 % 60;
    const std::string rule = abbreviation + std::to_string(hours) + (minutes != 0 ? ":" + std::to_string(minutes) : "");
    std::ofstream(path, std::ios::binary) << block << block << "\n" << rule << "\n";
}

// The second that each line's header shows must lie between the moments
// before the start and after the lines arrived.
::testing::AssertionResult headers_within(const std::string& output, std::time_t from, std::time_t to, long offset) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::string header = line.substr(0, 19);
        bool found = false;
        for (std::time_t s = from; s <= to && !found; ++s) found = header == header_at(s, offset);
        if (!found)
            return ::testing::AssertionFailure() << "header \"" << header << "\" is not the local time between "
                                                 << header_at(from, offset) << " and " << header_at(to, offset);
    }
    return ::testing::AssertionSuccess();
}

// The real-time clock's second, as okaygate reads it (time() may lag behind
// it by a clock tick).
std::time_t wall_clock_second() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

}  // namespace

TEST(LogLine, WaitMessageIsExactlyHeaderBlankMessageLineFeed) {
    Etc etc;
    const std::time_t before = wall_clock_second();
    Gate g(etc, {.tz = "UTC0"});
    const std::string line = g.read_lines(1);
    const std::time_t after = wall_clock_second();

    ASSERT_EQ(line.size(), 73u) << line;
    EXPECT_EQ(line.substr(19), " Oops i'm not okay. i will try again after 10 seconds\n");
    EXPECT_TRUE(headers_within(line, before, after, 0));
    EXPECT_EQ(g.stdout_text(), "");
}

struct Zone {
    const char* name;
    std::optional<std::string> tz;
    long offset;                      // the local time's offset from UTC, in seconds
    std::optional<long> zone_file;    // an /etc/localtime with this offset
};
void PrintTo(const Zone& zone, std::ostream* out) { *out << zone.name; }

class TimeZones : public ::testing::TestWithParam<Zone> {};

TEST_P(TimeZones, HeaderShowsLocalTime) {
    const Zone& zone = GetParam();
    Etc etc;
    etc.create_marker();
    if (zone.zone_file) write_zone_file(etc.dir() / "localtime", static_cast<std::int32_t>(*zone.zone_file), "FIL");

    const std::time_t before = wall_clock_second();
    Gate g(etc, {.tz = zone.tz});
    const std::string output = g.read_lines(2);
    const std::time_t after = wall_clock_second();

    EXPECT_TRUE(is_log(output, {first_announcement, second_announcement}));
    EXPECT_TRUE(headers_within(output, before, after, zone.offset));
}

INSTANTIATE_TEST_SUITE_P(
    LogLine, TimeZones,
    ::testing::Values(Zone{"utc", "UTC0", 0, {}},
                      Zone{"east_with_minutes", "IST-5:30", 5 * 3600 + 30 * 60, {}},
                      Zone{"west", "HST10", -10 * 3600, {}},
                      Zone{"date_line", "<+1345>-13:45", 13 * 3600 + 45 * 60, {}},
                      Zone{"unset_without_zone_file_is_utc", std::nullopt, 0, {}},
                      Zone{"unset_reads_etc_localtime", std::nullopt, 3 * 3600, 3 * 3600},
                      Zone{"set_overrides_etc_localtime", "UTC0", 0, 3 * 3600}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading the time zone never blocks the start and never reads standard
// input: a zone that names a named pipe, a terminal or standard input counts
// as unreadable (UTC), while an ordinary zone file still counts.
struct UnsafeZone {
    const char* name;
    std::optional<std::string> tz;
    bool stdin_is_zone_file;  // else an idle pipe
    bool localtime_is_pipe;
    long offset;
};
void PrintTo(const UnsafeZone& zone, std::ostream* out) { *out << zone.name; }

class ZoneNeverBlocks : public ::testing::TestWithParam<UnsafeZone> {};

TEST_P(ZoneNeverBlocks, FirstCheckComesAtOnce) {
    const UnsafeZone& zone = GetParam();
    Etc etc;
    const auto input = etc.dir() / (zone.stdin_is_zone_file ? "input-zone" : "input-pipe");
    if (zone.stdin_is_zone_file) {
        write_zone_file(input, 3 * 3600, "INP");
    } else {
        ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    }
    ASSERT_EQ(mkfifo((etc.dir() / "zone-pipe").c_str(), 0644), 0);
    write_zone_file(etc.dir() / "zone", 2 * 3600, "ZON");
    if (zone.localtime_is_pipe) {
        ASSERT_EQ(mkfifo((etc.dir() / "localtime").c_str(), 0644), 0);
    }

    const std::time_t before = wall_clock_second();
    Gate g(etc, {.tz = zone.tz, .stdin_from = input});
    const std::string output = g.read_lines(1, 2s);
    const std::time_t after = wall_clock_second();
    ASSERT_TRUE(is_log(output, {wait_message})) << "the start blocked on the time zone";
    EXPECT_TRUE(headers_within(output, before, after, zone.offset));
}

INSTANTIATE_TEST_SUITE_P(
    LogLine, ZoneNeverBlocks,
    ::testing::Values(UnsafeZone{"stdin_an_idle_pipe", "/dev/stdin", false, false, 0},
                      UnsafeZone{"stdin_a_zone_file_is_not_read", ":/dev/stdin", true, false, 0},
                      UnsafeZone{"descriptor_zero_a_zone_file_is_not_read", "/proc/self/fd/0", true, false, 0},
                      UnsafeZone{"named_pipe", "/etc/zone-pipe", false, false, 0},
                      UnsafeZone{"terminal", ":/dev/tty", false, false, 0},
                      UnsafeZone{"unset_and_etc_localtime_a_pipe", std::nullopt, false, true, 0},
                      UnsafeZone{"ordinary_zone_file_still_counts", "/etc/zone", false, false, 2 * 3600}),
    [](const auto& info) { return std::string(info.param.name); });
