// The log line: its exact bytes, its header at wall-clock times that the
// machine's clock cannot be set to in a test (okaygate runs traced, its
// clock reads answered by the test: trace.hpp), without a readable clock,
// and written whole however the kernel takes it.
#include "gate.hpp"
#include "trace.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gate;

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

namespace {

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

INSTANTIATE_TEST_SUITE_P(LogLine, FarWallClock,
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
    // A stop and continue interrupts the sleep (in the fallback, through its
    // SIGCONT handler): without a clock, the rest cannot be known, and the
    // interrupted sleep must not count as a whole interval.
    ASSERT_TRUE(g.stop_and_continue(1));
    EXPECT_EQ(g.read_for(1s), wait_line) << "an interrupted sleep counted as a whole interval";
    etc.create_marker();
    const std::string& output = g.read_lines(3, 12s);
    EXPECT_GT(Clock::now() - first, 9800ms);
    EXPECT_EQ(output, wait_line + std::string(unknown_time) + std::string(first_announcement) + "\n" + std::string(unknown_time) +
                          std::string(second_announcement) + "\n");
    EXPECT_TRUE(g.alive());
}

INSTANTIATE_TEST_SUITE_P(LogLine, RefusedClock, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "clock_and_sleep" : "clock"); });

// A write that takes only part of a line is continued with the rest: the
// line arrives whole, once.
TEST(LogLine, WriteThatTakesPartOfTheLineIsContinued) {
    if (!registers_known() || !emulator().empty()) GTEST_SKIP() << "no register layout written for this machine's architecture";
    Etc etc;
    Gate g(etc, {.tz = "UTC0", .traced = true});
    ASSERT_TRUE(run_to_syscall(g.pid(), [](const __ptrace_syscall_info& call) {
        return call.entry.nr == SYS_write && call.entry.args[0] == STDERR_FILENO;
    }));
    ASSERT_TRUE(set_third_argument(g.pid(), 7)) << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, nullptr), 0);
    EXPECT_TRUE(is_log(g.read_lines(1), {wait_message}));
    EXPECT_TRUE(is_log(g.read_for(200ms), {wait_message}));
}
