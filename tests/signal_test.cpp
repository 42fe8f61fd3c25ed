// What each signal does, in both phases, as PID 1, and whatever the
// dispositions and mask that the process inherits.
#include "fuse.hpp"
#include "gate.hpp"
#include "okaygate.hpp"
#include "trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>

#include <elf.h>
#include <unistd.h>

using namespace gate;
namespace fs = std::filesystem;

namespace {

enum class Effect { ends, report, none, stops };
enum class Phase { wait, run };

struct SignalCase {
    int signo;
    Effect effect;
    std::string_view title = {};  // first line of the report
    Phase phase = Phase::wait;
};

std::string signal_name(int signo) {
    const char* abbrev = sigabbrev_np(signo);
    return abbrev != nullptr ? std::string(abbrev) : "SIG" + std::to_string(signo);
}

// Starts a gate in the given phase and waits until it sleeps there.
std::vector<std::string_view> bring_to(Phase phase, const Etc& etc) {
    if (phase == Phase::run) {
        etc.create_marker();
        return {first_announcement, second_announcement};
    }
    return {wait_message};
}

// Sends the signal to a sleeping gate and checks its effect from outside.
void expect_effect(Gate& g, const SignalCase& c, const std::vector<std::string_view>& log) {
    ASSERT_TRUE(is_log(g.read_lines(log.size()), log));
    ASSERT_TRUE(g.wait_until_asleep());
    const long switches = g.context_switches();
    const std::size_t logged = g.output().size();
    g.signal(c.signo);

    switch (c.effect) {
    case Effect::ends: {
        const auto status = g.wait();
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(status->signaled(c.signo)) << describe(*status);
        EXPECT_TRUE(is_log(g.read_lines(log.size() + 1, 200ms), log));
        break;
    }
    case Effect::report: {
        const auto status = g.wait();
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
        const std::string report = g.read_lines(log.size() + 3).substr(logged);
        EXPECT_TRUE(report.starts_with(std::string(c.title) + "\n")) << report;
        const std::string sender = "sent by pid " + std::to_string(getpid()) + " (uid 0)\n";
        const std::regex rest(c.phase == Phase::wait ? "in the wait phase, after 1 failed check, [01] s after start\n"
                                                     : "in the run phase, after 0 failed checks, [01] s after start\n");
        const auto lines = report.find('\n') + 1;
        EXPECT_EQ(report.substr(lines, sender.size()), sender) << report;
        EXPECT_TRUE(std::regex_match(report.substr(std::min(report.size(), lines + sender.size())), rest)) << report;
        break;
    }
    case Effect::none: {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(g.alive());
        // Under qemu-user the emulator's own signal handler wakes on every
        // signal, whatever the guest does with it: not a wake-up of ours.
        if (emulator().empty()) {
            EXPECT_EQ(g.context_switches(), switches) << "the signal woke the process";
        }
        // Still the same gate: SIGTERM ends it, and nothing else was written.
        g.signal(SIGTERM);
        const auto status = g.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->signaled(SIGTERM)) << describe(*status);
        EXPECT_TRUE(is_log(g.read_lines(log.size() + 1, 200ms), log));
        break;
    }
    case Effect::stops: {
        auto status = g.wait(5s, true);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->stopped(c.signo)) << describe(*status);
        g.signal(SIGCONT);
        status = g.wait(5s, true);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFCONTINUED(status->raw)) << describe(*status);
        ASSERT_TRUE(g.wait_until_asleep());
        g.signal(SIGTERM);
        status = g.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->signaled(SIGTERM)) << describe(*status);
        break;
    }
    }
}

std::vector<SignalCase> signal_table() {
    std::vector<SignalCase> rows{
        {SIGHUP, Effect::ends},
        {SIGINT, Effect::ends},
        {SIGTERM, Effect::ends},
        {SIGKILL, Effect::ends},
        {SIGQUIT, Effect::report, "SIGQUIT: quit"},
        {SIGABRT, Effect::report, "SIGABRT: abort"},
        {SIGILL, Effect::report, "SIGILL: illegal instruction"},
        {SIGTRAP, Effect::report, "SIGTRAP: trace trap"},
        {SIGBUS, Effect::report, "SIGBUS: bus error"},
        {SIGFPE, Effect::report, "SIGFPE: floating-point exception"},
        {SIGSEGV, Effect::report, "SIGSEGV: segmentation violation"},
        {SIGSTKFLT, Effect::report, "SIGSTKFLT: stack fault"},
        {SIGSYS, Effect::report, "SIGSYS: bad system call"},
        {SIGTSTP, Effect::stops},
        {SIGTTIN, Effect::stops},
        {SIGTTOU, Effect::stops},
        {SIGSTOP, Effect::stops},
    };
    for (const int signo : signals_without_effect()) rows.push_back({signo, Effect::none});

    std::vector<SignalCase> cases;
    for (const Phase phase : {Phase::wait, Phase::run})
        for (SignalCase row : rows) {
            row.phase = phase;
            cases.push_back(row);
        }
    return cases;
}

std::string case_name(const SignalCase& c) { return (c.phase == Phase::wait ? "wait_" : "run_") + signal_name(c.signo); }

// The rows of okaygate's own table (okaygate.hpp) that end the process or
// make a report and that only a sender raises, in both phases, each with
// the effect that the hand-written table above expects of its signal. The
// runs on every architecture and as PID 1 take their signals from here, so
// that a row that comes to end the process is run there too.
std::vector<SignalCase> ending_rows_of_the_program() {
    using okaygate::Action;
    std::vector<SignalCase> cases;
    const std::vector<SignalCase> expected = signal_table();
    for (const Phase phase : {Phase::wait, Phase::run})
        for (const okaygate::SignalRule& rule : okaygate::signal_table) {
            if (rule.action == Action::ignore || rule.action == Action::keep || rule.raised != okaygate::RaisedBy::senders_only)
                continue;
            const auto oracle =
                std::find_if(expected.begin(), expected.end(), [&](const SignalCase& c) { return c.signo == rule.signo; });
            // (A signal that the table above leaves out has no effect that
            // a case could expect: it fails as "none" does.)
            cases.push_back(oracle != expected.end() ? *oracle : SignalCase{rule.signo, Effect::none});
            cases.back().phase = phase;
        }
    return cases;
}

// MIPS has no SIGSTKFLT, and okaygate no row for it there (qemu-user, with
// no MIPS signal to give it as, ends the emulated program by it).
bool missing_where_it_runs(int signo) { return signo == SIGSTKFLT && emulator().find("mips") != std::string::npos; }

void PrintTo(const SignalCase& c, std::ostream* out) { *out << case_name(c); }

}  // namespace

class SignalTable : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTable, Effect) {
    const SignalCase& c = GetParam();
    if (missing_where_it_runs(c.signo)) GTEST_SKIP() << "this architecture has no " << signal_name(c.signo);
    Etc etc;
    const auto log = bring_to(c.phase, etc);
    Gate g(etc);
    expect_effect(g, c, log);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTable, ::testing::ValuesIn(signal_table()),
                         [](const auto& info) { return case_name(info.param); });

// The ending rows, under qemu-user on every other architecture (the
// emulated run; this machine's own runs them above, as Signals/*).
INSTANTIATE_TEST_SUITE_P(Emulated, SignalTable, ::testing::ValuesIn(ending_rows_of_the_program()),
                         [](const auto& info) { return case_name(info.param); });

// As the first process of a PID namespace the kernel drops a signal whose
// action is the default; the ending signals must end it all the same.
class FirstProcess : public ::testing::TestWithParam<SignalCase> {};

TEST_P(FirstProcess, EndingSignalExitsWithStatusTwo) {
    const SignalCase& c = GetParam();
    if (missing_where_it_runs(c.signo)) GTEST_SKIP() << "this architecture has no " << signal_name(c.signo);
    Etc etc;
    const auto log = bring_to(c.phase, etc);
    Gate g(etc, {.pid_namespace = true});
    ASSERT_TRUE(is_log(g.read_lines(log.size()), log));
    ASSERT_TRUE(g.wait_until_asleep());

    const auto sent = Clock::now();
    g.signal(c.signo);
    const auto status = g.wait(2s);
    ASSERT_TRUE(status) << "still running as PID 1";
    EXPECT_LT(Clock::now() - sent, 1s);
    if (c.effect == Effect::report) {
        const std::string& output = g.read_lines(log.size() + 3);
        EXPECT_NE(
            output.find(std::string(c.title) + "\nsender unknown: outside this PID namespace, or not recorded by the kernel\n"),
            std::string::npos)
            << output;
    } else {
        EXPECT_TRUE(is_log(g.read_lines(log.size() + 1, 200ms), log));
    }
    EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
}

INSTANTIATE_TEST_SUITE_P(Pid1, FirstProcess, ::testing::ValuesIn(ending_rows_of_the_program()),
                         [](const auto& info) { return case_name(info.param); });

// Dispositions and a mask inherited at start.
struct Inherited {
    const char* name;
    std::vector<int> ignored;
    bool all_blocked;
    SignalCase signal;
};
void PrintTo(const Inherited& c, std::ostream* out) { *out << c.name; }

class InheritedSignals : public ::testing::TestWithParam<Inherited> {};

TEST_P(InheritedSignals, Effect) {
    const Inherited& c = GetParam();
    Etc etc;
    const auto log = bring_to(Phase::run, etc);
    Gate g(etc, {.ignored_signals = c.ignored, .all_signals_blocked = c.all_blocked});
    SignalCase sent = c.signal;
    sent.phase = Phase::run;
    expect_effect(g, sent, log);
}

INSTANTIATE_TEST_SUITE_P(
    AtStart, InheritedSignals,
    ::testing::Values(
        Inherited{"ignored_hup_stays_ignored", {SIGHUP}, false, {SIGHUP, Effect::none}},
        Inherited{"ignored_int_stays_ignored", {SIGINT}, false, {SIGINT, Effect::none}},
        Inherited{"ignored_hup_leaves_int_alone", {SIGHUP}, false, {SIGINT, Effect::ends}},
        Inherited{"ignored_term_still_ends", {SIGTERM}, false, {SIGTERM, Effect::ends}},
        Inherited{"ignored_quit_still_reports", {SIGQUIT}, false, {SIGQUIT, Effect::report, "SIGQUIT: quit"}},
        Inherited{"ignored_segv_still_reports", {SIGSEGV}, false, {SIGSEGV, Effect::report, "SIGSEGV: segmentation violation"}},
        Inherited{"blocked_term_ends", {}, true, {SIGTERM, Effect::ends}},
        Inherited{"blocked_int_ends", {}, true, {SIGINT, Effect::ends}},
        Inherited{"blocked_hup_ends", {}, true, {SIGHUP, Effect::ends}},
        Inherited{"blocked_quit_reports", {}, true, {SIGQUIT, Effect::report, "SIGQUIT: quit"}},
        Inherited{"blocked_abrt_reports", {}, true, {SIGABRT, Effect::report, "SIGABRT: abort"}},
        Inherited{"blocked_usr1_has_no_effect", {}, true, {SIGUSR1, Effect::none}},
        Inherited{"blocked_tstp_stops", {}, true, {SIGTSTP, Effect::stops}},
        Inherited{"blocked_ttin_stops", {}, true, {SIGTTIN, Effect::stops}},
        Inherited{"blocked_ttou_stops", {}, true, {SIGTTOU, Effect::stops}},
        Inherited{"ignored_tstp_stays_ignored", {SIGTSTP}, false, {SIGTSTP, Effect::none}},
        Inherited{"ignored_ttou_stays_ignored", {SIGTTOU}, false, {SIGTTOU, Effect::none}},
        Inherited{"blocked_realtime_has_no_effect", {}, true, {40, Effect::none}}),
    [](const auto& info) { return std::string(info.param.name); });

// Blocked signals would pile up against the user's limit of pending
// signals: the mask is lifted for every signal of the table, those that the
// C library keeps for itself included.
TEST(InheritedMask, IsLiftedForEverySignal) {
    for (const bool marker : {false, true})
        for (const auto& ignored : {std::vector<int>{}, std::vector<int>{SIGHUP, SIGINT}}) {
            Etc etc;
            if (marker) etc.create_marker();
            Gate g(etc, {.ignored_signals = ignored, .all_signals_blocked = true});
            ASSERT_TRUE(g.wait_until_asleep());
            EXPECT_EQ(g.status_field("SigBlk"), "0000000000000000")
                << (marker ? "run phase" : "wait phase") << (ignored.empty() ? "" : ", SIGHUP and SIGINT ignored");
        }
}

// A report that cannot be written (a standard error that nobody reads) must
// not keep the ending signals from ending the process.
struct StalledReport {
    const char* name;
    int ending_signal;
    bool pid_namespace;
};
void PrintTo(const StalledReport& c, std::ostream* out) { *out << c.name; }

class StalledReports : public ::testing::TestWithParam<StalledReport> {};

TEST_P(StalledReports, EndingSignalStillEnds) {
    const StalledReport& c = GetParam();
    Etc etc;
    etc.create_marker();
    Gate g(etc, {.pid_namespace = c.pid_namespace, .stderr_kind = Stderr::stallable});
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    ASSERT_TRUE(g.wait_until_asleep());
    g.stall_stderr();
    g.signal(SIGQUIT);
    ASSERT_TRUE(g.wait_until_in(SYS_write)) << "the report did not block";
    ASSERT_TRUE(g.alive());

    g.signal(c.ending_signal);
    const auto status = g.wait(2s);
    ASSERT_TRUE(status) << "still blocked in the report";
    if (c.pid_namespace) {
        EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
    } else {
        EXPECT_TRUE(status->signaled(c.ending_signal)) << describe(*status);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StalledReports,
                         ::testing::Values(StalledReport{"term", SIGTERM, false}, StalledReport{"int", SIGINT, false},
                                           StalledReport{"hup", SIGHUP, false}, StalledReport{"term_as_pid_1", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

std::string children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Leaves an orphan in the PID namespace whose first process is `init`: a
// helper joins the namespace, and the process it forks there forks the
// orphan and exits at once, so the orphan is handed to `init`.
void leave_orphan(pid_t init, Millis lifetime) {
    const int ns = open(("/proc/" + std::to_string(init) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    const pid_t helper = fork();
    if (helper == 0) {
        if (setns(ns, CLONE_NEWPID) != 0) _exit(1);
        const pid_t parent = fork();
        if (parent == 0) {
            if (fork() == 0) {
                const timespec span{0, std::chrono::duration_cast<std::chrono::nanoseconds>(lifetime).count()};
                nanosleep(&span, nullptr);
                _exit(0);
            }
            _exit(0);
        }
        int status = 0;
        waitpid(parent, &status, 0);
        _exit(parent > 0 ? 0 : 1);
    }
    close(ns);
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not join the PID namespace";
}

}  // namespace

TEST(Pid1, AdoptedOrphanIsReapedWithoutWakingOrOutput) {
    Etc etc;
    const auto log = bring_to(Phase::run, etc);
    Gate g(etc, {.pid_namespace = true});
    ASSERT_TRUE(is_log(g.read_lines(log.size()), log));
    ASSERT_TRUE(g.wait_until_asleep());
    const long switches = g.context_switches();

    leave_orphan(g.pid(), 500ms);
    EXPECT_NE(children_of(g.pid()), "") << "the orphan was not handed to okaygate";

    std::string children = "?";
    for (auto deadline = Clock::now() + 5s; !children.empty() && Clock::now() < deadline; std::this_thread::sleep_for(20ms))
        children = children_of(g.pid());
    EXPECT_EQ(children, "") << "the orphan stayed a zombie";

    EXPECT_TRUE(g.alive());
    EXPECT_EQ(g.context_switches(), switches);
    EXPECT_TRUE(is_log(g.read_for(100ms), log));
}

// A zombie made by clone() with no exit signal (as threads libraries and
// some runtimes make them) is reaped at start too.
TEST(Pid1, ZombieClonedWithoutExitSignalIsReaped) {
    Etc etc;
    Gate g(etc, {.pid_namespace = true, .children = ChildAtStart::cloned_without_exit_signal});
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    ASSERT_TRUE(g.wait_until_asleep());
    EXPECT_EQ(children_of(g.pid()), "") << "the zombie stayed";
}

// A child that had exited before okaygate started is reaped at once; one
// still running is not waited for: the first check comes at once.
TEST(Pid1, ZombiesFromBeforeTheStartAreReapedWithoutWaitingForRunningChildren) {
    Etc etc;
    Gate g(etc, {.pid_namespace = true, .children = ChildAtStart::running_and_exited});
    ASSERT_TRUE(is_log(g.read_lines(1, 1s), {wait_message})) << "okaygate waited for a running child";
    ASSERT_TRUE(g.wait_until_asleep());
    const std::string children = children_of(g.pid());
    EXPECT_EQ(std::count(children.begin(), children.end(), ' '), 1) << "children: " << children;
    std::string states;
    for (std::istringstream ids(children); ids.good();) {
        std::string id;
        ids >> id;
        if (!id.empty()) {
            std::ifstream stat("/proc/" + id + "/stat");
            std::string pid, name, state;
            stat >> pid >> name >> state;
            states += state;
        }
    }
    // Alive (asleep, or running for a moment on a loaded machine), not a zombie.
    EXPECT_TRUE(states == "S" || states == "R") << states << ": the running child should be left alone, the zombie reaped";
}

// A child that exits right after the start's reap, before anything else
// is done (okaygate held there, traced), is not left a zombie: SIGCHLD is
// ignored by then, and the kernel reaps it as it exits.
TEST(Pid1, AChildThatExitsRightAfterTheStartsReapIsNoZombie) {
    if (!emulator().empty()) GTEST_SKIP() << "traced through qemu-user, the calls are the emulator's";
    Etc etc;
    Gate g(etc, {.pid_namespace = true, .children = ChildAtStart::running_and_exited, .traced = true});
    bool reaping = false;
    ASSERT_TRUE(run_to_syscall(g.pid(), [&](const __ptrace_syscall_info& call) {
        const bool wait = call.entry.nr == SYS_wait4 || call.entry.nr == SYS_waitid;
        reaping = reaping || wait;
        return reaping && !wait;
    })) << "no reap at the start";
    const std::string running = children_of(g.pid());
    ASSERT_EQ(std::count(running.begin(), running.end(), ' '), 1) << "children: " << running;
    const pid_t child = std::stoi(running);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    std::error_code gone;
    std::string state;
    for (auto deadline = Clock::now() + 5s;
         Clock::now() < deadline && state != "Z" && std::filesystem::exists("/proc/" + std::to_string(child), gone);
         std::this_thread::sleep_for(5ms)) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, name;
        stat >> pid >> name >> state;
    }
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    ASSERT_TRUE(g.wait_until_asleep());
    EXPECT_EQ(children_of(g.pid()), "") << "the child that exited after the reap stayed a zombie";
}

TEST(Signals, ZombieFromBeforeTheStartIsReapedOutsideAPidNamespaceToo) {
    Etc etc;
    etc.create_marker();
    Gate g(etc, {.children = ChildAtStart::exited});
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    ASSERT_TRUE(g.wait_until_asleep());
    EXPECT_EQ(children_of(g.pid()), "");
}

// Each fault signal as the kernel delivers a fault (its code and address
// set by a tracer at the signal's delivery, as the kernel would fill them
// in): the report names the signal and the faulting address.
struct FaultKind {
    const char* name;
    int signo;
    int code;
    std::uintptr_t address;
    std::string_view title;
};
void PrintTo(const FaultKind& c, std::ostream* out) { *out << c.name; }

class FaultKinds : public ::testing::TestWithParam<FaultKind> {};

TEST_P(FaultKinds, ReportNamesTheAddress) {
    const FaultKind& c = GetParam();
    Etc etc;
    const auto log = bring_to(Phase::run, etc);
    Gate g(etc);
    ASSERT_TRUE(is_log(g.read_lines(log.size()), log));
    ASSERT_TRUE(g.wait_until_asleep());
    const std::size_t logged = g.output().size();

    ASSERT_EQ(ptrace(PTRACE_SEIZE, g.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    g.signal(c.signo);
    int stop = 0;
    ASSERT_EQ(waitpid(g.pid(), &stop, 0), g.pid());
    ASSERT_TRUE(WIFSTOPPED(stop) && WSTOPSIG(stop) == c.signo) << "not stopped at the signal's delivery";
    siginfo_t info{};
    ASSERT_EQ(ptrace(PTRACE_GETSIGINFO, g.pid(), nullptr, &info), 0);
    info.si_code = c.code;
    info.si_addr = reinterpret_cast<void*>(c.address);
    ASSERT_EQ(ptrace(PTRACE_SETSIGINFO, g.pid(), nullptr, &info), 0);
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, c.signo), 0);

    const auto status = g.wait();
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
    std::ostringstream expected;
    expected << c.title << "\nfault at address 0x" << std::hex << c.address << std::dec << " (code " << c.code << ")\n";
    EXPECT_EQ(g.read_lines(log.size() + 3).substr(logged, expected.str().size()), expected.str()) << g.output();
}

INSTANTIATE_TEST_SUITE_P(
    Fault, FaultKinds,
    ::testing::Values(FaultKind{"breakpoint", SIGTRAP, TRAP_BRKPT, 0x401000, "SIGTRAP: trace trap"},
                      FaultKind{"bus_error", SIGBUS, BUS_ADRERR, 0x7f0000ab0000, "SIGBUS: bus error"},
                      FaultKind{"illegal_instruction", SIGILL, ILL_ILLOPC, 0x402abc, "SIGILL: illegal instruction"},
                      FaultKind{"division_by_zero", SIGFPE, FPE_INTDIV, 0x403def, "SIGFPE: floating-point exception"}),
    [](const auto& info) { return std::string(info.param.name); });

// A real fault where the stack cannot be used, as after a stack overflow:
// the report handler must still run, on its own stack. The test makes the
// sleeping process jump to an unmapped address with an unusable stack
// pointer.
TEST(Fault, FaultWithNoUsableStackIsStillReported) {
    Etc etc;
    const auto log = bring_to(Phase::run, etc);
    Gate g(etc);
    ASSERT_TRUE(is_log(g.read_lines(log.size()), log));
    ASSERT_TRUE(g.wait_until_asleep());
    const std::size_t logged = g.output().size();

    if (!registers_known()) GTEST_SKIP() << "no register layout written for this machine's architecture";
    ASSERT_EQ(ptrace(PTRACE_SEIZE, g.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, g.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    int stop = 0;
    ASSERT_EQ(waitpid(g.pid(), &stop, 0), g.pid());
    ASSERT_TRUE(WIFSTOPPED(stop));
    // Nothing is mapped at either address.
    ASSERT_TRUE(redirect(g.pid(), 0x7ea51000, 64)) << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, nullptr), 0);

    const auto status = g.wait();
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
    const std::string report = g.read_lines(log.size() + 3).substr(logged);
    EXPECT_TRUE(report.starts_with("SIGSEGV: segmentation violation\nfault at address 0x7ea51000 (code 1)\nin the run phase"))
        << report;
}

// A failure to set up the signal table ends the process before the first
// check, with one log line naming the call: never a gate that runs with
// part of its table missing. Signal 33 is one that the C library keeps for
// itself (glibc refuses it to sigaction(), musl 32 to 34): it is set through
// the kernel directly, and that call's failure is caught too.
struct SetupFailure {
    const char* name;
    RefusedSyscall refused;
    std::string_view message;
};
void PrintTo(const SetupFailure& c, std::ostream* out) { *out << c.name; }

class SignalSetup : public ::testing::TestWithParam<SetupFailure> {};

TEST_P(SignalSetup, FailureEndsBeforeTheFirstCheckWithOneLine) {
    const SetupFailure& c = GetParam();
    Etc etc;
    etc.create_marker();
    // The zone, a named pipe, must not block even this line.
    ASSERT_EQ(mkfifo((etc.dir() / "zone-pipe").c_str(), 0644), 0);
    Gate g(etc, {.tz = "/etc/zone-pipe", .refused_syscalls = {c.refused}});
    const auto status = g.wait(2s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
    EXPECT_TRUE(is_log(g.read_for(100ms), {c.message}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalSetup,
                         ::testing::Values(SetupFailure{"sigaltstack",
                                                        {SYS_sigaltstack, EPERM},
                                                        "cannot set up signals: sigaltstack failed: Operation not permitted"},
                                           SetupFailure{"sigaction_of_usr1",
                                                        {SYS_rt_sigaction, EPERM, SIGUSR1},
                                                        "cannot set up signals: sigaction(10) failed: Operation not permitted"},
                                           SetupFailure{"sigaction_of_term",
                                                        {SYS_rt_sigaction, EINVAL, SIGTERM},
                                                        "cannot set up signals: sigaction(15) failed: Invalid argument"},
                                           SetupFailure{
                                               "kernel_call_for_reserved_33",
                                               {SYS_rt_sigaction, EPERM, 33},
                                               "cannot set up signals: rt_sigaction(33) failed: Operation not permitted"},
                                           SetupFailure{"sigaction_of_realtime_40",
                                                        {SYS_rt_sigaction, EPERM, 40},
                                                        "cannot set up signals: sigaction(40) failed: Operation not permitted"},
                                           SetupFailure{"unblocking",
                                                        {SYS_rt_sigprocmask, EPERM},
                                                        "cannot set up signals: rt_sigprocmask failed: Operation not permitted"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The report's second line says only what the kernel vouches for: the
// sender's pid and uid where it recorded them, a sender outside the PID
// namespace only where the uid shows it, and for a queued signal, whose
// pid and uid the sender wrote itself, nothing of them.
enum class Send { kill_as_nobody, tgkill_as_nobody, queue_with_no_room, queue_forged };

struct Sender {
    const char* name;
    bool runs_as_nobody;
    bool pid_namespace;
    Send how;
    std::string line;  // "%d": the sending child's pid
};
void PrintTo(const Sender& c, std::ostream* out) { *out << c.name; }

class ReportedSender : public ::testing::TestWithParam<Sender> {};

TEST_P(ReportedSender, SecondLineSaysOnlyWhatIsKnown) {
    const Sender& c = GetParam();
    Etc etc;
    etc.create_marker();
    Gate g(etc, {.pid_namespace = c.pid_namespace, .uid = c.runs_as_nobody ? unprivileged : 0});
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    ASSERT_TRUE(g.wait_until_asleep());
    const std::size_t logged = g.output().size();
    if (c.how == Send::queue_with_no_room) {
        const rlimit none{0, 0};
        ASSERT_EQ(prlimit(g.pid(), RLIMIT_SIGPENDING, &none, nullptr), 0) << std::strerror(errno);
    }

    const pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
        bool sent = false;
        switch (c.how) {
        case Send::kill_as_nobody:
            sent = setgid(unprivileged) == 0 && setuid(unprivileged) == 0 && kill(g.pid(), SIGQUIT) == 0;
            break;
        case Send::tgkill_as_nobody:
            sent = setgid(unprivileged) == 0 && setuid(unprivileged) == 0 && syscall(SYS_tgkill, g.pid(), g.pid(), SIGQUIT) == 0;
            break;
        case Send::queue_with_no_room: sent = sigqueue(g.pid(), SIGQUIT, sigval{42}) == 0; break;
        case Send::queue_forged: {
            siginfo_t info{};
            info.si_signo = SIGQUIT;
            info.si_code = SI_QUEUE;
            info.si_pid = 4242;
            info.si_uid = 4343;
            sent = syscall(SYS_rt_sigqueueinfo, g.pid(), SIGQUIT, &info) == 0;
            break;
        }
        }
        _exit(sent ? 0 : 1);
    }
    int sent = 0;
    ASSERT_EQ(waitpid(sender, &sent, 0), sender);
    ASSERT_TRUE(WIFEXITED(sent) && WEXITSTATUS(sent) == 0) << "could not send the signal";

    const auto status = g.wait();
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
    std::string line = c.line;
    if (const auto at = line.find("%d"); at != std::string::npos) line.replace(at, 2, std::to_string(sender));
    EXPECT_EQ(g.read_lines(5).substr(logged, 14 + line.size()), "SIGQUIT: quit\n" + line) << g.output();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ReportedSender,
    ::testing::Values(
        Sender{"killed_by_another_user", true, false, Send::kill_as_nobody, "sent by pid %d (uid 65534)\n"},
        Sender{"thread_killed_by_another_user", true, false, Send::tgkill_as_nobody, "sent by pid %d (uid 65534)\n"},
        Sender{"thread_killed_from_outside_the_pid_namespace", true, true, Send::tgkill_as_nobody,
               "sent from outside this PID namespace (uid 65534)\n"},
        Sender{"killed_from_outside_the_pid_namespace", true, true, Send::kill_as_nobody,
               "sent from outside this PID namespace (uid 65534)\n"},
        Sender{"queued_with_no_room_to_record_the_sender", false, false, Send::queue_with_no_room,
               "sender unknown: outside this PID namespace, or not recorded by the kernel\n"},
        Sender{"queued_with_a_forged_sender", false, false, Send::queue_forged, "sent from user space, unverified (code -1)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A system call trapped by a seccomp filter is reported by its number; and
// where the filter traps the report's own write, the process still exits
// with status 2 (not killed by SIGSYS, with a core dump).
TEST(SeccompTrap, TrappedSystemCallIsReportedByNumber) {
    Etc etc;
    Gate g(etc, {.refused_syscalls = {{SYS_clock_nanosleep, trapped}}});
    const auto status = g.wait();
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
    const std::string& output = g.read_lines(4);
    const std::string report =
        "SIGSYS: bad system call\nsystem call " + std::to_string(SYS_clock_nanosleep) + " refused (code 1)\n";
    ASSERT_TRUE(is_log(output.substr(0, 73), {wait_message}));
    EXPECT_EQ(output.substr(73, report.size()), report) << output;
    EXPECT_TRUE(std::regex_match(output.substr(std::min(output.size(), 73 + report.size())),
                                 std::regex("in the wait phase, after 1 failed check, [01] s after start\n")))
        << output;
}

TEST(SeccompTrap, TrappedWriteStillExitsWithStatusTwo) {
    for (const bool marker : {false, true}) {
        Etc etc;
        if (marker) etc.create_marker();
        Gate g(etc, {.refused_syscalls = {{SYS_write, trapped}}});
        const auto status = g.wait();
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(status->exited(failure_status)) << describe(*status) << (marker ? ", run phase" : ", wait phase");
        EXPECT_EQ(g.read_for(100ms), "");
    }
}

namespace {

// Whether the process waits in the kernel in an open (open or openat, as
// the C library makes it) and still does a moment later.
bool waits_in_an_open(const Gate& g) {
    const auto in_open = [&] {
        const std::string call = read_file("/proc/" + std::to_string(g.pid()) + "/syscall");
#ifdef SYS_open
        if (call.starts_with(std::to_string(SYS_open) + " ")) return true;
#endif
        return call.starts_with(std::to_string(SYS_openat) + " ");
    };
    for (auto deadline = Clock::now() + 5s; !in_open() && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    return in_open();
}

// A check that waits on a file system whose server has stopped answering:
// the marker is a link into a FUSE file system (fuse-overlayfs) whose
// server the test has stopped, so okaygate's first open waits in the kernel
// in a wait that only a fatal signal ends. A stop still ends it at once,
// with the status that the signal table gives, as PID 1 too; what is
// ignored at start stays ignored. Like every case against a stalled file
// system it runs beside no other test (tests/CMakeLists.txt).
struct StalledCase {
    const char* name;
    int signo;
    bool pid_namespace;
    Effect effect;  // ends (exit status 2 as PID 1), report, or none
    std::vector<int> ignored = {};
};
void PrintTo(const StalledCase& c, std::ostream* out) { *out << c.name; }

}  // namespace

class StalledCheck : public ::testing::TestWithParam<StalledCase> {};

TEST_P(StalledCheck, AStopEndsItAtOnce) {
    const StalledCase& c = GetParam();
    StallingFs stalling([](const fs::path& lower) { fs::create_directories(lower / "dir"); });
    ASSERT_TRUE(stalling.mounted()) << "fuse-overlayfs did not mount: ./setup.sh --test";
    ASSERT_TRUE(stalling.stall());
    Etc etc;
    fs::create_symlink(stalling.root() / "dir/i_am_okay", etc.marker());
    Gate g(etc, {.pid_namespace = c.pid_namespace, .ignored_signals = c.ignored});
    const EndFirst<StallingFs> end_first{stalling};
    ASSERT_TRUE(waits_in_an_open(g)) << "the check does not wait on the file system";
    EXPECT_EQ(g.read_for(0ms), "");

    const auto sent = Clock::now();
    g.signal(c.signo);
    if (c.effect == Effect::none) {
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(g.alive()) << "it ended, though ignored at start";
        g.signal(SIGTERM);
    }
    const auto status = g.wait(2s);
    ASSERT_TRUE(status) << "the stop did not end the check's wait";
    EXPECT_LT(Clock::now() - sent, c.effect == Effect::none ? 1300ms : 1s);
    const int ending = c.effect == Effect::none ? SIGTERM : c.signo;
    if (c.pid_namespace || c.effect == Effect::report) {
        EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
    } else {
        EXPECT_TRUE(status->signaled(ending)) << describe(*status);
    }
    const std::string& output = c.effect == Effect::report ? g.read_lines(3) : g.read_for(200ms);
    if (c.effect == Effect::report) {
        EXPECT_TRUE(output.starts_with("SIGQUIT: quit\n")) << output;
        EXPECT_NE(output.find("in the wait phase, after 0 failed checks"), std::string::npos) << output;
    } else {
        EXPECT_EQ(output, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StalledCheck,
    ::testing::Values(StalledCase{"term", SIGTERM, false, Effect::ends}, StalledCase{"int", SIGINT, false, Effect::ends},
                      StalledCase{"hup", SIGHUP, false, Effect::ends},
                      StalledCase{"term_ignored_at_start", SIGTERM, false, Effect::ends, {SIGTERM}},
                      StalledCase{"ignored_hup_stays_ignored", SIGHUP, false, Effect::none, {SIGHUP}},
                      StalledCase{"term_as_pid_1", SIGTERM, true, Effect::ends},
                      StalledCase{"hup_as_pid_1", SIGHUP, true, Effect::ends},
                      StalledCase{"quit_as_pid_1", SIGQUIT, true, Effect::report},
                      StalledCase{"ignored_int_stays_ignored_as_pid_1", SIGINT, true, Effect::none, {SIGINT}}),
    [](const auto& info) { return std::string(info.param.name); });

// As PID 1 a thread of okaygate's own takes the stops while the gate
// waits; from the run phase on, okaygate is one thread in one sleep again.
TEST(Pid1, TheIdleIsOneThread) {
    Etc etc;
    Gate g(etc, {.pid_namespace = true});
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    ASSERT_TRUE(g.wait_until_asleep());
    const auto threads = [&] {
        return std::distance(fs::directory_iterator("/proc/" + std::to_string(g.pid()) + "/task"), fs::directory_iterator{});
    };
    EXPECT_EQ(threads(), 2);
    etc.create_marker();
    ASSERT_TRUE(is_log(g.read_lines(3, 12s), {wait_message, first_announcement, second_announcement}));
    ASSERT_TRUE(g.wait_until_asleep());
    EXPECT_EQ(threads(), 1);
    const long switches = g.context_switches();
    EXPECT_TRUE(is_log(g.read_for(200ms), {wait_message, first_announcement, second_announcement}));
    EXPECT_EQ(g.context_switches(), switches);
}
