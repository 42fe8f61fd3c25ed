// The log-line header for wall-clock times that the machine's clock cannot
// be set to in a test: okaygate runs traced from its exec, with the vDSO
// hidden from it (its auxiliary vector entry turned into AT_IGNORE), so that
// it reads the clock through the clock_gettime system call, whose result
// the test then replaces. Only ptrace's architecture-neutral requests are
// used.
#include "gate.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <unistd.h>

using namespace gate;

namespace {

using Word = long;

Word peek(pid_t pid, std::uintptr_t address) {
    errno = 0;
    return ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
}

// Turns the AT_SYSINFO_EHDR entry of the stopped process's auxiliary vector
// into AT_IGNORE. The stack at the exec holds argc, the arguments, a null,
// the environment, a null, then the vector's pairs.
::testing::AssertionResult hide_vdso(pid_t pid) {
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

// Runs the traced process up to the end of its first write to standard
// error, answering every clock_gettime(CLOCK_REALTIME) with `second`; then
// lets it go.
::testing::AssertionResult run_with_wall_clock(pid_t pid, std::int64_t second) {
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        return ::testing::AssertionFailure() << "SETOPTIONS: " << std::strerror(errno);
    std::uintptr_t clock_result = 0;
    int answered = 0;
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
                ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
                return ::testing::AssertionSuccess();
            }
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && clock_result != 0) {
            ptrace(PTRACE_POKEDATA, pid, clock_result, second);  // tv_sec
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
    int status = 0;
    ASSERT_EQ(waitpid(g.pid(), &status, 0), g.pid());
    ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << "not stopped at the exec";
    ASSERT_TRUE(hide_vdso(g.pid()));
    ASSERT_TRUE(run_with_wall_clock(g.pid(), c.second));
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
    int status = 0;
    ASSERT_EQ(waitpid(g.pid(), &status, 0), g.pid());
    ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << "not stopped at the exec";
    ASSERT_TRUE(hide_vdso(g.pid()));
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
