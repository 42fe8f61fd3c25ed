// What every architecture's executable must show from outside, also when it
// runs under qemu-user: these cases use nothing that emulation distorts.
//
// What emulation cannot show faithfully, and is checked on this machine's
// own architecture only (the rest of the suite):
// - context switches and wake-ups: qemu's own threads and its signal
//   handler run whatever the guest does;
// - the open descriptors of the process: qemu holds descriptors of its own;
// - stop signals and signals 32 to 64: qemu takes some host real-time
//   signals for itself and carries out stops by its own means;
// - real faults, seccomp filters, ptrace and the exact system calls: they
//   reach qemu, not the guest.
#include "gate.hpp"

using namespace gate;

namespace {

const std::vector<std::string_view> announcements{first_announcement, second_announcement};

}  // namespace

TEST(Emulated, MarkerPresentAtStartAnnouncesAtOnceAndSleeps) {
    Etc etc;
    etc.create_marker();
    Gate g(etc);
    EXPECT_TRUE(is_log(g.read_lines(2), announcements));
    ASSERT_TRUE(g.wait_until_asleep());
    EXPECT_TRUE(is_log(g.read_for(200ms), announcements));
    EXPECT_TRUE(g.alive());
}

TEST(Emulated, StandardErrorClosedAtStartRunsSilently) {
    Etc etc;
    etc.create_marker();
    Gate g(etc, {.closed_descriptors = {2}});
    ASSERT_TRUE(g.wait_until_asleep());
    EXPECT_EQ(g.read_for(200ms), "");
    EXPECT_TRUE(g.alive());
}

TEST(Emulated, BrokenStandardErrorEndsTheProcessBySigpipe) {
    Etc etc;
    Gate g(etc, {.stderr_kind = Stderr::reader_gone});
    const auto status = g.wait(5s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->signaled(SIGPIPE)) << describe(*status);
}

TEST(Emulated, NoEffectSignalLeavesTheIdleProcessAliveAndSilent) {
    Etc etc;
    etc.create_marker();
    Gate g(etc);
    ASSERT_TRUE(is_log(g.read_lines(2), announcements));
    ASSERT_TRUE(g.wait_until_asleep());
    g.signal(SIGUSR1);
    EXPECT_TRUE(is_log(g.read_for(300ms), announcements));
    ASSERT_TRUE(g.alive());
    g.signal(SIGTERM);
    const auto status = g.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->signaled(SIGTERM)) << describe(*status);
}
