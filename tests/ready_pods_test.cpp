// Which okaygate okaygate-ready answers for where PID namespaces are shared
// or long: in a pod whose containers share one PID namespace (its PID 1
// the pod's, often another user's, adopting what other containers leave
// behind), in a container that shares the machine's PID namespace, and
// below a process whose list of children is longer than a page.
#include "gate.hpp"
#include "ready.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gate;

namespace {

// Starts a program with these words; its pid.
pid_t start(const std::vector<std::string>& words) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_device = open("/dev/null", O_RDWR);
        dup2(null_device, STDIN_FILENO);
        dup2(null_device, STDOUT_FILENO);
        dup2(null_device, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The last pid that the kernel lists for a process: its pid in its own
// PID namespace.
std::string pid_inside(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string last;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("NSpid:")) {
            std::istringstream ids(line.substr(6));
            for (std::string id; ids >> id;) last = id;
        }
    return last;
}

std::string quoted_words(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += " '" + word + "'";
    return text;
}

// Asks until the answer is this status and line, for up to `span` (until
// okaygate runs and has made its first check); the last answer.
Answer ask_until(const Probe& probe, int status, const std::string& says, Millis span = 10s) {
    Answer answer;
    for (auto deadline = Clock::now() + span; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
        if ((answer = ask(probe)).status == status && answer.error == says) break;
    return answer;
}

}  // namespace

// A pod whose containers share one PID namespace (Kubernetes'
// shareProcessNamespace): PID 1 is the pod's infrastructure process, root's,
// and each container's first process runs below none of the namespace's.
// Another container leaves an okaygate behind (a daemon that double-forks,
// `(okaygate &)` in a script), which the pod's PID 1 adopts. The probe,
// run as an exec probe is (in a container's mount and PID namespaces, no
// --pid), answers for that container's own okaygate alone, whichever of
// the two has passed, also as a user that may not look into PID 1. With
// --pid 1 it keeps to what runs below that process: the adopted one.
struct PodCase {
    const char* name;
    bool ours_passed;  // else the other container's has
    uid_t user;        // of the containers and the probe; the pod's PID 1 is root's
};
void PrintTo(const PodCase& c, std::ostream* out) { *out << c.name; }

class ReadyInAPod : public ::testing::TestWithParam<PodCase> {};

TEST_P(ReadyInAPod, AnswersForItsOwnContainersOkaygateAlone) {
    const PodCase& c = GetParam();
    if (c.user != 0 && !emulator().empty()) GTEST_SKIP() << "another user's okaygate under emulation";
    Etc ours, theirs;
    (c.ours_passed ? ours : theirs).create_marker();
    // The pod: its infrastructure process, PID 1 of a PID namespace of its
    // own, with /proc for it.
    const pid_t pod = start({"unshare", "--pid", "--fork", "--mount-proc", "sleep", "600"});
    ASSERT_GT(pod, 0);
    const std::vector<pid_t> infrastructure = wait_for_children(pod, 1);
    ASSERT_EQ(infrastructure.size(), 1u);
    const std::string pause = std::to_string(infrastructure[0]);
    std::vector<pid_t> started{pod};
    // A container: the pod's PID and mount namespaces, a mount namespace of
    // its own on top whose /etc is the test's folder, okaygate its own copy
    // there (the build folder need not be open to that user); started from
    // outside the namespace, as a runtime starts it. `then` follows
    // okaygate's words: "&" leaves it behind for the pod's PID 1.
    const auto container = [&](const Etc& etc, const std::string& then) {
        std::filesystem::copy_file(program_path(), etc.dir() / "okaygate");
        std::vector<std::string> words = run_words((etc.dir() / "okaygate").string());
        words.back() = "/etc/okaygate";
        const std::string as_user = c.user == 0 ? ""
                                                : " setpriv --reuid " + std::to_string(c.user) + " --regid " +
                                                      std::to_string(c.user) + " --clear-groups --";
        const pid_t entered =
            start({"nsenter", "-t", pause, "-p", "-m", "--", "unshare", "-m", "--", "sh", "-c",
                   "mount --bind '" + etc.dir().string() + "' /etc && exec" + as_user + quoted_words(words) + then});
        started.push_back(entered);
        return entered;
    };
    const pid_t entered = container(ours, "");
    const std::vector<pid_t> first = wait_for_children(entered, 1);
    container(theirs, " & exit 0");
    const std::vector<pid_t> adopted = wait_for_children(infrastructure[0], 1);
    const auto state = [](bool passed_gate) {
        return passed_gate ? " has passed its gate" : " is waiting: /etc/i_am_okay is missing";
    };
    std::optional<Answer> own, asked_pid_1;
    std::string own_line, pid_1_line;
    if (first.size() == 1 && adopted.size() == 1) {
        own_line = line("pid " + pid_inside(first[0]) + " (okaygate of this container)" + state(c.ours_passed));
        pid_1_line = c.user == 0 ? line("pid " + pid_inside(adopted[0]) + " (okaygate below pid 1)" + state(!c.ours_passed))
                                 : line(
                                       "cannot tell: the kernel denies a look at the descriptors of pid 1: Permission denied "
                                       "(another user, or one with capabilities that this probe lacks, and no "
                                       "CAP_SYS_PTRACE here)");
        own =
            ask_until({.arguments = {}, .uid = c.user, .in_namespaces_of = first[0]}, c.ours_passed ? passed : waiting, own_line);
        asked_pid_1 = ask_until({.arguments = {"--pid", "1"}, .uid = c.user, .in_namespaces_of = first[0]},
                                c.user != 0     ? cannot_tell
                                : c.ours_passed ? waiting
                                                : passed,
                                pid_1_line);
    }
    kill(infrastructure[0], SIGKILL);  // the pod's PID 1: every process of the namespace ends with it
    for (const pid_t pid : started) waitpid(pid, nullptr, 0);
    ASSERT_EQ(first.size(), 1u) << "our container's okaygate did not start";
    ASSERT_EQ(adopted.size(), 1u) << "the other container's okaygate was not left to the pod's PID 1";
    ASSERT_TRUE(own && asked_pid_1);
    EXPECT_EQ(own->status, c.ours_passed ? passed : waiting) << own->error;
    EXPECT_EQ(own->error, own_line);
    EXPECT_EQ(asked_pid_1->status, c.user != 0 ? cannot_tell : c.ours_passed ? waiting : passed) << asked_pid_1->error;
    EXPECT_EQ(asked_pid_1->error, pid_1_line);
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyInAPod,
                         ::testing::Values(PodCase{"ours_waits_theirs_passed", false, 0},
                                           PodCase{"ours_passed_theirs_waits", true, 0},
                                           PodCase{"ours_waits_pid_1_another_users", false, unprivileged},
                                           PodCase{"ours_passed_pid_1_another_users", true, unprivileged}),
                         [](const auto& info) { return std::string(info.param.name); });

// A container that shares the machine's PID namespace (docker run
// --pid=host): PID 1 is the machine's init, with every process of the
// machine below it, other okaygates among them. The probe, run in the
// container without --pid, answers for the container's own.
TEST(ReadyPods, InTheMachinesPidNamespaceItAnswersForItsContainersOkaygate) {
    Etc waiting_etc, passed_etc;
    passed_etc.create_marker();
    Gate waiting_gate(waiting_etc), passed_gate(passed_etc);
    ASSERT_TRUE(is_log(waiting_gate.read_lines(1), {wait_message}));
    ASSERT_TRUE(is_log(passed_gate.read_lines(2), {first_announcement, second_announcement}));
    const Answer in_waiting = ask({.arguments = {}, .in_namespaces_of = waiting_gate.pid()});
    EXPECT_EQ(in_waiting.status, waiting) << in_waiting.error;
    EXPECT_EQ(in_waiting.error, line("pid " + std::to_string(waiting_gate.pid()) +
                                     " (okaygate of this container) is waiting: /etc/i_am_okay is missing"));
    const Answer in_passed = ask({.arguments = {}, .in_namespaces_of = passed_gate.pid()});
    EXPECT_EQ(in_passed.status, passed) << in_passed.error;
    EXPECT_EQ(in_passed.error,
              line("pid " + std::to_string(passed_gate.pid()) + " (okaygate of this container) has passed its gate"));
}

// A list of children longer than a page is read whole: a process with
// more children than 4 KiB of their pids hold, in a PID namespace of the
// test's own whose pids the test sets (ns_last_pid), okaygate the last of
// them. With 5-digit pids, the 683rd child's is cut in two at 4 KiB
// ("10682" to "1068"), and an okaygate that has passed its gate runs as pid
// 1068, below none of them; with 7 digits, the 513th starts past it. Past
// the bound of 1,023 processes below, the probe says so.
namespace {

// The static program that idles: cheap for the probe to tell from okaygate.
const std::string idle_path = IDLE_PATH;

// Makes the next process of the caller's PID namespace take `pid`.
bool next_pid_is(pid_t pid) {
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string last = std::to_string(pid - 1);
    const bool done = fd >= 0 && write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    if (fd >= 0) close(fd);
    return done;
}

// The words of a program, for execv after a fork.
struct Words {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Words(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
    }
};

// In a forked child: okaygate in a mount namespace of its own whose /etc is
// `etc`.
[[noreturn]] void become_okaygate(const std::string& etc, const Words& okaygate) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0)
        execv(okaygate.argv[0], okaygate.argv.data());
    _exit(127);
}

// A PID namespace of the test's own, with a mount namespace and /proc of
// its own: `init` runs in its PID 1 (a forked child of the test) and
// starts what it holds, which writes a byte to the descriptor that it is
// given once all of it runs (the namespace's next pids are the test's
// until then); PID 1 then reaps. All of it ends with the object.
class PidSpace {
public:
    explicit PidSpace(const std::function<bool(int)>& init) {
        std::array<int, 2> ready{};
        if (pipe2(ready.data(), O_CLOEXEC) != 0) return;
        outer_ = fork();
        if (outer_ == 0) {
            close(ready[0]);
            if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(120);
            const pid_t first = fork();
            if (first == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("proc", "/proc", "proc", 0, nullptr) != 0 || !init(ready[1]))
                    _exit(121);
                for (;;)
                    if (wait(nullptr) < 0 && errno == ECHILD) pause();
            }
            int status = 0;
            waitpid(first, &status, 0);
            _exit(0);
        }
        close(ready[1]);
        const std::vector<pid_t> first = wait_for_children(outer_, 1);
        pollfd all_run{ready[0], POLLIN, 0};
        char byte = 0;
        if (first.size() == 1 && poll(&all_run, 1, 20'000) > 0 && read(ready[0], &byte, 1) == 1) init_ = first[0];
        close(ready[0]);
    }
    ~PidSpace() {
        // Its PID 1, the child of a child of this process: the whole
        // namespace ends with it.
        const std::vector<pid_t> first = outer_ > 0 ? children_of(outer_) : std::vector<pid_t>{};
        if (first.size() == 1) kill(first[0], SIGKILL);
        if (outer_ > 0) waitpid(outer_, nullptr, 0);
    }
    PidSpace(const PidSpace&) = delete;
    PidSpace& operator=(const PidSpace&) = delete;
    pid_t init() const { return init_; }

private:
    pid_t outer_ = -1, init_ = -1;
};

}  // namespace

struct LongList {
    const char* name;
    pid_t parent;  // in the test's PID namespace; its children take the pids after it
    int children;
    int status;
    std::string says;
};
void PrintTo(const LongList& c, std::ostream* out) { *out << c.name; }

class ReadyReadsListsWhole : public ::testing::TestWithParam<LongList> {};

TEST_P(ReadyReadsListsWhole, EveryChildAndNoPidCutInTwo) {
    const LongList& c = GetParam();
    Etc waiting_etc, passed_etc;
    passed_etc.create_marker();
    // The one that has passed is this machine's build, which starts no
    // thread as qemu-user does (its pid would take one of those of the
    // children).
    const Words okaygate(run_words(program_path())), native_okaygate({OKAYGATE_PATH}), idle({idle_path});
    constexpr pid_t decoy = 1068;
    const std::string waiting_dir = waiting_etc.dir().string(), passed_dir = passed_etc.dir().string();
    const PidSpace space([&](int ready) {
        if (!next_pid_is(decoy)) return false;
        if (fork() == 0) become_okaygate(passed_dir, native_okaygate);
        if (!next_pid_is(c.parent)) return false;
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int i = 1; i <= c.children; ++i)
                if (fork() == 0) {
                    if (i == c.children) become_okaygate(waiting_dir, okaygate);
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    execv(idle.argv[0], idle.argv.data());
                    _exit(127);
                }
            if (write(ready, "", 1) != 1) _exit(1);
            for (;;) pause();
        }
        return true;
    });
    ASSERT_GT(space.init(), 0);
    const Answer answer = ask_until({.arguments = {"--pid", std::to_string(c.parent)}, .in_namespaces_of = space.init()},
                                    c.status, line(c.says), 20s);
    EXPECT_EQ(answer.status, c.status) << answer.error;
    EXPECT_EQ(answer.error, line(c.says));
}

INSTANTIATE_TEST_SUITE_P(Ready, ReadyReadsListsWhole,
                         ::testing::Values(LongList{"five_digit_pids", 9999, 700, waiting,
                                                    "pid 10699 (okaygate below pid 9999) is waiting: /etc/i_am_okay is missing"},
                                           LongList{
                                               "seven_digit_pids", 999999, 600, waiting,
                                               "pid 1000599 (okaygate below pid 999999) is waiting: /etc/i_am_okay is missing"},
                                           LongList{"past_the_bound", 999999, 1024, cannot_tell,
                                                    "cannot tell: more than 1023 processes run below pid 999999"}),
                         [](const auto& info) { return std::string(info.param.name); });
