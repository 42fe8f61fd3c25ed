// Which process okaygate-ready answers for: okaygate by what the kernel
// shows of a process, never by a name or an argument; qemu-user however it
// is started; and with --wait, an okaygate that an init or a script starts
// only after the probe has begun to look.
#include "gate.hpp"
#include "ready.hpp"
#include "trace.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace gate;

namespace {

const std::string aarch64_qemu = "/usr/bin/qemu-aarch64-static";
const std::string arm64_okaygate = DIST_DIR "/okaygate-linux-arm64";
// A foreign program that is not okaygate: it idles.
const std::string arm64_idle = IDLE_ARM64_PATH;

std::string not_okaygate(pid_t pid) {
    return line("cannot tell: pid " + std::to_string(pid) + " is not okaygate, and none runs below it");
}

// A writer blocked on a named pipe until a reader opens it.
struct BlockedWriter {
    pid_t pid = -1;
    std::filesystem::path pipe;
    explicit BlockedWriter(std::filesystem::path path) : pipe(std::move(path)) {
        if (mkfifo(pipe.c_str(), 0600) != 0) return;
        pid = fork();
        if (pid == 0) _exit(open(pipe.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    }
    bool still_blocked() const {
        siginfo_t info{};
        return pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
    ~BlockedWriter() {
        if (pid <= 0) return;
        const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // releases it
        waitpid(pid, nullptr, 0);
        if (reader >= 0) close(reader);
    }
};

}  // namespace

// A program named like the emulator (qemu-x), with okaygate's path and a
// named pipe among its arguments and a close-on-exec descriptor of its own
// (bash holds its script so), below tini, with no okaygate running at all:
// no answer for it, and nothing that it names is opened (the writer on
// the pipe stays blocked).
TEST(ReadyIdentity, ANameOrAnArgumentIsNoIdentityAndNothingNamedIsOpened) {
    Etc etc;
    std::filesystem::copy_file("/bin/bash", etc.dir() / "qemu-x");
    std::ofstream(etc.dir() / "hold.sh") << "sleep 60\n";
    const BlockedWriter writer(etc.dir() / "pipe");
    ASSERT_GT(writer.pid, 0);
    Gate g(etc, {.pid_namespace = true,
                 .wrapper = {"/usr/bin/tini", "--", (etc.dir() / "qemu-x").string(), "/etc/hold.sh", "/etc/pipe"}});
    const std::vector<pid_t> fake = wait_for_children(g.pid(), 1);
    ASSERT_EQ(fake.size(), 1u);
    ASSERT_EQ(wait_for_children(fake[0], 1).size(), 1u);  // the script runs

    EXPECT_EQ(ask_about(g).error, not_okaygate(g.pid()));
    const Answer direct = ask({{"--pid", std::to_string(fake[0])}});
    EXPECT_EQ(direct.status, cannot_tell);
    EXPECT_EQ(direct.error, not_okaygate(fake[0]));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(writer.still_blocked()) << "the probe opened the named pipe that the process named";
}

// qemu-user started with its options in every form, or running another
// program with okaygate's path as that program's argument: the answer
// follows what the emulator runs. A named pipe as the marker lets the gate
// pass when the test opens it.
struct Emulated {
    const char* name;
    std::vector<std::string> arguments;  // qemu's, after its own name
    bool okaygate;                       // whether it runs okaygate
    bool without_map_files = false;      // the probe lacks CAP_SYS_ADMIN
};
void PrintTo(const Emulated& c, std::ostream* out) { *out << c.name; }

class ReadyUnderQemu : public ::testing::TestWithParam<Emulated> {};

TEST_P(ReadyUnderQemu, AnswersForWhatTheEmulatorRuns) {
    const Emulated& c = GetParam();
    Etc etc;
    ASSERT_EQ(mkfifo(etc.marker().c_str(), 0644), 0);
    // Run from okaygate's /etc, which the probe's root does not have.
    std::filesystem::copy_file(arm64_okaygate, etc.dir() / "okaygate-arm64");
    std::vector<std::string> arguments;
    for (const std::string& a : c.arguments) arguments.push_back(a == "OKAYGATE" ? "/etc/okaygate-arm64" : a);
    Gate g(etc, {.arguments = arguments, .program = aarch64_qemu});
    std::this_thread::sleep_for(500ms);  // qemu has loaded it and blocks in the check
    const Probe probe{.arguments = {"--pid", std::to_string(g.pid())}, .without_map_files = c.without_map_files};

    const Answer before = ask(probe);
    if (!c.okaygate) {
        EXPECT_EQ(before.status, cannot_tell);
        EXPECT_EQ(before.error, not_okaygate(g.pid()));
        return;
    }
    EXPECT_EQ(before.status, waiting) << before.error;
    // Without CAP_SYS_ADMIN the probe cannot take on root okaygate's rights
    // to ask the kernel about the marker, and says so.
    EXPECT_EQ(before.error,
              line("pid " + std::to_string(g.pid()) + " is waiting: /etc/i_am_okay " +
                   (c.without_map_files ? "is there; whether okaygate may open it cannot be seen from here: this probe may "
                                          "not take on okaygate's effective capabilities"
                                        : "is a named pipe: okaygate's check waits until a process opens "
                                          "it for writing")));
    const int writer = open(etc.marker().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    const Answer after = ask(probe);
    EXPECT_EQ(after.status, passed) << after.error;
    close(writer);
}

INSTANTIATE_TEST_SUITE_P(
    Ready, ReadyUnderQemu,
    ::testing::Values(Emulated{"double_dash", {"--", "OKAYGATE"}, true},
                      Emulated{"options_with_and_without_values", {"-cpu", "max", "-singlestep", "-L", "/", "OKAYGATE"}, true},
                      Emulated{"double_dash_options", {"--cpu", "max", "--singlestep", "--", "OKAYGATE"}, true},
                      Emulated{"seen_without_map_files", {"-cpu", "max", "OKAYGATE"}, true, true},
                      Emulated{"another_program_with_okaygate_as_its_argument", {"--", IDLE_ARM64_PATH, "OKAYGATE"}, false},
                      Emulated{"another_program_after_options", {"-cpu", "max", IDLE_ARM64_PATH, "OKAYGATE"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --wait started right after an init or an entrypoint script was executed,
// before it has started okaygate (as systemd's ExecStartPost does with
// $MAINPID): it keeps looking while that process lives. Twenty times in a
// row each, since the window is a race.

class ReadyWaitsForAnInit : public ::testing::TestWithParam<Init> {};

TEST_P(ReadyWaitsForAnInit, PassesOnceItHasStartedOkaygate) {
    const Init& c = GetParam();
    if (!std::filesystem::exists(c.wrapper.front())) GTEST_FAIL() << c.wrapper.front() << " is missing: ./setup.sh --test";
    for (int run = 1; run <= 20; ++run) {
        Etc etc;
        etc.create_marker();
        std::ofstream(etc.dir() / "entrypoint.sh") << "#!/bin/bash\nsleep 0.3\nexec \"$@\"\n";
        Gate g(etc, {.pid_namespace = true, .wrapper = c.wrapper});
        const Answer answer = ask_about(g, {"--wait", "--timeout", "20"});
        ASSERT_EQ(answer.status, passed) << "run " << run << ": " << answer.error;
    }
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyWaitsForAnInit, ::testing::ValuesIn(inits),
                         [](const auto& info) { return std::string(info.param.name); });

// --wait behind something that never starts okaygate: "has ended" as soon
// as it ends, "none runs below it" when the timeout runs out first. It
// ends while the probe's looking child is stopped (between two looks), in
// each way: ended but not yet reaped by its parent (a zombie keeps its
// start time), reaped, or reaped and its pid taken by an okaygate past its
// gate, never answered for; with a pidfd to wake the wait and without one
// (an old kernel, a filter), where only the next look can tell.
enum class InitEnd { not_reaped, reaped, pid_taken };
struct EndOfInit {
    const char* name;
    InitEnd end;
    bool no_pidfd;
};
void PrintTo(const EndOfInit& c, std::ostream* out) { *out << c.name; }

class ReadyWaitBehindAnInit : public ::testing::TestWithParam<EndOfInit> {};

TEST_P(ReadyWaitBehindAnInit, EndsWithItAtOnce) {
    const EndOfInit& c = GetParam();
    Etc etc, other;
    other.create_marker();
    // As PID 1 of its own PID namespace: what it started ends with it.
    auto init = std::make_unique<Gate>(etc, Options{.pid_namespace = true, .wrapper = {"/bin/bash", "-c", "sleep 60; :"}});
    const pid_t pid = init->pid();
    ASSERT_EQ(wait_for_children(pid, 1).size(), 1u);
    const Asking asking =
        start_asking({.arguments = {"--pid", std::to_string(pid), "--wait", "--timeout", "20"}, .no_pidfd = c.no_pidfd});
    const std::vector<pid_t> looker = wait_for_children(asking.pid, 1);  // the child that looks
    ASSERT_EQ(looker.size(), 1u);
    std::this_thread::sleep_for(500ms);  // past its first looks, waiting
    ASSERT_EQ(kill(looker[0], SIGSTOP), 0);
    init->signal(SIGKILL);
    std::optional<Gate> newcomer;
    if (c.end == InitEnd::not_reaped) {
        std::string state;
        for (auto deadline = Clock::now() + 5s; state != "Z" && Clock::now() < deadline; std::this_thread::sleep_for(5ms))
            state = init->status_field("State").substr(0, 1);
        ASSERT_EQ(state, "Z");
    } else {
        ASSERT_TRUE(init->wait());
        init.reset();
    }
    if (c.end == InitEnd::pid_taken) {
        newcomer.emplace(other, Options{.pid = pid});
        ASSERT_EQ(newcomer->pid(), pid);
        ASSERT_TRUE(is_log(newcomer->read_lines(2), {first_announcement, second_announcement}));
    }
    ASSERT_EQ(kill(looker[0], SIGCONT), 0);
    const auto start = Clock::now();
    const Answer answer = answer_of(asking);
    EXPECT_EQ(answer.status, cannot_tell);
    EXPECT_EQ(answer.error, line("cannot tell: pid " + std::to_string(pid) + " has ended"));
    EXPECT_LT(Clock::now() - start, 2s) << "not noticed at the next look";
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyWaitBehindAnInit,
                         ::testing::Values(EndOfInit{"not_reaped", InitEnd::not_reaped, false},
                                           EndOfInit{"not_reaped_without_pidfd", InitEnd::not_reaped, true},
                                           EndOfInit{"reaped", InitEnd::reaped, false},
                                           EndOfInit{"reaped_without_pidfd", InitEnd::reaped, true},
                                           EndOfInit{"pid_taken", InitEnd::pid_taken, false},
                                           EndOfInit{"pid_taken_without_pidfd", InitEnd::pid_taken, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadyIdentity, WaitBehindAnInitEndsWithTheTimeout) {
    Etc etc;
    Gate long_lived(etc, {.pid_namespace = true, .wrapper = {"/bin/bash", "-c", "sleep 30"}});
    const Answer timed_out = ask_about(long_lived, {"--wait", "--timeout", "1"});
    EXPECT_EQ(timed_out.status, cannot_tell);
    EXPECT_EQ(timed_out.error, not_okaygate(long_lived.pid()));
}

// --wait behind an init follows the okaygate it found: when okaygate ends
// and the init lives on, "has ended" names okaygate, at once.
TEST(ReadyIdentity, WaitBehindAnInitNoticesOkaygatesOwnEnd) {
    Etc etc;
    Gate g(etc, run_by_script(etc, "\"$@\"\nsleep 60\n"));
    const std::vector<pid_t> below = wait_for_children(g.pid(), 1);
    ASSERT_EQ(below.size(), 1u);
    const Asking asking = start_asking({.arguments = {"--pid", std::to_string(g.pid()), "--wait", "--timeout", "20"}});
    std::this_thread::sleep_for(500ms);
    ASSERT_GT(below[0], 0);
    ASSERT_EQ(kill(below[0], SIGKILL), 0);  // okaygate, the child of the test's own child
    const auto start = Clock::now();
    const Answer answer = answer_of(asking);
    EXPECT_EQ(answer.status, cannot_tell);
    EXPECT_EQ(answer.error, line("cannot tell: pid " + std::to_string(below[0]) + " has ended"));
    EXPECT_LT(Clock::now() - start, 2s);
}

namespace {

// Whether a system call is one that the probe pauses in between its looks.
bool is_pause(const __ptrace_syscall_info& call) {
    const auto nr = static_cast<long>(call.entry.nr);
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    return nr == SYS_ppoll || nr == SYS_nanosleep || nr == SYS_clock_nanosleep;
}

// Whether the process has ended (a zombie, or reaped).
bool has_ended(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(") ");
    return end == std::string::npos || stat[end + 2] == 'Z';
}

// Waits until the process has ended.
bool wait_for_end(pid_t pid, Millis timeout = 5s) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(5ms))
        if (has_ended(pid)) return true;
    return has_ended(pid);
}

// A script in front of okaygate that lives on after it.
const std::string outlives_okaygate = "\"$@\"\nsleep 60\n";

// okaygate-ready --pid SCRIPT --wait, traced, held at the entry of its
// first pause between two looks at okaygate (its looking child stopped
// there) while okaygate is killed, for the test to let go with
// PTRACE_DETACH. looker is -1 where a step failed.
struct KilledWhileHeld {
    Asking asking;
    pid_t looker = -1;
    pid_t okaygate = -1;
};
KilledWhileHeld kill_okaygate_while_held(Gate& script, std::vector<std::string> more, bool no_pidfd) {
    KilledWhileHeld held;
    const std::vector<pid_t> below = wait_for_children(script.pid(), 1);
    if (below.size() != 1 || !is_log(script.read_lines(1), {wait_message})) return held;
    held.okaygate = below[0];
    std::vector<std::string> arguments{"--pid", std::to_string(script.pid()), "--wait"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    held.asking = start_asking({.arguments = arguments, .no_pidfd = no_pidfd, .traced = true});
    const pid_t looker = held.asking.pid > 0 ? run_to_fork(held.asking.pid) : -1;  // the child that looks, in time
    if (looker > 0 && run_on_to_syscall(looker, is_pause) && kill(held.okaygate, SIGKILL) == 0 && wait_for_end(held.okaygate))
        held.looker = looker;
    return held;
}

}  // namespace

// The pause between two looks at okaygate ends as soon as okaygate ends:
// its pidfd wakes it, well before the next look (250 ms on). Held at its
// pause while okaygate is killed, then let go, the probe answers within
// 200 ms in at least one of three runs; a pause that slept on would take
// 250 ms in every run.
TEST(ReadyIdentity, OkaygatesEndWakesTheWaitAtOnce) {
    if (!emulator().empty()) GTEST_SKIP() << "traced through qemu-user, the calls are the emulator's";
    std::vector<Millis> took;
    for (int run = 0; run < 3 && (took.empty() || took.back() >= 200ms); ++run) {
        Etc etc;
        Gate g(etc, run_by_script(etc, outlives_okaygate));
        const KilledWhileHeld held = kill_okaygate_while_held(g, {"--timeout", "20"}, false);
        ASSERT_GT(held.looker, 0) << "the probe was not held at a pause while okaygate ended";
        const auto start = Clock::now();
        ASSERT_EQ(ptrace(PTRACE_DETACH, held.looker, nullptr, nullptr), 0) << std::strerror(errno);
        const Answer answer = answer_of(held.asking);
        took.push_back(std::chrono::duration_cast<Millis>(Clock::now() - start));
        EXPECT_EQ(answer.status, cannot_tell);
        EXPECT_EQ(answer.error, line("cannot tell: pid " + std::to_string(held.okaygate) + " has ended"));
    }
    EXPECT_LT(took.back(), 200ms) << "the probe slept on after okaygate's end, in every run";
}

// A pid that a new process has taken since okaygate ended, while the init
// in front of it lives on, is no longer okaygate, even an okaygate past its
// gate: the probe that was following it says that it has ended, and never
// "passed". Without a pidfd (an old kernel), the pid is only looked at
// again: the probe is held at its pause while the pid changes hands.
TEST(ReadyIdentity, APidReusedBehindALivingInitIsNoOkaygate) {
    if (!emulator().empty()) GTEST_SKIP() << "traced through qemu-user, the calls are the emulator's";
    Etc etc, other;
    other.create_marker();
    Gate g(etc, run_by_script(etc, outlives_okaygate));
    const KilledWhileHeld held = kill_okaygate_while_held(g, {"--timeout", "5"}, true);
    ASSERT_GT(held.looker, 0) << "the probe was not held at a pause while okaygate ended";
    std::error_code gone;
    for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(held.okaygate), gone); ++i)
        std::this_thread::sleep_for(10ms);  // reaped by the script
    Gate reused(other, {.pid = held.okaygate});
    ASSERT_TRUE(is_log(reused.read_lines(2), {first_announcement, second_announcement}));
    ASSERT_EQ(ptrace(PTRACE_DETACH, held.looker, nullptr, nullptr), 0) << std::strerror(errno);
    const Answer answer = answer_of(held.asking);
    EXPECT_EQ(answer.status, cannot_tell) << answer.error;
    EXPECT_EQ(answer.error, line("cannot tell: pid " + std::to_string(held.okaygate) + " has ended"));
}

namespace {

// A copy of sleep that gains a capability when it runs (a file capability,
// as setcap cap_net_bind_service+ep sets it): a process that a probe
// without that capability may not look at.
void capable_sleep(const std::filesystem::path& path) {
    std::filesystem::copy_file("/bin/sleep", path);
    struct {
        std::uint32_t magic_and_flags, permitted, inheritable, permitted_high, inheritable_high;
    } capability{0x02000000 | 1 /* VFS_CAP_REVISION_2, effective */, 1U << CAP_NET_BIND_SERVICE, 0, 0, 0};
    ASSERT_EQ(setxattr(path.c_str(), "security.capability", &capability, sizeof capability, 0), 0) << std::strerror(errno);
}

}  // namespace

// A process below the init that the probe may not look at, or that /proc
// hides from it (hidepid): no answer, never a skip over it to the okaygate
// beside it. Of the probe's own user but holding a capability that the
// probe lacks (which it may still signal), or of another user, root (which
// it may not even signal: EPERM tells it is there all the same).
struct Unseen {
    const char* name;
    bool of_root;  // else the probe's own user's, with a capability
    bool hidepid;
};
void PrintTo(const Unseen& c, std::ostream* out) { *out << c.name; }

class ReadyBelowUnseen : public ::testing::TestWithParam<Unseen> {};

TEST_P(ReadyBelowUnseen, IsNoAnswer) {
    const Unseen& c = GetParam();
    if (!emulator().empty()) GTEST_SKIP() << "another user's okaygate under emulation";
    Etc etc;
    etc.create_marker();
    capable_sleep(etc.dir() / "capable-sleep");
    const std::string unprivileged_id = std::to_string(unprivileged);
    // Root's sleep first, then the script itself made the probe's user's
    // (its exec makes it one that the probe may look at).
    Options beside = c.of_root ? run_by_script(etc, "/bin/sleep 60 &\nexec /usr/bin/setpriv --reuid=" + unprivileged_id +
                                                        " --regid=" + unprivileged_id +
                                                        " --clear-groups /bin/bash -c '\"$@\"; :' bash \"$@\"\n")
                               : run_by_script(etc, "/etc/capable-sleep 60 &\n\"$@\"\n");
    if (!c.of_root) beside.uid = unprivileged;
    // Its own copy of okaygate: the build folder need not be open to that user.
    std::filesystem::copy_file(program_path(), etc.dir() / "okaygate");
    beside.program = "/etc/okaygate";
    Gate g(etc, beside);
    const std::vector<pid_t> below = wait_for_children(g.pid(), 2);
    ASSERT_EQ(below.size(), 2u);
    std::this_thread::sleep_for(200ms);
    const Answer answer = ask({{"--pid", std::to_string(g.pid())}, unprivileged, c.hidepid});
    EXPECT_EQ(answer.status, cannot_tell) << answer.error;
    const std::string says = c.hidepid ? " below pid " + std::to_string(g.pid()) + " is hidden by the kernel (hidepid)"
                                       : "the kernel denies a look at the executable of pid";
    EXPECT_NE(answer.error.find(says), std::string::npos) << answer.error;
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyBelowUnseen,
                         ::testing::Values(Unseen{"capable", false, false}, Unseen{"capable_hidden", false, true},
                                           Unseen{"of_root", true, false}, Unseen{"of_root_hidden", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Several okaygates below: the first eight named, and a ninth cut to "...".
TEST(ReadyIdentity, SeveralBelowAreNamedUpToEight) {
    for (const int count : {8, 9}) {
        Etc etc;
        Gate g(etc, run_by_script(etc, "for i in $(seq " + std::to_string(count) + "); do \"$@\" & done\nwait\n"));
        const std::vector<pid_t> below = wait_for_children(g.pid(), static_cast<std::size_t>(count));
        ASSERT_EQ(below.size(), static_cast<std::size_t>(count));
        std::this_thread::sleep_for(300ms);
        const Answer answer = ask_about(g);
        EXPECT_EQ(answer.status, cannot_tell);
        const std::string listed = answer.error.substr(answer.error.find(": pids ") + 7);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), ',') + 1, count) << answer.error;
        EXPECT_EQ(listed.ends_with(", ...\n"), count == 9) << answer.error;
    }
}

// Where the kernel has no children files, the probe scans /proc for the
// processes below, in rounds: okaygate may be listed (by pid) before its
// own parent, and its name may hold ")" and spaces, as any program may
// name itself (here through the link it is run by), so its parent is read
// from after the last ")". Its parent, the script, takes the highest free
// pid; okaygate one from the kernel's counter, below it. The probe asks
// about this test's process, whose child the script is.
struct ScanCase {
    std::string_view name;
    std::string link;  // the name okaygate is run by, in the test's /etc
};
void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class ReadyScans : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ReadyScans, FindsOkaygateBelowItsParentInAnyOrder) {
    if (!emulator().empty()) GTEST_SKIP() << "the emulator's own name is the process's";
    Etc etc;
    std::filesystem::create_symlink(program_path(), etc.dir() / GetParam().link);
    std::optional<Gate> g;
    for (pid_t pid = 0; !g;) {
        std::ifstream max("/proc/sys/kernel/pid_max");
        max >> pid;
        while (--pid > 300 && (kill(pid, 0) == 0 || errno != ESRCH)) {}
        ASSERT_GT(pid, 300) << "no free pid";
        Options script = run_by_script(etc, "\"/etc/" + GetParam().link + "\"\nexit $?\n");
        script.pid = pid;
        try {
            g.emplace(etc, script);
        } catch (const std::runtime_error&) {  // taken meanwhile
        }
    }
    const std::vector<pid_t> below = wait_for_children(g->pid(), 1);
    ASSERT_EQ(below.size(), 1u);
    ASSERT_LT(below[0], g->pid()) << "okaygate is not listed before its parent";
    ASSERT_TRUE(is_log(g->read_lines(1), {wait_message}));

    const std::string me = std::to_string(getpid());
    const Answer answer = ask({.arguments = {"--pid", me}, .no_children_files = true});
    EXPECT_EQ(answer.status, waiting) << answer.error;
    EXPECT_EQ(answer.error,
              line("pid " + std::to_string(below[0]) + " (okaygate below pid " + me + ") is waiting: /etc/i_am_okay is missing"));
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyScans,
                         ::testing::Values(ScanCase{"listed_before_its_parent", "okaygate"},
                                           ScanCase{"a_name_with_parentheses_and_spaces", "x) S 1 2 (y"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An exec keeps the pid and the start time: a process that the probe took
// for okaygate is looked at again after its start time is read, so that one
// that has run another program meanwhile is not answered for. okaygate,
// traced, is made to exec sleep just as the probe, traced too, is about to
// read its start time after its first look.
TEST(ReadyIdentity, AnExecBetweenTwoLooksIsNoOkaygate) {
    if (!emulator().empty() || !registers_known()) GTEST_SKIP() << "registers written for native runs only";
    Etc etc;
    Gate g(etc, {.traced = true});
    ASSERT_TRUE(run_to_syscall(g.pid(), [](const __ptrace_syscall_info& info) {
        return info.entry.nr == SYS_clock_nanosleep;
    }));  // asleep after its first check
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    const std::string pid = std::to_string(g.pid());
    const Asking asking = start_asking({.arguments = {"--pid", pid}, .traced = true});
    ASSERT_GT(asking.pid, 0);
    const pid_t looker = run_to_fork(asking.pid);  // the child that looks, in time
    ASSERT_GT(looker, 0);
    int reads = 0;
    const auto second_read_of_its_stat = [&](const __ptrace_syscall_info& info) {
        std::uintptr_t path = 0;
#ifdef SYS_open
        if (info.entry.nr == SYS_open) path = info.entry.args[0];
#endif
        if (info.entry.nr == SYS_openat) path = info.entry.args[1];
        // The first read tells whether it has ended, the second follows it
        // as the one asked about, the third as okaygate.
        return path != 0 && string_at(looker, path) == "/proc/" + pid + "/stat" && ++reads == 3;
    };
    ASSERT_TRUE(run_on_to_syscall(looker, second_read_of_its_stat));
    ASSERT_TRUE(turn_into_execve(g.pid(), {"/bin/sleep", "60"})) << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    std::error_code error;
    for (int i = 0; i < 500 && std::filesystem::read_symlink("/proc/" + pid + "/exe", error).filename() != "sleep"; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/exe", error).filename(), "sleep");
    ASSERT_EQ(ptrace(PTRACE_DETACH, looker, nullptr, nullptr), 0) << std::strerror(errno);
    const Answer answer = answer_of(asking);
    EXPECT_EQ(answer.status, cannot_tell) << answer.error;
    EXPECT_EQ(answer.error, line("cannot tell: pid " + pid + " has ended"));
}

// An init that has closed every descriptor of its own (as some entrypoints
// do) lives all the same: the kernel's state says whether a process has
// ended, not the descriptors that it holds.
TEST(ReadyIdentity, AnInitWithNoDescriptorsIsAlive) {
    Etc etc;
    etc.create_marker();
    Gate g(etc, {.pid_namespace = true, .wrapper = {"/bin/sh", "-c", "\"$@\" & exec 0<&- 1>&- 2>&-; wait", "sh"}});
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    const std::vector<pid_t> below = wait_for_children(g.pid(), 1);
    ASSERT_EQ(below.size(), 1u);
    const std::string init_fds = "/proc/" + std::to_string(g.pid()) + "/fd";
    for (auto deadline = Clock::now() + 5s; !std::filesystem::is_empty(init_fds) && Clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {}
    ASSERT_TRUE(std::filesystem::is_empty(init_fds));
    const std::string who = "pid " + std::to_string(below[0]) + " (okaygate below pid " + std::to_string(g.pid()) + ")";
    for (const std::vector<std::string>& more : {std::vector<std::string>{}, {"--wait", "--timeout", "2"}}) {
        const Answer answer = ask_about(g, more);
        EXPECT_EQ(answer.status, passed) << answer.error;
        EXPECT_EQ(answer.error, line(who + " has passed its gate"));
    }
}

// What identifying okaygate reads of a file is bounded by what okaygate's
// own executables need (a dozen program headers, the note in the first
// few note segments), whatever the file declares: a crafted file that
// declares 65,535 headers, with okaygate's note behind the last, costs no
// more than okaygate's own and is no okaygate. The same file with the note
// behind its second header is taken for an okaygate of another machine
// (what qemu-user maps), which shows that the file is read at all. The
// note in the fourth note segment is found, in the fifth it is not; and
// program headers declared shorter than a 64-bit file's (56 bytes) are
// refused, even where the fields read lie within them.
struct Crafted {
    const char* name;
    std::uint16_t note_header;  // which header is the note's
    bool okaygate;
    bool own_machine = false;              // for the machine of the process that maps it
    std::uint16_t empty_notes_before = 0;  // note segments of no size, in the headers just before
    std::uint16_t header_size = 56;        // as declared, and as laid out
};
void PrintTo(const Crafted& c, std::ostream* out) { *out << c.name; }

class ReadyReadsABoundedPart : public ::testing::TestWithParam<Crafted> {};

// A process of the test's own, in a mount namespace whose /etc is the
// test's folder, that maps /etc/NAME from its start and holds no
// descriptor of it; with `cover`, a folder then bound over its /etc, so
// that the name that the kernel shows for the mapping leads elsewhere.
struct Mapper {
    pid_t pid = -1;
    Mapper(const Etc& etc, const std::string& name, const Etc* cover = nullptr) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        const std::string path = "/etc/" + name;
        const pid_t child = fork();
        if (child == 0) {
            int fd = -1;
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(etc.dir().c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0 ||
                (fd = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 ||
                mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED ||
                (cover != nullptr && mount(cover->dir().c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0))
                _exit(1);
            // No descriptor beyond the standard ones before it says it is
            // ready (the mapping stays): the file's own would be taken for
            // okaygate's marker, and so would the test's, inherited.
            if (ready[1] > 3) syscall(SYS_close_range, 3, ready[1] - 1, 0);
            syscall(SYS_close_range, ready[1] + 1, ~0U, 0);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            close(ready[1]);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        const bool mapped = child > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (child > 0 && !mapped) waitpid(child, nullptr, 0);
        if (mapped) pid = child;
    }
    ~Mapper() {
        if (pid > 0 && signal_child(pid, SIGKILL)) waitpid(pid, nullptr, 0);
    }
    Mapper(const Mapper&) = delete;
    Mapper& operator=(const Mapper&) = delete;
};

// The answer for a mapper whose /etc holds no marker: waiting where it is
// taken for okaygate, else none.
void expect_taken_for_okaygate(const Answer& answer, pid_t mapper, bool okaygate) {
    if (okaygate) {
        EXPECT_EQ(answer.status, waiting) << answer.error;
        EXPECT_EQ(answer.error, line("pid " + std::to_string(mapper) + " is waiting: /etc/i_am_okay is missing"));
    } else {
        EXPECT_EQ(answer.status, cannot_tell) << answer.error;
        EXPECT_EQ(answer.error, not_okaygate(mapper));
    }
}

// An ELF64 little-endian file of another machine with `headers` program
// headers, the one at `note_header` a note segment holding okaygate's
// package note.
std::uint16_t own_machine() {
    std::uint16_t machine = 0;
    std::ifstream("/proc/self/exe", std::ios::binary).seekg(18).read(reinterpret_cast<char*>(&machine), sizeof machine);
    return machine;
}

void write_crafted(const std::filesystem::path& path, std::uint16_t headers, const Crafted& c) {
    const std::uint16_t note_header = c.note_header;
    const bool own = c.own_machine;
#ifdef __s390x__
    const std::uint16_t other_machine = own ? own_machine() : 183;  // EM_AARCH64
#else
    const std::uint16_t other_machine = own ? own_machine() : 22;  // EM_S390
#endif
    const std::uint64_t header_size = c.header_size, table = 64;
    const std::string description = R"({"type":"bin","name":"okaygate"})";
    std::string note(12, '\0');
    const auto put = [](std::string& bytes, std::size_t at, std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
    };
    put(note, 0, 4, 4);
    put(note, 4, description.size(), 4);
    put(note, 8, 0xcafe1a7e, 4);
    note += std::string("FDO\0", 4) + description + std::string((4 - description.size() % 4) % 4, '\0');
    const std::uint64_t note_at = table + headers * header_size;
    std::string file(note_at, '\0');
    file.replace(0, 7,
                 "\x7f"
                 "ELF\x02\x01\x01");
    put(file, 16, 2, 2);  // ET_EXEC
    put(file, 18, other_machine, 2);
    put(file, 20, 1, 4);
    put(file, 32, table, 8);
    put(file, 52, 64, 2);
    put(file, 54, header_size, 2);
    put(file, 56, headers, 2);
    for (std::uint16_t empty = note_header - c.empty_notes_before; empty < note_header; ++empty)
        put(file, table + empty * header_size, 4, 4);  // PT_NOTE, of no size
    const std::size_t at = table + note_header * header_size;
    put(file, at, 4, 4);  // PT_NOTE
    put(file, at + 8, note_at, 8);
    put(file, at + 32, note.size(), 8);
    std::ofstream(path, std::ios::binary) << file << note;
}

TEST_P(ReadyReadsABoundedPart, ACraftedFileIsReadNoFurther) {
    const Crafted& c = GetParam();
    Etc etc;
    write_crafted(etc.dir() / "crafted", 65535, c);
    const Mapper mapper(etc, "crafted");
    ASSERT_GT(mapper.pid, 0) << "the file could not be mapped";
    const Answer answer = ask({{"--pid", std::to_string(mapper.pid)}});
    expect_taken_for_okaygate(answer, mapper.pid, c.okaygate);
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyReadsABoundedPart,
                         ::testing::Values(Crafted{"note_behind_the_second_header", 1, true},
                                           Crafted{"note_behind_the_last_of_65535_headers", 65534, false},
                                           Crafted{"note_behind_the_seventeenth_header", 16, false},
                                           // Not what qemu-user maps: a program of this machine
                                           // that maps okaygate's executable is no okaygate.
                                           Crafted{"for_the_mapping_process_own_machine", 1, false, true},
                                           Crafted{"note_in_the_fourth_note_segment", 4, true, false, 3},
                                           Crafted{"note_in_the_fifth_note_segment", 5, false, false, 4},
                                           Crafted{"headers_declared_55_bytes", 1, false, false, 0, 55}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without /proc/PID/map_files (a probe without CAP_SYS_ADMIN) a mapped file
// is opened by the name that the kernel shows for it, and read only where
// that name still leads to the very file mapped. A process that maps
// another machine's program that is not okaygate is no okaygate when that
// name now leads to an okaygate: a folder bound over the mapping's, or the
// mapped file replaced (its name then shows " (deleted)"). Mapped itself,
// and renamed, okaygate is found.
struct MappedName {
    const char* name;
    bool okaygate_mapped;
    enum { as_mapped, covered, replaced, renamed } then;
};
void PrintTo(const MappedName& c, std::ostream* out) { *out << c.name; }

class ReadyReadsTheMappedFile : public ::testing::TestWithParam<MappedName> {};

TEST_P(ReadyReadsTheMappedFile, NeverWhatItsNameNowLeadsTo) {
    const MappedName& c = GetParam();
    Etc etc, cover;
    std::filesystem::copy_file(c.okaygate_mapped ? arm64_okaygate : arm64_idle, etc.dir() / "program");
    std::filesystem::copy_file(arm64_okaygate, cover.dir() / "program");
    const Mapper mapper(etc, "program", c.then == MappedName::covered ? &cover : nullptr);
    ASSERT_GT(mapper.pid, 0) << "the program could not be mapped";
    if (c.then == MappedName::replaced) std::filesystem::rename(cover.dir() / "program", etc.dir() / "program");
    if (c.then == MappedName::renamed) std::filesystem::rename(etc.dir() / "program", etc.dir() / "renamed");
    const Answer answer = ask({.arguments = {"--pid", std::to_string(mapper.pid)}, .without_map_files = true});
    expect_taken_for_okaygate(answer, mapper.pid, c.okaygate_mapped);
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyReadsTheMappedFile,
                         ::testing::Values(MappedName{"okaygate_as_mapped", true, MappedName::as_mapped},
                                           MappedName{"okaygate_renamed", true, MappedName::renamed},
                                           MappedName{"its_folder_covered_by_an_okaygates", false, MappedName::covered},
                                           MappedName{"replaced_by_an_okaygate", false, MappedName::replaced}),
                         [](const auto& info) { return std::string(info.param.name); });

// The children of every thread of a process are its own: an okaygate that a
// thread other than the first started (a threaded init or supervisor) is
// found below the process, with the kernel's children files and without.
TEST(ReadyIdentity, FindsOkaygateStartedByAnyThread) {
    Etc etc;
    std::optional<Gate> g;
    std::atomic<bool> started = false, done = false;
    // The thread lives while the probe looks: okaygate is its child until then.
    std::thread starter([&] {
        try {
            g.emplace(etc);
        } catch (const std::runtime_error&) {}
        started = true;
        while (!done) std::this_thread::sleep_for(10ms);
    });
    while (!started) std::this_thread::sleep_for(10ms);
    const bool running = g.has_value() && is_log(g->read_lines(1), {wait_message});
    const std::string me = std::to_string(getpid());
    std::vector<Answer> answers;
    if (running)
        for (const bool no_children_files : {false, true})
            answers.push_back(ask({.arguments = {"--pid", me}, .no_children_files = no_children_files}));
    done = true;
    starter.join();
    ASSERT_TRUE(running) << "okaygate did not start";
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.status, waiting) << answer.error;
        EXPECT_EQ(answer.error, line("pid " + std::to_string(g->pid()) + " (okaygate below pid " + me +
                                     ") is waiting: /etc/i_am_okay is missing"));
    }
}
