// okaygate: waits until /etc/i_am_okay can be opened for reading, says so,
// then idles until a signal ends it. Everything it offers is on standard
// error and in the fact that it is still alive.

#include "okaygate.hpp"
#include "zone.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Nanos = std::int64_t;

using okaygate::marker_path;
constexpr const char* null_device = "/dev/null";
constexpr Nanos nanos_per_second = 1'000'000'000;
constexpr Nanos retry_interval = okaygate::retry_seconds * nanos_per_second;
constexpr Nanos final_wait = std::numeric_limits<Nanos>::max();
constexpr std::string_view wait_message = "Oops i'm not okay. i will try again after 10 seconds";
// The number of seconds that a message names at its end ("... 10 seconds").
constexpr int seconds_named_by(std::string_view message) {
    constexpr std::string_view unit = " seconds";
    if (!message.ends_with(unit)) return -1;
    message.remove_suffix(unit.size());
    int seconds = 0;
    for (int scale = 1; !message.empty() && message.back() >= '0' && message.back() <= '9'; scale *= 10) {
        seconds += (message.back() - '0') * scale;
        message.remove_suffix(1);
    }
    return seconds;
}
static_assert(seconds_named_by(wait_message) == okaygate::retry_seconds, "the wait message names the retry interval");
constexpr std::string_view first_announcement = "Wow i did it!";
constexpr std::string_view second_announcement = "Application started!!";
constexpr int failure_status = 2;
constexpr int last_standard_descriptor = STDERR_FILENO;

// The version, readable without running the program (it takes no
// arguments), and the name that okaygate-ready knows it by: an ELF note in
// the package-metadata format that systemd-coredump reads and `readelf -n`
// shows.
constexpr std::array package_metadata{
    std::string_view{"{\"type\":\"bin\",\"name\":\""}, okaygate::program_name,
    std::string_view{"\",\"version\":\"" OKAYGATE_VERSION "\",\"architecture\":\"" OKAYGATE_PLATFORM "\"}"}};
constexpr std::size_t package_metadata_size = [] {
    std::size_t size = 0;
    for (const std::string_view part : package_metadata) size += part.size();
    return size;
}();

struct PackageNote {
    std::uint32_t name_size = okaygate::package_note_name.size();
    std::uint32_t description_size = package_metadata_size + 1;
    std::uint32_t type = okaygate::package_note_type;
    std::array<char, 4> name = okaygate::package_note_name;
    std::array<char, (package_metadata_size + 4) / 4 * 4> description{};  // padded to 4 bytes
};

constexpr PackageNote make_package_note() {
    PackageNote note;
    auto at = note.description.begin();
    for (const std::string_view part : package_metadata) at = std::copy(part.begin(), part.end(), at);
    return note;
}

[[gnu::used, gnu::section(".note.package")]] alignas(4) constexpr PackageNote package_note = make_package_note();

// ---------------------------------------------------------------------------
// What each signal does: the table of okaygate.hpp, installed at start.
using okaygate::Action;
using okaygate::first_realtime_signal;
using okaygate::KernelSigset;
using okaygate::last_realtime_signal;
using okaygate::RaisedBy;
using okaygate::signal_table;
using okaygate::SignalRule;

// ---------------------------------------------------------------------------
// What a report tells besides the signal: written by the main flow, read by
// the report handler.

enum Phase : int { waiting, running };
volatile std::sig_atomic_t phase = waiting;
volatile std::sig_atomic_t failed_checks = 0;
timespec started{};
bool started_known = false;

// The alternate stack lets the report handler run after a stack overflow.
constexpr std::size_t report_stack_size = std::size_t{64} * 1024;
alignas(16) std::array<char, report_stack_size> report_stack;

// ---------------------------------------------------------------------------
// Log lines and reports are built in a fixed buffer (okaygate.hpp), so that
// the same code serves the main flow and the report handler.
using Text = okaygate::Text<256>;

// Writes all of `text` to standard error, resuming after a partial write or
// an interruption. Returns 0, or the error that stopped it.
int write_to_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
        if (written > 0)
            text.remove_prefix(static_cast<std::size_t>(written));
        else if (written == 0)
            return EIO;
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Signal handlers. Only async-signal-safe calls below.

// Whether this process is the first of its PID namespace, as the init of a
// container is: the kernel then drops every signal whose action is the
// default, even one that the process raises itself, and never makes one
// fatal.
bool is_first_process() { return getpid() == 1; }

// Ends the process by `signo` with its default action: the handler of the
// ending signals as the first process (elsewhere they keep their default
// action, which the kernel carries out itself), and the end on a broken
// standard error. As the first process: exit status 2, at once (not after
// a raise that could only be dropped, and that qemu-user, emulating it,
// would wait on for ever).
[[noreturn]] void end_by(int signo) {
    if (is_first_process()) _exit(failure_status);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signo, &default_action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signo);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    static_cast<void>(raise(signo));
    // Reached only where the signal did not end the process after all.
    // cppcheck-suppress unreachableCode ; raise() returns when the signal does not kill
    _exit(failure_status);
}

// The row of a signal in the table (every signal with a handler has one).
const SignalRule& rule_of(int signo) {
    const auto* rule =
        std::find_if(signal_table.begin(), signal_table.end(), [signo](const SignalRule& r) { return r.signo == signo; });
    if (rule == signal_table.end()) _exit(failure_status);
    return *rule;
}

// Set while a report is being written: a second fault or trapped system
// call inside the report (a filter that traps write()) ends the process
// with the same status instead of a kill by the kernel.
volatile std::sig_atomic_t reporting = 0;

// The second line: where the signal came from, as far as it can be known.
void describe_sender(Text& report, const SignalRule& rule, const siginfo_t& info) {
    if (info.si_code == SI_USER || info.si_code == SI_TKILL) {
        // The kernel fills these in; pid 0 is a sender outside this PID
        // namespace (a container's host), or one that the kernel could not
        // record (uid 0 then too): only a uid other than 0 tells which.
        if (info.si_pid != 0) {
            report << "sent by pid ";
            report.number(static_cast<unsigned>(info.si_pid)) << " (uid ";
            report.number(info.si_uid) << ")\n";
        } else if (info.si_uid != 0) {
            report << "sent from outside this PID namespace (uid ";
            report.number(info.si_uid) << ")\n";
        } else {
            report << "sender unknown: outside this PID namespace, or not recorded by the kernel\n";
        }
        return;
    }
    if (info.si_code < 0) {
        // sigqueue() and the like: the sender wrote pid and uid itself.
        report << "sent from user space, unverified (code -";
        report.number(static_cast<unsigned>(-info.si_code)) << ")\n";
        return;
    }
    if (rule.raised == RaisedBy::a_trapped_call) {
        report << "system call ";
        report.number(static_cast<unsigned>(info.si_syscall)) << " refused";
    } else if (rule.raised == RaisedBy::a_fault) {
        report << "fault at address 0x";
        report.number(reinterpret_cast<std::uintptr_t>(info.si_addr), 1, 16);
    } else {
        report << "sent by the kernel";
    }
    report << " (code ";
    report.number(static_cast<unsigned>(info.si_code)) << ")\n";
}

[[noreturn]] void report_and_exit(int signo, siginfo_t* info, void*) {
    if (reporting) _exit(failure_status);
    reporting = 1;
    Text report;
    const SignalRule& rule = rule_of(signo);
    report << rule.report_title << "\n";
    describe_sender(report, rule, *info);

    timespec now{};
    const bool timed = started_known && clock_gettime(CLOCK_MONOTONIC, &now) == 0;
    report << (phase == waiting ? "in the wait phase" : "in the run phase") << ", after ";
    report.number(static_cast<unsigned>(failed_checks)) << (failed_checks == 1 ? " failed check" : " failed checks");
    if (timed) {
        report << ", ";
        report.number(static_cast<std::uint64_t>(now.tv_sec - started.tv_sec)) << " s after start";
    }
    report << "\n";

    write_to_stderr(report.view());
    _exit(failure_status);
}

// ---------------------------------------------------------------------------
// The steps of main, in order.

// Only a descriptor that is really closed counts: where fcntl() is refused
// (a filter), fstat() asks again.
bool is_closed(int fd) {
    if (fcntl(fd, F_GETFD) >= 0) return false;
    if (errno == EBADF) return true;
    struct stat status {};
    return fstat(fd, &status) != 0 && errno == EBADF;
}

// A closed standard descriptor would be taken by the next open, and log
// lines would then go into the marker file's descriptor, or anywhere.
// O_NOCTTY: a /dev/null that is a terminal must never become the controlling
// terminal of a session leader.
void ensure_standard_descriptors() {
    for (int fd = 0; fd <= last_standard_descriptor; ++fd)
        if (is_closed(fd) && open(null_device, O_RDWR | O_NOCTTY) != fd) _exit(failure_status);
}

// ---------------------------------------------------------------------------
// The time zone of the log lines, read once at start by this program's own
// code (zone.hpp): the header shows what `date` shows with the same TZ,
// TZDIR and /etc/localtime, on every C library and architecture, and
// nothing at the zone's path can block the start, crash the process, hold
// more than a few KiB or change the time later.

constexpr const char* zone_folder = "/usr/share/zoneinfo";
constexpr const char* default_zone = "/etc/localtime";
constexpr const char* empty_zone = "Universal";  // what TZ="" stands for
// The rules of daylight saving time named without rules ("CET-1CEST").
constexpr const char* default_rules_file = "posixrules";
constexpr std::size_t max_zone_file = std::size_t{16} * 1024;  // a real one is a few KiB
constexpr std::size_t max_path = 4096;                         // the kernel's limit

// The zone's bytes, which the zone reads in place for the process's life;
// the rule file's beside them. One byte more than the cap tells a file
// that grew past it while being read.
using ZoneBytes = std::array<unsigned char, max_zone_file + 1>;
alignas(8) ZoneBytes zone_bytes;
alignas(8) ZoneBytes rules_bytes;

// Reads the zone file at `name` (relative: under $TZDIR, else the zone
// folder) into `bytes`: opened once, non-blocking, and only a regular file
// that is not the standard input, no larger than the cap. Returns its
// size, or 0.
std::size_t read_zone_file(const char* name, ZoneBytes& bytes) {
    if (*name == '\0') return 0;
    std::array<char, max_path + 1> zone_path;
    const char* path = name;
    if (*name != '/') {
        const char* folder = getenv("TZDIR");
        if (folder == nullptr || *folder == '\0') folder = zone_folder;
        const std::string_view parts[] = {folder, "/", name};
        std::size_t length = 0;
        for (const std::string_view part : parts) {
            if (part.size() >= zone_path.size() - length) return 0;  // longer than any path can be
            std::copy(part.begin(), part.end(), zone_path.begin() + static_cast<std::ptrdiff_t>(length));
            length += part.size();
        }
        zone_path[length] = '\0';
        path = zone_path.data();
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    struct stat zone {
    }, input{};
    std::size_t size = 0;
    const bool usable = fstat(fd, &zone) == 0 && S_ISREG(zone.st_mode) &&
                        static_cast<std::uint64_t>(zone.st_size) <= max_zone_file &&
                        (fstat(STDIN_FILENO, &input) != 0 || zone.st_dev != input.st_dev || zone.st_ino != input.st_ino);
    while (usable && size < bytes.size()) {
        const ssize_t got = read(fd, bytes.data() + size, bytes.size() - size);
        if (got > 0)
            size += static_cast<std::size_t>(got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(fd);
    return usable && size <= max_zone_file ? size : 0;
}

// TZ as the C library resolves it: unset, /etc/localtime; empty, UTC; a
// leading colon dropped; a zone file if one can be read under that name,
// else a POSIX TZ string; else UTC.
zone::Zone read_time_zone() {
    const char* tz = getenv("TZ");
    if (tz != nullptr && *tz == '\0') tz = empty_zone;
    if (tz != nullptr && *tz == ':') ++tz;
    if (tz == nullptr) tz = default_zone;
    if (const auto file = zone::from_tzif(zone_bytes.data(), read_zone_file(tz, zone_bytes))) return *file;
    if (*tz == '\0' || std::string_view(tz) == default_zone) return {};
    const zone::PosixZone posix = zone::from_posix(tz);
    if (!posix.daylight_without_rules) return posix.zone;
    const auto rules = zone::from_tzif(rules_bytes.data(), read_zone_file(default_rules_file, rules_bytes));
    const auto ruled = rules ? zone::with_rules_of(posix.zone, *rules) : std::nullopt;
    return ruled ? *ruled : posix.zone;
}

// The header of a log line: the local date and time, or zeros where the
// clock cannot be read or lies beyond what the calendar can hold.
constexpr std::string_view unknown_time = "0000/00/00 00:00:00 ";

void write_header(Text& line, const zone::Zone& zone, zone::Seconds second) {
    const std::optional<zone::CivilTime> local = zone::local_time(zone, second);
    if (!local) {
        line << unknown_time;
        return;
    }
    const auto field = [&line](long long value, int digits) -> Text& {
        if (value < 0) line << "-";
        return line.number(static_cast<std::uint64_t>(value < 0 ? -value : value), digits);
    };
    field(local->year, 4) << "/";
    field(local->month, 2) << "/";
    field(local->day, 2) << " ";
    field(local->hour, 2) << ":";
    field(local->minute, 2) << ":";
    field(local->second, 2) << " ";
}

void write_log_line(const zone::Zone& zone, std::string_view message) {
    timespec now{};
    Text line;
    if (clock_gettime(CLOCK_REALTIME, &now) == 0)
        write_header(line, zone, now.tv_sec);
    else
        line << unknown_time;
    line << message << "\n";

    // SIGPIPE is ignored, so a reader that went away shows up here instead.
    if (write_to_stderr(line.view()) == EPIPE) end_by(SIGPIPE);
}

// Where going on would leave a gate that cannot be stopped as documented, or
// one that spins: one log line that says why, then exit status 2, before any
// further check.
[[noreturn]] void give_up(const zone::Zone& zone, std::string_view message) {
    write_log_line(zone, message);
    _exit(failure_status);
}

[[noreturn]] void signal_setup_failed(const zone::Zone& zone, std::string_view call, int signo, int error) {
    Text message;
    message << "cannot set up signals: " << call;
    if (signo != 0) message.number(static_cast<unsigned>(signo)) << ")";
    message << " failed: " << strerror(error);
    give_up(zone, message.view());
}

bool reserved_by_the_c_library(int signo) { return signo >= first_realtime_signal && signo < SIGRTMIN; }

bool ignored_at_start(int signo) {
    struct sigaction current {};
    return sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The ending signals and those of a report that only a sender raises, which
// a thread of their own takes while the gate waits as the first process
// (below); and that thread's mask, every other signal.
KernelSigset for_the_signal_thread;
KernelSigset signal_thread_mask;

void install_signal_table(const zone::Zone& zone) {
    const bool first_process = is_first_process();
    stack_t alternate{};  // by name: MIPS orders the fields otherwise
    alternate.ss_sp = report_stack.data();
    alternate.ss_size = report_stack.size();
    if (sigaltstack(&alternate, nullptr) != 0) signal_setup_failed(zone, "sigaltstack", 0, errno);

    KernelSigset to_unblock;
    const auto install = [&](int signo, Action how) {
        struct sigaction action {};
        sigfillset(&action.sa_mask);  // a handler runs to its end undisturbed
        switch (how) {
        case Action::end_unless_ignored:
            if (ignored_at_start(signo)) {
                to_unblock.add(signo);  // ignored, it must not stay pending either
                return;
            }
            [[fallthrough]];
        // The kernel's default action, where it has one: it ends the
        // process at once, also while a check waits in the kernel for a
        // file system that has stopped answering (a wait that only a fatal
        // signal ends), where no handler could run.
        case Action::end: action.sa_handler = first_process ? end_by : SIG_DFL; break;
        case Action::report:
            action.sa_sigaction = report_and_exit;
            // A fault or a trapped system call in the report itself must
            // reach the handler again (which then exits): blocked, the
            // kernel would kill the process by it instead.
            action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
            for (const SignalRule& rule : signal_table)
                // ...and a report that cannot be written (a stalled standard
                // error) must not keep the ending signals from ending it.
                if (rule.action == Action::end || rule.action == Action::end_unless_ignored ||
                    rule.raised != RaisedBy::senders_only)
                    sigdelset(&action.sa_mask, rule.signo);
            break;
        case Action::ignore: action.sa_handler = SIG_IGN; break;
        case Action::keep: to_unblock.add(signo); return;
        }
        if (sigaction(signo, &action, nullptr) != 0) {
            if (errno != EINVAL || how != Action::ignore || !reserved_by_the_c_library(signo))
                signal_setup_failed(zone, "sigaction(", signo, errno);
            if (okaygate::ignore_through_the_kernel(signo) != 0) signal_setup_failed(zone, "rt_sigaction(", signo, errno);
        }
        // A mask inherited from the parent must not disable any of these.
        to_unblock.add(signo);
        if (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL && rule_of(signo).raised == RaisedBy::senders_only)
            for_the_signal_thread.add(signo);
    };
    for (const SignalRule& rule : signal_table) install(rule.signo, rule.action);
    for (int signo = first_realtime_signal; signo <= last_realtime_signal; ++signo) install(signo, Action::ignore);
    for (int signo = 1; signo <= last_realtime_signal; ++signo)
        if (!for_the_signal_thread.has(signo)) signal_thread_mask.add(signo);
    // Through the kernel: the C library's sigprocmask() leaves out the
    // signals that it keeps for itself.
    if (syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &to_unblock, nullptr, sizeof to_unblock) != 0)
        signal_setup_failed(zone, "rt_sigprocmask", 0, errno);
}

// As the first process, okaygate ends only by its own handlers, and a
// handler runs only when its thread comes back from the kernel. A check
// whose open waits on a file system that has stopped answering (a FUSE
// server that reads no more requests: a stopped fuse-overlayfs, sshfs or
// s3fs) comes back only for a fatal signal, which the kernel never makes of
// a signal to the first process. So while the gate waits, a thread of
// their own takes the ending signals and those of a report that a sender
// raises (the main thread blocks them), and its handler's exit ends every
// thread, the waiting open too. Once the announcements are written, the
// main thread takes them again and that thread ends: the idle stays one
// thread in one sleep. Should the thread not start (no process left under
// the user's limit), the main thread takes them as it would without.
//
// It is a thread of the kernel's, made by clone() alone, not one of the C
// library's (whose threads cost more code than the rest of okaygate): it
// shares the main thread's thread-local storage, so it runs nothing but
// system calls and the signal handlers, which end the process.

// The kernel's futex operations, as <linux/futex.h> numbers them (musl's
// headers have no kernel headers): waiting and waking on a word of this
// process alone, and waiting for the wake at a thread's end, which the
// kernel makes as on a word that processes may share.
constexpr int futex_wait = 0;
constexpr int futex_wait_private = 128;
constexpr int futex_wake_private = 129;
// The kernel writes the thread's id where asked, and clears it and wakes its
// futex once the thread has ended.
constexpr int as_a_thread =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
volatile pid_t signal_thread_id = 0;

// Room for a signal frame (several KiB where the vector registers are
// wide) and a report.
constexpr std::size_t signal_thread_stack_size = std::size_t{64} * 1024;
alignas(16) std::array<char, signal_thread_stack_size> signal_thread_stack;

int take_signals(void*) {
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &signal_thread_mask, nullptr, sizeof signal_thread_mask);
    static_assert(sizeof phase == sizeof(int));
    while (phase == waiting) syscall(SYS_futex, &phase, futex_wait_private, waiting, nullptr);
    return 0;  // the thread's end
}

int block_for_the_main_thread(int how) {
    return static_cast<int>(syscall(SYS_rt_sigprocmask, how, &for_the_signal_thread, nullptr, sizeof for_the_signal_thread));
}

bool start_signal_thread() {
    if (!is_first_process()) return false;
    block_for_the_main_thread(SIG_BLOCK);
    auto* id = const_cast<pid_t*>(&signal_thread_id);
    if (clone(take_signals, signal_thread_stack.data() + signal_thread_stack.size(), as_a_thread, nullptr, id, nullptr, id) > 0)
        return true;
    block_for_the_main_thread(SIG_UNBLOCK);
    return false;
}

// Waits until the thread has ended, so that from here on every signal comes
// to the main thread.
void end_signal_thread() {
    block_for_the_main_thread(SIG_UNBLOCK);
    syscall(SYS_futex, &phase, futex_wake_private, 1);
    for (pid_t id = signal_thread_id; id != 0; id = signal_thread_id)
        syscall(SYS_futex, &signal_thread_id, futex_wait, id, nullptr);
}

// As PID 1 this process adopts orphans, and ignoring SIGCHLD makes the
// kernel reap them as they exit; but children that had already exited when
// this program was started (a wrapper that forked and did not wait) are
// zombies already. Reaped once here, never waiting on one still running.
void reap_exited_children() {
    while (waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {}
}

Nanos to_nanos(const timespec& t) { return t.tv_sec * nanos_per_second + t.tv_nsec; }
timespec to_timespec(Nanos n) {
    return {static_cast<std::time_t>(n / nanos_per_second), static_cast<long>(n % nanos_per_second)};
}

std::optional<Nanos> monotonic_now() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::nullopt;
    return to_nanos(now);
}

// A pause never trusts a sleep's word alone: after each wake it reads the
// monotonic clock, and a way of sleeping that keeps returning before the
// deadline (a filter that fakes success or answers EINTR) counts as failed
// after this many wakes in a row, instead of spinning or flooding the log.
constexpr int early_wakes_in_a_row = 8;
constexpr std::string_view woke_early = "returned before the deadline";

// Set by the SIGCONT handler of the ppoll fallback (below).
volatile std::sig_atomic_t continued = 0;
void note_continue(int) { continued = 1; }

enum class Way { clock_nanosleep, ppoll };

// One sleep: until the deadline on the monotonic clock, so that a step of
// the wall clock changes nothing; or, where the clock cannot be read, for
// the whole span. Returns 0 or the error.
int sleep_once(Way way, std::optional<Nanos> now, Nanos deadline, Nanos span) {
    if (way == Way::clock_nanosleep) {
        const timespec until = to_timespec(now ? deadline : span);
        return clock_nanosleep(CLOCK_MONOTONIC, now ? TIMER_ABSTIME : 0, &until, nullptr);
    }
    const timespec left = to_timespec(now ? deadline - *now : span);
    return ppoll(nullptr, 0, &left, nullptr) == 0 ? 0 : errno;
}

// Sleeps one way until the deadline; returns an empty text, or why this
// way cannot sleep. Without a clock (`now` empty: a filter that refuses it
// where there is no vDSO) nothing can be checked and a sleep's word is
// taken; a clock that stops answering part way is from then on taken as
// one that never answered: the pause neither ends early nor gives up for it.
std::string_view sleep_until(Way way, std::optional<Nanos> now, Nanos deadline, Nanos span) {
    int error = 0;
    for (int early_wakes = 0;; ++early_wakes) {
        if (now && *now >= deadline) return {};
        if (early_wakes == early_wakes_in_a_row) return error != 0 ? strerror(error) : woke_early;
        error = sleep_once(way, now, deadline, span);
        if (error != 0 && error != EINTR) return strerror(error);
        if (continued) {  // a stop and continue: not a fault of the way
            continued = 0;
            early_wakes = -1;
        }
        if (now) now = monotonic_now();
        if (!now && error == 0) return {};
    }
}

// Pauses for `span`: with clock_nanosleep, else (refused by a filter) with
// ppoll on no descriptor. A pause that could neither sleep nor fall back
// would turn the wait into a flood of wait messages and the idle into an
// early exit with status 0: then the process gives up instead.
void pause_for(const zone::Zone& zone, Nanos span) {
    const std::optional<Nanos> start = monotonic_now();
    constexpr Nanos latest = std::numeric_limits<Nanos>::max();
    const Nanos deadline = start ? (*start > latest - span ? latest : *start + span) : 0;

    const std::string_view slept = sleep_until(Way::clock_nanosleep, start, deadline, span);
    if (slept.empty()) return;
    // ppoll's timeout is relative: after a stop the kernel would restart it
    // with what was left when the process stopped. A SIGCONT handler makes
    // it return instead, so that the deadline is looked at again at once.
    struct sigaction wake {};
    wake.sa_handler = note_continue;
    sigaction(SIGCONT, &wake, nullptr);
    const std::string_view polled = sleep_until(Way::ppoll, start, deadline, span);
    if (polled.empty()) return;
    Text message;
    message << "cannot sleep: clock_nanosleep failed: " << slept << "; ppoll failed: " << polled;
    give_up(zone, message.view());
}

// An open interrupted by a signal is tried again at once. Only the SIGCONT
// handler of the pause's fallback ever returns to an interrupted call, so
// an EINTR without it comes from the file system itself (network and FUSE
// file systems answer so): after this many in a row the check has failed,
// instead of spinning without a line.
constexpr int interrupted_opens_in_a_row = 8;

int open_marker() {
    for (int interrupted = 0;; ++interrupted) {
        const int fd = open(marker_path, okaygate::marker_open_flags);
        if (fd >= 0 || errno != EINTR || interrupted + 1 == interrupted_opens_in_a_row) return fd;
        if (continued) {  // a stop and continue while it blocked on a named pipe
            continued = 0;
            interrupted = -1;
        }
    }
}

int wait_for_marker(const zone::Zone& zone) {
    for (;;) {
        if (const int fd = open_marker(); fd >= 0) return fd;
        failed_checks = failed_checks + 1;
        write_log_line(zone, wait_message);
        pause_for(zone, retry_interval);
    }
}

}  // namespace

int main() {
    started_known = clock_gettime(CLOCK_MONOTONIC, &started) == 0;
    ensure_standard_descriptors();
    // Before the signals, so that even a failed set-up's line shows local time.
    const zone::Zone zone = read_time_zone();
    install_signal_table(zone);
    const bool signal_thread = start_signal_thread();
    reap_exited_children();
    // The error policy changes here. Up to this point any failure ends the
    // process with exit status 2 (and a line where one can be written),
    // before any check. From here on failures are answered by waiting: a
    // failed open is the next check, a lost log line is lost, and only a
    // pause that can neither sleep nor fall back still gives up.

    // Kept open and unused: a writer on a named pipe at the marker path may
    // still be writing, and closing the read end would break its pipe.
    [[maybe_unused]] const int marker = wait_for_marker(zone);

    write_log_line(zone, first_announcement);
    write_log_line(zone, second_announcement);
    phase = running;
    if (signal_thread) end_signal_thread();
    pause_for(zone, final_wait);
    return 0;
}
