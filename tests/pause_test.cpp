// The pauses: a sleep that a seccomp filter refuses must neither end the
// pause early nor spin, whatever the error.
#include "gate.hpp"

#include <cerrno>

#include <sys/syscall.h>

using namespace gate;

namespace {

enum class Outcome { falls_back_to_ppoll, gives_up };

struct RefusedSleep {
    const char* name;
    bool marker;  // the run phase's endless pause, else the wait phase's
    std::vector<RefusedSyscall> refused;
    Outcome outcome;
    std::string_view reason = {};
};
void PrintTo(const RefusedSleep& c, std::ostream* out) { *out << c.name; }

}  // namespace

class RefusedSleeps : public ::testing::TestWithParam<RefusedSleep> {};

TEST_P(RefusedSleeps, NeitherEndsThePauseEarlyNorSpins) {
    const RefusedSleep& c = GetParam();
    Etc etc;
    if (c.marker) etc.create_marker();
    std::vector<std::string_view> log =
        c.marker ? std::vector{first_announcement, second_announcement} : std::vector{wait_message};
    Gate g(etc, {.refused_syscalls = c.refused});

    if (c.outcome == Outcome::gives_up) {
        log.push_back(c.reason);
        const auto status = g.wait(2s);
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
        EXPECT_TRUE(is_log(g.read_lines(log.size()), log));
        return;
    }
    ASSERT_TRUE(g.wait_until_in(SYS_ppoll)) << "not asleep in the fallback";
    const long switches = g.context_switches();
    EXPECT_TRUE(is_log(g.read_for(1s), log)) << "the pause ended early";
    EXPECT_TRUE(g.alive());
    EXPECT_LE(g.context_switches() - switches, 1) << "the pause spins";
}

INSTANTIATE_TEST_SUITE_P(
    Pause, RefusedSleeps,
    ::testing::Values(
        RefusedSleep{"wait_phase_refused", false, {{SYS_clock_nanosleep, EPERM}}, Outcome::falls_back_to_ppoll},
        RefusedSleep{"run_phase_refused", true, {{SYS_clock_nanosleep, ENOSYS}}, Outcome::falls_back_to_ppoll},
        RefusedSleep{"run_phase_always_interrupted", true, {{SYS_clock_nanosleep, EINTR}},
                     Outcome::falls_back_to_ppoll},
        RefusedSleep{"wait_phase_no_way_to_sleep", false, {{SYS_clock_nanosleep, EPERM}, {SYS_ppoll, EPERM}},
                     Outcome::gives_up,
                     "cannot sleep: clock_nanosleep failed: Operation not permitted; ppoll failed: Operation not permitted"},
        RefusedSleep{"run_phase_no_way_to_sleep", true, {{SYS_clock_nanosleep, EINTR}, {SYS_ppoll, EINTR}},
                     Outcome::gives_up,
                     "cannot sleep: clock_nanosleep failed: Interrupted system call; ppoll failed: Interrupted system call"}),
    [](const auto& info) { return std::string(info.param.name); });
