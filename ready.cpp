// okaygate-ready: tells from outside whether okaygate has passed its gate,
// for the health checks and readiness probes of the engines that run it.
//
//   okaygate-ready [--pid PID] [--wait [--timeout SECONDS]]
//   okaygate-ready --notify -- PROGRAM [ARGUMENTS]
//   okaygate-ready --help | --version
//
// Exit status 0: the gate has passed; 1: okaygate is still waiting (with
// --wait: the timeout ran out), with one line that says what can be seen of
// why; 3: it cannot tell, with one line on standard error that says why.
// Never 2, which Docker reserves in health checks.
//
// Which process (identity.hpp): PID (1 by default) when it is okaygate;
// otherwise, as behind an init (docker-init, catatonit, tini, a shell
// script, timeout), the one okaygate that runs below it, named in a line.
// With --wait it keeps looking while PID lives: an init that has not yet
// started okaygate, a script that has not yet reached it.
//
// How it tells: by the descriptor rule of okaygate.hpp. Why it still waits
// (access.hpp) is asked of the kernel only to say so.

#include "access.hpp"
#include "identity.hpp"
#include "notify.hpp"
#include "okaygate.hpp"
#include "options.hpp"
#include "probe.hpp"
#include "records.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace probe;

namespace {

constexpr Millis poll_interval = 250;  // with --wait: "passed" at most this late
constexpr long proc_magic = 0x9fa0;    // PROC_SUPER_MAGIC: /proc is the kernel's
// How long the kernel may take to answer: a file system that a container's
// files are on (FUSE) can stop answering, and whatever waits on it waits
// for ever. The look runs in a child (answer_in_time): a one-shot answer
// comes within `answer_limit`; with --wait --timeout, within the timeout
// and `last_look_limit` more (the last look and its reason). The look
// through okaygate's files at where its marker leads, only to say why,
// gets `why_limit_ms`.
constexpr Millis answer_limit = 2000;
constexpr Millis last_look_limit = 1000;
constexpr int why_limit_ms = 500;

// ---------------------------------------------------------------------------
// Has it passed its gate?

// The flags of one descriptor, from /proc/PID/fdinfo/FD; nullopt if it
// closed meanwhile. A look that the kernel refuses otherwise (a limit on
// descriptors, a denial) is no answer: it cannot tell.
std::optional<int> descriptor_flags(pid_t pid, std::string_view fd) {
    std::array<char, 512> buffer{};
    Text path = proc_path(pid, "fdinfo/");
    const auto text = read_small((path << fd).c_str(), buffer.data(), buffer.size());
    if (!text) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == EACCES || errno == EPERM) denied("the descriptors", pid);
        cannot({"cannot read the flags of descriptor ", fd, " of pid ", pid_text(pid).view(), ": ", strerror(errno)});
    }
    const auto flags = flags_from(*text);
    if (!flags) cannot({"unreadable flags in the fdinfo of pid ", pid_text(pid).view()});
    return *flags;
}

enum class Look { passed, waiting, gone };

// One look at the process's descriptors.
Look look(pid_t pid) {
    Folder fds(proc_path(pid, "fd").c_str());
    if (!fds.open()) {
        if (errno == ENOENT) return Look::gone;
        if (errno == EACCES || errno == EPERM) denied("the descriptors", pid);
        cannot({"cannot list the descriptors of pid ", pid_text(pid).view(), ": ", strerror(errno)});
    }
    bool gate_passed = false;
    while (const auto name = fds.next()) {
        const std::optional<int> flags = descriptor_flags(pid, *name);
        if (flags && okaygate::is_marker_descriptor(*flags)) gate_passed = true;
    }
    // Ended as the kernel says: a zombie not yet reaped holds no descriptor,
    // but neither does a live process that has closed them all.
    const auto stat = stat_of(pid);
    if (!stat || has_ended(*stat)) return Look::gone;
    return gate_passed ? Look::passed : Look::waiting;
}

// ---------------------------------------------------------------------------

// Is there such a process, and may this one look at it?
void check_visible(pid_t pid) {
    struct statfs proc {};
    if (statfs("/proc", &proc) != 0 || proc.f_type != proc_magic) cannot({"/proc is not mounted"});
    if (access(proc_path(pid).c_str(), F_OK) == 0) return;
    // Not in /proc: gone, or hidden from this user by the kernel (hidepid).
    if (kill(pid, 0) == 0 || errno == EPERM) cannot({"pid ", pid_text(pid).view(), " is hidden by the kernel (hidepid)"});
    cannot({"no such process: pid ", pid_text(pid).view()});
}

[[noreturn]] void ended(pid_t pid) { cannot({"pid ", pid_text(pid).view(), " has ended"}); }

Millis now_millis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * Millis{1000} + now.tv_nsec / 1'000'000;
}

constexpr std::string_view synopsis = "okaygate-ready [--pid PID] [--wait [--timeout SECONDS]] | --notify -- PROGRAM";
constexpr std::string_view help_and_version = " | --help | --version";

[[noreturn]] void usage(std::string_view problem, std::string_view argument = {}) {
    Text quoted;
    quoted << Foreign{argument};
    say({problem, argument.empty() ? "" : ": ", quoted.view(), "; usage: ", synopsis});
    _exit(cannot_tell);
}

// --help and --version: on standard output, exit status 0. Each part of
// `lines` ends with its own line feed.
[[noreturn]] void tell(std::initializer_list<std::string_view> lines) {
    Text text;
    for (const std::string_view line : lines) text << line;
    if (write(STDOUT_FILENO, text.c_str(), text.view().size()) < 0) _exit(cannot_tell);
    _exit(passed);
}

// What the command line asks for, or the one line that says what is wrong
// with it.
Options parse(int argc, char** argv) {
    const Command command = parse_options(argc, argv);
    switch (command.kind) {
    case Command::Kind::usage: usage(command.problem, command.argument);
    case Command::Kind::help:
        tell({"usage: ", synopsis, help_and_version, "\n",
              "Tells whether okaygate (PID, 1 by default, or the one okaygate below it; without --pid, else the\n",
              "one okaygate of this container) has passed its gate:\n",
              "exit status 0 passed, 1 still waiting, 3 cannot tell, with one line on standard error.\n",
              "  --pid PID          the process to ask about\n",
              "  --wait             wait until the gate has passed, looking four times a second\n",
              "  --timeout SECONDS  with --wait: give up after this many seconds (exit status 1)\n",
              "  --notify -- PROGRAM  run PROGRAM (okaygate) in this process and tell $NOTIFY_SOCKET\n",
              "                     (systemd's Type=notify) its status, and READY=1 once the gate has passed\n",
              "See okaygate-ready(8).\n"});
    case Command::Kind::version: tell({"okaygate-ready " OKAYGATE_VERSION "\n"});
    case Command::Kind::answer:
    case Command::Kind::notify: break;
    }
    return command.options;
}

// The process to answer for: the one asked about when it is okaygate, else
// the single okaygate below it. Without --pid, only an okaygate of the
// probe's own container, by its mount namespace: PID 1 and what runs below
// it where PID 1 is of this container, else (a pod that shares one PID
// namespace, a container that shares the machine's) the single okaygate
// of this container wherever it runs. nullopt while there is none.
struct Target {
    pid_t pid;
    enum { asked, below, beside } found;
};

std::optional<Target> find_okaygate(pid_t asked, bool pid_given) {
    auto found = Target::below;
    Below candidates;
    if (pid_given || in_own_mount_namespace(asked)) {
        switch (identify(asked)) {
        case Identity::okaygate: return Target{asked, Target::asked};
        case Identity::denied: denied("the executable", asked);
        case Identity::other: break;
        }
        candidates = okaygates_below(asked);
    }
    if (candidates.count == 0 && !pid_given) {
        found = Target::beside;
        candidates = okaygates_beside();
    }
    if (candidates.count == 0) return std::nullopt;
    if (candidates.count == 1) return Target{candidates.pids[0], found};
    Text pids;
    for (std::size_t i = 0; i < std::min(candidates.count, candidates.pids.size()); ++i)
        (i == 0 ? pids : pids << ", ").number(static_cast<std::uint64_t>(candidates.pids[i]));
    if (candidates.count > candidates.pids.size()) pids << ", ...";
    cannot({"pid ", pid_text(asked).view(), " is not okaygate, and several run ",
            found == Target::below ? "below it" : "in this container", ": pids ", pids.view()});
}

// "pid 7 (okaygate below pid 1)" where it was found below, "pid 7
// (okaygate of this container)" beside it, else "pid 1".
Text who(const Target& target, pid_t asked) {
    Text text;
    text << "pid ";
    text.number(static_cast<std::uint64_t>(target.pid));
    if (target.found == Target::below) {
        text << " (okaygate below pid ";
        text.number(static_cast<std::uint64_t>(asked)) << ")";
    }
    if (target.found == Target::beside) text << " (okaygate of this container)";
    return text;
}

// A process followed over time: its start time, read again at every look,
// tells it from a new process that has taken its pid since, and its state
// whether it has ended (a zombie keeps its start time until it is reaped);
// its pidfd, where the kernel offers one, wakes a pause at once when it
// ends.
class Followed {
public:
    explicit Followed(pid_t pid) : pid_(pid), first_(stat_of(pid)) {
        if (!first_) ended(pid);
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }

    bool lives() const {
        const auto now = stat_of(pid_);
        return now && !has_ended(*now) && now->started == first_->started;
    }

    // Pauses up to `span`; false when the process ended meanwhile.
    bool pause(Millis span) const {
        if (pidfd_ >= 0) {
            pollfd ending{pidfd_, POLLIN, 0};
            return poll(&ending, 1, static_cast<int>(span)) <= 0;
        }
        const timespec left{static_cast<time_t>(span / 1000), static_cast<long>(span % 1000 * 1'000'000)};
        nanosleep(&left, nullptr);
        return true;
    }

private:
    pid_t pid_;
    std::optional<Stat> first_;
    int pidfd_ = -1;
};

// How often the service manager's status is brought up to date while
// okaygate waits: at its own pace of checks.
constexpr Millis status_interval = okaygate::retry_seconds * Millis{1000};
// How long READY=1 waits to be taken in by a manager that tells (BARRIER=1).
constexpr int notify_barrier_ms = 5000;
// How soon a message that a full queue refused is sent again.
constexpr Millis notify_retry = 100;

// The answer about options.pid; with a notifier, also told to the service
// manager: its status while okaygate waits, READY=1 once it has passed.
int answer(const Options& options, const std::optional<Notifier>& notifier) {
    const pid_t asked = options.pid;
    check_visible(asked);
    // A zombie: it has ended, not yet reaped by its parent. Without --pid,
    // PID 1 may be another container's (a pod's infrastructure process, the
    // machine's init), which the probe need not be let to look into.
    if (options.pid_given && look(asked) == Look::gone) ended(asked);
    const Millis deadline = options.timeout ? now_millis() + *options.timeout : 0;
    const auto pause = [&] {
        Millis span = poll_interval;
        if (options.timeout) span = std::min(span, deadline - now_millis());
        return options.wait && span > 0 ? std::optional<Millis>(span) : std::nullopt;
    };

    // Which okaygate: with --wait, looked for again while the process asked
    // about lives, since an init or a script starts okaygate only later.
    const Followed asked_process(asked);
    std::optional<Target> target;
    while (!(target = find_okaygate(asked, options.pid_given))) {
        const auto span = pause();
        if (!span)
            cannot({"pid ", pid_text(asked).view(), " is not okaygate, and none runs below it",
                    options.pid_given ? "" : " or in this container"});
        if (!asked_process.pause(*span) || !asked_process.lives()) ended(asked);
    }

    // Has it passed: one look per interval, and at once when it ends.
    const Followed okaygate(target->pid);
    // The pid asked about may have been taken by another process since it
    // was first seen (its first look was slow); read after `okaygate`'s
    // start, the same start time proves that one is the process asked about.
    if (target->found == Target::asked && !asked_process.lives()) ended(asked);
    if (identify(target->pid) != Identity::okaygate) ended(target->pid);
    Millis status_due = 0;
    Text status;
    for (;;) {
        const Look seen = look(target->pid);
        if (seen == Look::gone || !okaygate.lives()) ended(target->pid);
        if (seen == Look::passed) {
            // Taken by the manager, however long its queue stays full: a
            // READY=1 lost would hold the unit and all after it for ever.
            while (notifier && !notifier->send("READY=1\nSTATUS=The gate has passed: okaygate runs"))
                if (!okaygate.pause(notify_retry) || !okaygate.lives()) ended(target->pid);
            while (notifier && !notifier->barrier(notify_barrier_ms))
                if (!okaygate.pause(notify_retry) || !okaygate.lives()) ended(target->pid);
            if (target->found != Target::asked) say({who(*target, asked).view(), " has passed its gate"});
            return passed;
        }
        if (notifier && now_millis() >= status_due) {
            const Text reason = why_waiting(target->pid, why_limit_ms);
            Text now;
            now << "STATUS=okaygate waits" << (reason.empty() ? "" : ": ") << reason.view();
            // Sent again at the next look where the queue was full.
            if (now.view() == status.view() || notifier->send(now.view())) {
                status = now;
                status_due = now_millis() + status_interval;
            }
        }
        const auto span = pause();
        if (!span) {
            const Text reason = why_waiting(target->pid, why_limit_ms);
            say({who(*target, asked).view(), " is waiting", reason.empty() ? "" : ": ", reason.view()});
            return waiting;
        }
        if (!okaygate.pause(*span)) ended(target->pid);
    }
}

// Runs PROGRAM as execvp does: a name with a slash as it is, else from
// each folder of $PATH in turn (musl's "/usr/local/bin:/bin:/usr/bin"
// where it is unset; an empty one is the working folder), past those where
// it is missing or may not be run; errno says why not.
void run_on_path(char** program) {
    const std::string_view name = program[0];
    const char* path = getenv("PATH");
    if (name.empty() || name.find('/') != std::string_view::npos) path = "";
    bool denied_somewhere = false;
    for (std::string_view folders = path != nullptr ? path : "/usr/local/bin:/bin:/usr/bin";;) {
        const std::size_t end = std::min(folders.size(), folders.find(':'));
        static std::array<char, 4096> file;
        errno = ENAMETOOLONG;  // a name too long for the buffer is none that it could run
        if (end + name.size() + 2 <= file.size()) {
            std::memcpy(file.data(), folders.data(), end);
            file[end] = '/';
            std::memcpy(file.data() + end + (end != 0), name.data(), name.size() + 1);
            execv(file.data(), program);
        }
        denied_somewhere |= errno == EACCES;
        if (errno != EACCES && errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) return;
        if (end == folders.size()) break;
        folders.remove_prefix(end + 1);
    }
    if (denied_somewhere) errno = EACCES;
}

// --notify -- PROGRAM: runs PROGRAM (okaygate) in this very process, so
// that it keeps the pid that the service manager started, and tells the
// manager from a child of it when the gate has passed. Without
// $NOTIFY_SOCKET it only runs PROGRAM.
[[noreturn]] void run_and_notify(char** program) {
    std::optional<Notifier> notifier = Notifier::from_environment();
    const pid_t okaygate = getpid();
    if (notifier && fork() == 0) {
        // Quiet: its lines would only add to okaygate's own. It ends with
        // okaygate, or once the gate has passed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != okaygate) _exit(cannot_tell);
        // okaygate's rules for every signal but SIGCHLD, which keeps the
        // children of its looks to be waited for: a signal sent to every
        // process of the service (systemctl kill) that okaygate ignores
        // must not end the one that sends READY=1; one that ends okaygate
        // ends it as well, by its default action or with okaygate.
        for (int signo = 1; signo <= okaygate::last_realtime_signal; ++signo)
            if (signo != SIGCHLD && okaygate::ignored_signals.has(signo)) okaygate::ignore_through_the_kernel(signo);
        // Where not even /dev/null can be opened (no descriptor free), no
        // look could be made either: it ends, writing nothing.
        const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_device < 0) _exit(cannot_tell);
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null_device, fd);
        Options gate;
        gate.pid = okaygate;
        gate.pid_given = true;
        gate.wait = true;
        _exit(answer(gate, notifier));
    }
    run_on_path(program);  // the socket is close-on-exec
    Text quoted;
    quoted << Foreign{program[0]};
    say({"cannot run ", quoted.view(), ": ", strerror(errno)});
    _exit(127);
}

void nothing(int) {}

// The answer, worked out by a child within the limit: its line comes
// through a pipe and its exit status is the answer. Past the limit the
// child is killed and not waited for (a process blocked in a file system
// that has stopped answering cannot be killed until the kernel lets go of
// it: its new parent, the init, reaps it then), and this one says so.
int answer_in_time(const Options& options) {
    std::optional<Millis> limit = answer_limit;
    if (options.wait) limit = options.timeout ? std::optional<Millis>(*options.timeout + last_look_limit) : std::nullopt;
    const Millis deadline = limit ? now_millis() + *limit : 0;

    // The child's end is told by SIGCHLD, caught only inside ppoll, with
    // whatever mask this process inherited but SIGCHLD: a supervisor may
    // start it with SIGCHLD blocked.
    sigset_t child_ended, others;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_ended, &others);
    sigset_t in_ppoll = others;
    sigdelset(&in_ppoll, SIGCHLD);
    struct sigaction on_child_end {};
    on_child_end.sa_handler = nothing;
    sigaction(SIGCHLD, &on_child_end, nullptr);
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) cannot({"cannot make a pipe: ", strerror(errno)});
    const pid_t prober = getpid();
    const pid_t worker = fork();
    if (worker < 0) cannot({"cannot start a child: ", strerror(errno)});
    if (worker == 0) {
        // It ends with this process: a health check killed at its engine's
        // own timeout leaves no look behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != prober) _exit(cannot_tell);
        static_cast<void>(signal(SIGCHLD, SIG_DFL));
        sigprocmask(SIG_SETMASK, &others, nullptr);
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
        _exit(answer(options, std::nullopt));
    }
    close(ends[1]);

    Text line;
    pollfd result{ends[0], POLLIN, 0};
    const auto drain = [&] {
        std::array<char, 512> part{};
        ssize_t got = 0;
        while ((got = read(ends[0], part.data(), part.size())) > 0)
            line << std::string_view(part.data(), static_cast<std::size_t>(got));
        if (got == 0) result.fd = -1;  // its end closed: nothing more to wait for there
    };
    for (;;) {
        int status = 0;
        if (waitpid(worker, &status, WNOHANG) == worker) {
            drain();
            if (write(STDERR_FILENO, line.c_str(), line.view().size()) < 0) {
                // nothing more can be said
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : cannot_tell;
        }
        const Millis left = limit ? deadline - now_millis() : 0;
        if (limit && left <= 0) break;
        const timespec span{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000 * 1'000'000)};
        if (ppoll(&result, 1, limit ? &span : nullptr, &in_ppoll) > 0) drain();
    }
    kill(worker, SIGKILL);
    Text seconds;
    seconds.number(static_cast<std::uint64_t>(*limit / 1000));
    if (*limit % 1000 != 0) (seconds << ".").number(static_cast<std::uint64_t>(*limit % 1000), 3);
    cannot({"no answer within ", seconds.view(), " seconds: the kernel has not answered a look at pid ",
            pid_text(options.pid).view(), " or the processes below it (a file system that has stopped answering?)"});
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (options.program != nullptr) run_and_notify(options.program);
    return answer_in_time(options);
}
