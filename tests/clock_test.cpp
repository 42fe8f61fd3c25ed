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
                      FarClock{"beyond_the_calendar", std::int64_t{1} << 60, "0000/00/00 00:00:00"}),
    [](const auto& info) { return std::string(info.param.name); });
