// The pauses: until an absolute deadline on the monotonic clock; and a sleep
// that a seccomp filter refuses or fakes must neither end the pause early
// nor spin, whatever it answers.
#include "gate.hpp"
#include "trace.hpp"

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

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
        RefusedSleep{"run_phase_always_interrupted", true, {{SYS_clock_nanosleep, EINTR}}, Outcome::falls_back_to_ppoll},
        RefusedSleep{"wait_phase_sleep_fakes_success", false, {{SYS_clock_nanosleep, 0}}, Outcome::falls_back_to_ppoll},
        RefusedSleep{"run_phase_sleep_fakes_success", true, {{SYS_clock_nanosleep, 0}}, Outcome::falls_back_to_ppoll},
        RefusedSleep{
            "wait_phase_both_fake_success",
            false,
            {{SYS_clock_nanosleep, 0}, {SYS_ppoll, 0}},
            Outcome::gives_up,
            "cannot sleep: clock_nanosleep failed: returned before the deadline; ppoll failed: returned before the deadline"},
        RefusedSleep{"run_phase_fallback_fakes_success",
                     true,
                     {{SYS_clock_nanosleep, EPERM}, {SYS_ppoll, 0}},
                     Outcome::gives_up,
                     "cannot sleep: clock_nanosleep failed: Operation not permitted; ppoll failed: returned before the deadline"},
        RefusedSleep{"wait_phase_no_way_to_sleep",
                     false,
                     {{SYS_clock_nanosleep, EPERM}, {SYS_ppoll, EPERM}},
                     Outcome::gives_up,
                     "cannot sleep: clock_nanosleep failed: Operation not permitted; ppoll failed: Operation not permitted"},
        RefusedSleep{"run_phase_no_way_to_sleep",
                     true,
                     {{SYS_clock_nanosleep, EINTR}, {SYS_ppoll, EINTR}},
                     Outcome::gives_up,
                     "cannot sleep: clock_nanosleep failed: Interrupted system call; ppoll failed: Interrupted system call"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// The arguments of the system call that the process sleeps in, from
// /proc/PID/syscall: its number, then six arguments in hexadecimal.
std::vector<unsigned long long> syscall_arguments(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::vector<unsigned long long> words;
    for (std::string word; in >> word && words.size() < 7;) words.push_back(std::stoull(word, nullptr, 0));
    return words;
}

timespec read_timespec(pid_t pid, unsigned long long address) {
    timespec t{};
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem >= 0) {
        if (pread(mem, &t, sizeof t, static_cast<off_t>(address)) != sizeof t) t = {};
        close(mem);
    }
    return t;
}

}  // namespace

// A step of the wall clock must change nothing: each pause sleeps until an
// absolute deadline on the monotonic clock, 10 s after the check in the
// wait phase and as far as the clock goes in the run phase.
TEST(Pause, SleepsUntilADeadlineOnTheMonotonicClock) {
    for (const bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "run phase" : "wait phase");
        Etc etc;
        if (marker) etc.create_marker();
        timespec before{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        Gate g(etc);
        ASSERT_TRUE(g.wait_until_asleep());
        const auto args = syscall_arguments(g.pid());
        ASSERT_EQ(args.size(), 7u);
        EXPECT_EQ(args[1], static_cast<unsigned long long>(CLOCK_MONOTONIC)) << "not the monotonic clock";
        EXPECT_EQ(args[2], static_cast<unsigned long long>(TIMER_ABSTIME)) << "not an absolute deadline";
        const timespec deadline = read_timespec(g.pid(), args[3]);
        if (marker) {
            constexpr auto latest = std::numeric_limits<std::int64_t>::max();
            EXPECT_EQ(deadline.tv_sec, latest / 1'000'000'000);
            EXPECT_EQ(deadline.tv_nsec, latest % 1'000'000'000);
        } else {
            const double ahead = static_cast<double>(deadline.tv_sec - before.tv_sec) +
                                 static_cast<double>(deadline.tv_nsec - before.tv_nsec) / 1e9;
            EXPECT_GE(ahead, 10.0);
            EXPECT_LT(ahead, 11.0);
        }
    }
}

// A whole retry interval and beyond, in the normal way and in the ppoll
// fallback: the next check 10 s after the first, also across a stop and
// continue inside the pause (2 s stopped: the fallback's relative timeout
// must neither start the whole span again nor add the time stopped to
// what was left); and after a stop that lasts past the deadline, the check
// comes at once on SIGCONT (the fallback must not wait out what was left
// when it stopped). Then the run phase holds. Slow: one test per way, run
// in parallel.
class PauseWays : public ::testing::TestWithParam<bool> {};

TEST_P(PauseWays, KeepTheIntervalAcrossAStopAndCheckAtOnceAfterAStopPastTheDeadline) {
    const bool fallback = GetParam();
    const long sleep_call = fallback ? SYS_ppoll : SYS_clock_nanosleep;
    Etc etc;
    Options options;
    if (fallback) options.refused_syscalls = {{SYS_clock_nanosleep, EPERM}};
    Gate g(etc, options);
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    const auto first = Clock::now();
    ASSERT_TRUE(g.wait_until_in(sleep_call));
    std::this_thread::sleep_until(first + 2s);
    g.signal(SIGSTOP);
    auto status = g.wait(5s, true);
    ASSERT_TRUE(status && status->stopped(SIGSTOP));
    std::this_thread::sleep_until(first + 4s);
    g.signal(SIGCONT);
    status = g.wait(5s, true);
    ASSERT_TRUE(status && WIFCONTINUED(status->raw));
    ASSERT_TRUE(is_log(g.read_lines(2, 16s), {wait_message, wait_message}));
    const auto interval = Clock::now() - first;
    EXPECT_GT(interval, 9800ms);
    EXPECT_LT(interval, 10800ms) << "the stop inside the pause lengthened it";

    ASSERT_TRUE(g.wait_until_in(sleep_call));
    g.signal(SIGSTOP);
    ASSERT_TRUE(g.wait(5s, true));
    etc.create_marker();
    std::this_thread::sleep_until(first + 21s);  // past the second deadline
    g.signal(SIGCONT);
    const auto continued = Clock::now();
    const std::vector<std::string_view> log{wait_message, wait_message, first_announcement, second_announcement};
    EXPECT_TRUE(is_log(g.read_lines(4, 3s), log));
    EXPECT_LT(Clock::now() - continued, 1s) << "the check waited out the rest of the interval";
    EXPECT_TRUE(is_log(g.read_for(500ms), log));
    EXPECT_TRUE(g.alive());
}

INSTANTIATE_TEST_SUITE_P(Pause, PauseWays, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "ppoll_fallback" : "clock_nanosleep"); });

// A way of sleeping that keeps returning before the deadline counts as
// failed after exactly eight wakes in a row, no fewer (a sleep cut short
// now and then is no fault) and no more (no spin): counted at the system
// calls, with clock_nanosleep faking success, up to the first ppoll.
TEST(Pause, EightEarlyWakesInARowBeforeTheFallback) {
    Etc etc;
    Gate g(etc, {.refused_syscalls = {{SYS_clock_nanosleep, 0}}, .traced = true});
    int sleeps = 0;
    ASSERT_TRUE(run_to_syscall(g.pid(), [&](const __ptrace_syscall_info& call) {
        sleeps += call.entry.nr == SYS_clock_nanosleep;
        return call.entry.nr == SYS_ppoll;
    })) << "no fallback to ppoll";
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, nullptr), 0);
    EXPECT_EQ(sleeps, 8);
    EXPECT_TRUE(is_log(g.read_for(300ms), {wait_message}));
}

// A stop and continue starts the count of early wakes again from zero:
// in the fallback, with ppoll faking success, a SIGCONT after the fourth
// early wake leaves eight more before the process gives up, twelve ppolls
// in all, counted at the system calls.
TEST(Pause, AContinueStartsTheCountOfEarlyWakesAgain) {
    Etc etc;
    Gate g(etc, {.refused_syscalls = {{SYS_clock_nanosleep, EPERM}, {SYS_ppoll, 0}}, .traced = true});
    int polls = 0;
    ASSERT_TRUE(run_to_syscall(g.pid(), [&](const __ptrace_syscall_info& call) {
        if (call.entry.nr == SYS_ppoll && ++polls == 4) kill(g.pid(), SIGCONT);  // delivered as it returns
        return polls > 0 && call.entry.nr == SYS_write;                          // the line that gives up
    })) << "no fallback to ppoll";
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, nullptr), 0);
    EXPECT_EQ(polls, 12);
    const auto status = g.wait(2s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
    EXPECT_TRUE(is_log(g.read_lines(2), {wait_message,
                                         "cannot sleep: clock_nanosleep failed: Operation not permitted; "
                                         "ppoll failed: returned before the deadline"}));
}

// In the fallback, many stops and continues within one interval are not
// early wakes of a faulty sleep: no "cannot sleep", and the next check
// still comes at the interval's end.
TEST(Pause, ManyStopsInTheFallbackAreNoFault) {
    Etc etc;
    Gate g(etc, {.refused_syscalls = {{SYS_clock_nanosleep, EPERM}}});
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    const auto first = Clock::now();
    ASSERT_TRUE(g.wait_until_in(SYS_ppoll));
    ASSERT_TRUE(g.stop_and_continue(12));
    EXPECT_TRUE(is_log(g.read_for(500ms), {wait_message})) << "a stop counted as a faulty sleep";
    EXPECT_TRUE(is_log(g.read_lines(2, 11s), {wait_message, wait_message}));
    EXPECT_GT(Clock::now() - first, 9800ms);
    EXPECT_TRUE(g.alive());
}

// A clock that answers at the pause's start and stops answering during it
// (refused from then on, where there is no vDSO): the pause takes the
// sleep's word, as where the clock never answered; the next check comes
// one interval later, and okaygate neither gives up nor sleeps the interval
// twice.
TEST(Pause, AClockThatStopsAnsweringDuringThePauseIsTakenAsNone) {
    if (!registers_known()) GTEST_SKIP() << "no register layout written for this machine's architecture";
    Etc etc;
    Gate g(etc, {.tz = "UTC0", .traced = true});
    const pid_t pid = g.pid();
    ASSERT_TRUE(stop_at_exec_without_vdso(pid));
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
    int writes = 0, signal_to_pass = 0;
    bool asleep = false, refused = false, failing_read = false;
    Clock::time_point first_write{}, second_write{};
    for (int stops = 0; writes < 2 && stops < 100000; ++stops) {
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, nullptr, signal_to_pass), 0);
        signal_to_pass = 0;
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << describe({status});
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal_to_pass = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info call{};
        ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call), 0);
        if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
            if (call.entry.nr == SYS_clock_nanosleep) asleep = true;
            failing_read = asleep && call.entry.nr == SYS_clock_gettime && call.entry.args[0] == CLOCK_MONOTONIC;
            if (call.entry.nr == SYS_write && call.entry.args[0] == STDERR_FILENO)
                (++writes == 1 ? first_write : second_write) = Clock::now();
        } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && failing_read) {
            ASSERT_TRUE(set_return_value(pid, -EPERM));
            refused = true;
            failing_read = false;
        }
    }
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0);
    EXPECT_TRUE(refused) << "the pause never read the clock after its sleep";
    EXPECT_TRUE(is_log(g.read_lines(2), {wait_message, wait_message}));
    EXPECT_GT(second_write - first_write, 9500ms);
    EXPECT_LT(second_write - first_write, 15s) << "the interval was slept twice";
    EXPECT_TRUE(g.alive());
}
