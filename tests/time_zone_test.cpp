// The time zone that shapes the log line's header: which zone TZ, TZDIR
// and /etc/localtime name, what `date` shows for it at the instants that
// tell, and that nothing at the zone's path can block, crash or grow the
// process. (The zone module itself, in process: zone_module_test.cpp.)
#include "gate.hpp"
#include "trace.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gate;

struct Zone {
    const char* name;
    std::optional<std::string> tz;
    long offset;                    // the local time's offset from UTC, in seconds
    std::optional<long> zone_file;  // an /etc/localtime with this offset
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

INSTANTIATE_TEST_SUITE_P(TimeZone, TimeZones,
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
    case AtZone::nothing: break;
    case AtZone::counts_past_end: {  // headers that claim 1000 transitions
        std::fstream f(zone_file, std::ios::in | std::ios::out | std::ios::binary);
        for (const std::streamoff count_of_times : {32, 44 + 10 + 32}) {  // version 1, then 2
            f.seekp(count_of_times);
            f.write("\0\0\x03\xe8", 4);
        }
        break;
    }
    case AtZone::truncated: std::filesystem::resize_file(zone_file, 60); break;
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
    TimeZone, ZoneNeverBlocks,
    ::testing::Values(UnsafeZone{"stdin_an_idle_pipe", "/dev/stdin", false, false, 0},
                      UnsafeZone{"stdin_a_zone_file_is_not_read", ":/dev/stdin", true, false, 0},
                      UnsafeZone{"descriptor_zero_a_zone_file_is_not_read", "/proc/self/fd/0", true, false, 0},
                      UnsafeZone{"named_pipe", "/etc/zone-pipe", false, false, 0},
                      UnsafeZone{"named_pipe_under_tzdir", "zone-pipe", false, false, 0, "/etc"},
                      UnsafeZone{"named_pipe_dot_relative", "./zone-pipe", false, false, 0, "/etc"},
                      UnsafeZone{"terminal", ":/dev/tty", false, false, 0}, UnsafeZone{"directory", "/etc", false, false, 0},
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
TEST(TimeZone, RewrittenDuringTheWaitChangesNothing) {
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
TEST(TimeZone, HugeFileAddsNoMemory) {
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

// A zone file of exactly the size that okaygate reads (16 KiB) is used;
// one byte more, and it is refused whole: UTC. A version 1 file, its room
// taken by the abbreviations' bytes.
TEST(TimeZone, ZoneFileAtTheSizeCap) {
    constexpr std::size_t cap = 16 * 1024;
    for (const std::size_t size : {cap, cap + 1}) {
        Etc etc;
        const auto be32 = [](std::string& out, std::uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
        };
        constexpr std::size_t header = 44, type = 6;
        std::string bytes = "TZif";
        bytes.append(16, '\0');
        for (const std::uint32_t count : {0u, 0u, 0u, 0u, 1u, static_cast<std::uint32_t>(size - header - type)})
            be32(bytes, count);
        be32(bytes, 2 * 3600);
        bytes += std::string("\0\0TWO", 5);
        bytes.resize(size, '\0');
        std::ofstream(etc.dir() / "zone", std::ios::binary) << bytes;
        const std::time_t before = wall_clock_second();
        Gate g(etc, {.tz = "/etc/zone"});
        const std::string output = g.read_lines(1);
        const std::time_t after = wall_clock_second();
        ASSERT_TRUE(is_log(output, {wait_message}));
        EXPECT_TRUE(headers_within(output, before, after, size == cap ? 2 * 3600 : 0)) << size << " bytes";
    }
}

namespace {

// What `date` shows for `second` with TZ set to `tz` (GNU coreutils with
// the GNU C library, and the machine's zoneinfo), in the log line's form.
std::string date_shows(const std::string& tz, std::int64_t second) {
    std::array<int, 2> out{};
    if (pipe2(out.data(), O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        const std::string setting = "TZ=" + tz, at = "@" + std::to_string(second);
        const char* argv[] = {"date", "-d", at.c_str(), "+%Y %m %d %H %M %S", nullptr};
        const char* envp[] = {setting.c_str(), nullptr};
        execve("/bin/date", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    std::array<char, 128> chunk{};
    for (ssize_t n; (n = read(out[0], chunk.data(), chunk.size())) > 0;) text.append(chunk.data(), static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    long long year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, sec = 0;
    if (std::sscanf(text.c_str(), "%lld %d %d %d %d %d", &year, &month, &day, &hour, &minute, &sec) != 6)
        return "date printed \"" + text + "\"";
    std::array<char, 64> header{};
    std::snprintf(header.data(), header.size(), "%s%04lld/%02d/%02d %02d:%02d:%02d", year < 0 ? "-" : "", year < 0 ? -year : year,
                  month, day, hour, minute, sec);
    return header.data();
}

std::int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// Instants that tell right from wrong: each side of the changes of
// daylight saving time in 2026 on both hemispheres (the United States,
// Europe, Australia, New Zealand, Chile, Lord Howe's half hour), the day
// that Samoa skipped, the years after the last transition (where the
// footer's rules hold), before 1970 and before the first transition, the
// 32-bit boundaries, a year below 1000 and one above 9999, a leap second
// of the "right/" zones, and the night of a change at 00:00 instead of 02:00.
std::vector<std::int64_t> telling_instants() {
    std::vector<std::int64_t> at;
    for (const std::int64_t change :
         {utc(2026, 3, 8, 7), utc(2026, 11, 1, 6), utc(2026, 3, 29, 1), utc(2026, 10, 25, 1), utc(2026, 4, 4, 16),
          utc(2026, 10, 3, 16), utc(2026, 4, 4, 15), utc(2026, 10, 3, 15, 30), utc(2026, 4, 5, 3), utc(2026, 9, 6, 4),
          utc(2026, 9, 26, 14), utc(2011, 12, 30, 10), utc(2026, 3, 8, 9)})
        at.insert(at.end(), {change - 1, change});
    // The hours between midnight and 02:00 of Europe's change in October
    // (in a year of the zone files' footers too), where a rule's time of
    // 00:00 and the default 02:00 differ.
    at.insert(at.end(), {utc(2026, 10, 24, 23), utc(2040, 10, 27, 23)});
    at.insert(at.end(),
              {utc(2040, 1, 15), utc(2040, 7, 15), utc(2100, 3, 28, 2), utc(2300, 10, 30, 1), utc(1969, 12, 31, 23, 59, 59),
               utc(1950, 6, 15, 12), utc(1900, 1, 1), utc(1800, 6, 1), std::int64_t{INT32_MIN} - 1, INT32_MIN, INT32_MAX,
               std::int64_t{INT32_MAX} + 1, -30'700'000'000, 327'000'000'000, 1'483'228'825, 1'483'228'826, 1'483'228'827});
    return at;
}

struct ZoneCase {
    const char* name;
    std::optional<std::string> tz;                // unset: /etc/localtime
    std::optional<std::string> localtime{};       // a zoneinfo file copied to /etc/localtime
    std::optional<std::string> footer{};          // the copy's TZ string, in place of its own
    void (*patch)(std::string& bytes) = nullptr;  // then the copy's bytes changed so
    std::vector<std::int64_t> instants{};         // where the case tells, else the instants above
    bool slim = false;                            // /etc/localtime made by `zic -b slim` (below) instead of copied
    bool refused = false;                         // no zone: the header shows UTC
};

// A slim zone file (`zic -b slim`) of Central Europe's rules: its footer
// governs every time after its last transition, in 1996, where a fat
// file's transitions run to 2037.
void make_slim_zone(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path() / "zic";
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "rules") << "Rule\tEU\t1981\tmax\t-\tMar\tlastSun\t1:00u\t1:00\tS\n"
                                       "Rule\tEU\t1996\tmax\t-\tOct\tlastSun\t1:00u\t0\t-\n"
                                       "Zone\tSlim\t1:00\tEU\tCE%sT\n";
    const std::string command = "/usr/sbin/zic -b slim -d " + folder.string() + " " + (folder / "rules").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::rename(folder / "Slim", file);
    std::filesystem::remove_all(folder);
}

// Where the rules below tell: each side of the year's turn into and out of
// the leap year 2024, its middle, and spring days of 2024 and 2025.
const std::vector<std::int64_t> rule_edges{
    utc(2023, 12, 31, 12), utc(2024, 1, 1, 4),    utc(2024, 1, 1, 6), utc(2024, 4, 9, 6),      utc(2024, 4, 9, 8),
    utc(2024, 7, 1, 12),   utc(2024, 12, 31, 12), utc(2025, 1, 1, 6), utc(2025, 4, 10, 6, 30), utc(2025, 4, 10, 7, 30)};

// Each side of the second at which the rules below change the time in
// 2026: a rule's time holds minutes and seconds, after midnight or before
// it (a negative time), and each one counts.
const std::vector<std::int64_t> rule_seconds{utc(2026, 3, 29, 7, 30, 14), utc(2026, 3, 29, 7, 30, 15),
                                             utc(2026, 10, 25, 5, 59, 58), utc(2026, 10, 25, 5, 59, 59)};
const std::vector<std::int64_t> negative_rule_seconds{utc(2026, 3, 29, 0, 29, 44), utc(2026, 3, 29, 0, 29, 45),
                                                      utc(2026, 10, 25, 1, 59, 58), utc(2026, 10, 25, 1, 59, 59)};

// The last `n` bytes of a file cut off: inside its footer.
template <std::size_t n>
void cut(std::string& bytes) {
    bytes.resize(bytes.size() - n);
}

// The version 1 header counts one standard/wall indicator more than the
// file has types, and its data holds that byte: the C library refuses it.
void extra_version_1_indicator(std::string& bytes) {
    const auto count = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint8_t(bytes[at + 3]);
    };
    const std::uint32_t universal = count(20), standard = count(24), leaps = count(28), times = count(32), types = count(36),
                        chars = count(40);
    bytes[27] = static_cast<char>(types + 1);  // the standard/wall count's low byte
    const std::size_t end_of_standard = 44 + times * 5 + types * 6 + chars + leaps * 8 + standard;
    bytes.insert(end_of_standard, 1, '\0');
    ASSERT_LT(types, 255u);
    ASSERT_LE(universal, types);
}

// Replaces the TZ string at the end of a version 2+ zone file (between its
// last two line feeds).
void replace_footer(const std::filesystem::path& file, const std::string& footer) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::size_t last = bytes.rfind('\n', bytes.size() - 2);
    ASSERT_NE(last, std::string::npos);
    bytes = bytes.substr(0, last + 1) + footer + "\n";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}
void PrintTo(const ZoneCase& c, std::ostream* out) { *out << c.name; }

}  // namespace

// The header's local time is what `date` shows with the same setting, for
// zone files, POSIX TZ strings and daylight saving time named without
// rules, at every instant above.
class LocalTimeLikeDate : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(LocalTimeLikeDate, AtEveryTellingInstant) {
    const ZoneCase& c = GetParam();
    const std::filesystem::path zoneinfo = "/usr/share/zoneinfo";
    if (!std::filesystem::exists(zoneinfo / "America/New_York")) GTEST_SKIP() << "no zoneinfo on this machine";
    Etc etc;
    etc.create_marker();
    if (c.localtime) std::filesystem::copy_file(zoneinfo / *c.localtime, etc.dir() / "localtime");
    if (c.slim) make_slim_zone(etc.dir() / "localtime");
    if (c.footer) replace_footer(etc.dir() / "localtime", *c.footer);
    if (c.patch) {
        std::ifstream in(etc.dir() / "localtime", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        c.patch(bytes);
        std::ofstream(etc.dir() / "localtime", std::ios::binary | std::ios::trunc) << bytes;
    }
    const std::string date_tz = c.refused               ? "UTC0"
                                : c.tz                  ? *c.tz
                                : c.localtime || c.slim ? (etc.dir() / "localtime").string()
                                                        : "UTC0";

    const std::vector<std::int64_t> instants = c.instants.empty() ? telling_instants() : c.instants;
    for (std::size_t i = 0; i < instants.size(); i += 2) {
        const std::vector<std::int64_t> pair(instants.begin() + static_cast<std::ptrdiff_t>(i),
                                             instants.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, instants.size())));
        Gate g(etc, {.tz = c.tz, .traced = true});
        ASSERT_TRUE(stop_at_exec_without_vdso(g.pid()));
        ASSERT_TRUE(run_with_wall_clock(g.pid(), pair));
        std::istringstream lines(g.read_lines(2));
        for (const std::int64_t second : pair) {
            std::string line;
            std::getline(lines, line);
            EXPECT_EQ(line.substr(0, line.find(' ', line.find(' ') + 1)), date_shows(date_tz, second))
                << "at " << second << ": " << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    TimeZone, LocalTimeLikeDate,
    ::testing::Values(
        ZoneCase{"new_york", "America/New_York"}, ZoneCase{"berlin", "Europe/Berlin"}, ZoneCase{"london", ":Europe/London"},
        ZoneCase{"dublin_negative_dst", "Europe/Dublin"}, ZoneCase{"sydney", "Australia/Sydney"},
        ZoneCase{"lord_howe_half_hour_dst", "Australia/Lord_Howe"}, ZoneCase{"apia_skipped_a_day", "Pacific/Apia"},
        ZoneCase{"kolkata", "Asia/Kolkata"}, ZoneCase{"kathmandu", "Asia/Kathmandu"}, ZoneCase{"chatham", "Pacific/Chatham"},
        ZoneCase{"st_johns", "America/St_Johns"}, ZoneCase{"santiago", "America/Santiago"},
        ZoneCase{"casablanca", "Africa/Casablanca"}, ZoneCase{"troll", "Antarctica/Troll"}, ZoneCase{"nuuk", "America/Nuuk"},
        ZoneCase{"jerusalem", "Asia/Jerusalem"}, ZoneCase{"gmt_plus_5", "Etc/GMT+5"},
        ZoneCase{"absolute_path", "/usr/share/zoneinfo/Asia/Tokyo"}, ZoneCase{"dotted_relative_path", "./Europe/Paris"},
        ZoneCase{"leap_seconds", "right/Europe/London"}, ZoneCase{"est5edt_file", "EST5EDT"}, ZoneCase{"pst8pdt_file", "PST8PDT"},
        ZoneCase{"unset_reads_etc_localtime", std::nullopt, "Australia/Adelaide"},
        ZoneCase{"unset_without_etc_localtime", std::nullopt}, ZoneCase{"empty", ""}, ZoneCase{"colon_only", ":"},
        ZoneCase{"unknown_name", "Nowhere/Atlantis"}, ZoneCase{"posix_utc", "UTC0"}, ZoneCase{"posix_half_hour", "IST-5:30"},
        ZoneCase{"posix_quoted_names", "<+0545>-5:45"}, ZoneCase{"posix_seconds", "LMT-0:53:28"},
        ZoneCase{"posix_us_rules", "XST5XDT,M3.2.0,M11.1.0"}, ZoneCase{"posix_southern", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
        ZoneCase{"posix_dst_offset_and_times", "EST+5EDT+4,M3.2.0/2:30:15,M11.1.0/1:00"},
        ZoneCase{"posix_rule_times_to_the_second", "EST+5EDT+4,M3.5.0/2:30:15,M10.5.0/1:59:59", std::nullopt, std::nullopt,
                 nullptr, rule_seconds},
        ZoneCase{"posix_negative_rule_times_to_the_second", "<-03>3<-02>,M3.5.0/-2:30:15,M10.5.0/-0:00:01", std::nullopt,
                 std::nullopt, nullptr, negative_rule_seconds},
        ZoneCase{"posix_julian_days", "XST3XDT,J60/2,J300/2"}, ZoneCase{"posix_zero_based_days", "XST3XDT,0/0,365/25"},
        ZoneCase{"posix_negative_times", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1"},
        ZoneCase{"posix_hours_beyond_24", "IST-2IDT,M3.4.4/26,M10.5.0"},
        ZoneCase{"posix_all_year_dst", "<-03>3<-02>,0/0,J365/25"}, ZoneCase{"posix_fifth_week", "XST-1XDT,M2.5.0,M10.5.6/23"},
        ZoneCase{"posix_start_rule_only", "XST5XDT,M3.2.0"}, ZoneCase{"dst_without_rules_cet", "CET-1CEST"},
        ZoneCase{"dst_without_rules_gmt_bst", "GMT0BST"}, ZoneCase{"dst_without_rules_own_offset", "XST3XDT5"},
        ZoneCase{"dst_without_rules_trailing_comma", "AAA0BBB,"}, ZoneCase{"garbage_after_dst_name", "EST5xx"},
        ZoneCase{"bad_rule", "EST5EDT,Q"}, ZoneCase{"too_short_name", "AB3"},
        // Rules that fail part way: what was read stays, a month out of
        // range among it.
        ZoneCase{"m_rule_without_fields", "EST5EDT,M"}, ZoneCase{"m_rule_month_zero", "EST5EDT,M0.1.0,M11.1.0"},
        ZoneCase{"m_end_rule_without_fields", "EST5EDT,M3.2.0,M"},
        ZoneCase{"m_rule_month_past_the_table", "EST5EDT,M65535.1.0,M11.1.0"},
        ZoneCase{"m_rule_month_thirteen", "EST5EDT,M13.1.0,M11.1.0"},
        ZoneCase{"m_rule_week_and_day_out_of_range", "EST5EDT,M3.9.9,M11.1.0"}, ZoneCase{"m_rule_month_only", "EST5EDT,M3"},
        ZoneCase{"j_rule_without_day", "EST5EDT,J,J300"},
        ZoneCase{"m_rule_weekday_seven", "EST5EDT,M3.2.7,M11.1.0", std::nullopt, std::nullopt, nullptr, rule_edges},
        // A month past the table: in a leap year its day comes out as 0,
        // which is 1 January, not 31 December.
        ZoneCase{"m_rule_day_zero_in_a_leap_year", "EST5EDT,M14.1.6,M11.1.0", std::nullopt, std::nullopt, nullptr, rule_edges},
        // Both changes at the same instant: standard time all year.
        ZoneCase{"changes_at_one_instant", "XST5XDT,J100/2,J100/3", std::nullopt, std::nullopt, nullptr, rule_edges},
        ZoneCase{"footer_with_failed_m_rule", std::nullopt, "Asia/Tokyo", "JST-9JDT,M"},
        ZoneCase{"posix_rule_time_cut_after_its_slash", "CET-1CEST,M3.5.0,M10.5.0/"},
        // A zone file cut short inside its footer, which the C library reads
        // without its last byte, as if that were the closing line feed.
        ZoneCase{"footer_without_its_line_feed", std::nullopt, "Europe/Berlin", std::nullopt, cut<1>},
        ZoneCase{"footer_cut_inside_a_rule", std::nullopt, "Europe/Berlin", std::nullopt, cut<6>},
        ZoneCase{"footer_cut_to_its_line_feed", std::nullopt, "Europe/Berlin", std::nullopt, cut<26>},
        ZoneCase{"footer_cut_before_its_line_feed", std::nullopt, "Europe/Berlin", std::nullopt, cut<27>},
        // Cut after its ",M", which the C library reads without the "M":
        // daylight time named without rules, for which its answer changes
        // from one call to the next (in a slim file from 1996 on, in a fat
        // one past 2037). Such a file is refused, fat or slim. Cut one byte
        // later, the rule fails part way, as in a TZ string.
        ZoneCase{"footer_cut_after_its_comma_and_m", std::nullopt, "Europe/Berlin", std::nullopt, cut<16>, {}, false, true},
        ZoneCase{"slim_file_footer_cut_after_its_comma_and_m", std::nullopt, std::nullopt, std::nullopt, cut<16>, {}, true, true},
        ZoneCase{"slim_file_footer_cut_inside_its_first_rule", std::nullopt, std::nullopt, std::nullopt, cut<15>, {}, true},
        ZoneCase{"slim_file", std::nullopt, std::nullopt, std::nullopt, nullptr, {}, true},
        ZoneCase{"version_1_header_with_more_indicators_than_types", std::nullopt, "Europe/Berlin", std::nullopt,
                 extra_version_1_indicator},
        ZoneCase{"posix_long_name", "<" + std::string(300, 'A') + ">-3"}),
    [](const auto& info) { return std::string(info.param.name); });

// The zone is read once the standard descriptors are safe: with descriptor
// 0 closed at start, the zone file must not be opened as descriptor 0,
// where it would be taken for standard input and refused.
TEST(TimeZone, ReadAfterAClosedStandardInputIsReplaced) {
    Etc etc;
    write_zone_file(etc.dir() / "zone", 2 * 3600, "TWO");
    const std::time_t before = wall_clock_second();
    Gate g(etc, {.tz = "/etc/zone", .closed_descriptors = {0}});
    const std::string output = g.read_lines(1);
    const std::time_t after = wall_clock_second();
    ASSERT_TRUE(is_log(output, {wait_message}));
    EXPECT_TRUE(headers_within(output, before, after, 2 * 3600));
}

// An empty TZDIR is no folder: zone names are looked up in the default one.
TEST(TimeZone, EmptyTzdirMeansTheDefaultFolder) {
    if (!std::filesystem::exists("/usr/share/zoneinfo/Etc/GMT-3")) GTEST_SKIP() << "no zoneinfo on this machine";
    Etc etc;
    const std::time_t before = wall_clock_second();
    Gate g(etc, {.tz = "Etc/GMT-3", .tzdir = ""});
    const std::string output = g.read_lines(1);
    const std::time_t after = wall_clock_second();
    ASSERT_TRUE(is_log(output, {wait_message}));
    EXPECT_TRUE(headers_within(output, before, after, 3 * 3600));
}

// A named pipe that already holds a whole zone file is still no zone: it
// is never read (it could as well block or never end), so UTC.
TEST(TimeZone, NamedPipeHoldingAZoneIsNeverRead) {
    Etc etc;
    write_zone_file(etc.dir() / "zone", 2 * 3600, "TWO");
    ASSERT_EQ(mkfifo((etc.dir() / "zone-pipe").c_str(), 0644), 0);
    const int pipe_end = open((etc.dir() / "zone-pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pipe_end, 0);
    std::ifstream in(etc.dir() / "zone", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(write(pipe_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const std::time_t before = wall_clock_second();
    Gate g(etc, {.tz = "/etc/zone-pipe"});
    const std::string output = g.read_lines(1);
    const std::time_t after = wall_clock_second();
    ASSERT_TRUE(is_log(output, {wait_message}));
    EXPECT_TRUE(headers_within(output, before, after, 0));
    close(pipe_end);
}
