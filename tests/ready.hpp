// okaygate-ready, run from outside by the tests: started as root or as
// another user, with or without the kernel's facilities that it uses, and
// its answer read back.
#pragma once

#include "gate.hpp"

#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace gate {

constexpr int passed = 0, waiting = 1, cannot_tell = 3;

struct Answer {
    int status = -1;
    std::string error;  // what it wrote on standard error
};

struct Probe {
    std::vector<std::string> arguments{};
    uid_t uid = 0;                       // run as this user, with no capability and no new privileges
    bool hidepid = false;                // with a /proc that hides other users' processes
    bool no_proc = false;                // with nothing mounted on /proc
    bool no_ptrace_capability = false;   // root without CAP_SYS_PTRACE, as in Docker
    bool without_map_files = false;      // root without CAP_SYS_ADMIN (nor CAP_CHECKPOINT_RESTORE)
    std::optional<rlim_t> open_files{};  // RLIMIT_NOFILE
    bool no_pidfd = false;               // pidfd_open refused (an old kernel, a filter)
    bool traced = false;                 // traced by the test from the exec on (stopped there)
    // Without /proc/PID/task/TID/children, as a kernel built without them:
    // its own task's folder covered in its mount namespace.
    bool no_children_files = false;
    // Run in the mount and PID namespaces of this process, as an engine's
    // exec probe runs in a container's.
    std::optional<pid_t> in_namespaces_of{};
    // System calls that a seccomp filter answers so (a filter of its
    // engine's, or of an older kernel's making).
    std::vector<RefusedSyscall> refused_syscalls{};
    // With `uid`: its group, where not the user's own, and its
    // supplementary groups; as root: capabilities that it lacks.
    std::optional<gid_t> gid{};
    std::vector<gid_t> groups{};
    std::vector<int> dropped_capabilities{};
    // Signals that it inherits blocked, or ignored, as a supervisor may start it.
    std::vector<int> blocked_signals{};
    std::vector<int> ignored_signals{};
    // The PATH that it inherits, where there is one.
    std::optional<std::string> path{};
};

// okaygate-ready, started and not yet answered.
struct Asking {
    pid_t pid = -1;
    int error_fd = -1;
};

Asking start_asking(const Probe& probe);
// Waits for its answer.
Answer answer_of(const Asking& asking);
// Runs okaygate-ready and waits for its answer.
Answer ask(const Probe& probe);
Answer ask_about(const Gate& g, std::vector<std::string> more = {});
// One line of the probe's: "okaygate-ready: TEXT".
std::string line(const std::string& text);

// An init or a script in front of okaygate, as PID 1 of its PID namespace:
// the program and its arguments, okaygate's path after them. The bash
// entrypoint is the test's own /etc/entrypoint.sh, which runs "$@".
struct Init {
    const char* name;
    std::vector<std::string> wrapper;
};
void PrintTo(const Init& c, std::ostream* out);
extern const std::vector<Init> inits;

// Options that run okaygate from a bash script of the test's own, `body`
// after its first line ("$@" is okaygate), as PID 1 of a PID namespace of
// its own, so that whatever the script starts ends with it.
Options run_by_script(const Etc& etc, const std::string& body);

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent);
// Waits until `parent` has `count` children; returns them.
std::vector<pid_t> wait_for_children(pid_t parent, std::size_t count);

}  // namespace gate
