// The log line: its exact bytes, and the time zone that shapes its header.
#include "gate.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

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

// Reading the time zone never blocks the start, never reads standard input
// and never crashes: a zone that names a named pipe (however its path is
// found), a terminal, standard input, a file under a lease, a directory,
// or a malformed, truncated or huge file counts as unusable (UTC), while an
// ordinary zone file counts, also at a path longer than 255 bytes.
enum class AtZone { nothing, counts_past_end, truncated, huge, leased, long_path };

struct UnsafeZone {
    const char* name;
    std::optional<std::string> tz;
    bool stdin_is_zone_file;  // else an idle pipe
    bool localtime_is_pipe;
    long offset;
    std::optional<std::string> tzdir = std::nullopt;
    AtZone at_zone = AtZone::nothing;  // what /etc/zone is
};
void PrintTo(const UnsafeZone& zone, std::ostream* out) { *out << zone.name; }

class ZoneNeverBlocks : public ::testing::TestWithParam<UnsafeZone> {};

// A lease on the zone file, held by the test: an open by another process
// would wait for its break.
class Lease {
public:
    explicit Lease(const std::filesystem::path& file) : fd_(open(file.c_str(), O_RDWR | O_CLOEXEC)) {
        old_ = std::signal(SIGIO, SIG_IGN);  // the break is announced by SIGIO
        taken_ = fd_ >= 0 && fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
    }
    ~Lease() {
        if (fd_ >= 0) close(fd_);
        std::signal(SIGIO, old_);
    }
    bool taken() const { return taken_; }

private:
    int fd_;
    bool taken_ = false;
    void (*old_)(int) = SIG_DFL;
};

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
    const auto zone_file = etc.dir() / "zone";
    write_zone_file(zone_file, 2 * 3600, "ZON");
    if (zone.localtime_is_pipe) {
        ASSERT_EQ(mkfifo((etc.dir() / "localtime").c_str(), 0644), 0);
    }
    std::optional<Lease> lease;
    std::string tz = zone.tz.value_or("");
    switch (zone.at_zone) {
    case AtZone::nothing:
        break;
    case AtZone::counts_past_end: {  // headers that claim 1000 transitions
        std::fstream f(zone_file, std::ios::in | std::ios::out | std::ios::binary);
        for (const std::streamoff count_of_times : {32, 44 + 10 + 32}) {  // version 1, then 2
            f.seekp(count_of_times);
            f.write("\0\0\x03\xe8", 4);
        }
        break;
    }
    case AtZone::truncated:
        std::filesystem::resize_file(zone_file, 60);
        break;
    case AtZone::huge:
        std::filesystem::resize_file(zone_file, std::uintmax_t{1} << 30);  // sparse
        break;
    case AtZone::leased:
        lease.emplace(zone_file);
        ASSERT_TRUE(lease->taken()) << std::strerror(errno);
        break;
    case AtZone::long_path: {
        auto folder = etc.dir();
        std::string relative;
        for (int i = 0; i < 4; ++i) {
            const std::string part(90, static_cast<char>('a' + i));
            folder /= part;
            relative += part + "/";
        }
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(zone_file, folder / "zone");
        tz = "/etc/" + relative + "zone";
        break;
    }
    }

    const std::time_t before = wall_clock_second();
    Gate g(etc, {.tz = zone.tz ? std::optional(tz) : std::nullopt, .tzdir = zone.tzdir, .stdin_from = input});
    const std::string output = g.read_lines(1, 2s);
    const std::time_t after = wall_clock_second();
    ASSERT_TRUE(is_log(output, {wait_message})) << "the start blocked on the time zone";
    EXPECT_TRUE(headers_within(output, before, after, zone.offset));
    EXPECT_TRUE(g.alive());
}

INSTANTIATE_TEST_SUITE_P(
    LogLine, ZoneNeverBlocks,
    ::testing::Values(UnsafeZone{"stdin_an_idle_pipe", "/dev/stdin", false, false, 0},
                      UnsafeZone{"stdin_a_zone_file_is_not_read", ":/dev/stdin", true, false, 0},
                      UnsafeZone{"descriptor_zero_a_zone_file_is_not_read", "/proc/self/fd/0", true, false, 0},
                      UnsafeZone{"named_pipe", "/etc/zone-pipe", false, false, 0},
                      UnsafeZone{"named_pipe_under_tzdir", "zone-pipe", false, false, 0, "/etc"},
                      UnsafeZone{"named_pipe_dot_relative", "./zone-pipe", false, false, 0, "/etc"},
                      UnsafeZone{"terminal", ":/dev/tty", false, false, 0},
                      UnsafeZone{"directory", "/etc", false, false, 0},
                      UnsafeZone{"unset_and_etc_localtime_a_pipe", std::nullopt, false, true, 0},
                      UnsafeZone{"counts_past_the_end", "/etc/zone", false, false, 0, {}, AtZone::counts_past_end},
                      UnsafeZone{"truncated", "/etc/zone", false, false, 0, {}, AtZone::truncated},
                      UnsafeZone{"huge", "/etc/zone", false, false, 0, {}, AtZone::huge},
                      UnsafeZone{"leased", "/etc/zone", false, false, 0, {}, AtZone::leased},
                      UnsafeZone{"ordinary_zone_file_still_counts", "/etc/zone", false, false, 2 * 3600},
                      UnsafeZone{"ordinary_zone_file_under_tzdir", "zone", false, false, 2 * 3600, "/etc"},
                      UnsafeZone{"path_longer_than_255_bytes", "", false, false, 2 * 3600, {}, AtZone::long_path}),
    [](const auto& info) { return std::string(info.param.name); });

// The zone is read once, at start: rewriting /etc/localtime in place, even
// shorter, changes neither the time in the log lines nor anything else.
TEST(LogLine, ZoneRewrittenDuringTheWaitChangesNothing) {
    Etc etc;
    const auto localtime = etc.dir() / "localtime";
    write_zone_file(localtime, 2 * 3600, "TWO");
    const std::time_t before = wall_clock_second();
    Gate g(etc, {.tz = std::nullopt});
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    {
        std::ofstream rewrite(localtime, std::ios::in | std::ios::out | std::ios::binary);
        rewrite << "TZif2";  // the same file, now garbage and shorter
    }
    std::filesystem::resize_file(localtime, 8);
    const std::string& output = g.read_lines(2, 12s);
    const std::time_t after = wall_clock_second();
    ASSERT_TRUE(is_log(output, {wait_message, wait_message}));
    EXPECT_TRUE(headers_within(output, before, after, 2 * 3600));
}

// A huge zone file is never read: the process stays as small as with none.
TEST(LogLine, HugeZoneFileAddsNoMemory) {
    if (!emulator().empty()) GTEST_SKIP() << "under emulation the memory is the emulator's";
    Etc plain, huge;
    write_zone_file(huge.dir() / "localtime", 2 * 3600, "BIG");
    std::filesystem::resize_file(huge.dir() / "localtime", std::uintmax_t{1} << 30);
    Gate small(plain, {.tz = std::nullopt}), big(huge, {.tz = std::nullopt});
    ASSERT_TRUE(small.wait_until_asleep());
    ASSERT_TRUE(big.wait_until_asleep());
    const auto kib = [](const std::string& field) { return std::stol(field); };
    EXPECT_LE(kib(big.status_field("VmRSS")), kib(small.status_field("VmRSS")) + 16);
}
