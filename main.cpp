// okaygate: waits until /etc/i_am_okay can be opened for reading, says so,
// then idles until a signal ends it. Everything it offers is on standard
// error and in the fact that it is still alive.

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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Nanos = std::int64_t;

constexpr const char* marker_path = "/etc/i_am_okay";
constexpr const char* null_device = "/dev/null";
constexpr Nanos retry_interval = 10'000'000'000;
constexpr Nanos final_wait = std::numeric_limits<Nanos>::max();
constexpr Nanos nanos_per_second = 1'000'000'000;
constexpr std::string_view wait_message = "Oops i'm not okay. i will try again after 10 seconds";
constexpr std::string_view first_announcement = "Wow i did it!";
constexpr std::string_view second_announcement = "Application started!!";
constexpr int failure_status = 2;
constexpr int last_standard_descriptor = STDERR_FILENO;

// The version, readable without running the program (it takes no
// arguments): an ELF note in the package-metadata format that
// systemd-coredump reads and `readelf -n` shows.
constexpr std::string_view package_metadata = "{\"type\":\"bin\",\"name\":\"okaygate\",\"version\":\"" OKAYGATE_VERSION
                                              "\",\"architecture\":\"" OKAYGATE_PLATFORM "\"}";

struct PackageNote {
    std::uint32_t name_size = 4;
    std::uint32_t description_size = package_metadata.size() + 1;
    std::uint32_t type = 0xcafe1a7e;
    std::array<char, 4> name{'F', 'D', 'O', '\0'};
    std::array<char, (package_metadata.size() + 4) / 4 * 4> description{};  // padded to 4 bytes
};

constexpr PackageNote make_package_note() {
    PackageNote note;
    std::copy(package_metadata.begin(), package_metadata.end(), note.description.begin());
    return note;
}

[[gnu::used, gnu::section(".note.package")]] alignas(4) constexpr PackageNote package_note = make_package_note();

// ---------------------------------------------------------------------------
// What each signal does. SIGKILL and SIGSTOP cannot be changed and keep
// their default action; so do the stop and continue signals listed here.
// Every signal listed is lifted from a blocked mask inherited at start.

enum class Action {
    end,                 // end the process by this very signal
    end_unless_ignored,  // the same, but one ignored at start stays ignored
    report,              // a report on standard error, then exit status 2
    ignore,              // no effect: it neither ends nor wakes the process
    keep,                // the action inherited at start (default: stop, continue)
};

struct SignalRule {
    int signo;
    Action action;
    std::string_view report_title;  // first line of the report
};

constexpr std::array signal_table{
    SignalRule{SIGHUP, Action::end_unless_ignored, {}},
    SignalRule{SIGINT, Action::end_unless_ignored, {}},
    SignalRule{SIGTERM, Action::end, {}},
    SignalRule{SIGQUIT, Action::report, "SIGQUIT: quit"},
    SignalRule{SIGABRT, Action::report, "SIGABRT: abort"},
    SignalRule{SIGILL, Action::report, "SIGILL: illegal instruction"},
    SignalRule{SIGTRAP, Action::report, "SIGTRAP: trace trap"},
    SignalRule{SIGBUS, Action::report, "SIGBUS: bus error"},
    SignalRule{SIGFPE, Action::report, "SIGFPE: floating-point exception"},
    SignalRule{SIGSEGV, Action::report, "SIGSEGV: segmentation violation"},
    SignalRule{SIGSTKFLT, Action::report, "SIGSTKFLT: stack fault"},
    SignalRule{SIGSYS, Action::report, "SIGSYS: bad system call"},
    SignalRule{SIGUSR1, Action::ignore, {}},
    SignalRule{SIGUSR2, Action::ignore, {}},
    // Ignored when sent from outside; a write to a broken standard error
    // still ends the process by SIGPIPE (see write_log_line).
    SignalRule{SIGPIPE, Action::ignore, {}},
    SignalRule{SIGALRM, Action::ignore, {}},
    // Ignored so that the kernel reaps every child at once: as PID 1 of a
    // container this process adopts orphans, and they must not stay zombies.
    SignalRule{SIGCHLD, Action::ignore, {}},
    SignalRule{SIGURG, Action::ignore, {}},
    SignalRule{SIGXCPU, Action::ignore, {}},
    SignalRule{SIGXFSZ, Action::ignore, {}},
    SignalRule{SIGVTALRM, Action::ignore, {}},
    SignalRule{SIGPROF, Action::ignore, {}},
    SignalRule{SIGWINCH, Action::ignore, {}},
    SignalRule{SIGIO, Action::ignore, {}},
    SignalRule{SIGPWR, Action::ignore, {}},
    SignalRule{SIGTSTP, Action::keep, {}},
    SignalRule{SIGTTIN, Action::keep, {}},
    SignalRule{SIGTTOU, Action::keep, {}},
    SignalRule{SIGCONT, Action::keep, {}},
};

// Every real-time signal, 32 to 64, is ignored as well. The C library keeps
// the lowest of them for its threads and refuses them to sigaction() (32 and
// 33 under glibc, 32 to 34 under musl): this process has a single thread, so
// those are ignored through the kernel directly.
constexpr int first_realtime_signal = 32;
constexpr int last_realtime_signal = 64;

// The kernel's signal set: one bit per signal, 1 to 64. One 64-bit word
// lies in memory as the kernel's array of longs does on every architecture
// that okaygate is built for (32-bit ARM is little-endian).
using KernelSigset = std::uint64_t;
constexpr KernelSigset kernel_bit(int signo) { return KernelSigset{1} << (signo - 1); }

// ---------------------------------------------------------------------------
// What a report tells besides the signal: written by the main flow, read by
// the report handler.

enum Phase : int { waiting, running };
volatile std::sig_atomic_t phase = waiting;
volatile std::sig_atomic_t failed_checks = 0;
timespec started{};
bool started_known = false;

// The alternate stack lets the report handler run after a stack overflow.
constexpr std::size_t report_stack_size = 64 * 1024;
alignas(16) std::array<char, report_stack_size> report_stack;

// ---------------------------------------------------------------------------
// Text is built in a fixed buffer with no allocation and no locale, so that
// the same code serves the log lines and the report handler.

class Text {
public:
    Text& operator<<(std::string_view s) {
        for (const char c : s)
            if (size_ < bytes_.size()) bytes_[size_++] = c;
        return *this;
    }

    Text& number(std::uint64_t value, int min_digits = 1, unsigned base = 10) {
        std::array<char, 24> digits{};
        std::size_t count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 || count < static_cast<std::size_t>(min_digits));
        while (count > 0) *this << std::string_view(&digits[--count], 1);
        return *this;
    }

    std::string_view view() const { return {bytes_.data(), size_}; }

private:
    std::array<char, 256> bytes_{};
    std::size_t size_ = 0;
};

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

// Ends the process by `signo` with its default action. As the first process
// of a PID namespace the kernel drops such a signal, even raised by the
// process itself: then exit status 2, at once (not after a raise that could
// only be dropped, and that qemu-user, emulating it, would wait on for ever).
[[noreturn]] void end_by(int signo) {
    if (getpid() == 1) _exit(failure_status);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signo, &default_action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signo);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signo);
    _exit(failure_status);
}

bool is_fault(int signo) {
    return signo == SIGILL || signo == SIGTRAP || signo == SIGBUS || signo == SIGFPE || signo == SIGSEGV;
}

// The signals that the process's own instructions can raise.
bool is_synchronous(int signo) { return is_fault(signo) || signo == SIGSYS; }

// Set while a report is being written: a second fault or trapped system
// call inside the report (a filter that traps write()) ends the process
// with the same status instead of a kill by the kernel.
volatile std::sig_atomic_t reporting = 0;

// The second line: where the signal came from, as far as it can be known.
void describe_sender(Text& report, int signo, const siginfo_t& info) {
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
    if (signo == SIGSYS) {
        report << "system call ";
        report.number(static_cast<unsigned>(info.si_syscall)) << " refused";
    } else if (is_fault(signo)) {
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
    for (const SignalRule& rule : signal_table)
        if (rule.signo == signo) report << rule.report_title << "\n";
    describe_sender(report, signo, *info);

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

// A closed standard descriptor would be taken by the next open, and log
// lines would then go into the marker file's descriptor, or anywhere.
// Only a descriptor that is really closed counts: where fcntl() is refused
// (a filter), fstat() asks again.
bool is_closed(int fd) {
    if (fcntl(fd, F_GETFD) >= 0) return false;
    if (errno == EBADF) return true;
    struct stat status {};
    return fstat(fd, &status) != 0 && errno == EBADF;
}

// O_NOCTTY: a /dev/null that is a terminal must never become the controlling
// terminal of a session leader.
void ensure_standard_descriptors() {
    for (int fd = 0; fd <= last_standard_descriptor; ++fd)
        if (is_closed(fd) && open(null_device, O_RDWR | O_NOCTTY) != fd) _exit(failure_status);
}

void write_log_line(std::string_view message);

// Where going on would leave a gate that cannot be stopped as documented, or
// one that spins: one log line that says why, then exit status 2, before any
// further check.
[[noreturn]] void give_up(std::string_view message) {
    write_log_line(message);
    _exit(failure_status);
}

[[noreturn]] void signal_setup_failed(std::string_view call, int signo, int error) {
    Text message;
    message << "cannot set up signals: " << call;
    if (signo != 0) message.number(static_cast<unsigned>(signo)) << ")";
    message << " failed: " << strerror(error);
    give_up(message.view());
}

bool reserved_by_the_c_library(int signo) { return signo >= first_realtime_signal && signo < SIGRTMIN; }

// rt_sigaction's argument as the kernel reads it on each architecture that
// okaygate is built for (all of them have sa_restorer; the mask is an
// array of longs, so that it lies right after the restorer on 32-bit ARM).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::array<unsigned long, sizeof(KernelSigset) / sizeof(unsigned long)> mask;
};
// The kernel's layout on all five: no padding before the mask, 32 bytes on
// the 64-bit architectures and 20 on 32-bit ARM.
static_assert(offsetof(KernelSigaction, mask) == 3 * sizeof(void*));
static_assert(sizeof(KernelSigaction) == 3 * sizeof(void*) + sizeof(KernelSigset));

int ignore_through_the_kernel(int signo) {
    const KernelSigaction ignored{SIG_IGN, 0, nullptr, {}};
    return static_cast<int>(syscall(SYS_rt_sigaction, signo, &ignored, nullptr, sizeof(KernelSigset)));
}

bool ignored_at_start(int signo) {
    struct sigaction current {};
    return sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void install_signal_table() {
    const stack_t alternate{report_stack.data(), 0, report_stack.size()};
    if (sigaltstack(&alternate, nullptr) != 0) signal_setup_failed("sigaltstack", 0, errno);

    KernelSigset to_unblock = 0;
    const auto install = [&](int signo, Action how) {
        struct sigaction action {};
        sigfillset(&action.sa_mask);  // a handler runs to its end undisturbed
        switch (how) {
        case Action::end_unless_ignored:
            if (ignored_at_start(signo)) {
                to_unblock |= kernel_bit(signo);  // ignored, it must not stay pending either
                return;
            }
            [[fallthrough]];
        case Action::end:
            action.sa_handler = end_by;
            break;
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
                    is_synchronous(rule.signo))
                    sigdelset(&action.sa_mask, rule.signo);
            break;
        case Action::ignore:
            action.sa_handler = SIG_IGN;
            break;
        case Action::keep:
            to_unblock |= kernel_bit(signo);
            return;
        }
        if (sigaction(signo, &action, nullptr) != 0) {
            if (errno != EINVAL || how != Action::ignore || !reserved_by_the_c_library(signo))
                signal_setup_failed("sigaction(", signo, errno);
            if (ignore_through_the_kernel(signo) != 0) signal_setup_failed("rt_sigaction(", signo, errno);
        }
        // A mask inherited from the parent must not disable any of these.
        to_unblock |= kernel_bit(signo);
    };
    for (const SignalRule& rule : signal_table) install(rule.signo, rule.action);
    for (int signo = first_realtime_signal; signo <= last_realtime_signal; ++signo)
        install(signo, Action::ignore);
    // Through the kernel: the C library's sigprocmask() leaves out the
    // signals that it keeps for itself.
    if (syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &to_unblock, nullptr, sizeof to_unblock) != 0)
        signal_setup_failed("rt_sigprocmask", 0, errno);
}

// As PID 1 this process adopts orphans, and ignoring SIGCHLD makes the
// kernel reap them as they exit; but children that had already exited when
// this program was started (a wrapper that forked and did not wait) are
// zombies already. Reaped once here, never waiting on one still running.
void reap_exited_children() {
    while (waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
    }
}

// The zone file that the C library would read for TZ (unset:
// /etc/localtime): glibc takes an absolute name as it stands and a
// relative one under $TZDIR or /usr/share/zoneinfo, musl an absolute name,
// one beginning with "." or one under its three zone folders.
constexpr std::array zone_folders{"/usr/share/zoneinfo", "/share/zoneinfo", "/etc/zoneinfo"};
constexpr const char* default_zone_file = "/etc/localtime";

// A named pipe, a terminal or another device there would block the start
// before the first check, and /dev/stdin would make the program read its
// input: such a zone counts as unreadable, and the log lines take UTC, as
// the C library does for a zone file that it cannot read.
bool zone_file_is_safe(const char* folder, std::string_view name) {
    // No zone file has a path this long; a name that long is not trusted.
    std::array<char, 256> path{};
    Text joined;
    if (folder != nullptr) joined << folder << "/";
    joined << name;
    if (joined.view().size() >= path.size() - 1) return false;
    std::copy(joined.view().begin(), joined.view().end(), path.begin());

    struct stat zone {}, input {};
    if (stat(path.data(), &zone) != 0) return true;
    if (!S_ISREG(zone.st_mode) && !S_ISDIR(zone.st_mode)) return false;
    return fstat(STDIN_FILENO, &input) != 0 || zone.st_dev != input.st_dev || zone.st_ino != input.st_ino;
}

bool time_zone_is_safe() {
    const char* tz = getenv("TZ");
    if (tz == nullptr) return zone_file_is_safe(nullptr, default_zone_file);
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.starts_with('/') || name.starts_with('.')) return zone_file_is_safe(nullptr, name);
    if (const char* tzdir = getenv("TZDIR"); tzdir != nullptr && !zone_file_is_safe(tzdir, name)) return false;
    for (const char* folder : zone_folders)
        if (!zone_file_is_safe(folder, name)) return false;
    return true;
}

char utc_setting[] = "TZ=UTC0";
std::array<char*, 2> utc_environment{utc_setting, nullptr};

// Read once here, so that a log line costs no file access. The program
// reads no other variable, so an unsafe zone replaces the environment.
void read_time_zone() {
    if (!time_zone_is_safe()) environ = utc_environment.data();
    tzset();
}

// The header of a log line: the local date and time, or zeros where the
// clock cannot be read or lies beyond what the calendar can hold.
constexpr std::string_view unknown_time = "0000/00/00 00:00:00 ";

void write_header(Text& line, std::time_t second) {
    std::tm local{};
    if (localtime_r(&second, &local) == nullptr) {
        line << unknown_time;
        return;
    }
    const auto field = [&line](long long value, int digits) -> Text& {
        if (value < 0) line << "-";
        return line.number(static_cast<std::uint64_t>(value < 0 ? -value : value), digits);
    };
    field(local.tm_year + 1900LL, 4) << "/";
    field(local.tm_mon + 1, 2) << "/";
    field(local.tm_mday, 2) << " ";
    field(local.tm_hour, 2) << ":";
    field(local.tm_min, 2) << ":";
    field(local.tm_sec, 2) << " ";
}

void write_log_line(std::string_view message) {
    timespec now{};
    Text line;
    if (clock_gettime(CLOCK_REALTIME, &now) == 0)
        write_header(line, now.tv_sec);
    else
        line << unknown_time;
    line << message << "\n";

    // SIGPIPE is ignored, so a reader that went away shows up here instead.
    if (write_to_stderr(line.view()) == EPIPE) end_by(SIGPIPE);
}

Nanos to_nanos(const timespec& t) { return t.tv_sec * nanos_per_second + t.tv_nsec; }
timespec to_timespec(Nanos n) { return {static_cast<std::time_t>(n / nanos_per_second), static_cast<long>(n % nanos_per_second)}; }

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
// way cannot sleep. Without a clock (`start` empty: a filter that refuses
// it where there is no vDSO) nothing can be checked and a sleep's word is
// taken.
std::string_view sleep_until(Way way, std::optional<Nanos> start, Nanos deadline, Nanos span) {
    int error = 0;
    std::optional<Nanos> now = start;
    for (int early_wakes = 0;; ++early_wakes) {
        if (start && !now) return "the clock cannot be read";
        if (now && *now >= deadline) return {};
        if (early_wakes == early_wakes_in_a_row) return error != 0 ? strerror(error) : woke_early;
        error = sleep_once(way, now, deadline, span);
        if (error != 0 && error != EINTR) return strerror(error);
        if (!start && error == 0) return {};
        if (continued) {  // a stop and continue: not a fault of the way
            continued = 0;
            early_wakes = -1;
        }
        if (start) now = monotonic_now();
    }
}

// Pauses for `span`: with clock_nanosleep, else (refused by a filter) with
// ppoll on no descriptor. A pause that could neither sleep nor fall back
// would turn the wait into a flood of wait messages and the idle into an
// early exit with status 0: then the process gives up instead.
void pause_for(Nanos span) {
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
    give_up(message.view());
}

// O_NOCTTY: a marker that resolves to a terminal must never become the
// controlling terminal of a session leader (a ^C typed there would end it).
int open_marker() {
    int fd;
    do fd = open(marker_path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int wait_for_marker() {
    for (;;) {
        if (const int fd = open_marker(); fd >= 0) return fd;
        failed_checks = failed_checks + 1;
        write_log_line(wait_message);
        pause_for(retry_interval);
    }
}

}  // namespace

int main() {
    started_known = clock_gettime(CLOCK_MONOTONIC, &started) == 0;
    ensure_standard_descriptors();
    install_signal_table();
    reap_exited_children();
    read_time_zone();

    // Kept open and unused: a writer on a named pipe at the marker path may
    // still be writing, and closing the read end would break its pipe.
    [[maybe_unused]] const int marker = wait_for_marker();

    write_log_line(first_announcement);
    write_log_line(second_announcement);
    phase = running;
    pause_for(final_wait);
    return 0;
}
