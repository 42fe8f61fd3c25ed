// okaygate-ready against a file system that stops answering (a FUSE server
// stopped or hung: sshfs, s3fs, a rootless user's fuse-overlayfs): every
// answer comes within its limit, says so, and leaves no process of the
// probe's behind. The file system is fuse-overlayfs over a folder of the
// test's own, in the test's own mount namespace; the test stops its server
// (SIGSTOP), and from then on every request that reaches it waits.
#include "fuse.hpp"
#include "gate.hpp"
#include "ready.hpp"
#include "reason_lines.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gate;
namespace fs = std::filesystem;

namespace {

char state_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// This process's children, from its tasks' children files: never a look
// at another process's stat, which the kernel may not answer while a
// process waits on the stalled file system.
std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream list(read_file((task.path() / "children").string()));
        for (pid_t child; list >> child;) children.push_back(child);
    }
    return children;
}

// What the probes left running: this process is their subreaper, so any
// process of theirs that outlives them is its child. Those that have ended
// are reaped; those still alive a second later are returned.
std::vector<pid_t> left_behind(const std::vector<pid_t>& own) {
    std::vector<pid_t> alive;
    for (auto deadline = Clock::now() + 1s;; std::this_thread::sleep_for(20ms)) {
        alive.clear();
        for (const pid_t child : own_children()) {
            if (std::find(own.begin(), own.end(), child) != own.end()) continue;
            if (state_of(child) == 'Z')
                waitpid(child, nullptr, 0);
            else
                alive.push_back(child);
        }
        if (alive.empty() || Clock::now() > deadline) return alive;
    }
}

// okaygate's own executable for this machine, copied into the file system.
std::string native_okaygate() { return emulator().empty() ? program_path() : OKAYGATE_PATH; }

// The C library that this test runs with, for a program that maps it from
// the file system.
fs::path own_c_library() {
    std::istringstream maps(read_file("/proc/self/maps"));
    for (std::string line; std::getline(maps, line);)
        if (const auto at = line.find('/'); at != std::string::npos && line.find("/libc.so.6") != std::string::npos)
            return line.substr(at);
    return {};
}

// One look, and --wait with its timeout, each twice over: the answer that
// `expected` gives for the limit, within it (with room for a loaded
// machine, but far from never), and nothing of the probes' left running
// but `own`.
void answers_within_limits(const Gate& g, const std::function<Answer(std::chrono::seconds)>& expected,
                           const std::vector<pid_t>& own) {
    for (const auto& [more, limit] :
         {std::pair{std::vector<std::string>{}, 2s}, std::pair{std::vector<std::string>{"--wait", "--timeout", "2"}, 3s}}) {
        for (int run = 0; run < 2; ++run) {
            const auto asked = Clock::now();
            const Answer answer = ask_about(g, more);
            const auto took = Clock::now() - asked;
            const Answer wanted = expected(limit);
            EXPECT_EQ(answer.status, wanted.status) << answer.error;
            EXPECT_EQ(answer.error, wanted.error);
            EXPECT_LT(took, limit + 1500ms) << answer.error;
        }
        EXPECT_EQ(left_behind(own), std::vector<pid_t>{}) << "processes of the probe's still alive";
    }
}

struct Stall {
    const char* name;
    enum { program_from_it, file_mapped_from_it, marker_linking_into_it } what;
};
void PrintTo(const Stall& c, std::ostream* out) { *out << c.name; }

class ReadyStalled : public ::testing::TestWithParam<Stall> {};

std::string no_answer_within(std::chrono::seconds limit, pid_t asked) {
    return line("cannot tell: no answer within " + std::to_string(limit.count()) +
                " seconds: the kernel has not answered a look at pid " + std::to_string(asked) +
                " or the processes below it (a file system that has stopped answering?)");
}
const std::string why_late =
    "the kernel gave no answer within 500 ms on where /etc/i_am_okay leads (a file system that "
    "has stopped answering?)";

TEST_P(ReadyStalled, AnswersInTimeAndLeavesNothingBehind) {
    const Stall& c = GetParam();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    StallingFs stalling([](const fs::path& lower) {
        fs::copy_file(native_okaygate(), lower / "okaygate");
        fs::create_directories(lower / "lib");
        fs::create_directories(lower / "dir");
        std::ofstream(lower / "file") << "x";
        if (const fs::path libc = own_c_library(); !libc.empty()) fs::copy_file(libc, lower / "lib/libc.so.6");
    });
    ASSERT_TRUE(stalling.mounted()) << "fuse-overlayfs did not mount: ./setup.sh --test";
    const std::string at = stalling.root().string();
    Etc etc;
    Options options;
    std::size_t below = 1;
    switch (c.what) {
    case Stall::program_from_it:
        options = run_by_script(etc, "\"$@\" & wait\n");
        options.program = at + "/okaygate";
        break;
    case Stall::file_mapped_from_it:
        ASSERT_TRUE(fs::exists(stalling.root() / "lib/libc.so.6")) << "no C library of this test's to map";
        options = run_by_script(etc, "LD_LIBRARY_PATH=" + at + "/lib /bin/sleep 60 & \"$@\" & wait\n");
        below = 2;
        break;
    case Stall::marker_linking_into_it: break;
    }
    Gate g(etc, options);
    const EndFirst<StallingFs> end_first{stalling};
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    const std::vector<pid_t> children =
        c.what == Stall::marker_linking_into_it ? std::vector<pid_t>{} : wait_for_children(g.pid(), below);
    ASSERT_EQ(children.size(), c.what == Stall::marker_linking_into_it ? 0 : below);
    // Every program has started and sleeps: none is caught loading a page
    // from the file system when it stalls (the kernel would not answer a
    // look at its stat, for anyone on the machine, until the test ends).
    for (const pid_t child : children)
        for (auto deadline = Clock::now() + 5s;
             read_file("/proc/" + std::to_string(child) + "/wchan") != "hrtimer_nanosleep" && Clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
    for (const pid_t child : children)
        ASSERT_EQ(read_file("/proc/" + std::to_string(child) + "/wchan"), "hrtimer_nanosleep") << "pid " << child;
    ASSERT_TRUE(stalling.stall());
    if (c.what == Stall::marker_linking_into_it) fs::create_symlink(at + "/dir/i_am_okay", etc.marker());

    const std::string who = "pid " + std::to_string(g.pid());
    EXPECT_EQ(lines_matched(why_late), 1u) << "write the line of why_late once in tests/reason_lines.hpp";
    answers_within_limits(g,
                          [&](std::chrono::seconds limit) {
                              return c.what == Stall::marker_linking_into_it
                                         ? Answer{waiting, line(who + " is waiting: " + why_late)}
                                         : Answer{cannot_tell, no_answer_within(limit, g.pid())};
                          },
                          {g.pid(), stalling.server()});
}

// A look at the memory map of `pid`, as the probe makes it, by a child of
// this process's: whether the kernel answered within a second, and the
// child, which is killed if it did not (it ends once the file system lets
// go of it).
struct Look {
    bool answered;
    pid_t reader;
};
Look look_at_the_map_of(pid_t pid) {
    const std::string maps = "/proc/" + std::to_string(pid) + "/maps";  // (no allocation after the fork)
    const pid_t reader = fork();
    if (reader == 0) {
        const int fd = open(maps.c_str(), O_RDONLY | O_CLOEXEC);
        char byte = 0;
        _exit(fd >= 0 && read(fd, &byte, 1) == 1 ? 0 : 1);
    }
    for (auto deadline = Clock::now() + 1s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        int status = 0;
        if (waitpid(reader, &status, WNOHANG) == reader) return {WIFEXITED(status) && WEXITSTATUS(status) == 0, reader};
    }
    kill(reader, SIGKILL);
    return {false, reader};
}

// An exec stuck in its close of a file of a file system whose server has
// hung (the file was open close-on-exec, and the kernel waits for the
// flush without a limit). Where the kernel holds the process's exec lock
// while it waits, no look at that process's memory is answered: the probe
// cannot tell, and says so within its limit. Where it closes the files
// before it takes the lock (as 7.x does), the looks are answered, and the
// probe's answer is the true one: okaygate beside it waits. Either way
// nothing of the probe's stays. Like every case here it runs alone
// (tests/CMakeLists.txt).
TEST(ReadyStalledExec, AnExecStuckClosingAFileOfItIsAnsweredInTime) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    HeldFlush held;
    ASSERT_TRUE(held.mounted()) << "no FUSE file system of the test's own";
    Etc etc;
    ASSERT_EQ(mkfifo((etc.dir() / "go").c_str(), 0600), 0);
    // perl opens the file (close-on-exec), then waits on /etc/go to run sleep.
    Gate g(etc, run_by_script(etc,
                              "perl -e 'open(my $f, \"<\", $ARGV[0]) or die; open(my $go, \"<\", \"/etc/go\") or "
                              "die; <$go>; exec \"/bin/sleep\", \"60\"' " +
                                  (held.root() / "file").string() + " & \"$@\" & wait\n"));
    const EndFirst<HeldFlush> end_first{held};
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    const std::vector<pid_t> children = wait_for_children(g.pid(), 2);
    ASSERT_EQ(children.size(), 2u);
    const auto perl = std::find_if(children.begin(), children.end(),
                                   [](pid_t child) { return read_file("/proc/" + std::to_string(child) + "/comm") == "perl\n"; });
    ASSERT_NE(perl, children.end());
    const pid_t okaygate = *perl == children[0] ? children[1] : children[0];
    const int go = open((etc.dir() / "go").c_str(), O_WRONLY | O_CLOEXEC);  // once perl holds the file open
    ASSERT_GE(go, 0);
    held.hold_flushes();
    ASSERT_EQ(write(go, "\n", 1), 1);
    close(go);
    for (auto deadline = Clock::now() + 5s; !held.a_flush_is_held() && Clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(held.a_flush_is_held()) << "no exec waits on its close of the file";

    const Look look = look_at_the_map_of(*perl);
    answers_within_limits(g,
                          [&](std::chrono::seconds limit) {
                              if (look.answered)
                                  return Answer{waiting,
                                                line("pid " + std::to_string(okaygate) + " (okaygate below pid " +
                                                     std::to_string(g.pid()) + ") is waiting: /etc/i_am_okay is missing")};
                              return Answer{cannot_tell, no_answer_within(limit, g.pid())};
                          },
                          {g.pid(), look.reader});
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyStalled,
                         ::testing::Values(Stall{"a_program_run_from_it", Stall::program_from_it},
                                           Stall{"a_file_mapped_from_it", Stall::file_mapped_from_it},
                                           Stall{"a_marker_that_links_into_it", Stall::marker_linking_into_it}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
