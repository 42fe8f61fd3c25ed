// Standard descriptors closed at start, and a standard error that cannot
// take the log lines.
#include "gate.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

using namespace gate;

namespace {

// Runs the program through Gate with standard descriptors closed, /dev/null missing or replaced,
// standard error broken, or little data memory, and checks from outside what becomes of it. A test
// sets up an Etc, creates the marker in it when the run phase is wanted, and only then starts the
// Gate, so the marker is there from the start. Evidence comes from the descriptors, the log lines
// read back and the exit status. wait_until_asleep() comes before descriptors are looked at, since
// they are settled only then.
const std::vector<std::string_view> announcements{first_announcement, second_announcement};

}  // namespace

class ClosedAtStart : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(ClosedAtStart, TakesDevNullAndKeepsTheMarkerAbove) {
    const std::vector<int>& closed = GetParam();
    Etc etc;
    etc.create_marker();
    Gate g(etc, {.closed_descriptors = closed});
    ASSERT_TRUE(g.wait_until_asleep());

    for (const int fd : closed) {
        EXPECT_EQ(g.descriptor_target(fd), "/dev/null") << "descriptor " << fd;
        // The flags are octal text, hence base 8. The access mode is a field, not a single bit, so
        // it is masked out and compared whole: 0100002 gives 2, which is O_RDWR.
        EXPECT_EQ(std::stoi(g.descriptor_flags(fd), nullptr, 8) & O_ACCMODE, O_RDWR) << "descriptor " << fd;
    }
    // open() takes the lowest free number, so a gap left among 0 to 2 could put the marker there
    // instead of at 3.
    EXPECT_EQ(g.descriptor_target(3), "/etc/i_am_okay");
    // With descriptor 2 on /dev/null the announcements never reach the test's pipe, so an empty
    // log is expected.
    const bool stderr_closed = std::find(closed.begin(), closed.end(), 2) != closed.end();
    EXPECT_TRUE(is_log(g.read_for(100ms), stderr_closed ? std::vector<std::string_view>{} : announcements));
    EXPECT_TRUE(g.alive());
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedAtStart,
                         ::testing::Values(std::vector{0}, std::vector{1}, std::vector{2}, std::vector{0, 2},
                                           std::vector{0, 1, 2}),
                         [](const auto& info) {
                             // Test names must be unique within the suite: {0, 2} becomes
                             // closed_0_2.
                             std::string name = "closed";
                             for (const int fd : info.param) name += "_" + std::to_string(fd);
                             return name;
                         });

// Only a descriptor that is really closed is replaced: where fcntl() is
// refused (a filter), open ones are left alone and closed ones still found.
TEST(Descriptors, RefusedFcntlReplacesOnlyClosedDescriptors) {
    for (const auto& closed : {std::vector<int>{}, std::vector<int>{2}}) {
        SCOPED_TRACE(closed.empty() ? "nothing closed" : "descriptor 2 closed");
        Etc etc;
        etc.create_marker();
        // A closed descriptor makes fcntl() fail with EBADF, but here it fails with EPERM for open
        // ones too. Taking any failure for "closed" would put /dev/null over the open pipe on 2.
        Gate g(etc, {.closed_descriptors = closed, .refused_syscalls = {{SYS_fcntl, EPERM}}});
        ASSERT_TRUE(g.wait_until_asleep()) << "it did not get to the run phase";
        if (closed.empty()) {
            EXPECT_TRUE(g.descriptor_target(2).starts_with("pipe:")) << g.descriptor_target(2);
        } else {
            EXPECT_EQ(g.descriptor_target(2), "/dev/null");
        }
        EXPECT_EQ(g.descriptor_target(3), "/etc/i_am_okay");
        // A spare descriptor left over from the replacement would show up here.
        EXPECT_EQ(g.descriptor_target(4), "(closed)");
        EXPECT_TRUE(is_log(g.read_for(100ms), closed.empty() ? announcements : std::vector<std::string_view>{}));
    }
}

// Where /dev/null is a terminal, putting it on a closed descriptor of a
// session leader must not make it the controlling terminal (a ^C typed
// there would end the process).
TEST(Descriptors, DevNullThatIsATerminalNeverBecomesTheControllingTerminal) {
    // O_NOCTTY keeps the test process itself from acquiring the terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    Etc etc;
    etc.create_marker();
    // Only a session leader without a controlling terminal can gain one by opening a terminal, so
    // without new_session the test would prove nothing.
    Gate g(etc, {.closed_descriptors = {2}, .dev_null_from = terminal, .new_session = true});
    ASSERT_TRUE(g.wait_until_asleep());
    struct stat standard_error {
    }, pty{};
    ASSERT_EQ(stat(("/proc/" + std::to_string(g.pid()) + "/fd/2").c_str(), &standard_error), 0);
    ASSERT_EQ(stat(terminal.c_str(), &pty), 0);
    // Device numbers are compared because the terminal is reached under another name. Unless 2
    // really is on it, the tty_nr check below would pass for nothing.
    EXPECT_EQ(standard_error.st_rdev, pty.st_rdev) << "descriptor 2 is not on the terminal";
    std::ifstream stat("/proc/" + std::to_string(g.pid()) + "/stat");
    std::string field;
    // Splitting at spaces works as long as the process name, field 2, holds none.
    for (int i = 0; i < 7; ++i) stat >> field;  // the 7th: tty_nr
    EXPECT_EQ(field, "0") << "the terminal became the controlling terminal";
    close(master);
}

TEST(Descriptors, ClosedDescriptorWithoutDevNullExitsAtOnceWithStatusTwo) {
    Etc etc;
    etc.create_marker();
    Gate g(etc, {.closed_descriptors = {0}, .dev_null_missing = true});
    const auto status = g.wait(2s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
    // Standard error is open here, so the empty log shows that it exits without a word.
    EXPECT_EQ(g.read_for(100ms), "");
}

TEST(Descriptors, MissingDevNullDoesNotMatterWhenNothingIsClosed) {
    Etc etc;
    etc.create_marker();
    Gate g(etc, {.dev_null_missing = true});
    EXPECT_TRUE(is_log(g.read_lines(2), announcements));
    ASSERT_TRUE(g.wait_until_asleep());
}

struct BrokenStderr {
    const char* name;
    bool marker;
    bool pid_namespace;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of its raw
// bytes.
void PrintTo(const BrokenStderr& c, std::ostream* out) { *out << c.name; }

class ReaderGone : public ::testing::TestWithParam<BrokenStderr> {};

TEST_P(ReaderGone, FirstLineEndsTheProcessBySigpipe) {
    const BrokenStderr& c = GetParam();
    Etc etc;
    // The marker decides which line is the first to hit the broken pipe: an announcement, or else
    // the wait message.
    if (c.marker) etc.create_marker();
    Gate g(etc, {.pid_namespace = c.pid_namespace, .stderr_kind = Stderr::reader_gone});
    const auto status = g.wait(2s);
    ASSERT_TRUE(status) << "still running";
    // The kernel does not deliver a default-action SIGPIPE to a namespace's pid 1, so the write
    // just fails with EPIPE and the process has to exit by itself.
    if (c.pid_namespace) {
        EXPECT_TRUE(status->exited(failure_status)) << describe(*status);
    } else {
        EXPECT_TRUE(status->signaled(SIGPIPE)) << describe(*status);
    }
}

INSTANTIATE_TEST_SUITE_P(Stderr, ReaderGone,
                         ::testing::Values(BrokenStderr{"wait_message", false, false}, BrokenStderr{"announcement", true, false},
                                           BrokenStderr{"as_pid_1", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Any other failure to write loses the line, and the program goes on.
TEST(Stderr, FullDeviceLosesTheLinesAndGoesOn) {
    for (const bool marker : {false, true}) {
        Etc etc;
        if (marker) etc.create_marker();
        // A write to /dev/full fails with ENOSPC and raises no signal, unlike one to a pipe
        // without a reader.
        Gate g(etc, {.stderr_kind = Stderr::dev_full});
        EXPECT_TRUE(g.wait_until_asleep()) << (marker ? "run phase" : "wait phase");
        EXPECT_TRUE(g.alive());
    }
}

TEST(Stderr, ReaderGoneDuringTheWaitEndsTheProcessAtTheNextWaitMessage) {
    Etc etc;
    Gate g(etc);
    // The first message must be read before the reader closes, or that line could be the one that
    // ends the process.
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    g.close_stderr_reader();
    const auto closed = Clock::now();

    // The limit leaves room for one more message: the end must come over 9 s after the close, yet
    // within this 12 s wait.
    const auto status = g.wait(12s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->signaled(SIGPIPE)) << describe(*status);
    EXPECT_GT(Clock::now() - closed, 9s) << "it must end at the next wait message, not before";
}

// A very small data-size limit: the musl build starts and runs under it.
// The glibc build's start-up code needs more and is killed before main
// (nothing this program can change): checked too, so that a change of
// either shows.
TEST(Limits, TinyDataSizeLimit) {
    Etc etc;
    etc.create_marker();
    Gate g(etc, {.data_limit = 240 * 1024});
    if (program_path().ends_with("-glibc")) {
        const auto status = g.wait(2s);
        ASSERT_TRUE(status) << "the glibc build started after all";
        EXPECT_TRUE(status->signaled(SIGSEGV)) << describe(*status);
        EXPECT_EQ(g.read_for(100ms), "");
        return;
    }
    EXPECT_TRUE(is_log(g.read_lines(2), announcements));
    EXPECT_TRUE(g.wait_until_asleep());
}
