// okaygate-ready, run from outside against a running okaygate: its answer
// and exit status in every case that a probe must get right.
#include "gate.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gate;

namespace {

constexpr int passed = 0, waiting = 1, cannot_tell = 3;

struct Answer {
    int status = -1;
    std::string error;  // what it wrote on standard error
};

struct Probe {
    std::vector<std::string> arguments;
    uid_t uid = 0;          // run as this user, with no capability and no new privileges
    bool hidepid = false;   // with a /proc that hides other users' processes
};

// Runs okaygate-ready and waits for its answer.
Answer ask(const Probe& probe) {
    std::array<int, 2> err{};
    if (pipe2(err.data(), O_CLOEXEC) != 0) return {};
    std::vector<std::string> words{"okaygate-ready"};
    words.insert(words.end(), probe.arguments.begin(), probe.arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Run from a descriptor opened as root: an unprivileged user may not be
    // able to reach the build folder by its path.
    const int program = open(OKAYGATE_READY_PATH, O_RDONLY | O_CLOEXEC);
    if (program < 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        if (probe.hidepid &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("proc", "/proc", "proc", 0, "hidepid=2") != 0))
            _exit(120);
        if (probe.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(probe.uid) != 0 || setuid(probe.uid) != 0))
            _exit(121);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(122);
        char* const no_environment[] = {nullptr};
        fexecve(program, argv.data(), no_environment);
        _exit(123);
    }
    close(err[1]);
    close(program);
    Answer answer;
    std::array<char, 512> chunk{};
    for (ssize_t n; (n = read(err[0], chunk.data(), chunk.size())) > 0;) answer.error.append(chunk.data(), static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return answer;
}

Answer ask_about(const Gate& g, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments{"--pid", std::to_string(g.pid())};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return ask({arguments});
}

}  // namespace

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
    case Moment::waiting:
        break;
    case Moment::marker_at_start:
    case Moment::marker_gone_after_gate:
        etc.create_marker();
        break;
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
    EXPECT_EQ(answer.error, "");
}

INSTANTIATE_TEST_SUITE_P(
    Ready, ReadyAnswers,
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

// It cannot tell, and says why in one line: never exit status 2.
struct Unknowable {
    const char* name;
    std::vector<std::string> arguments;
    std::string says;
};
void PrintTo(const Unknowable& c, std::ostream* out) { *out << c.name; }

class ReadyCannotTell : public ::testing::TestWithParam<Unknowable> {};

TEST_P(ReadyCannotTell, SaysWhyWithStatusThree) {
    const Unknowable& c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    for (std::string& a : arguments)
        if (a == "SELF") a = std::to_string(getpid());
    const Answer answer = ask({arguments});
    EXPECT_EQ(answer.status, cannot_tell);
    EXPECT_EQ(std::count(answer.error.begin(), answer.error.end(), '\n'), 1) << answer.error;
    EXPECT_NE(answer.error.find(c.says), std::string::npos) << answer.error;
}

INSTANTIATE_TEST_SUITE_P(
    Ready, ReadyCannotTell,
    ::testing::Values(Unknowable{"not_okaygate", {"--pid", "SELF"}, "is not okaygate"},
                      Unknowable{"no_such_process", {"--pid", "4194000"}, "no such process"},
                      Unknowable{"unknown_option", {"--bogus"}, "unknown argument"},
                      Unknowable{"pid_not_a_number", {"--pid", "one"}, "--pid takes a process id"},
                      Unknowable{"timeout_without_wait", {"--timeout", "5"}, "--timeout goes with --wait"}),
    [](const auto& info) { return std::string(info.param.name); });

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
    EXPECT_NE(other.error.find("no right to look"), std::string::npos) << other.error;
    Answer hidden = ask({about, unprivileged - 1, true});
    EXPECT_EQ(hidden.status, cannot_tell);
    EXPECT_NE(hidden.error.find("hidden by the kernel (hidepid)"), std::string::npos) << hidden.error;
}
