// okaygate-ready, run from outside by the tests (ready.hpp).
#include "ready.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gate {

namespace {

// Root with every capability it has but these.
bool drop_capabilities(const std::vector<int>& dropped) {
    // Version 3 splits each capability set into two 32-bit words, hence the array of two. The zero
    // is the pid field: the calling thread itself.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0) return false;
    for (const int capability : dropped) {
        // CAP_SYS_ADMIN (21) is bit 21 of word 0, CAP_CHECKPOINT_RESTORE (40) bit 8 of word 1.
        auto& word = data[static_cast<std::size_t>(capability / 32)];
        const std::uint32_t bit = 1U << (capability % 32);
        word.effective &= ~bit;
        word.permitted &= ~bit;
        word.inheritable &= ~bit;
    }
    return syscall(SYS_capset, &header, data.data()) == 0;
}

}  // namespace

// Forks a child that changes its own surroundings step by step and then becomes the probe. A
// failed pipe, open or fork gives pid -1, which answer_of turns into status -1. A step that fails
// in the child exits with 120 to 127, apart from the probe's own answers 0, 1 and 3.
Asking start_asking(const Probe& probe) {
    std::array<int, 2> err{};
    if (pipe2(err.data(), O_CLOEXEC) != 0) return {};
    // Another architecture's probe runs under qemu-user.
    const std::string probe_path = ready_path(), qemu = emulator_of(probe_path);
    std::vector<std::string> words{"okaygate-ready"};
    if (!qemu.empty()) words = run_words(probe_path);
    words.insert(words.end(), probe.arguments.begin(), probe.arguments.end());
    std::vector<char*> argv;
    // argv and envp point into these strings, so neither vector may change once its pointers are
    // taken.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The environment is built from nothing: the test's own PATH does not reach the probe unless
    // probe.path gives one.
    std::vector<std::string> sanitizers = sanitizer_environment(probe_path);
    if (probe.path) sanitizers.push_back("PATH=" + *probe.path);
    std::vector<char*> envp;
    for (std::string& variable : sanitizers) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // Run from a descriptor opened as root: an unprivileged user may not be
    // able to reach the build folder by its path.
    const int program = open(qemu.empty() ? probe_path.c_str() : qemu.c_str(), O_RDONLY | O_CLOEXEC);
    if (program < 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        // Asked for after the fork: before it, getpid() would name the test's own process.
        const std::string own_task = "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(getpid());
        dup2(err[1], STDERR_FILENO);
        // Marked, not closed: `program` must stay open until fexecve, and the namespace step still
        // runs before that.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // only its standard descriptors reach the probe
        if (probe.in_namespaces_of) {
            // A PID namespace takes in the children of whoever joins it: the
            // probe runs in one, and this process hands on how it ended.
            // Joined as root, before it takes on another user.
            const std::string ns = "/proc/" + std::to_string(*probe.in_namespaces_of) + "/ns/";
            // Both are opened before either is joined, since /proc may be another one once the
            // mount namespace has changed.
            const int pid_space = open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
            const int mount_space = open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
            if (pid_space < 0 || mount_space < 0 || setns(pid_space, CLONE_NEWPID) != 0 || setns(mount_space, CLONE_NEWNS) != 0)
                _exit(120);
            if (const pid_t inner = fork(); inner != 0) {
                int status = 0;
                if (inner < 0 || waitpid(inner, &status, 0) != inner) _exit(120);
                // The same mapping as in answer_of, so a probe killed by SIGKILL (9) still reads
                // as 137 through this process.
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
        }
        // A new mount namespace may still share mount events with the old one; made private
        // throughout, it keeps the mounts below from reaching the test's own /proc.
        if ((probe.hidepid || probe.no_proc || probe.no_children_files) &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
            _exit(120);
        if (probe.no_children_files && mount("tmpfs", own_task.c_str(), "tmpfs", 0, "size=4k") != 0) _exit(120);
        if (probe.hidepid && mount("proc", "/proc", "proc", 0, "hidepid=2") != 0) _exit(120);
        if (probe.no_proc && mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0) _exit(120);
        // Capabilities go only after the namespaces and mounts, which need CAP_SYS_ADMIN.
        if (probe.no_ptrace_capability && !drop_capabilities({CAP_SYS_PTRACE})) _exit(124);
        // /proc/PID/map_files needs one of these.
        if (probe.without_map_files && !drop_capabilities({CAP_SYS_ADMIN, CAP_CHECKPOINT_RESTORE})) _exit(124);
        const rlimit files{probe.open_files.value_or(0), probe.open_files.value_or(0)};
        if (probe.open_files && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(125);
        if (!probe.dropped_capabilities.empty() && !drop_capabilities(probe.dropped_capabilities)) _exit(124);
        // The user comes last: setuid away from root gives up the capabilities that setgroups and
        // setgid need. With no groups given, setgroups clears the inherited ones. Uid 1000 without
        // a gid takes group 1000.
        if ((probe.uid != 0 || probe.gid) && (setgroups(probe.groups.size(), probe.groups.data()) != 0 ||
                                              setgid(probe.gid.value_or(probe.uid)) != 0 || setuid(probe.uid) != 0))
            _exit(121);
        // Also keeps the dropped capabilities dropped: without it, an exec as root would gain them
        // back from the bounding set. It lets an unprivileged user install a seccomp filter, too.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(122);
        std::vector<RefusedSyscall> refused = probe.refused_syscalls;
        if (probe.no_pidfd) refused.push_back({SYS_pidfd_open, ENOSYS});
        // Installed after the mounts and the change of user, so that refusing one of their calls
        // does not break the setup. The calls from here on, fexecve included, pass through the
        // filter.
        if (!refused.empty() && !refuse_syscalls(refused)) _exit(126);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signo : probe.blocked_signals) sigaddset(&blocked, signo);
        // The mask and ignored signals outlast an exec, whereas handlers would be reset.
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        for (const int signo : probe.ignored_signals) signal(signo, SIG_IGN);
        // The exec then stops the child with SIGTRAP; the tracer must let it run on before
        // answer_of can finish.
        if (probe.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(127);
        fexecve(program, argv.data(), envp.data());
        _exit(123);
    }
    // While the parent held this end, answer_of would never read the end of the pipe.
    close(err[1]);
    close(program);
    // The caller now owns the pid and the descriptor; answer_of reaps the one and closes the
    // other, so it is called once for each Asking.
    return {child, err[0]};
}

Answer answer_of(const Asking& asking) {
    if (asking.pid < 0) return {};
    Answer answer;
    std::array<char, 512> chunk{};
    // Read to the end before waiting: a probe that filled the pipe would otherwise block in its
    // write, and waitpid with it.
    for (ssize_t n; (n = read(asking.error_fd, chunk.data(), chunk.size())) > 0;)
        answer.error.append(chunk.data(), static_cast<std::size_t>(n));
    close(asking.error_fd);
    int status = 0;
    waitpid(asking.pid, &status, 0);
    answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return answer;
}

Answer ask(const Probe& probe) { return answer_of(start_asking(probe)); }

Answer ask_about(const Gate& g, std::vector<std::string> more) {
    std::vector<std::string> arguments{"--pid", std::to_string(g.pid())};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return ask({arguments});
}

std::string line(const std::string& text) { return "okaygate-ready: " + text + "\n"; }

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Any process on the machine may end while it is read.
        const std::string text = read_file(entry.path() / "stat");
        // The name in parentheses may itself hold ")" and spaces. From "12 (x) S 1 (y) S 7" the
        // last ")" leaves "S 7", so the parent is 7, not 1. An empty text has no ")" and is
        // skipped.
        const std::size_t end = text.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(text.substr(end + 1));
        std::string state;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
    }
    // The order of a directory listing is unspecified; callers get ascending pids.
    std::sort(children.begin(), children.end());
    return children;
}

// Looks every 10 ms for exactly `count` children, for up to 5 seconds. On a timeout it returns
// what it saw last, so callers check the size.
std::vector<pid_t> wait_for_children(pid_t parent, std::size_t count) {
    std::vector<pid_t> children;
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
        if ((children = children_of(parent)).size() == count) break;
    return children;
}

Options run_by_script(const Etc& etc, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete before a
    // gate can run it. A second call with the same Etc overwrites it.
    std::ofstream(etc.dir() / "script.sh") << "#!/bin/bash\n" << body;
    return {.pid_namespace = true, .wrapper = {"/bin/bash", "/etc/script.sh"}};
}

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the object's
// bytes.
void PrintTo(const Init& c, std::ostream* out) { *out << c.name; }

// The names become parts of test names, which allow only letters, digits and underscores: hence
// docker_init with an underscore.
const std::vector<Init> inits{Init{"tini", {"/usr/bin/tini", "--"}}, Init{"catatonit", {"/usr/bin/catatonit", "--"}},
                              Init{"docker_init", {"/usr/bin/docker-init", "--"}},
                              Init{"bash_entrypoint", {"/bin/bash", "/etc/entrypoint.sh"}},
                              Init{"timeout", {"/usr/bin/timeout", "1h"}}};

}  // namespace gate
