// okaygate-ready, run from outside against a running okaygate: its answer
// and exit status in every case that a probe must get right.
#include "ready.hpp"
#include "gate.hpp"
#include "trace.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

using namespace gate;

// What it answers at the moments that matter, and never "passed" for a
// descriptor that okaygate inherited or before its check succeeded.
struct Moment {
    const char* name;
    enum { waiting, marker_at_start, symlink_marker, marker_gone_after_gate, inherited_descriptor } when;
    int status;
};
void PrintTo(const Moment& c, std::ostream* out) { *out << c.name; }

class ReadyAnswers : public ::testing::TestWithParam<Moment> {};

TEST_P(ReadyAnswers, ExitStatusTellsTheGate) {
    const Moment& c = GetParam();
    Etc etc;
    Options options;
    switch (c.when) {
    case Moment::waiting: break;
    case Moment::marker_at_start:
    case Moment::marker_gone_after_gate: etc.create_marker(); break;
    case Moment::symlink_marker:
        std::ofstream(etc.dir() / "real-marker") << "";
        std::filesystem::create_symlink(etc.dir() / "real-marker", etc.marker());
        break;
    case Moment::inherited_descriptor:
        std::ofstream(etc.dir() / "inherited") << "";
        options.inherited_descriptor = etc.dir() / "inherited";
        break;
    }
    Gate g(etc, options);
    ASSERT_TRUE(g.wait_until_asleep());
    if (c.when == Moment::marker_gone_after_gate) std::filesystem::remove(etc.marker());
    if (c.when == Moment::symlink_marker) std::filesystem::remove(etc.dir() / "real-marker");
    const Answer answer = ask_about(g);
    EXPECT_EQ(answer.status, c.status) << answer.error;
    // "passed" quietly; "waiting" with why.
    EXPECT_EQ(answer.error,
              c.status == passed ? "" : line("pid " + std::to_string(g.pid()) + " is waiting: /etc/i_am_okay is missing"));
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyAnswers,
                         ::testing::Values(Moment{"still_waiting", Moment::waiting, waiting},
                                           Moment{"marker_at_start", Moment::marker_at_start, passed},
                                           Moment{"marker_a_symbolic_link_since_removed", Moment::symlink_marker, passed},
                                           Moment{"marker_removed_after_the_gate", Moment::marker_gone_after_gate, passed},
                                           Moment{"inherited_descriptor_while_waiting", Moment::inherited_descriptor, waiting}),
                         [](const auto& info) { return std::string(info.param.name); });

// A named pipe at the marker: the check blocks in open() until a writer
// comes; until it has succeeded the answer is "waiting".
TEST(Ready, NeverPassedBeforeTheCheckSucceeded) {
    Etc etc;
    ASSERT_EQ(mkfifo(etc.marker().c_str(), 0644), 0);
    Gate g(etc, {.inherited_descriptor = etc.dir()});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ask_about(g).status, waiting) << "blocked in the check";
    const int writer = open(etc.marker().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    EXPECT_EQ(ask_about(g).status, passed);
    close(writer);
}

// --wait: "passed" within a second of the announcements; the timeout; the
// process ending while it waits.
TEST(Ready, WaitReturnsOnceTheGateHasPassed) {
    Etc etc;
    Gate g(etc);
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    std::optional<Answer> answer;
    std::chrono::steady_clock::time_point answered;
    std::thread waiter([&] {
        answer = ask_about(g, {"--wait", "--timeout", "30"});
        answered = Clock::now();
    });
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(answer) << "answered before the gate passed";
    etc.create_marker();
    const std::string& output = g.read_lines(3, 12s);
    const auto announced = Clock::now();
    waiter.join();
    ASSERT_TRUE(is_log(output, {wait_message, first_announcement, second_announcement}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, passed) << answer->error;
    EXPECT_LT(answered - announced, 1s);
}

TEST(Ready, WaitTimesOutAndNoticesTheEnd) {
    Etc etc;
    Gate g(etc);
    ASSERT_TRUE(g.wait_until_asleep());
    const auto asked = Clock::now();
    EXPECT_EQ(ask_about(g, {"--wait", "--timeout", "1"}).status, waiting);
    EXPECT_GE(Clock::now() - asked, 1s);
    EXPECT_LT(Clock::now() - asked, 2s);

    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        g.signal(SIGTERM);
    });
    const Answer ended = ask_about(g, {"--wait"});
    stopper.join();
    EXPECT_EQ(ended.status, cannot_tell);
    EXPECT_NE(ended.error.find("has ended"), std::string::npos) << ended.error;
}

// It cannot tell, and says why in one line, whatever bytes an argument
// holds: never exit status 2. A program that --notify cannot run: its
// line, and the shell's status for it.
struct Unknowable {
    const char* name;
    std::vector<std::string> arguments;
    std::string says;
    int status = cannot_tell;
};
void PrintTo(const Unknowable& c, std::ostream* out) { *out << c.name; }

class ReadyCannotTell : public ::testing::TestWithParam<Unknowable> {};

TEST_P(ReadyCannotTell, SaysWhyInOneLine) {
    const Unknowable& c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    for (std::string& a : arguments)
        if (a == "SELF") a = std::to_string(getpid());
    const Answer answer = ask({arguments});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(std::count(answer.error.begin(), answer.error.end(), '\n'), 1) << answer.error;
    EXPECT_NE(answer.error.find(c.says), std::string::npos) << answer.error;
}

INSTANTIATE_TEST_SUITE_P(
    Ready, ReadyCannotTell,
    ::testing::Values(
        Unknowable{"not_okaygate", {"--pid", "SELF"}, "is not okaygate"},
        Unknowable{"no_such_process", {"--pid", "4194000"}, "no such process"},
        Unknowable{"unknown_option", {"--bogus"}, "unknown argument: --bogus; usage: "},
        Unknowable{"pid_not_a_number", {"--pid", "one"}, "--pid takes a process id"},
        Unknowable{"pid_zero", {"--pid", "0"}, "--pid takes a process id"},
        Unknowable{"pid_negative", {"--pid", "-1"}, "--pid takes a process id"},
        Unknowable{"pid_largest", {"--pid", "1073741823"}, "no such process: pid 1073741823\n"},
        Unknowable{"pid_beyond_any", {"--pid", "1073741824"}, "--pid takes a process id"},
        Unknowable{"pid_with_trailing_text", {"--pid", "1x"}, "--pid takes a process id"},
        Unknowable{"pid_missing", {"--pid"}, "--pid takes a process id"},
        Unknowable{"timeout_not_a_number", {"--wait", "--timeout", "soon"}, "--timeout takes whole seconds"},
        Unknowable{"timeout_without_wait", {"--timeout", "5"}, "--timeout goes with --wait"},
        // Past the 64-bit range, signed and unsigned: refused, never wrapped.
        Unknowable{
            "timeout_past_signed_64_bits", {"--wait", "--timeout", "9223372036854775808"}, "--timeout takes whole seconds"},
        Unknowable{"timeout_past_64_bits", {"--wait", "--timeout", "18446744073709551617"}, "--timeout takes whole seconds"},
        Unknowable{"notify_without_a_program", {"--notify", "--"}, "--notify takes -- and the program to run"},
        Unknowable{
            "argument_with_a_line_feed_and_an_escape", {"--bo\ngus\x1b[2J"}, "unknown argument: --bo\\x0agus\\x1b[2J; usage: "},
        Unknowable{"program_that_cannot_be_run",
                   {"--notify", "--", "/etc/no\nsuch\x1b[2J"},
                   "okaygate-ready: cannot run /etc/no\\x0asuch\\x1b[2J: ",
                   127}),
    [](const auto& info) { return std::string(info.param.name); });

// --help and --version answer on standard output with status 0; the
// version is the project's, as in okaygate's note.
TEST(Ready, HelpAndVersion) {
    std::string command;
    for (const std::string& word : run_words(ready_path())) command += word + " ";
    const auto run = [&](const std::string& option) {
        std::string output;
        FILE* pipe = popen((command + option + " 2> /dev/null").c_str(), "r");
        if (pipe == nullptr) return std::pair{-1, output};
        std::array<char, 256> chunk{};
        for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) output.append(chunk.data(), n);
        const int status = pclose(pipe);
        return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    };
    const auto [version_status, version] = run("--version");
    EXPECT_EQ(version_status, passed);
    EXPECT_EQ(version, "okaygate-ready " VERSION "\n");
    const auto [help_status, help] = run("--help");
    EXPECT_EQ(help_status, passed);
    EXPECT_TRUE(help.starts_with("usage: okaygate-ready [--pid PID] [--wait [--timeout SECONDS]]")) << help;
    EXPECT_NE(help.find("exit status 0 passed, 1 still waiting, 3 cannot tell"), std::string::npos) << help;
}

// As the same unprivileged user, with no capability and no new privileges,
// it can tell; as another user, or where /proc hides the process, it says
// that the kernel denies the look.
TEST(Ready, RightsToLook) {
    Etc etc;
    etc.create_marker();
    Gate g(etc, {.uid = unprivileged});
    ASSERT_TRUE(g.wait_until_asleep());
    const std::vector<std::string> about{"--pid", std::to_string(g.pid())};

    Answer same = ask({about, unprivileged});
    EXPECT_EQ(same.status, passed) << same.error;
    Answer other = ask({about, unprivileged - 1});
    EXPECT_EQ(other.status, cannot_tell);
    EXPECT_NE(other.error.find("the kernel denies a look at the descriptors of pid"), std::string::npos) << other.error;
    Answer hidden = ask({about, unprivileged - 1, true});
    EXPECT_EQ(hidden.status, cannot_tell);
    EXPECT_NE(hidden.error.find("hidden by the kernel (hidepid)"), std::string::npos) << hidden.error;
}

// An init or a script in front of okaygate, as PID 1 of its PID namespace:
// the probe asked about PID 1 answers for the one okaygate below it, and
// names it. Each wrapper holds close-on-exec descriptors of its own
// (catatonit a signalfd, bash its script), which must not count; and each
// names okaygate among its arguments, which must not count either.

class ReadyBehindAnInit : public ::testing::TestWithParam<Init> {};

constexpr std::string_view entrypoint = "#!/bin/bash\n\"$@\"\nexit $?\n";

TEST_P(ReadyBehindAnInit, AnswersForTheOkaygateBelow) {
    const Init& c = GetParam();
    if (!std::filesystem::exists(c.wrapper.front())) GTEST_FAIL() << c.wrapper.front() << " is missing: ./setup.sh --test";
    Etc etc;
    std::ofstream(etc.dir() / "entrypoint.sh") << entrypoint;
    // A named pipe: the check blocks until the test opens it, so that the
    // gate passes at a moment the test chooses.
    ASSERT_EQ(mkfifo(etc.marker().c_str(), 0644), 0);
    Gate g(etc, {.pid_namespace = true, .wrapper = c.wrapper});
    const std::vector<pid_t> below = wait_for_children(g.pid(), 1);
    ASSERT_EQ(below.size(), 1u);
    std::this_thread::sleep_for(300ms);
    const std::string who = "pid " + std::to_string(below[0]) + " (okaygate below pid " + std::to_string(g.pid()) + ")";

    const Answer before = ask_about(g);
    EXPECT_EQ(before.status, waiting) << before.error;
    EXPECT_EQ(before.error, line(who + " is waiting: /etc/i_am_okay is a named pipe: okaygate's check waits until a "
                                       "process opens it for writing"));

    const int writer = open(etc.marker().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    const Answer after = ask_about(g);
    EXPECT_EQ(after.status, passed) << after.error;
    EXPECT_EQ(after.error, line(who + " has passed its gate"));
    EXPECT_EQ(ask_about(g, {"--wait", "--timeout", "1"}).status, passed);
    close(writer);
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyBehindAnInit, ::testing::ValuesIn(inits),
                         [](const auto& info) { return std::string(info.param.name); });

// Below something that is not okaygate: none, or several, is no answer.
TEST(Ready, NoneOrSeveralBelowIsNoAnswer) {
    Etc etc;
    Gate two(etc, run_by_script(etc, "\"$@\" & \"$@\" & wait\n"));
    const std::vector<pid_t> both = wait_for_children(two.pid(), 2);
    ASSERT_EQ(both.size(), 2u);
    const Answer several = ask_about(two);
    EXPECT_EQ(several.status, cannot_tell);
    EXPECT_EQ(several.error,
              line("cannot tell: pid " + std::to_string(two.pid()) + " is not okaygate, and several run below it: pids " +
                   std::to_string(both[0]) + ", " + std::to_string(both[1])));

    // okaygate's path is among the arguments, but nothing runs it.
    Gate none(etc, {.pid_namespace = true, .wrapper = {"/bin/bash", "-c", "sleep 60; :"}});
    ASSERT_EQ(wait_for_children(none.pid(), 1).size(), 1u);
    const Answer nothing = ask_about(none);
    EXPECT_EQ(nothing.status, cannot_tell);
    EXPECT_EQ(nothing.error, line("cannot tell: pid " + std::to_string(none.pid()) + " is not okaygate, and none runs below it"));
}

// A look that the kernel refuses is never taken for an answer: descriptors
// beyond the probe's limit, or a root probe without CAP_SYS_PTRACE (as in
// Docker) looking at a root okaygate, which holds more capabilities.
TEST(Ready, RefusedLooksAreNoAnswer) {
    Etc etc;
    etc.create_marker();
    Gate g(etc);
    ASSERT_TRUE(g.wait_until_asleep());
    const std::vector<std::string> about{"--pid", std::to_string(g.pid())};

    // One free for the child that looks (the pipe to its answer takes one).
    const Answer few_files = ask({.arguments = about, .open_files = 5});
    EXPECT_EQ(few_files.status, cannot_tell) << few_files.error;
    EXPECT_TRUE(few_files.error.starts_with("okaygate-ready: cannot tell: cannot read the flags of descriptor 0 of pid " +
                                            std::to_string(g.pid()) + ": "))
        << few_files.error;

    const Answer no_ptrace = ask({.arguments = about, .no_ptrace_capability = true});
    EXPECT_EQ(no_ptrace.status, cannot_tell) << no_ptrace.error;
    EXPECT_NE(no_ptrace.error.find("the kernel denies a look at the descriptors of pid " + std::to_string(g.pid())),
              std::string::npos)
        << no_ptrace.error;

    const Answer no_proc = ask({.arguments = about, .no_proc = true});
    EXPECT_EQ(no_proc.status, cannot_tell);
    EXPECT_EQ(no_proc.error, line("cannot tell: /proc is not mounted"));
}

// --wait without pidfds: okaygate ends and a new okaygate, past its gate,
// takes its pid while the probe looks elsewhere. The probe notices by the
// start time and never answers for the newcomer.
TEST(Ready, WaitNeverAnswersForAProcessThatTookThePid) {
    Etc etc;
    auto first = std::make_unique<Gate>(etc);
    ASSERT_TRUE(is_log(first->read_lines(1), {wait_message}));
    const pid_t pid = first->pid();
    const Asking asking =
        start_asking({.arguments = {"--pid", std::to_string(pid), "--wait", "--timeout", "20"}, .no_pidfd = true});
    std::this_thread::sleep_for(500ms);
    const std::vector<pid_t> looker = wait_for_children(asking.pid, 1);  // the child that looks
    ASSERT_EQ(looker.size(), 1u);
    ASSERT_EQ(kill(looker[0], SIGSTOP), 0);
    first->signal(SIGKILL);
    ASSERT_TRUE(first->wait());
    first.reset();

    Etc other;
    other.create_marker();
    Gate second(other, {.pid = pid});
    ASSERT_EQ(second.pid(), pid);
    ASSERT_TRUE(is_log(second.read_lines(2), {first_announcement, second_announcement}));
    ASSERT_EQ(kill(looker[0], SIGCONT), 0);
    const Answer answer = answer_of(asking);
    EXPECT_EQ(answer.status, cannot_tell) << answer.error;
    EXPECT_EQ(answer.error, line("cannot tell: pid " + std::to_string(pid) + " has ended"));
}

// Edge states of the process asked about.
TEST(Ready, EdgeStates) {
    // Ended but not yet reaped: a zombie has no descriptors.
    Etc etc;
    Gate ended(etc);
    ASSERT_TRUE(ended.wait_until_asleep());
    ended.signal(SIGTERM);
    std::string state;
    for (auto deadline = Clock::now() + 5s; state != "Z" && Clock::now() < deadline; std::this_thread::sleep_for(5ms))
        state = ended.status_field("State").substr(0, 1);
    ASSERT_EQ(state, "Z");
    const Answer zombie = ask_about(ended);
    EXPECT_EQ(zombie.status, cannot_tell);
    EXPECT_EQ(zombie.error, line("cannot tell: pid " + std::to_string(ended.pid()) + " has ended"));

    // A process whose argv[0] is okaygate's path but which is not okaygate.
    const pid_t impostor = fork();
    ASSERT_GE(impostor, 0);
    if (impostor == 0) {
        execl("/bin/sleep", OKAYGATE_PATH, "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(200ms);
    const Answer named = ask({{"--pid", std::to_string(impostor)}});
    ASSERT_TRUE(signal_child(impostor, SIGKILL));
    waitpid(impostor, nullptr, 0);
    EXPECT_EQ(named.status, cannot_tell);
    EXPECT_EQ(named.error, line("cannot tell: pid " + std::to_string(impostor) + " is not okaygate, and none runs below it"));
}

// --wait looks four times a second, as documented, with a pidfd to wake it
// at the end and without one (an old kernel, a filter): over two seconds of
// a waiting gate, eight sleeps (one wake-up each), neither half as many nor
// a thousand times more.
class ReadyPollRate : public ::testing::TestWithParam<bool> {};

TEST_P(ReadyPollRate, WaitLooksFourTimesASecond) {
    Etc etc;
    Gate g(etc);
    ASSERT_TRUE(g.wait_until_asleep());
    const Asking asking =
        start_asking({.arguments = {"--pid", std::to_string(g.pid()), "--wait", "--timeout", "5"}, .no_pidfd = GetParam()});
    const std::vector<pid_t> looker = wait_for_children(asking.pid, 1);  // the child that looks
    ASSERT_EQ(looker.size(), 1u);
    std::this_thread::sleep_for(2s);
    std::ifstream status("/proc/" + std::to_string(looker[0]) + "/status");
    long wakes = -1;
    for (std::string field; status >> field;)
        if (field == "voluntary_ctxt_switches:") status >> wakes;
    const auto killed = signal_child(asking.pid, SIGKILL);
    answer_of(asking);
    ASSERT_TRUE(killed);
    EXPECT_GE(wakes, 7) << "it looks less often than every quarter of a second";
    EXPECT_LE(wakes, 12) << "it looks more often than every quarter of a second";
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyPollRate, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "without_pidfd" : "with_pidfd"); });

// A descriptor that closes between the probe's listing and its look at the
// descriptor's flags is not the marker: okaygate holds its zone file open
// (stopped while reading it) when the probe lists its descriptors; the
// probe is stopped at its open of that descriptor's fdinfo while okaygate
// goes on (closing the zone file), then let go: still "waiting".
TEST(Ready, ADescriptorThatClosesMeanwhileIsNotTheMarker) {
    if (!emulator_of(ready_path()).empty()) GTEST_SKIP() << "the probe's system calls are the emulator's";
    Etc etc;
    std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Berlin", etc.dir() / "zone");
    Gate g(etc, {.tz = "/etc/zone", .traced = true});
    ASSERT_TRUE(run_to_syscall(g.pid(), [](const __ptrace_syscall_info& call) {
        return call.entry.nr == SYS_read || call.entry.nr == SYS_pread64;
    })) << "no read of the zone";
    const std::string zone_info = "/proc/" + std::to_string(g.pid()) + "/fdinfo/3";
    const Asking asking = start_asking({.arguments = {"--pid", std::to_string(g.pid())}, .traced = true});
    ASSERT_GT(asking.pid, 0);
    const pid_t looker = run_to_fork(asking.pid);  // the child that looks, in time
    ASSERT_GT(looker, 0);
    // open() or openat(), whichever the C library makes: where its path is.
    const auto path_argument = [](const __ptrace_syscall_info& call) {
#ifdef SYS_open
        if (call.entry.nr == SYS_open) return 0;
#endif
        return call.entry.nr == SYS_openat ? 1 : -1;
    };
    // Its second look: the first only tells whether the process has ended.
    int looks = 0;
    ASSERT_TRUE(run_on_to_syscall(looker, [&](const __ptrace_syscall_info& call) {
        if (path_argument(call) < 0) return false;
        std::array<char, 64> path{};
        iovec local{path.data(), path.size() - 1},
            remote{reinterpret_cast<void*>(call.entry.args[path_argument(call)]), path.size() - 1};
        return process_vm_readv(looker, &local, 1, &remote, 1, 0) > 0 && zone_info == path.data() && ++looks == 2;
    })) << "the probe never looked at the zone file's descriptor twice";
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, nullptr), 0);
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    ASSERT_TRUE(g.wait_until_asleep());  // the zone file closed, the check failed
    ASSERT_EQ(ptrace(PTRACE_DETACH, looker, nullptr, nullptr), 0);
    const Answer answer = answer_of(asking);
    EXPECT_EQ(answer.status, waiting) << answer.error;
}

// okaygate stopped while it reads its zone holds that file open,
// non-blocking and close-on-exec, before any check: still waiting.
TEST(Ready, StoppedWhileReadingItsZoneIsWaiting) {
    Etc etc;
    etc.create_marker();
    std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Berlin", etc.dir() / "zone");
    Gate g(etc, {.tz = "/etc/zone", .traced = true});
    ASSERT_TRUE(run_to_syscall(g.pid(), [](const __ptrace_syscall_info& call) {
        return call.entry.nr == SYS_read || call.entry.nr == SYS_pread64;
    })) << "no read of the zone";
    const Answer answer = ask_about(g);
    EXPECT_EQ(answer.status, waiting) << answer.error;
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, nullptr), 0);
    EXPECT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    EXPECT_EQ(ask_about(g).status, passed);
}

// Whatever signal mask and actions a supervisor leaves it (SIGCHLD blocked:
// one that collects its children by signalfd or sigwaitinfo, posix_spawn
// without a mask of its own; every signal blocked; SIGCHLD ignored), it
// answers as soon as it knows: a one-shot well within its 2-second limit,
// --wait without a timeout at all. The end of its look is missed only now
// and then where that fault is: asked eight times each.
struct Supervised {
    const char* name;
    std::vector<int> blocked, ignored;
};
void PrintTo(const Supervised& c, std::ostream* out) { *out << c.name; }

class ReadyInherits : public ::testing::TestWithParam<Supervised> {};

TEST_P(ReadyInherits, AnswersAtOnceWhateverItsSignals) {
    const Supervised& c = GetParam();
    Etc etc;
    etc.create_marker();
    Gate g(etc);
    ASSERT_TRUE(g.wait_until_asleep());
    for (int round = 0; round < 8; ++round)
        for (const bool wait : {false, true}) {
            std::vector<std::string> arguments{"--pid", std::to_string(g.pid())};
            if (wait) arguments.emplace_back("--wait");
            const auto started = Clock::now();
            const Asking asking =
                start_asking({.arguments = arguments, .blocked_signals = c.blocked, .ignored_signals = c.ignored});
            pollfd end{asking.error_fd, POLLIN, 0};
            bool ended = false;
            for (char byte = 0; !ended && poll(&end, 1, 1500) > 0;) ended = read(asking.error_fd, &byte, 1) <= 0;
            const auto took = std::chrono::duration_cast<Millis>(Clock::now() - started);
            if (!ended) signal_child(asking.pid, SIGKILL);
            const Answer answer = answer_of(asking);
            EXPECT_TRUE(ended) << (wait ? "--wait" : "one look") << " had no answer within 1.5 seconds";
            EXPECT_EQ(answer.status, ended ? passed : 128 + SIGKILL) << answer.error;
            EXPECT_LT(took, 1500ms);
        }
}

std::vector<int> every_signal() {
    std::vector<int> all;
    for (int signo = 1; signo < NSIG; ++signo) all.push_back(signo);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyInherits,
                         ::testing::Values(Supervised{"sigchld_blocked", {SIGCHLD}, {}},
                                           Supervised{"every_signal_blocked", every_signal(), {}},
                                           Supervised{"sigchld_ignored", {}, {SIGCHLD}},
                                           Supervised{"sigchld_blocked_and_ignored", {SIGCHLD}, {SIGCHLD}}),
                         [](const auto& info) { return std::string(info.param.name); });
