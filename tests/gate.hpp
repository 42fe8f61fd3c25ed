// Runs the built okaygate as a black box: in a private mount namespace whose
// /etc is a temporary folder of the test's own (the machine's real /etc is
// never touched), optionally as PID 1 of a new PID namespace, with standard
// error and standard output on pipes that the test reads.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace gate {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

inline constexpr std::string_view wait_message = "Oops i'm not okay. i will try again after 10 seconds";
inline constexpr std::string_view first_announcement = "Wow i did it!";
inline constexpr std::string_view second_announcement = "Application started!!";
inline constexpr int failure_status = 2;
inline constexpr uid_t unprivileged = 65534;

// A temporary folder that the program sees as /etc.
class Etc {
public:
    Etc();
    ~Etc();
    Etc(const Etc&) = delete;
    Etc& operator=(const Etc&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path marker() const { return dir_ / "i_am_okay"; }
    void create_marker(const std::string& content = "") const;

private:
    std::filesystem::path dir_;
};

// The okaygate under test: $OKAYGATE, else the build's default executable.
std::string program_path();
// okaygate-ready under test: $OKAYGATE_READY, else the build's default.
std::string ready_path();
// For a build with AddressSanitizer and UndefinedBehaviorSanitizer (the
// suite's one dynamically linked build), the variables that send
// AddressSanitizer's reports to a folder of this test process's own, which
// fail the test at its end, and stop the program at UBSan's first; for any
// other executable, none.
std::vector<std::string> sanitizer_environment(const std::string& path);

// The qemu-user that runs okaygate (or the executable at `path`) when it is
// built for another architecture (from its ELF header), else empty.
std::string emulator();
std::string emulator_of(const std::string& path);
// The words that run the executable at `path`: the emulator with its
// options (an ARMv5 CPU for soft-float ARM) and the path, or the path.
std::vector<std::string> run_words(const std::string& path);

// stallable: a pipe that the test can fill up, so that writes block.
enum class Stderr { pipe, reader_gone, dev_full, stallable };

// Children of the process that becomes okaygate, made before the exec.
// exited: two zombies; running_and_exited: a zombie and a child that
// still runs for a few seconds; cloned_without_exit_signal: a zombie made
// by clone() with no exit signal, which only a wait for every kind of
// child reaps.
enum class ChildAtStart { none, exited, running_and_exited, cloned_without_exit_signal };

// The error of a RefusedSyscall that raises SIGSYS instead (seccomp's trap).
inline constexpr int trapped = -1;

// A system call that a seccomp filter answers with an error (0: a faked
// success), or traps: every call, or those whose first argument has the
// given value.
struct RefusedSyscall {
    long number;
    int error;
    std::optional<std::uint32_t> first_argument = std::nullopt;
    // Also: only those whose argument `index`, masked, has this value.
    struct Masked {
        unsigned index;
        std::uint32_t mask, value;
    };
    std::optional<Masked> masked_argument = std::nullopt;
};

// Installs a seccomp filter, in the calling process, that answers each of
// these system calls so; false if it cannot.
bool refuse_syscalls(const std::vector<RefusedSyscall>& refused);

// The marker's open and only it, whichever call the C library makes: read
// only, close-on-exec and blocking (a zone file is opened non-blocking,
// /dev/null read-write without close-on-exec).
std::vector<RefusedSyscall> refused_marker_open(int error);

struct Options {
    std::optional<std::string> tz = "UTC0";                // nullopt: TZ unset
    std::optional<std::string> tzdir{};                    // TZDIR, where the zone files are
    bool pid_namespace = false;                            // run as PID 1 of a new PID namespace
    std::vector<int> closed_descriptors{};                 // standard descriptors closed at start
    std::vector<int> ignored_signals{};                    // SIG_IGN at start
    bool all_signals_blocked = false;                      // blocked mask at start
    bool dev_null_missing = false;                         // /dev/null cannot be opened
    std::optional<std::filesystem::path> dev_null_from{};  // bound on /dev/null (a terminal, say)
    Stderr stderr_kind = Stderr::pipe;
    uid_t uid = 0;
    std::vector<RefusedSyscall> refused_syscalls{};
    std::optional<std::filesystem::path> stdin_from{};  // opened read-write; else /dev/null
    bool new_session = false;                           // a session leader with no terminal
    ChildAtStart children = ChildAtStart::none;
    std::optional<rlim_t> data_limit{};  // RLIMIT_DATA, in bytes
    bool traced = false;                 // traced by the test from the exec on (stopped there by SIGTRAP)
    std::vector<std::string> arguments{};
    // A file that okaygate inherits open as descriptor 3 (not close-on-exec).
    std::optional<std::filesystem::path> inherited_descriptor{};
    // A program that runs okaygate, as an init or a script does: its path
    // and arguments, okaygate's path after them. pid() is then the wrapper's.
    std::vector<std::string> wrapper{};
    // The pid that the process takes (one that is free), as this machine's
    // processes see it (with pid_namespace, it is PID 1 in its own).
    std::optional<pid_t> pid{};
    std::optional<rlim_t> open_files{};  // RLIMIT_NOFILE
    // Root without any capability: the bounding set emptied before the exec.
    bool no_capabilities = false;
    // With `uid`: capabilities that it keeps (ambient, so they survive the exec).
    std::vector<int> ambient_capabilities{};
    bool etc_nodev = false;                  // the test's /etc mounted nodev, as container volumes are
    std::vector<gid_t> groups{};             // with `uid` or `gid`: its supplementary groups
    std::optional<gid_t> gid{};              // its group, where not `uid`'s own (root's too)
    bool real_ids_root = false;              // with `uid`: the real user and group stay root's
    std::vector<std::string> environment{};  // more of it, "NAME=value"
    // The executable run instead of okaygate under test, as it is: no
    // emulator is put in front of it (a wrapper may be).
    std::optional<std::string> program{};
    // Root of a user namespace of its own, as in a rootless container: its
    // ids 0 to 65535 are this machine's `mapped_root` and up.
    bool user_namespace = false;
    // In a root of its own whose /etc is a symbolic link to /private/etc (the
    // test's folder); the rest of this machine's root is bound in.
    bool etc_through_link = false;
};

inline constexpr uid_t mapped_root = 100000;  // root of `user_namespace`, as this machine numbers it

// Sends `signo` to `pid` only when it is a child that this process started
// and has not reaped: a pid of -1 or 0 from a failed start would reach every
// process on the machine, or the test's own group.
::testing::AssertionResult signal_child(pid_t pid, int signo);

// The signals that okaygate documents as having no effect: neither ending
// nor waking it, in either phase.
std::vector<int> signals_without_effect();

// How a process ended, or that it stopped, as waitpid told.
struct Status {
    int raw = 0;
    bool signaled(int signo) const { return WIFSIGNALED(raw) && WTERMSIG(raw) == signo; }
    bool exited(int code) const { return WIFEXITED(raw) && WEXITSTATUS(raw) == code; }
    bool stopped(int signo) const { return WIFSTOPPED(raw) && WSTOPSIG(raw) == signo; }
};
std::string describe(const Status& status);

// A running okaygate. The destructor kills and reaps it if it still runs.
class Gate {
public:
    Gate(const Etc& etc, Options options = {});
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    pid_t pid() const { return pid_; }

    // Reads standard error until it holds `lines` complete lines or the
    // timeout passes; returns everything read so far.
    const std::string& read_lines(std::size_t lines, Millis timeout = 5s);
    // Reads standard error for the whole span; returns everything read so far.
    const std::string& read_for(Millis span);
    const std::string& output() const { return stderr_text_; }
    std::string stdout_text();
    void close_stderr_reader();

    void signal(int signo) const;
    // Waits for the process to end (or stop, when `stops` is set).
    std::optional<Status> wait(Millis timeout = 5s, bool stops = false);
    // Stops it with SIGSTOP and continues it with SIGCONT, this many times,
    // each stop seen before the continue.
    ::testing::AssertionResult stop_and_continue(int times);
    bool alive();

    // Blocks until the process sleeps in clock_nanosleep.
    bool wait_until_asleep(Millis timeout = 5s) const;
    // Blocks until the process is in the given system call.
    bool wait_until_in(long syscall_number, Millis timeout = 5s) const;
    // Fills the stallable standard error, so that the next write blocks.
    void stall_stderr();
    // A field of /proc/PID/status, such as "SigBlk".
    std::string status_field(const std::string& name) const;
    // Voluntary plus involuntary context switches: how often it ran at all.
    long context_switches() const;
    std::string descriptor_target(int fd) const;
    std::string descriptor_flags(int fd) const;

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stderr_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_writer_ = -1;  // kept for a stallable standard error
    bool reaped_ = false;
    std::string stderr_text_;
    std::string root_dir_;  // with etc_through_link: the mount point of its root

    bool read_some(Clock::time_point deadline);
};

// The log-line header (date and time) for a wall-clock second, shifted by a
// fixed offset from UTC.
std::string header_at(std::time_t second, long utc_offset);
// Whether `text` is exactly the given messages, each a complete log line.
::testing::AssertionResult is_log(const std::string& text, const std::vector<std::string_view>& messages);

// A minimal zone file as zic writes it (TZif version 2): one zone type, no
// transitions, then the POSIX rule for the times after the last one.
void write_zone_file(const std::filesystem::path& path, std::int32_t utc_offset, const std::string& abbreviation);
// Whether each line's header shows the local time (at `offset` from UTC) of
// a second between `from` and `to`.
::testing::AssertionResult headers_within(const std::string& output, std::time_t from, std::time_t to, long offset);
// The real-time clock's second, as okaygate reads it (time() may lag behind
// it by a clock tick).
std::time_t wall_clock_second();
// A file's text; what could be read of it when reading fails, as it does for
// a /proc file whose process ends meanwhile.
std::string read_file(const std::string& path);

}  // namespace gate
