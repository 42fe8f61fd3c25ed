// The log-line header for wall-clock times that the machine's clock cannot
// be set to in a test: okaygate runs traced from its exec, with the vDSO
// hidden from it (its auxiliary vector entry turned into AT_IGNORE), so that
// it reads the clock through the clock_gettime system call, whose result
// the test then replaces. Only ptrace's architecture-neutral requests are
// used.
#include "gate.hpp"

#include <cstring>
#include <cstdio>
#include <array>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <fcntl.h>
#include <unistd.h>

using namespace gate;

namespace {

using Word = long;

Word peek(pid_t pid, std::uintptr_t address) {
    errno = 0;
    return ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
}

// Waits for the traced process to stop at its exec, then turns the
// AT_SYSINFO_EHDR entry of its auxiliary vector into AT_IGNORE. The stack
// at the exec holds argc, the arguments, a null, the environment, a null,
// then the vector's pairs.
::testing::AssertionResult stop_at_exec_without_vdso(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
        return ::testing::AssertionFailure() << "not stopped at the exec";
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 28; ++i) stat >> field;  // the 28th: startstack
    std::uintptr_t at = std::stoull(field);
    const auto argc = static_cast<std::uintptr_t>(peek(pid, at));
    at += (1 + argc + 1) * sizeof(Word);
    while (peek(pid, at) != 0) at += sizeof(Word);
    at += sizeof(Word);
    for (Word type; (type = peek(pid, at)) != AT_NULL; at += 2 * sizeof(Word))
        if (type == AT_SYSINFO_EHDR)
            return ptrace(PTRACE_POKEDATA, pid, at, AT_IGNORE) == 0
                       ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure() << "POKEDATA: " << std::strerror(errno);
    return ::testing::AssertionFailure() << "no AT_SYSINFO_EHDR in the auxiliary vector";
}

// Runs the traced process up to its write of the log line that reads the
// clock for the last of `seconds`, answering its k-th
// clock_gettime(CLOCK_REALTIME) with the k-th second; then lets it go.
::testing::AssertionResult run_with_wall_clock(pid_t pid, const std::vector<std::int64_t>& seconds) {
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        return ::testing::AssertionFailure() << "SETOPTIONS: " << std::strerror(errno);
    std::uintptr_t clock_result = 0;
    std::size_t answered = 0;
    for (int stops = 0; stops < 10000; ++stops) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0)
            return ::testing::AssertionFailure() << "SYSCALL: " << std::strerror(errno);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
            return ::testing::AssertionFailure() << "the process ended while traced";
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            return ::testing::AssertionFailure() << "GET_SYSCALL_INFO: " << std::strerror(errno);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            const bool realtime = info.entry.nr == SYS_clock_gettime && info.entry.args[0] == CLOCK_REALTIME;
            clock_result = realtime ? info.entry.args[1] : 0;
            if (info.entry.nr == SYS_write && info.entry.args[0] == STDERR_FILENO) {
                if (answered == 0) return ::testing::AssertionFailure() << "the clock was read through the vDSO";
                if (answered < seconds.size()) continue;
                ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
                return ::testing::AssertionSuccess();
            }
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && clock_result != 0) {
            ptrace(PTRACE_POKEDATA, pid, clock_result, seconds[std::min(answered, seconds.size() - 1)]);  // tv_sec
            clock_result = 0;
            ++answered;
        }
    }
    return ::testing::AssertionFailure() << "no log line was written";
}

struct FarClock {
    const char* name;
    std::int64_t second;
    std::string header;
};
void PrintTo(const FarClock& c, std::ostream* out) { *out << c.name; }

}  // namespace

class FarWallClock : public ::testing::TestWithParam<FarClock> {};

TEST_P(FarWallClock, HeaderIsWellFormed) {
    const FarClock& c = GetParam();
    Etc etc;
    Gate g(etc, {.tz = "UTC0", .traced = true});
    ASSERT_TRUE(stop_at_exec_without_vdso(g.pid()));
    ASSERT_TRUE(run_with_wall_clock(g.pid(), {c.second}));
    EXPECT_EQ(g.read_lines(1), c.header + " " + std::string(wait_message) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    LogLine, FarWallClock,
    ::testing::Values(FarClock{"year_with_five_digits", 327'000'000'000, header_at(327'000'000'000, 0)},
                      FarClock{"largest_year_the_calendar_holds", 67'767'976'233'316'800,
                               header_at(67'767'976'233'316'800, 0)},
                      FarClock{"year_below_1000_has_four_digits", -30'700'000'000, "0997/02/25 22:13:20"},
                      FarClock{"beyond_the_calendar", std::int64_t{1} << 60, "0000/00/00 00:00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// Starts okaygate traced, hides the vDSO and lets it go, so that each of its
// clock reads is a system call that a seccomp filter can refuse.
void start_without_vdso(Gate& g) {
    ASSERT_TRUE(stop_at_exec_without_vdso(g.pid()));
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, nullptr), 0) << std::strerror(errno);
}

constexpr std::string_view unknown_time = "0000/00/00 00:00:00 ";

}  // namespace

// A clock that cannot be read (refused where there is no vDSO): the header
// shows zeros, not a made-up 1970, and each pause still lasts its interval
// instead of ending at once; the marker is noticed at the next check.
class RefusedClock : public ::testing::TestWithParam<bool> {};

TEST_P(RefusedClock, KeepsTheIntervalAndWritesZeros) {
    const bool sleep_refused_too = GetParam();
    Etc etc;
    std::vector<RefusedSyscall> refused{{SYS_clock_gettime, EPERM}};
    if (sleep_refused_too) refused.push_back({SYS_clock_nanosleep, EPERM});
    Gate g(etc, {.tz = "UTC0", .refused_syscalls = refused, .traced = true});
    start_without_vdso(g);
    const std::string wait_line = std::string(unknown_time) + std::string(wait_message) + "\n";
    EXPECT_EQ(g.read_lines(1), wait_line);
    const auto first = Clock::now();
    EXPECT_EQ(g.read_for(1s), wait_line) << "the pause ended early";
    etc.create_marker();
    const std::string& output = g.read_lines(3, 11s);
    EXPECT_GT(Clock::now() - first, 9800ms);
    EXPECT_EQ(output, wait_line + std::string(unknown_time) + std::string(first_announcement) + "\n" +
                          std::string(unknown_time) + std::string(second_announcement) + "\n");
    EXPECT_TRUE(g.alive());
}

INSTANTIATE_TEST_SUITE_P(LogLine, RefusedClock, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "clock_and_sleep" : "clock"); });

namespace {

// Lowers the byte count of the system call that the process is stopped at
// the entry of, so that the kernel writes only part of the buffer.
#if defined(__x86_64__)
constexpr bool can_shorten = true;
bool shorten_write(pid_t pid, unsigned long long count) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
    regs.rdx = count;
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
#elif defined(__aarch64__)
constexpr bool can_shorten = true;
bool shorten_write(pid_t pid, unsigned long long count) {
    user_regs_struct regs{};
    iovec registers{&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &registers) != 0) return false;
    regs.regs[2] = count;
    return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &registers) == 0;
}
#else
constexpr bool can_shorten = false;
bool shorten_write(pid_t, unsigned long long) { return false; }
#endif

}  // namespace

// A write that takes only part of a line is continued with the rest: the
// line arrives whole, once.
TEST(LogLine, WriteThatTakesPartOfTheLineIsContinued) {
    if (!can_shorten || !emulator().empty())
        GTEST_SKIP() << "no register layout written for this machine's architecture";
    Etc etc;
    Gate g(etc, {.tz = "UTC0", .traced = true});
    int status = 0;
    ASSERT_EQ(waitpid(g.pid(), &status, 0), g.pid());
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, g.pid(), nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
    for (int stops = 0; stops < 10000; ++stops) {
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, g.pid(), nullptr, nullptr), 0);
        ASSERT_EQ(waitpid(g.pid(), &status, 0), g.pid());
        ASSERT_TRUE(WIFSTOPPED(status)) << "the process ended while traced";
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        __ptrace_syscall_info info{};
        ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, g.pid(), sizeof info, &info), 0);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_write && info.entry.args[0] == STDERR_FILENO) {
            ASSERT_TRUE(shorten_write(g.pid(), 7)) << std::strerror(errno);
            break;
        }
    }
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, nullptr), 0);
    EXPECT_TRUE(is_log(g.read_lines(1), {wait_message}));
    EXPECT_TRUE(is_log(g.read_for(200ms), {wait_message}));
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
    std::snprintf(header.data(), header.size(), "%s%04lld/%02d/%02d %02d:%02d:%02d", year < 0 ? "-" : "",
                  year < 0 ? -year : year, month, day, hour, minute, sec);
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
// 32-bit boundaries, a year below 1000 and one above 9999, and a leap
// second of the "right/" zones.
std::vector<std::int64_t> telling_instants() {
    std::vector<std::int64_t> at;
    for (const std::int64_t change :
         {utc(2026, 3, 8, 7), utc(2026, 11, 1, 6), utc(2026, 3, 29, 1), utc(2026, 10, 25, 1), utc(2026, 4, 4, 16),
          utc(2026, 10, 3, 16), utc(2026, 4, 4, 15), utc(2026, 10, 3, 15, 30), utc(2026, 4, 5, 3),
          utc(2026, 9, 6, 4), utc(2026, 9, 26, 14), utc(2011, 12, 30, 10), utc(2026, 3, 8, 9)})
        at.insert(at.end(), {change - 1, change});
    at.insert(at.end(), {utc(2040, 1, 15), utc(2040, 7, 15), utc(2100, 3, 28, 2), utc(2300, 10, 30, 1),
                         utc(1969, 12, 31, 23, 59, 59), utc(1950, 6, 15, 12), utc(1900, 1, 1), utc(1800, 6, 1),
                         std::int64_t{INT32_MIN} - 1, INT32_MIN, INT32_MAX, std::int64_t{INT32_MAX} + 1,
                         -30'700'000'000, 327'000'000'000, 1'483'228'825, 1'483'228'826, 1'483'228'827});
    return at;
}

struct ZoneCase {
    const char* name;
    std::optional<std::string> tz;           // unset: /etc/localtime
    std::optional<std::string> localtime{};  // a zoneinfo file copied to /etc/localtime
    std::optional<std::string> footer{};     // the copy's TZ string, in place of its own
};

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
    if (c.footer) replace_footer(etc.dir() / "localtime", *c.footer);
    const std::string date_tz = c.tz ? *c.tz : c.localtime ? (etc.dir() / "localtime").string() : "UTC0";

    const std::vector<std::int64_t> instants = telling_instants();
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
    LocalTime, LocalTimeLikeDate,
    ::testing::Values(
        ZoneCase{"new_york", "America/New_York"}, ZoneCase{"berlin", "Europe/Berlin"},
        ZoneCase{"london", ":Europe/London"}, ZoneCase{"dublin_negative_dst", "Europe/Dublin"},
        ZoneCase{"sydney", "Australia/Sydney"}, ZoneCase{"lord_howe_half_hour_dst", "Australia/Lord_Howe"},
        ZoneCase{"apia_skipped_a_day", "Pacific/Apia"}, ZoneCase{"kolkata", "Asia/Kolkata"},
        ZoneCase{"kathmandu", "Asia/Kathmandu"}, ZoneCase{"chatham", "Pacific/Chatham"},
        ZoneCase{"st_johns", "America/St_Johns"}, ZoneCase{"santiago", "America/Santiago"},
        ZoneCase{"casablanca", "Africa/Casablanca"}, ZoneCase{"troll", "Antarctica/Troll"},
        ZoneCase{"nuuk", "America/Nuuk"}, ZoneCase{"jerusalem", "Asia/Jerusalem"},
        ZoneCase{"gmt_plus_5", "Etc/GMT+5"}, ZoneCase{"absolute_path", "/usr/share/zoneinfo/Asia/Tokyo"},
        ZoneCase{"dotted_relative_path", "./Europe/Paris"}, ZoneCase{"leap_seconds", "right/Europe/London"},
        ZoneCase{"est5edt_file", "EST5EDT"}, ZoneCase{"pst8pdt_file", "PST8PDT"},
        ZoneCase{"unset_reads_etc_localtime", std::nullopt, "Australia/Adelaide"},
        ZoneCase{"unset_without_etc_localtime", std::nullopt},
        ZoneCase{"empty", ""}, ZoneCase{"colon_only", ":"}, ZoneCase{"unknown_name", "Nowhere/Atlantis"},
        ZoneCase{"posix_utc", "UTC0"}, ZoneCase{"posix_half_hour", "IST-5:30"},
        ZoneCase{"posix_quoted_names", "<+0545>-5:45"}, ZoneCase{"posix_seconds", "LMT-0:53:28"},
        ZoneCase{"posix_us_rules", "XST5XDT,M3.2.0,M11.1.0"},
        ZoneCase{"posix_southern", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
        ZoneCase{"posix_dst_offset_and_times", "EST+5EDT+4,M3.2.0/2:30:15,M11.1.0/1:00"},
        ZoneCase{"posix_julian_days", "XST3XDT,J60/2,J300/2"},
        ZoneCase{"posix_zero_based_days", "XST3XDT,0/0,365/25"},
        ZoneCase{"posix_negative_times", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1"},
        ZoneCase{"posix_hours_beyond_24", "IST-2IDT,M3.4.4/26,M10.5.0"},
        ZoneCase{"posix_all_year_dst", "<-03>3<-02>,0/0,J365/25"},
        ZoneCase{"posix_fifth_week", "XST-1XDT,M2.5.0,M10.5.6/23"},
        ZoneCase{"posix_start_rule_only", "XST5XDT,M3.2.0"},
        ZoneCase{"dst_without_rules_cet", "CET-1CEST"}, ZoneCase{"dst_without_rules_gmt_bst", "GMT0BST"},
        ZoneCase{"dst_without_rules_own_offset", "XST3XDT5"}, ZoneCase{"dst_without_rules_trailing_comma", "AAA0BBB,"},
        ZoneCase{"garbage_after_dst_name", "EST5xx"}, ZoneCase{"bad_rule", "EST5EDT,Q"},
        ZoneCase{"too_short_name", "AB3"},
        // Rules that fail part way: what was read stays, a month out of
        // range among it.
        ZoneCase{"m_rule_without_fields", "EST5EDT,M"}, ZoneCase{"m_rule_month_zero", "EST5EDT,M0.1.0,M11.1.0"},
        ZoneCase{"m_end_rule_without_fields", "EST5EDT,M3.2.0,M"},
        ZoneCase{"m_rule_month_past_the_table", "EST5EDT,M65535.1.0,M11.1.0"},
        ZoneCase{"m_rule_month_thirteen", "EST5EDT,M13.1.0,M11.1.0"},
        ZoneCase{"m_rule_week_and_day_out_of_range", "EST5EDT,M3.9.9,M11.1.0"},
        ZoneCase{"m_rule_month_only", "EST5EDT,M3"}, ZoneCase{"j_rule_without_day", "EST5EDT,J,J300"},
        ZoneCase{"footer_with_failed_m_rule", std::nullopt, "Asia/Tokyo", "JST-9JDT,M"}, ZoneCase{"posix_long_name", "<" + std::string(300, 'A') + ">-3"}),
    [](const auto& info) { return std::string(info.param.name); });
