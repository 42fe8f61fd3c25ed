// okaygate: waits until /etc/i_am_okay can be opened for reading, says so,
// then idles until a signal ends it. Everything it offers is on standard
// error and in the fact that it is still alive.

#include "okaygate.hpp"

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

using okaygate::marker_path;
constexpr const char* null_device = "/dev/null";
constexpr Nanos nanos_per_second = 1'000'000'000;
constexpr Nanos retry_interval = okaygate::retry_seconds * nanos_per_second;
constexpr Nanos final_wait = std::numeric_limits<Nanos>::max();
constexpr std::string_view wait_message = "Oops i'm not okay. i will try again after 10 seconds";
constexpr std::string_view first_announcement = "Wow i did it!";
constexpr std::string_view second_announcement = "Application started!!";
constexpr int failure_status = 2;
constexpr int last_standard_descriptor = STDERR_FILENO;

// The version, readable without running the program (it takes no
// arguments), and the name that okaygate-ready knows it by: an ELF note in
// the package-metadata format that systemd-coredump reads and `readelf -n`
// shows.
constexpr std::array package_metadata{std::string_view{"{\"type\":\"bin\",\"name\":\""}, okaygate::program_name,
                                      std::string_view{"\",\"version\":\"" OKAYGATE_VERSION
                                                       "\",\"architecture\":\"" OKAYGATE_PLATFORM "\"}"}};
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

// ---------------------------------------------------------------------------
// The time zone of the log lines, read once at start by this program's own
// code: the header shows what `date` shows with the same TZ, TZDIR and
// /etc/localtime, on every C library and architecture, and nothing at the
// zone's path can block the start, crash the process, hold more than a few
// KiB or change the time later. The rules below are those of the GNU C
// library, which `date` uses, its quirks included, so that both agree.

using Seconds = std::int64_t;
constexpr Seconds seconds_per_day = 86'400;
constexpr Seconds seconds_per_hour = 3'600;
constexpr const char* zone_folder = "/usr/share/zoneinfo";
constexpr const char* default_zone = "/etc/localtime";
constexpr const char* empty_zone = "Universal";  // what TZ="" stands for
// The rules of daylight saving time named without rules ("CET-1CEST").
constexpr const char* default_rules_file = "posixrules";
constexpr std::size_t max_zone_file = 16 * 1024;  // a real one is a few KiB
constexpr std::size_t max_path = 4096;            // the kernel's limit

// When a POSIX TZ string's time changes, standard to daylight or back.
struct ChangeRule {
    enum Kind { day_from_zero, julian_day, month_week_day } kind = day_from_zero;  // n, Jn, Mm.w.d
    unsigned day = 0, week = 0, month = 0;
    Seconds time = 0;  // of day, local time before the change
};

// std offset [dst [offset] [,start[/time],end[/time]]]: the offsets east of
// UTC and rules of standard [0] and daylight [1] time.
struct PosixZone {
    std::array<Seconds, 2> offset{};
    std::array<ChangeRule, 2> rule{};
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One number as the C library's "%hu" reads it: blanks, a sign, digits,
// the value cut to 16 bits.
bool scan_short(const char*& p, unsigned& value) {
    const char* q = p;
    while (is_blank(*q)) ++q;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    if (!is_digit(*q)) return false;
    std::uint64_t v = 0;
    bool overflow = false;
    for (; is_digit(*q); ++q) {
        overflow = overflow || v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10;
        v = v * 10 + static_cast<unsigned>(*q - '0');
    }
    if (overflow) v = std::numeric_limits<std::uint64_t>::max();
    value = static_cast<std::uint16_t>(negative && !overflow ? 0 - v : v);
    p = q;
    return true;
}

// hh[:mm[:ss]]: how many parts were read; `p` goes past the last one.
int scan_clock(const char*& p, unsigned& hours, unsigned& minutes, unsigned& seconds) {
    std::array<unsigned*, 3> parts{&hours, &minutes, &seconds};
    const char* q = p;
    int read = 0;
    for (unsigned* part : parts) {
        if (read > 0 && *q++ != ':') break;
        if (!scan_short(q, *part)) break;
        p = q;
        ++read;
    }
    return read;
}

// A zone name: three letters or more, or <...> of three or more letters,
// digits and signs.
bool parse_name(const char*& p) {
    const char* q = p;
    while (is_letter(*q)) ++q;
    if (q - p >= 3) {
        p = q;
        return true;
    }
    if (*p != '<') return false;
    q = p + 1;
    while (is_letter(*q) || is_digit(*q) || *q == '+' || *q == '-') ++q;
    if (*q != '>' || q - p - 1 < 3) return false;
    p = q + 1;
    return true;
}

// A zone's offset, west of UTC as written: hours up to 24, minutes and
// seconds up to 59. Daylight time without one is an hour ahead.
bool parse_offset(const char*& p, int which, PosixZone& zone) {
    if (which == 0 && *p != '+' && *p != '-' && !is_digit(*p)) return false;
    const int sign = *p == '-' ? 1 : -1;
    if (*p == '+' || *p == '-') ++p;
    unsigned hours = 0, minutes = 0, seconds = 0;
    if (scan_clock(p, hours, minutes, seconds) > 0) {
        zone.offset[which] = sign * static_cast<Seconds>(std::min(seconds, 59u) + std::min(minutes, 59u) * 60 +
                                                         std::min(hours, 24u) * seconds_per_hour);
    } else if (which == 0) {
        zone.offset[0] = 0;
        return false;
    } else {
        zone.offset[1] = zone.offset[0] + seconds_per_hour;
    }
    return true;
}

// ,start[/time] or ,end[/time]; none at all means the rules of the United
// States. As in the C library, a rule that fails part way keeps what it read.
bool parse_rule(const char*& p, int which, PosixZone& zone) {
    ChangeRule& rule = zone.rule[which];
    const char* q = p + (*p == ',');
    if (*q == 'J' || is_digit(*q)) {
        rule.kind = *q == 'J' ? ChangeRule::julian_day : ChangeRule::day_from_zero;
        if (rule.kind == ChangeRule::julian_day && !is_digit(*++q)) return false;
        std::uint64_t day = 0;
        for (; is_digit(*q) && day <= 365; ++q) day = day * 10 + static_cast<unsigned>(*q - '0');
        if (day > 365 || (rule.kind == ChangeRule::julian_day && day == 0)) return false;
        rule.day = static_cast<unsigned>(day);
    } else if (*q == 'M') {
        rule.kind = ChangeRule::month_week_day;
        ++q;
        if (!scan_short(q, rule.month) || *q++ != '.' || !scan_short(q, rule.week) || *q++ != '.' ||
            !scan_short(q, rule.day) || rule.month < 1 || rule.month > 12 || rule.week < 1 || rule.week > 5 ||
            rule.day > 6)
            return false;
    } else if (*q == '\0') {
        rule = which == 0 ? ChangeRule{ChangeRule::month_week_day, 0, 2, 3} : ChangeRule{ChangeRule::month_week_day, 0, 1, 11};
    } else {
        return false;
    }
    if (*q != '\0' && *q != '/' && *q != ',') return false;
    rule.time = 2 * seconds_per_hour;
    if (*q == '/') {
        if (*++q == '\0') return false;
        const bool negative = *q == '-';
        q += negative;
        unsigned hours = 2, minutes = 0, seconds = 0;
        scan_clock(q, hours, minutes, seconds);
        rule.time = (negative ? -1 : 1) * static_cast<Seconds>(hours * seconds_per_hour + minutes * 60 + seconds);
    }
    p = q;
    return true;
}

// Reads a POSIX TZ string; what cannot be read stays UTC. Returns whether
// it names daylight time without rules, whose rules then come from the
// rule file if there is one.
bool parse_posix_zone(const char* p, PosixZone& zone) {
    zone = {};
    bool without_rules = false;
    if (!parse_name(p) || !parse_offset(p, 0, zone)) return false;
    if (*p == '\0') {
        zone.offset[1] = zone.offset[0];
        return false;
    }
    if (parse_name(p)) {
        parse_offset(p, 1, zone);
        without_rules = *p == '\0' || (p[0] == ',' && p[1] == '\0');
    }
    if (parse_rule(p, 0, zone)) parse_rule(p, 1, zone);
    return without_rules;
}

// The calendar, proleptic Gregorian.
bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days before each month, and the year's length: the common year's row,
// then the leap year's, back to back as in the C library.
constexpr std::size_t months_row = 13;
constexpr std::array<int, 2 * months_row> days_before_month{
    0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365,
    0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366,
};

// Days before `month` (1 to 12) in a common or leap year. A rule that
// failed part way keeps a month out of range, and the C library then reads
// its table wherever that month points: for month 0 the entry before the
// row (the common row's year length in a leap year, 0 before the table),
// past the table a value that puts the change after the year's end. The
// same here, without reading outside the table.
int days_before(bool leap, std::int64_t month) {
    constexpr int after_any_year = 366;
    const std::int64_t at = static_cast<std::int64_t>(leap) * static_cast<std::int64_t>(months_row) + month - 1;
    if (at < 0) return 0;
    if (at >= static_cast<std::int64_t>(days_before_month.size())) return after_any_year;
    return days_before_month[static_cast<std::size_t>(at)];
}

struct CivilTime {
    std::int64_t year;
    int month, day, hour, minute, second;
};

// `second` shifted by `offset`, as a date and time of day; false where the
// year lies beyond what the C library's calendar holds (its year - 1900
// must fit an int).
bool to_civil(Seconds second, Seconds offset, CivilTime& civil) {
    std::int64_t days = second / seconds_per_day;
    Seconds rest = second % seconds_per_day + offset;
    while (rest < 0) rest += seconds_per_day, --days;
    while (rest >= seconds_per_day) rest -= seconds_per_day, ++days;
    // Days since 1970-01-01 to a date, in eras of 400 years.
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const int month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    const std::int64_t year = year_of_era + era * 400 + (month <= 2);
    if (year - 1900 != static_cast<int>(year - 1900)) return false;
    civil = {year, month, static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1),
             static_cast<int>(rest / seconds_per_hour), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60)};
    return true;
}

// When a rule changes the time in `year` (the year of the instant in UTC).
// As in the C library, a year up to 1970 counts its days from 1970.
Seconds change_time(const ChangeRule& rule, std::int64_t year, Seconds offset) {
    Seconds t = 0;
    if (year > 1970)
        t = ((year - 1970) * 365 + ((year - 1) / 4 - 1970 / 4) - ((year - 1) / 100 - 1970 / 100) +
             ((year - 1) / 400 - 1970 / 400)) *
            seconds_per_day;
    const bool leap = is_leap_year(year);
    switch (rule.kind) {
    case ChangeRule::julian_day:
        t += (static_cast<Seconds>(rule.day) - 1 + (rule.day >= 60 && leap)) * seconds_per_day;
        break;
    case ChangeRule::day_from_zero:
        t += static_cast<Seconds>(rule.day) * seconds_per_day;
        break;
    case ChangeRule::month_week_day: {
        const std::int64_t month = rule.month;
        t += days_before(leap, month) * seconds_per_day;
        // Zeller's congruence: the weekday of the month's first day.
        const std::int64_t m1 = (rule.month + 9) % 12 + 1;
        const std::int64_t y = rule.month <= 2 ? year - 1 : year;
        std::int64_t weekday = ((26 * m1 - 2) / 10 + 1 + y % 100 + y % 100 / 4 + y / 100 / 4 - 2 * (y / 100)) % 7;
        if (weekday < 0) weekday += 7;
        std::int64_t day = static_cast<std::int64_t>(rule.day) - weekday;
        if (day < 0) day += 7;
        const int month_length = days_before(leap, month + 1) - days_before(leap, month);
        for (unsigned week = 1; week < rule.week && day + 7 < month_length; ++week)
            day += 7;
        t += day * seconds_per_day;
        break;
    }
    }
    return t - offset + rule.time;
}

// The offset east of UTC at `second` under a POSIX zone; false where the
// year is beyond the calendar.
bool posix_offset(const PosixZone& zone, Seconds second, Seconds& offset) {
    CivilTime utc{};
    if (!to_civil(second, 0, utc)) return false;
    const Seconds to_daylight = change_time(zone.rule[0], utc.year, zone.offset[0]);
    const Seconds to_standard = change_time(zone.rule[1], utc.year, zone.offset[1]);
    const bool daylight = to_daylight > to_standard ? second < to_standard || second >= to_daylight
                                                    : second >= to_daylight && second < to_standard;
    offset = zone.offset[daylight];
    return true;
}

// A zone file (TZif, RFC 8536, versions 1 to 4), checked in full once and
// then read in place: the version 2+ data where there is some.
struct ZoneFile {
    const unsigned char* transitions;  // big-endian times, `width` bytes each
    const unsigned char* type_of;      // the type of each transition
    const unsigned char* types;        // 6 bytes each: offset, daylight, name
    const unsigned char* leaps;        // `width` + 4 bytes each
    const unsigned char* is_standard;  // per type, or none
    const unsigned char* is_universal;
    std::uint32_t count, type_count, leap_count, standard_count, universal_count, width;
    bool has_footer;
    PosixZone footer;  // for the times after the last transition
    // Daylight time named without rules: the rule file's transitions, moved
    // to the TZ string's own offsets.
    bool remapped;
    Seconds standard_offset, daylight_offset, rules_standard_offset;
};

enum class ZoneKind { utc, posix, file };
ZoneKind zone_kind = ZoneKind::utc;
PosixZone posix_zone{};
ZoneFile zone_file{};
alignas(8) std::array<unsigned char, max_zone_file + 1> zone_bytes;
std::array<char, max_path + 1> zone_path;

std::uint32_t big_endian(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
Seconds signed_time(const unsigned char* p, std::uint32_t width) {
    if (width == 4) return static_cast<std::int32_t>(big_endian(p));
    return static_cast<Seconds>(std::uint64_t{big_endian(p)} << 32 | big_endian(p + 4));
}
std::int32_t type_offset(const ZoneFile& z, unsigned type) { return static_cast<std::int32_t>(big_endian(z.types + 6 * type)); }
bool type_is_daylight(const ZoneFile& z, unsigned type) { return z.types[6 * type + 4] != 0; }
bool flag_of(const unsigned char* flags, std::uint32_t count, unsigned type) { return type < count && flags[type] != 0; }

// A transition's time; for remapped rules, moved as the C library moves it.
Seconds transition_time(const ZoneFile& z, std::uint32_t i) {
    const Seconds raw = signed_time(z.transitions + std::size_t{i} * z.width, z.width);
    if (!z.remapped) return raw;
    const unsigned type = z.type_of[i];
    if (flag_of(z.is_universal, z.universal_count, type)) return raw;
    const bool after_daylight = i > 0 && type_is_daylight(z, z.type_of[i - 1]);
    if (after_daylight && !flag_of(z.is_standard, z.standard_count, type)) return raw + z.daylight_offset;
    return raw + z.standard_offset - z.rules_standard_offset;
}

// Reads the zone file at `name` (relative: under $TZDIR, else the zone
// folder) into zone_bytes: opened once, non-blocking, and only a regular
// file that is not the standard input, no larger than the cap. Returns its
// size, or 0.
std::size_t read_zone_file(const char* name) {
    if (*name == '\0') return 0;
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
    struct stat zone {}, input {};
    std::size_t size = 0;
    const bool usable = fstat(fd, &zone) == 0 && S_ISREG(zone.st_mode) &&
                        static_cast<std::uint64_t>(zone.st_size) <= max_zone_file &&
                        (fstat(STDIN_FILENO, &input) != 0 || zone.st_dev != input.st_dev || zone.st_ino != input.st_ino);
    while (usable && size < zone_bytes.size()) {
        const ssize_t got = read(fd, zone_bytes.data() + size, zone_bytes.size() - size);
        if (got > 0)
            size += static_cast<std::size_t>(got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(fd);
    return usable && size <= max_zone_file ? size : 0;
}

// Checks the TZif data in zone_bytes and points `z` into it.
bool load_zone_file(std::size_t size, ZoneFile& z) {
    const unsigned char* const bytes = zone_bytes.data();
    constexpr std::size_t header_size = 44;
    struct Counts { std::uint64_t universal, standard, leap, time, type, chars; };
    const auto counts_at = [&](std::size_t at, Counts& c) {
        if (size < header_size || at > size - header_size || std::string_view(reinterpret_cast<const char*>(bytes + at), 4) != "TZif")
            return false;
        const unsigned char* p = bytes + at + 20;
        c = {big_endian(p), big_endian(p + 4), big_endian(p + 8), big_endian(p + 12), big_endian(p + 16), big_endian(p + 20)};
        return true;
    };
    const auto data_size = [](const Counts& c, std::uint64_t width) {
        return c.time * (width + 1) + c.type * 6 + c.chars + c.leap * (width + 4) + c.standard + c.universal;
    };
    Counts c{};
    if (!counts_at(0, c)) return false;
    const unsigned char version = bytes[4];
    if (version != 0 && (version < '2' || version > '4')) return false;
    std::size_t at = header_size;
    std::uint32_t width = 4;
    if (version != 0) {
        const std::uint64_t skip = data_size(c, 4);
        if (skip > size - at || !counts_at(at + static_cast<std::size_t>(skip), c)) return false;
        at += static_cast<std::size_t>(skip) + header_size;
        width = 8;
    }
    if (c.type == 0 || c.type > 256 || c.standard > c.type || c.universal > c.type || data_size(c, width) > size - at)
        return false;
    z = {};
    z.width = width;
    z.count = static_cast<std::uint32_t>(c.time);
    z.type_count = static_cast<std::uint32_t>(c.type);
    z.leap_count = static_cast<std::uint32_t>(c.leap);
    z.standard_count = static_cast<std::uint32_t>(c.standard);
    z.universal_count = static_cast<std::uint32_t>(c.universal);
    z.transitions = bytes + at;
    z.type_of = z.transitions + c.time * width;
    z.types = z.type_of + c.time;
    const unsigned char* const names = z.types + c.type * 6;
    z.leaps = names + c.chars;
    z.is_standard = z.leaps + c.leap * (width + 4);
    z.is_universal = z.is_standard + c.standard;
    const unsigned char* const end = z.is_universal + c.universal;

    for (std::uint32_t i = 0; i < z.count; ++i)
        if (z.type_of[i] >= z.type_count || (i > 0 && transition_time(z, i) <= transition_time(z, i - 1))) return false;
    for (std::uint32_t type = 0; type < z.type_count; ++type)
        if (z.types[6 * type + 4] > 1 || z.types[6 * type + 5] > c.chars) return false;

    // The footer: a line feed, a TZ string, a line feed. Version 2 data with
    // no room for one is refused, as the C library refuses it.
    if (width == 8) {
        const std::size_t left = static_cast<std::size_t>(bytes + size - end);
        if (left < 2) return false;
        if (*end == '\n') {
            std::array<char, 256> text{};
            const std::size_t length = std::min(left - 2, text.size() - 1);
            std::copy(end + 1, end + 1 + length, text.begin());
            z.has_footer = text[0] != '\0';
            parse_posix_zone(text.data(), z.footer);
        }
    }
    return true;
}

// The C library's choice of the rule file's standard offset: that of the
// last transition into standard time.
Seconds last_standard_offset(const ZoneFile& z) {
    for (std::uint32_t i = z.count; i-- > 0;)
        if (!type_is_daylight(z, z.type_of[i])) return type_offset(z, z.type_of[i]);
    return type_offset(z, 0);
}

// TZ as the C library resolves it: unset, /etc/localtime; empty, UTC; a
// leading colon dropped; a zone file if one can be read under that name,
// else a POSIX TZ string; else UTC.
void read_time_zone() {
    const char* tz = getenv("TZ");
    if (tz != nullptr && *tz == '\0') tz = empty_zone;
    if (tz != nullptr && *tz == ':') ++tz;
    if (tz == nullptr) tz = default_zone;
    if (load_zone_file(read_zone_file(tz), zone_file)) {
        zone_kind = ZoneKind::file;
        return;
    }
    if (*tz == '\0' || std::string_view(tz) == default_zone) return;
    zone_kind = ZoneKind::posix;
    if (!parse_posix_zone(tz, posix_zone)) return;
    ZoneFile rules{};
    if (load_zone_file(read_zone_file(default_rules_file), rules) && rules.type_count >= 2) {
        rules.remapped = true;
        rules.standard_offset = posix_zone.offset[0];
        rules.daylight_offset = posix_zone.offset[1];
        rules.rules_standard_offset = last_standard_offset(rules);
        zone_file = rules;
        zone_kind = ZoneKind::file;
    }
}

// Local time at `second`, as the C library's localtime() gives it; false
// where it lies beyond the calendar.
bool local_time(Seconds second, CivilTime& local) {
    if (zone_kind == ZoneKind::utc) return to_civil(second, 0, local);
    Seconds offset = 0;
    if (zone_kind == ZoneKind::posix) return posix_offset(posix_zone, second, offset) && to_civil(second, offset, local);

    const ZoneFile& z = zone_file;
    const auto offset_of = [&z](unsigned type) -> Seconds {
        if (!z.remapped) return type_offset(z, type);
        return type_is_daylight(z, type) ? z.daylight_offset : z.standard_offset;
    };
    if (z.count == 0 || second < transition_time(z, 0)) {
        unsigned type = 0;  // the first standard-time type, else the first
        while (type < z.type_count && type_is_daylight(z, type)) ++type;
        offset = offset_of(z.remapped || type == z.type_count ? 0 : type);
    } else if (second >= transition_time(z, z.count - 1)) {
        if (!z.has_footer || !posix_offset(z.footer, second, offset)) offset = offset_of(z.type_of[z.count - 1]);
    } else {
        std::uint32_t low = 0, high = z.count - 1;  // time(low) <= second < time(high)
        while (high - low > 1) {
            const std::uint32_t middle = low + (high - low) / 2;
            (second < transition_time(z, middle) ? high : low) = middle;
        }
        offset = offset_of(z.type_of[low]);
    }

    // Leap seconds ("right/" zones): the last correction in force, and the
    // inserted second itself shown as :60.
    const auto leap = [&z](std::uint32_t i) { return z.leaps + std::size_t{i} * (z.width + 4); };
    const auto time_of = [&](std::uint32_t i) { return signed_time(leap(i), z.width); };
    const auto correction_of = [&](std::uint32_t i) { return static_cast<std::int32_t>(big_endian(leap(i) + z.width)); };
    Seconds correction = 0;
    int inserted = 0;
    for (std::uint32_t i = z.leap_count; i-- > 0;) {
        const Seconds at = time_of(i);
        if (second < at) continue;
        correction = correction_of(i);
        if (second == at && correction > (i == 0 ? 0 : correction_of(i - 1))) {
            inserted = 1;
            for (std::uint32_t j = i; j > 0 && time_of(j) == time_of(j - 1) + 1 && correction_of(j) == correction_of(j - 1) + 1; --j)
                ++inserted;
        }
        break;
    }
    if (!to_civil(second, offset - correction, local)) return false;
    local.second += inserted;
    return true;
}

// The header of a log line: the local date and time, or zeros where the
// clock cannot be read or lies beyond what the calendar can hold.
constexpr std::string_view unknown_time = "0000/00/00 00:00:00 ";

void write_header(Text& line, Seconds second) {
    CivilTime local{};
    if (!local_time(second, local)) {
        line << unknown_time;
        return;
    }
    const auto field = [&line](long long value, int digits) -> Text& {
        if (value < 0) line << "-";
        return line.number(static_cast<std::uint64_t>(value < 0 ? -value : value), digits);
    };
    field(local.year, 4) << "/";
    field(local.month, 2) << "/";
    field(local.day, 2) << " ";
    field(local.hour, 2) << ":";
    field(local.minute, 2) << ":";
    field(local.second, 2) << " ";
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
    read_time_zone();  // first, so that even a failed set-up's line shows local time
    install_signal_table();
    reap_exited_children();

    // Kept open and unused: a writer on a named pipe at the marker path may
    // still be writing, and closing the read end would break its pipe.
    [[maybe_unused]] const int marker = wait_for_marker();

    write_log_line(first_announcement);
    write_log_line(second_announcement);
    phase = running;
    pause_for(final_wait);
    return 0;
}
