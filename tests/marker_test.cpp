// The gate: when the marker counts as there, what is written, and the wait.
#include "gate.hpp"
#include "trace.hpp"

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <cstdlib>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace gate;
namespace fs = std::filesystem;

TEST(Gate, MarkerPresentAtStartAnnouncesAtOnceAndIdles) {
    Etc etc;
    etc.create_marker("its content is never read");
    Gate g(etc, {.arguments = {"--help", "-v", "anything"}});

    EXPECT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    ASSERT_TRUE(g.wait_until_asleep());
    EXPECT_TRUE(g.alive());
    EXPECT_EQ(g.stdout_text(), "");

    // The marker stays open, read-only and close-on-exec, above the standard descriptors.
    EXPECT_EQ(g.descriptor_target(3), "/etc/i_am_okay");
    const int flags = std::stoi(g.descriptor_flags(3), nullptr, 8);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_NE(flags & O_CLOEXEC, 0);
    EXPECT_EQ(flags & (O_NONBLOCK | O_TRUNC | O_APPEND), 0);
    EXPECT_EQ(g.descriptor_target(4), "(closed)");
}

TEST(Gate, RunPhaseStaysSilentAndAsleepWhateverHappensToTheMarker) {
    Etc etc;
    etc.create_marker();
    Gate g(etc);
    ASSERT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    ASSERT_TRUE(g.wait_until_asleep());
    const long switches = g.context_switches();

    fs::remove(etc.marker());
    g.read_for(1500ms);
    fs::create_directory(etc.marker());
    g.read_for(1500ms);

    EXPECT_EQ(g.context_switches(), switches) << "the idle process woke up";
    EXPECT_TRUE(is_log(g.output(), {first_announcement, second_announcement}));
    EXPECT_TRUE(g.alive());
}

// Whether each kind of thing at the marker path, opened by root or by an
// unprivileged user, passes the gate at the first check.
struct MarkerKind {
    const char* name;
    std::function<void(const Etc&)> make;
    uid_t uid;
    bool passes;
};
void PrintTo(const MarkerKind& kind, std::ostream* out) { *out << kind.name; }

class MarkerKinds : public ::testing::TestWithParam<MarkerKind> {};

TEST_P(MarkerKinds, FirstCheck) {
    const MarkerKind& kind = GetParam();
    Etc etc;
    kind.make(etc);
    Gate g(etc, {.uid = kind.uid});

    const std::vector<std::string_view> expected =
        kind.passes ? std::vector{first_announcement, second_announcement} : std::vector{wait_message};
    EXPECT_TRUE(is_log(g.read_lines(expected.size()), expected));
    // Either way it now sleeps (idle, or until the next check) and says no more.
    ASSERT_TRUE(g.wait_until_asleep());
    EXPECT_TRUE(is_log(g.read_for(100ms), expected));
}

void file_with_mode(const Etc& etc, fs::perms mode) {
    etc.create_marker("x");
    fs::permissions(etc.marker(), mode);
}

INSTANTIATE_TEST_SUITE_P(
    Marker, MarkerKinds,
    ::testing::Values(
        MarkerKind{"missing", [](const Etc&) {}, 0, false},
        MarkerKind{"empty_file", [](const Etc& e) { e.create_marker(); }, 0, true},
        MarkerKind{"directory", [](const Etc& e) { fs::create_directory(e.marker()); }, 0, true},
        MarkerKind{"link_to_file",
                   [](const Etc& e) {
                       std::ofstream(e.dir() / "real") << "x";
                       fs::create_symlink("/etc/real", e.marker());
                   },
                   0, true},
        MarkerKind{"dangling_link", [](const Etc& e) { fs::create_symlink("/etc/missing", e.marker()); }, 0, false},
        MarkerKind{"link_loop", [](const Etc& e) { fs::create_symlink("i_am_okay", e.marker()); }, 0, false},
        MarkerKind{"readable_to_user", [](const Etc& e) { file_with_mode(e, fs::perms(0444)); }, unprivileged, true},
        MarkerKind{"unreadable_to_user", [](const Etc& e) { file_with_mode(e, fs::perms(0200)); }, unprivileged, false},
        MarkerKind{"unreadable_to_user_but_root", [](const Etc& e) { file_with_mode(e, fs::perms(0)); }, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gate, NamedPipePassesOnceAWriterOpensItAndItsWriterIsNotBroken) {
    std::signal(SIGPIPE, SIG_IGN);  // a broken pipe must show as EPIPE here
    Etc etc;
    ASSERT_EQ(mkfifo(etc.marker().c_str(), 0644), 0);
    Gate g(etc);

    EXPECT_EQ(g.read_for(500ms), "") << "no wait message while the open blocks";
    ASSERT_TRUE(g.alive());

    int writer = -1;
    for (auto deadline = Clock::now() + 5s; writer < 0 && Clock::now() < deadline; std::this_thread::sleep_for(5ms))
        writer = open(etc.marker().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << "okaygate never opened the named pipe for reading";

    EXPECT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    ASSERT_TRUE(g.wait_until_asleep());
    EXPECT_EQ(write(writer, "ok\n", 3), 3) << "the read end was closed: " << std::strerror(errno);
    close(writer);
}

// The one test that waits out a real retry interval.
TEST(Gate, ChecksAgainAfterTenSecondsAndPassesAtTheNextCheck) {
    Etc etc;
    Gate g(etc);
    const auto started = Clock::now();
    ASSERT_TRUE(is_log(g.read_lines(1, 2s), {wait_message}));
    const auto first_check = Clock::now();
    EXPECT_LT(first_check - started, 1s) << "the first check must come at once";

    g.read_for(1s);
    etc.create_marker();
    g.read_lines(3, 12s);
    const auto second_check = Clock::now();

    EXPECT_TRUE(is_log(g.output(), {wait_message, first_announcement, second_announcement}));
    const auto interval = std::chrono::duration_cast<Millis>(second_check - first_check).count();
    EXPECT_GE(interval, 9900);
    EXPECT_LE(interval, 10500);
}

// A marker that resolves to a terminal with no owner passes the gate but
// never becomes the controlling terminal of okaygate's session.
TEST(Gate, TerminalAtTheMarkerNeverBecomesTheControllingTerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    Etc etc;
    fs::create_symlink(ptsname(master), etc.marker());
    Gate g(etc, {.new_session = true});

    EXPECT_TRUE(is_log(g.read_lines(2), {first_announcement, second_announcement}));
    ASSERT_TRUE(g.wait_until_asleep());
    std::ifstream stat("/proc/" + std::to_string(g.pid()) + "/stat");
    std::string field;
    for (int i = 0; i < 7; ++i) stat >> field;  // the seventh field: tty_nr
    EXPECT_EQ(field, "0") << "the marker became the controlling terminal";
    close(master);
}

// An open that keeps answering EINTR (a network or FUSE file system) is a
// failed check after a bounded number of tries: the wait message and the
// pause, never a silent spin. The marker is there, so any open that got
// through would pass the gate.
TEST(Gate, OpenThatKeepsBeingInterruptedIsAFailedCheck) {
    Etc etc;
    etc.create_marker();
    Gate g(etc, {.refused_syscalls = refused_marker_open(EINTR)});
    EXPECT_TRUE(is_log(g.read_lines(1, 2s), {wait_message}));
    ASSERT_TRUE(g.wait_until_asleep()) << "it spins instead of pausing";
    EXPECT_TRUE(is_log(g.read_for(200ms), {wait_message}));
}

// Exactly eight interrupted opens in a row make a failed check: counted at
// the system calls, up to the wait message's write (one more or one fewer
// is a fault: a spin, or a check given up too soon).
TEST(Gate, EightInterruptedOpensInARowAreAFailedCheck) {
    Etc etc;
    etc.create_marker();
    std::vector<RefusedSyscall> refused = refused_marker_open(EINTR);
    Gate g(etc, {.refused_syscalls = refused, .traced = true});
    int opens = 0;
    ASSERT_TRUE(run_to_syscall(g.pid(), [&](const __ptrace_syscall_info& call) {
        for (const RefusedSyscall& r : refused)
            opens += static_cast<long>(call.entry.nr) == r.number &&
                     (call.entry.args[r.masked_argument->index] & r.masked_argument->mask) == r.masked_argument->value;
        return call.entry.nr == SYS_write && call.entry.args[0] == STDERR_FILENO;
    })) << "no wait message";
    ASSERT_EQ(ptrace(PTRACE_DETACH, g.pid(), nullptr, nullptr), 0);
    EXPECT_EQ(opens, 8);
    EXPECT_TRUE(is_log(g.read_lines(1), {wait_message}));
}

// A stop and continue restarts that count once; the interruptions after it
// count again. With every open answering EINTR and the pause's fallback
// (whose SIGCONT handler notes a continue), a SIGCONT at the second check's
// fourth open makes that check 4 + 8 opens: not 8 (no restart), and not an
// endless spin (a continue that never stops counting).
TEST(Gate, AContinueRestartsTheCountOfInterruptedOpensOnce) {
    Etc etc;
    etc.create_marker();
    std::vector<RefusedSyscall> refused = refused_marker_open(EINTR);
    const auto is_marker_open = [&](const __ptrace_syscall_info& call) {
        for (const RefusedSyscall& r : refused)
            if (static_cast<long>(call.entry.nr) == r.number &&
                (call.entry.args[r.masked_argument->index] & r.masked_argument->mask) == r.masked_argument->value)
                return true;
        return false;
    };
    std::vector<RefusedSyscall> filter = refused;
    filter.push_back({SYS_clock_nanosleep, EPERM});
    Gate g(etc, {.refused_syscalls = filter, .traced = true});
    const pid_t pid = g.pid();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
    int writes = 0, opens = 0, signal_to_pass = 0;
    bool continued = false;
    for (int stops = 0; writes < 2 && stops < 100000; ++stops) {
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, nullptr, signal_to_pass), 0);
        signal_to_pass = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << describe({status});
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal_to_pass = WSTOPSIG(status);  // delivered as sent: the SIGCONT among them
            continue;
        }
        __ptrace_syscall_info call{};
        ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call), 0);
        if (call.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        if (call.entry.nr == SYS_write && call.entry.args[0] == STDERR_FILENO) ++writes;
        if (writes == 1 && is_marker_open(call) && ++opens == 4 && !continued) {
            ASSERT_EQ(kill(pid, SIGCONT), 0);
            continued = true;
        }
    }
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0);
    EXPECT_EQ(writes, 2) << "the second check never ended";
    EXPECT_EQ(opens, 12);
}

// The open that blocks on a named pipe is interrupted for real by each
// stop and continue once the pause's fallback has its SIGCONT handler: the
// same check goes on, however often, and adds no wait message.
TEST(Gate, NamedPipeOpenStoppedAndContinuedOftenStaysOneCheck) {
    Etc etc;
    Gate g(etc, {.refused_syscalls = {{SYS_clock_nanosleep, EPERM}}});
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    ASSERT_EQ(mkfifo(etc.marker().c_str(), 0644), 0);
    // Blocked in the second check's open, 10 s on.
    ASSERT_TRUE(g.wait_until_in(SYS_ppoll));
    std::this_thread::sleep_for(10500ms);
    ASSERT_TRUE(g.stop_and_continue(12));
    EXPECT_TRUE(is_log(g.read_for(200ms), {wait_message})) << "a stop and continue counted as a failed check";
    const int writer = open(etc.marker().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << "okaygate is not blocked in the named pipe's open";
    EXPECT_TRUE(is_log(g.read_lines(3), {wait_message, first_announcement, second_announcement}));
    close(writer);
}
