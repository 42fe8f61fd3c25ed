// okaygate-ready against a file system that stops answering (a FUSE server
// stopped or hung: sshfs, s3fs, a rootless user's fuse-overlayfs): every
// answer comes within its limit, says so, and leaves no process of the
// probe's behind. The file system is fuse-overlayfs over a folder of the
// test's own, in the test's own mount namespace; the test stops its server
// (SIGSTOP), and from then on every request that reaches it waits.
#include "gate.hpp"
#include "ready.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gate;
namespace fs = std::filesystem;

namespace {

class StallingFs {
public:
    // `fill` writes the files of the file system, before it is mounted.
    explicit StallingFs(const std::function<void(const fs::path&)>& fill) {
        // Its mount stays in this test's process, whatever becomes of it.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        std::string name = (fs::temp_directory_path() / "okaygate-fuse-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) return;
        dir_ = name;
        for (const char* part : {"lower", "upper", "work", "mnt"}) fs::create_directory(dir_ / part);
        fill(dir_ / "lower");
        const std::string options = "lowerdir=" + (dir_ / "lower").string() + ",upperdir=" + (dir_ / "upper").string() +
                                    ",workdir=" + (dir_ / "work").string();
        server_ = fork();
        if (server_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never left behind stopped
            const int null_device = open("/dev/null", O_RDWR);
            dup2(null_device, STDOUT_FILENO);
            dup2(null_device, STDERR_FILENO);
            execlp("fuse-overlayfs", "fuse-overlayfs", "-f", "-o", options.c_str(), root().c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat folder {}, mounted {};
        for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
            if (stat(dir_.c_str(), &folder) == 0 && stat(root().c_str(), &mounted) == 0 && folder.st_dev != mounted.st_dev) {
                mounted_ = true;
                break;
            }
    }
    ~StallingFs() {
        end();
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    StallingFs(const StallingFs&) = delete;
    StallingFs& operator=(const StallingFs&) = delete;

    bool mounted() const { return mounted_; }
    pid_t server() const { return server_; }
    fs::path root() const { return dir_ / "mnt"; }
    ::testing::AssertionResult stall() const { return signal_child(server_, SIGSTOP); }
    // Its server ended: every request waiting on it fails, and nothing
    // stays stuck.
    void end() {
        if (server_ > 0 && signal_child(server_, SIGKILL)) waitpid(server_, nullptr, 0);
        server_ = -1;
        if (mounted_) umount2(root().c_str(), MNT_DETACH);
        mounted_ = false;
    }

private:
    fs::path dir_;
    pid_t server_ = -1;
    bool mounted_ = false;
};

// Ends the file system's server first, whatever the test's end: okaygate
// and the processes below it can then be ended and reaped.
struct EndFirst {
    StallingFs& fs;
    ~EndFirst() { fs.end(); }
};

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
            if (state_of(child) == 'Z') waitpid(child, nullptr, 0);
            else alive.push_back(child);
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

struct Stall {
    const char* name;
    enum { program_from_it, file_mapped_from_it, marker_linking_into_it } what;
};
void PrintTo(const Stall& c, std::ostream* out) { *out << c.name; }

class ReadyStalled : public ::testing::TestWithParam<Stall> {};

const std::string no_answer = " seconds: the kernel has not answered a look at pid ";
const std::string why_late = "the kernel gave no answer within 500 ms on where /etc/i_am_okay leads (a file system that "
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
    case Stall::marker_linking_into_it:
        break;
    }
    Gate g(etc, options);
    const EndFirst end_first{stalling};
    ASSERT_TRUE(is_log(g.read_lines(1), {wait_message}));
    const std::vector<pid_t> children = c.what == Stall::marker_linking_into_it ? std::vector<pid_t>{}
                                                                                 : wait_for_children(g.pid(), below);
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

    // One look, and --wait with its timeout, each twice over: within their
    // limits, and nothing of theirs left running.
    const std::string who = "pid " + std::to_string(g.pid());
    for (const auto& [more, limit] : {std::pair{std::vector<std::string>{}, 2s},
                                      std::pair{std::vector<std::string>{"--wait", "--timeout", "2"}, 3s}}) {
        for (int run = 0; run < 2; ++run) {
            const auto asked = Clock::now();
            const Answer answer = ask_about(g, more);
            const auto took = Clock::now() - asked;
            if (c.what == Stall::marker_linking_into_it) {
                EXPECT_EQ(answer.status, waiting) << answer.error;
                EXPECT_EQ(answer.error, line(who + " is waiting: " + why_late));
            } else {
                EXPECT_EQ(answer.status, cannot_tell) << answer.error;
                EXPECT_EQ(answer.error, line("cannot tell: no answer within " + std::to_string(limit.count()) + no_answer +
                                             std::to_string(g.pid()) +
                                             " or the processes below it (a file system that has stopped answering?)"));
            }
            // The limit, with room for a loaded machine, but far from never.
            EXPECT_LT(took, limit + 1500ms) << answer.error;
        }
        EXPECT_EQ(left_behind({g.pid(), stalling.server()}), std::vector<pid_t>{})
            << "processes of the probe's still alive";
    }
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyStalled,
                         ::testing::Values(Stall{"a_program_run_from_it", Stall::program_from_it},
                                           Stall{"a_file_mapped_from_it", Stall::file_mapped_from_it},
                                           Stall{"a_marker_that_links_into_it", Stall::marker_linking_into_it}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
